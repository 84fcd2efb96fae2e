// The connection gate: epoll in one thread, a fixed pool of workers behind it, and a stream that
// lets httplib parse and answer a request that is already (mostly) in memory.
#include "gate.hpp"

#include "head_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrova::sandbox {
namespace {

using Clock = std::chrono::steady_clock;

// Set through `close_after_response` while a worker answers, and read by that same worker once
// `serve` returns. Being per thread, it cannot close a connection another worker is serving;
// `work_loop` clears it before each request because threads are reused.
thread_local bool close_requested = false;

// A refused connection's input is read and dropped up to this much before it is closed anyway.
constexpr std::size_t MAX_DRAINED_BYTES = 1024 * 1024;
constexpr std::size_t READ_CHUNK = 16 * 1024;

constexpr std::string_view HEAD_TOO_LARGE_TEXT = "Request header fields too large";
constexpr std::string_view CONTROL_BYTE_TEXT = "Bad request: control character in the request head";
constexpr std::string_view HEAD_TIMEOUT_TEXT = "Request head not received in time";

enum class Phase {
  Waiting,   // in epoll, gathering the next request's head
  Busy,      // lent to a worker; the gate does not touch it
  Draining,  // answered and refused; input is dropped until the client closes or time runs out
};

// The fields have no lock of their own: the gate's thread uses them except in phase Busy, when one
// worker does. Passing the pointer through the queues under the mutex makes each side's changes
// visible to the other.
struct Conn {
  int fd = -1;
  std::string buf;  // received bytes; those before `start` are consumed
  std::size_t start = 0;
  Phase phase = Phase::Waiting;
  bool watched = false;        // registered in epoll
  Clock::time_point since;     // when it last began to wait: the longest waiting goes first
  Clock::time_point deadline;  // idle, head or linger deadline, by phase
  bool started = false;        // a byte of the next request has arrived
  bool eof = false;            // the client shut its side
  bool keep = false;           // the worker's verdict: may carry another request
  std::size_t served = 0;
  std::size_t drained = 0;

  // The view points into `buf` and is no longer valid once `buf` changes.
  [[nodiscard]] std::string_view pending() const { return std::string_view(buf).substr(start); }
  void compact() {
    buf.erase(0, start);
    start = 0;
  }
};

// The body is built first because its size goes into the head: the 33 characters of the timeout
// text plus 13 of JSON around them give a Content-Length of 46.
std::string error_response(int status, std::string_view reason, std::string_view text) {
  // The texts are constants without quotes or backslashes, so they are valid JSON strings as they are.
  const std::string body = "{\"detail\":\"" + std::string(text) + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

int wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    // Worked out again on each round, so a signal does not lengthen the wait. Less than a
    // millisecond left rounds down to 0 and counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Which end of a connection an address belongs to.
enum class End {
  Peer,
  Local,
};

void address_of(int fd, End end, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = end == End::Peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // On failure, or for an address that is not IPv4, the caller's values stay untouched.
  if (rc != 0 || addr.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in->sin_port);
}

// What httplib reads and writes for one request: first the bytes the gate buffered, then the socket,
// every wait bounded by the I/O timeout and all reading by the request's deadline.
class ConnStream final : public httplib::Stream {
 public:
  // The reading deadline runs from here, when a worker picks up the request, and covers all reads
  // together.
  ConnStream(Conn& conn, const GateLimits& limits)
      : conn_(conn), limits_(limits), read_until_(Clock::now() + limits.body_timeout) {}

  bool is_readable() const override {
    return !conn_.pending().empty() || wait_for(conn_.fd, POLLIN, read_deadline()) > 0;
  }
  bool is_writable() const override { return wait_for(conn_.fd, POLLOUT, Clock::now() + limits_.io_timeout) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    const std::string_view buffered = conn_.pending();
    if (!buffered.empty()) {
      // One call returns buffered bytes or socket bytes, not both: with 100 buffered and room for
      // 4096 it returns 100, and the next call turns to the socket.
      const std::size_t n = std::min(size, buffered.size());
      std::memcpy(ptr, buffered.data(), n);
      conn_.start += n;
      return static_cast<ssize_t>(n);
    }
    if (conn_.eof) return 0;
    for (;;) {
      // Tries without blocking first and waits only when nothing is there, so `wait_for` sets the
      // limit on each wait.
      const ssize_t n = ::recv(conn_.fd, ptr, size, MSG_DONTWAIT);
      if (n > 0) return n;
      if (n == 0) {
        conn_.eof = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail();
      if (wait_for(conn_.fd, POLLIN, read_deadline()) <= 0) return fail();
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    // Starts at the first write, so the time spent working out the answer is not counted against
    // sending it.
    if (!write_until_) write_until_ = Clock::now() + limits_.answer_timeout;
    for (;;) {
      const ssize_t n = ::send(conn_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail();
      // The nearer limit wins: with 2 s of answer time left and an I/O timeout of 5 s it waits at
      // most 2 s. A client that takes a few bytes at a time cannot stretch the whole.
      if (wait_for(conn_.fd, POLLOUT, std::min(*write_until_, Clock::now() + limits_.io_timeout)) <= 0) return fail();
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(conn_.fd, End::Peer, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(conn_.fd, End::Local, ip, port); }
  socket_t socket() const override { return conn_.fd; }

  [[nodiscard]] bool broken() const { return broken_; }

 private:
  Clock::time_point read_deadline() const { return std::min(read_until_, Clock::now() + limits_.io_timeout); }
  ssize_t fail() {
    // Stays set for the rest of the request; `work_loop` then does not keep the connection,
    // whatever `serve` returned.
    broken_ = true;
    return -1;
  }

  Conn& conn_;
  const GateLimits& limits_;
  Clock::time_point read_until_;
  std::optional<Clock::time_point> write_until_;
  bool broken_ = false;
};

}  // namespace

// Has to be called on the worker's own thread during `serve`; elsewhere it sets a flag that the
// worker does not read.
void close_after_response() {
  close_requested = true;
}

// The thread in `run` owns epoll and `conns`. A connection goes from Waiting through `ready` to a
// worker, comes back through `returned`, and then waits again or drains. The mutex guards both
// queues and `workers_stop`. The queues hold plain pointers, which stay good because `conns` keeps
// each connection at a fixed address and the gate closes none while a worker has it.
struct Gate::State {
  int listen_fd = -1;
  GateLimits limits;
  ServeOne serve;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping = false;
  std::unordered_map<int, std::unique_ptr<Conn>> conns;

  std::mutex mutex;
  std::condition_variable work;
  std::deque<Conn*> ready;
  std::vector<Conn*> returned;
  bool workers_stop = false;
  std::vector<std::thread> workers;

  void watch(Conn& c) {
    if (c.watched) return;
    epoll_event ev{};
    // Level-triggered: a connection added again after a worker used it is reported at once if
    // bytes came in meanwhile.
    ev.events = EPOLLIN;
    ev.data.fd = c.fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev) == 0) c.watched = true;
  }
  void unwatch(Conn& c) {
    if (!c.watched) return;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watched = false;
  }

  // The reference is dead afterwards, so callers must not touch the connection again.
  void close_conn(Conn& c) {
    unwatch(c);
    ::close(c.fd);
    conns.erase(c.fd);  // destroys c
  }

  // Answers with `response` and lingers: the client gets to read the answer before the close.
  void refuse(Conn& c, const std::string& response) {
    // Best effort: the socket buffer of a fresh connection takes a short answer whole.
    [[maybe_unused]] const ssize_t sent = ::send(c.fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    linger(c);
  }
  // Closing a socket with unread input can make TCP send a reset, and the client may then lose the
  // answer. So only the sending side is shut, and input is dropped for a while. A client that has
  // already shut its side needs no such wait.
  void linger(Conn& c) {
    if (c.eof) return close_conn(c);
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::Draining;
    c.buf.clear();
    c.buf.shrink_to_fit();
    c.start = 0;
    // Set once and not renewed by arriving input, so draining ends in bounded time.
    c.deadline = Clock::now() + limits.linger;
    watch(c);
  }

  void dispatch(Conn& c) {
    // A busy connection has to leave epoll, or bytes the worker has not read yet would wake the
    // gate again and again.
    unwatch(c);
    c.phase = Phase::Busy;
    {
      const std::lock_guard lock(mutex);
      ready.push_back(&c);
    }
    work.notify_one();
  }

  // Decides what a waiting connection's buffered bytes call for.
  void evaluate(Conn& c) {
    const std::string_view pending = c.pending();
    if (pending.empty()) {
      if (c.eof) close_conn(c);
      return;
    }
    // The first byte replaces the idle deadline with the head deadline. Later bytes do not renew
    // it, so a head sent in trickles still runs out of time.
    if (!c.started) {
      c.started = true;
      c.deadline = Clock::now() + limits.head_timeout;
    }
    const HeadCheck check = check_head(pending, limits);
    switch (check.verdict) {
      case HeadVerdict::TooLarge:
        return refuse(c, error_response(431, "Request Header Fields Too Large", HEAD_TOO_LARGE_TEXT));
      case HeadVerdict::ControlByte: return refuse(c, error_response(400, "Bad Request", CONTROL_BYTE_TEXT));
      case HeadVerdict::Incomplete:
        if (c.eof) close_conn(c);
        return;
      case HeadVerdict::Ready:
        // If `request_bytes` is 700 and 500 have arrived, the connection stays in epoll and no
        // worker is tied up. After the client shut its side nothing more can come, so what is
        // there is dispatched.
        if (pending.size() >= check.request_bytes || c.eof) dispatch(c);
        return;
    }
  }

  void on_readable(Conn& c) {
    if (c.phase == Phase::Draining) {
      char sink[READ_CHUNK];
      for (;;) {
        const ssize_t n = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
          c.drained += static_cast<std::size_t>(n);
          if (c.drained > MAX_DRAINED_BYTES) return close_conn(c);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0 && errno == EINTR) continue;
        // Reached when the client has closed or the socket failed: nobody is left to wait for.
        return close_conn(c);
      }
    }
    // Reads no further than a whole head and buffered body could need: past that the verdict is
    // already certain, and the rest stays in the socket for the worker.
    const std::size_t cap = limits.max_head_bytes + limits.buffered_body_bytes;
    // Consumed bytes are dropped first, so the cap below counts only unread ones.
    if (c.start > 0) c.compact();
    while (c.buf.size() < cap) {
      const std::size_t want = std::min(READ_CHUNK, cap - c.buf.size());
      const std::size_t old = c.buf.size();
      c.buf.resize(old + want);
      const ssize_t n = ::recv(c.fd, c.buf.data() + old, want, MSG_DONTWAIT);
      // Cuts the buffer back to what arrived; an error counts as 0 bytes. Shrinking allocates
      // nothing, so errno is still the one from `recv` when it is read below.
      c.buf.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) continue;
      if (n == 0) {
        c.eof = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return close_conn(c);
    }
    evaluate(c);
  }

  // Closes the connection that has waited longest (a refused one first) to make room.
  bool evict_one() {
    Conn* victim = nullptr;
    for (auto& [fd, c] : conns) {
      if (c->phase == Phase::Busy) continue;
      // A draining connection goes before a waiting one even if it came later; within one phase
      // the earlier `since` goes first.
      if (victim == nullptr || (c->phase == Phase::Draining && victim->phase != Phase::Draining) ||
          (c->phase == victim->phase && c->since < victim->since)) {
        victim = c.get();
      }
    }
    if (victim == nullptr) return false;
    close_conn(*victim);
    return true;
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: closing one connection frees a number for the next try. Otherwise
        // the call ends, as it does when no client is left to accept.
        if ((errno == EMFILE || errno == ENFILE) && evict_one()) continue;
        return;
      }
      // At the limit with all connections busy there is nothing to evict, so the newcomer is
      // closed without an answer.
      if (conns.size() >= limits.max_connections && !evict_one()) {
        ::close(fd);
        continue;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      conn->since = Clock::now();
      conn->deadline = conn->since + limits.idle_timeout;
      Conn& c = *conn;
      conns.emplace(fd, std::move(conn));
      watch(c);
    }
  }

  void take_back() {
    std::vector<Conn*> back;
    {
      const std::lock_guard lock(mutex);
      // Swapped out so that the loop runs without the mutex: `evaluate` may call `dispatch`, which
      // locks it again.
      back.swap(returned);
    }
    const auto now = Clock::now();
    for (Conn* c : back) {
      if (!c->keep) {
        linger(*c);
        continue;
      }
      c->phase = Phase::Waiting;
      // Cleared so that `evaluate` gives the next request a head deadline of its own.
      c->started = false;
      c->since = now;
      c->deadline = now + limits.idle_timeout;
      c->compact();
      watch(*c);
      evaluate(*c);  // a pipelined request may already be here
    }
  }

  void expire() {
    const auto now = Clock::now();
    // Collected first, because closing erases from `conns` and would upset the loop over it.
    std::vector<int> due;
    for (const auto& [fd, c] : conns) {
      if (c->phase != Phase::Busy && c->deadline <= now) due.push_back(fd);
    }
    for (const int fd : due) {
      Conn& c = *conns.at(fd);
      // Only a client that has begun a request is told of the timeout. `refuse` then gives it a
      // linger deadline, and when that passes it is closed here.
      if (c.phase == Phase::Waiting && c.started) {
        refuse(c, error_response(408, "Request Timeout", HEAD_TIMEOUT_TEXT));
      } else {
        close_conn(c);
      }
    }
  }

  int next_timeout_ms() const {
    std::optional<Clock::time_point> first;
    for (const auto& [fd, c] : conns) {
      if (c->phase != Phase::Busy && (!first || c->deadline < *first)) first = c->deadline;
    }
    // With no deadline to keep, epoll waits without limit; the wake descriptor still ends the
    // wait.
    if (!first) return -1;
    // Rounded up: 0.4 ms left becomes 1. Rounded down to 0, the loop would spin until the deadline
    // came.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  }

  void work_loop() {
    for (;;) {
      Conn* c = nullptr;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [this] { return workers_stop || !ready.empty(); });
        // Checked before the queue, so connections still in `ready` at shutdown are not served;
        // `run` closes them.
        if (workers_stop) return;
        c = ready.front();
        ready.pop_front();
      }
      close_requested = false;
      ConnStream stream(*c, limits);
      // Decided before serving, so that `serve` is told whether to keep the connection. This
      // request is counted in: with a limit of 100, the one that finds `served` at 99 is the last.
      const bool last = stopping.load() || c->eof || c->served + 1 >= limits.max_requests_per_connection;
      const bool reusable = serve(stream, last ? AfterAnswer::Close : AfterAnswer::KeepAlive);
      ++c->served;
      c->keep = reusable && !last && !close_requested && !stream.broken();
      {
        const std::lock_guard lock(mutex);
        // Queued before the wake-up, so the gate finds it on waking. From here on the worker must
        // not touch the connection.
        returned.push_back(c);
      }
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
  }
};

// Takes over `listen_fd`, which the destructor closes. Failures to create the other two
// descriptors show up when `run` checks them.
Gate::Gate(int listen_fd, const GateLimits& limits, ServeOne serve) : state_(std::make_unique<State>()) {
  state_->listen_fd = listen_fd;
  state_->limits = limits;
  state_->serve = std::move(serve);
  state_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  state_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Gate::~Gate() {
  for (const int fd : {state_->listen_fd, state_->epoll_fd, state_->wake_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

void Gate::stop() {
  // Set before the wake-up, so the loop sees it when epoll returns.
  state_->stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
}

bool Gate::run() {
  State& s = *state_;
  if (s.listen_fd < 0 || s.epoll_fd < 0 || s.wake_fd < 0) return false;
  for (const int fd : {s.listen_fd, s.wake_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  }
  for (std::size_t i = 0; i < s.limits.workers; ++i) s.workers.emplace_back([&s] { s.work_loop(); });

  bool healthy = true;
  std::vector<epoll_event> events(256);
  while (!s.stopping.load()) {
    const int n = ::epoll_wait(s.epoll_fd, events.data(), static_cast<int>(events.size()), s.next_timeout_ms());
    if (n < 0 && errno != EINTR) {
      healthy = false;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == s.wake_fd) {
        std::uint64_t count = 0;
        // Reading resets the counter, and does so before `take_back`: a connection returned after
        // that raises it again and is not missed. Several wake-ups may merge into one, which is
        // enough because the whole queue is taken.
        [[maybe_unused]] const ssize_t r = ::read(s.wake_fd, &count, sizeof count);
        s.take_back();
      } else if (fd == s.listen_fd) {
        s.accept_all();
      } else if (const auto it = s.conns.find(fd); it != s.conns.end() && it->second->phase != Phase::Busy) {
        s.on_readable(*it->second);
      }
    }
    s.expire();
  }

  {
    // Set under the mutex, so a worker between its check and its wait cannot miss the
    // notification.
    const std::lock_guard lock(s.mutex);
    s.workers_stop = true;
  }
  s.work.notify_all();
  // Workers finish the request in hand first. Their sockets may be closed only after this, since
  // they use them until the end.
  for (std::thread& t : s.workers) t.join();
  s.workers.clear();
  for (auto& [fd, c] : s.conns) ::close(fd);
  s.conns.clear();
  s.ready.clear();
  s.returned.clear();
  return healthy;
}

Listener listen_on_loopback(int port) {
  // Non-blocking, because `accept_all` accepts until the call reports that nothing is left.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return {};
  }
  // The port is read back from the socket: for port 0 the system picks a free one, and the caller
  // learns which.
  return Listener{fd, ntohs(addr.sin_port)};
}

}  // namespace kestrova::sandbox
