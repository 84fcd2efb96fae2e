// The server: one Asio event loop owns every connection, reads each request strictly and whole
// (its head scanned byte by byte, then parsed by Beast), hands it to a worker, and writes the
// answer the worker posts back. Every connection phase has its deadline.
#include <kestrova/ascii_case.hpp>
#include <kestrova/httpd.hpp>
#include <kestrova/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kestrova::httpd {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The layer's own reasons, in the words its refusals carry.
constexpr std::string_view BARE_LF = "Bad Request: every line of the request head must end in CRLF";
constexpr std::string_view LONE_CR =
    "Bad Request: a carriage return in the request head is not followed by a line feed";
constexpr std::string_view CONTROL_BYTE = "Bad Request: the request head holds a control character";
constexpr std::string_view MALFORMED = "Bad Request: the request is malformed";
constexpr std::string_view TWO_LENGTHS = "Bad Request: the request has more than one Content-Length";
constexpr std::string_view BAD_LENGTH = "Bad Request: Content-Length must be a decimal number";
constexpr std::string_view LENGTH_AND_CHUNKED =
    "Bad Request: the request has both Content-Length and Transfer-Encoding";
constexpr std::string_view OLD_CHUNKED = "Bad Request: HTTP/1.0 requests cannot use Transfer-Encoding";
constexpr std::string_view UNKNOWN_CODING = "Not Implemented: chunked is the only transfer coding served";
constexpr std::string_view HEAD_TIMEOUT = "Request Timeout: the request head did not arrive in time";
constexpr std::string_view BODY_TIMEOUT = "Request Timeout: the request body did not arrive in time";
constexpr std::string_view TOO_LARGE = "Payload Too Large: the body exceeds the limit";
constexpr std::string_view HEAD_TOO_LARGE = "Request Header Fields Too Large: the request head exceeds the limit";
constexpr std::string_view NO_ANSWER = "Internal Server Error: the request was not answered";
constexpr std::string_view HANDLER_FAILED = "Internal Server Error: the request could not be served";
constexpr std::string_view BAD_ANSWER = "Internal Server Error: the answer could not be written";
constexpr std::string_view LAYER_FAULT = "Internal Server Error: the request could not be read";
constexpr std::string_view TOO_MANY = "Service Unavailable: too many connections; retry shortly";
constexpr std::string_view BAD_VERSION = "HTTP Version Not Supported: use HTTP/1.1";

/// After a closing answer, what the client still sends is read and dropped for this long (or this
/// many bytes), so that closing with unread bytes does not reset the connection under the answer.
constexpr std::chrono::milliseconds LINGER_TIME{1000};
constexpr std::size_t LINGER_BYTES = std::size_t{1} << 20;
/// After a failed accept (out of descriptors), the pause before the next.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{50};

Response default_refusal(int status, std::string_view reason) {
  Json body = Json::object();
  body["detail"] = std::string(reason);
  return json_response(status, write_json(body));
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool safe_field_text(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Whether a request line names a well-formed HTTP version other than 1.0 and 1.1 ("HTTP/2.0"),
// which the parser would take for a malformed line.
bool other_version(std::string_view request_line) {
  const std::string_view version = request_line.substr(request_line.rfind(' ') + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool well_formed = version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
                           version[6] == '.' && digit(version[7]);
  return well_formed && version != "HTTP/1.0" && version != "HTTP/1.1";
}

std::string text_of(std::string_view view) {
  return std::string(view.data(), view.size());
}

/// The threads that run handlers and delayed tasks.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { close_and_join(); }

  void start(std::size_t count) {
    const std::lock_guard lock(mutex_);
    closed_ = false;
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) threads_.emplace_back([this] { work(); });
  }

  /// Queues `task` (moving it away); false, leaving it, once the workers are closed or not started.
  bool try_submit(std::move_only_function<void()>& task) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_ || threads_.empty()) return false;
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
  }

  /// Runs what is queued, then ends the threads.
  void close_and_join() {
    std::vector<std::thread> threads;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (std::thread& thread : threads) thread.join();
  }

 private:
  void work() {
    while (true) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> tasks_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

class Connection;
struct Core;

/// One request from the handler's side: shared by the connection (loop thread) and the handle
/// (Reply and Stream copies, any thread). Atomics for what any thread asks; the rest loop-only.
struct Call : std::enable_shared_from_this<Call> {
  std::weak_ptr<Core> core;
  std::weak_ptr<Connection> connection;
  std::atomic<bool> answered = false;  ///< send() or stream() was called (or the layer answered)
  std::atomic<bool> streaming = false;
  std::atomic<bool> ended = false;  ///< the stream's end was asked
  std::atomic<bool> gone = false;   ///< the client left before the answer was written whole

  // Loop thread only.
  bool finished = false;  ///< the answer was written whole
  std::vector<std::function<void()>> close_callbacks;

  /// Runs `step` on the event loop with the connection, or with null once it is gone.
  void on_loop(std::move_only_function<void(Connection*, Call&)> step);
  /// Runs on the loop: `callback` now if the client left, later if it leaves, never once answered.
  void watch_close(std::function<void()> callback);
};

}  // namespace

/// The handles' share of a request: when the last Reply or Stream copy goes, an unanswered request
/// is answered 500 and an open stream ended.
struct Stream::Exchange {
  std::shared_ptr<Call> call;
  explicit Exchange(std::shared_ptr<Call> c) : call(std::move(c)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();
};

namespace {

enum class Phase {
  Idle,       ///< kept alive, no byte of a request yet
  Head,       ///< the head is arriving
  Body,       ///< the head passed; the body is arriving
  Handling,   ///< a handler has the request
  Answering,  ///< a whole answer is being written
  Streaming,  ///< a streamed answer is open
  Lingering,  ///< the last answer is written; what the client still sends is dropped
  Closed,
};

/// What follows once everything queued has been written.
enum class AfterWrite { Nothing, Finish, Close };

enum class Deadline { Idle, Head, Body, Linger };

/// Everything the server owns. The io_context is declared first so that it is destroyed last:
/// connections and timers go before it.
struct Core : std::enable_shared_from_this<Core> {
  Core(Limits l, Handler h, HeadCheck c, RefusalBody r)
      : limits(l), handler(std::move(h)), head_check(std::move(c)), refusal_body(std::move(r)) {}

  asio::io_context io{1};
  Limits limits;
  Handler handler;
  HeadCheck head_check;
  RefusalBody refusal_body;

  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  Workers workers;

  std::atomic<bool> stop_requested = false;
  /// Handlers and delayed tasks that have not returned yet (queued, waiting on a timer, running).
  std::atomic<std::size_t> outstanding = 0;

  // Loop thread only.
  bool stopping = false;
  std::list<std::shared_ptr<Connection>> connections;
  std::list<std::shared_ptr<asio::steady_timer>> delays;

  void accept();
  void admit(tcp::socket socket);
  bool make_room();
  void forget(std::list<std::shared_ptr<Connection>>::iterator where);
  void begin_stop();
  void maybe_finish();

  /// Runs `task` on a worker, counted in `outstanding`; any thread.
  void submit(std::move_only_function<void()> task);
  /// Runs `task` on a worker once `delay` has passed, or at once when the server stops; any thread.
  void after(std::chrono::milliseconds delay, std::move_only_function<void()> task);
  void task_done();
  /// Hands a counted task to a worker, or runs it here when no worker is left.
  void run_soon(std::move_only_function<void()>& task);

  [[nodiscard]] Response refusal(int status, std::string_view reason) const;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, tcp::socket socket)
      : core_(core), socket_(std::move(socket)), read_deadline_(core.io), write_deadline_(core.io) {
    error_code ec;
    const tcp::endpoint remote = socket_.remote_endpoint(ec);
    if (!ec) {
      const std::string address = remote.address().to_string();
      peer_ = (remote.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(remote.port());
    }
  }

  void start(std::list<std::shared_ptr<Connection>>::iterator where) {
    where_ = where;
    guarded([this] {
      become_idle();
      read();
    });
  }

  /// Answers a newcomer 503 when every held connection is busy.
  void refuse_at_cap(std::list<std::shared_ptr<Connection>>::iterator where) {
    where_ = where;
    guarded([this] {
      Response answer = core_.refusal(503, TOO_MANY);
      answer.headers.push_back({"Retry-After", "1"});
      phase_ = Phase::Answering;
      write_response(std::move(answer), true);
    });
  }

  [[nodiscard]] Core& core() const { return core_; }
  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] Clock::time_point waiting_since() const { return waiting_since_; }

  void close_now() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    read_deadline_.cancel();
    write_deadline_.cancel();
    parser_.reset();
    in_ = {};
    outbox_ = {};
    client_left();
    call_.reset();
    core_.forget(where_);
  }

  /// The server stops: what waits for a request closes, streams end, answers in flight finish.
  void on_stop() {
    guarded([this] {
      switch (phase_) {
        case Phase::Idle:
        case Phase::Head:
        case Phase::Body:
        case Phase::Lingering: close_now(); break;
        case Phase::Handling:
        case Phase::Answering: close_after_ = true; break;
        case Phase::Streaming:
          close_after_ = true;
          if (call_ && !call_->ended.exchange(true)) end_stream(call_);
          break;
        case Phase::Closed: break;
      }
    });
  }

  void deliver(const std::shared_ptr<Call>& call, Response response) {
    if (phase_ != Phase::Handling || call != call_) return;
    guarded([&] {
      phase_ = Phase::Answering;
      write_response(std::move(response), false);
    });
  }

  void open_stream(const std::shared_ptr<Call>& call, int status, const Headers& headers) {
    if (phase_ != Phase::Handling || call != call_) return;
    guarded([&] {
      if (status < 200 || status > 999 || status == 204 || status == 304 || !safe_headers(headers)) {
        call->ended = true;
        phase_ = Phase::Answering;
        write_response(core_.refusal(500, BAD_ANSWER), false);
        return;
      }
      phase_ = Phase::Streaming;
      chunked_ = !http10_;
      if (!chunked_) close_after_ = true;
      std::string wire = status_line(status);
      append_headers(wire, headers);
      if (chunked_) wire += "Transfer-Encoding: chunked\r\n";
      wire += closing() ? "Connection: close\r\n" : "";
      wire += "\r\n";
      queue(std::move(wire), AfterWrite::Nothing);
    });
  }

  void stream_piece(const std::shared_ptr<Call>& call, std::string piece) {
    if (phase_ != Phase::Streaming || call != call_ || piece.empty() || head_only_) return;
    guarded([&] {
      std::string wire;
      if (chunked_) {
        char size[20];
        const int length = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        wire.reserve(piece.size() + 32);
        wire.append(size, static_cast<std::size_t>(length)).append(piece).append("\r\n");
      } else {
        wire = std::move(piece);
      }
      queue(std::move(wire), AfterWrite::Nothing);
    });
  }

  void end_stream(const std::shared_ptr<Call>& call) {
    if (phase_ != Phase::Streaming || call != call_) return;
    guarded([&] {
      const AfterWrite after = closing() ? AfterWrite::Close : AfterWrite::Finish;
      queue(chunked_ && !head_only_ ? std::string("0\r\n\r\n") : std::string(), after);
    });
  }

  /// Registers `callback` for the client leaving before `call` is answered whole.
  void watch(const std::shared_ptr<Call>& call, std::function<void()> callback) {
    if (call->finished) return;
    if (call->gone || call != call_ || phase_ == Phase::Closed) {
      call->gone = true;
      run_callback(callback);
      return;
    }
    call->close_callbacks.push_back(std::move(callback));
  }

 private:
  // Any exception inside the layer's own work on this connection: the request is answered 500 when
  // its head was read and nothing was written yet, otherwise the connection ends.
  template <typename F>
  void guarded(F&& step) {
    try {
      step();
    } catch (...) {
      fault();
    }
  }

  void fault() {
    try {
      if ((phase_ == Phase::Body || phase_ == Phase::Handling) && !writing_ && outbox_.empty()) {
        if (call_) call_->answered = true;
        refuse(500, LAYER_FAULT);
        return;
      }
    } catch (...) {
    }
    close_now();
  }

  static void run_callback(const std::function<void()>& callback) {
    try {
      if (callback) callback();
    } catch (...) {
    }
  }

  void client_left() {
    if (!call_ || call_->finished || call_->gone.exchange(true)) return;
    auto callbacks = std::move(call_->close_callbacks);
    call_->close_callbacks.clear();
    for (const auto& callback : callbacks) run_callback(callback);
  }

  [[nodiscard]] bool busy() const {
    return phase_ == Phase::Handling || phase_ == Phase::Answering || phase_ == Phase::Streaming;
  }

  [[nodiscard]] bool closing() const { return close_after_ || core_.stopping || peer_closed_; }

  // Reading ------------------------------------------------------------------------------------

  void read() {
    if (reading_ || phase_ == Phase::Closed) return;
    // While a request is served, what the client pipelines is kept only up to one head's worth.
    if (busy() && in_.size() >= core_.limits.max_head_bytes) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->guarded([&] { self->on_read(ec, n); });
    });
  }

  void on_read(error_code ec, std::size_t n) {
    reading_ = false;
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Lingering) {
      lingered_ += n;
      if (ec || lingered_ > LINGER_BYTES) {
        close_now();
      } else {
        read();
      }
      return;
    }
    if (ec == asio::error::eof) {
      on_peer_eof();
      return;
    }
    if (ec) {
      close_now();
      return;
    }
    in_.append(chunk_.data(), n);
    if (phase_ == Phase::Idle || phase_ == Phase::Head || phase_ == Phase::Body) {
      advance();
    } else {
      read();
    }
  }

  // The client closed its side: before a whole request it has left; while its request is served
  // it may still read the answer (a half close), but it counts as gone and the answer is its last.
  void on_peer_eof() {
    switch (phase_) {
      case Phase::Handling:
      case Phase::Answering:
        peer_closed_ = true;
        client_left();
        break;
      default: close_now(); break;
    }
  }

  void become_idle() {
    phase_ = Phase::Idle;
    waiting_since_ = Clock::now();
    scanned_ = 0;
    line_start_ = 0;
    lines_ = 0;
    head_only_ = false;
    http10_ = false;
    head_ = {};
    arm_read_deadline(core_.limits.idle_timeout, Deadline::Idle);
  }

  void advance() {
    if (phase_ == Phase::Idle || phase_ == Phase::Head) {
      const std::size_t head_length = scan_head();
      if (head_length == 0) {
        if (phase_ == Phase::Idle || phase_ == Phase::Head) read();
        return;
      }
      if (!begin_request(head_length)) return;
    }
    if (phase_ == Phase::Body) read_body();
  }

  // Scans the head as it arrives: CRLF line ends only, no control byte but HTAB, within its caps.
  // The length of the whole head once its blank line arrived; 0 while more is needed or when the
  // request was refused.
  std::size_t scan_head() {
    if (scanned_ == 0) {
      // An empty line before a request line is ignored.
      std::size_t skip = 0;
      while (in_.size() >= skip + 2 && in_[skip] == '\r' && in_[skip + 1] == '\n') skip += 2;
      in_.erase(0, skip);
    }
    if (in_.empty()) return 0;
    if (phase_ == Phase::Idle) {
      phase_ = Phase::Head;
      arm_read_deadline(core_.limits.head_timeout, Deadline::Head);
    }
    const Limits& limits = core_.limits;
    std::size_t i = scanned_;
    for (; i < in_.size(); ++i) {
      const auto byte = static_cast<unsigned char>(in_[i]);
      if (byte == '\r') {
        if (i + 1 == in_.size()) break;  // its line feed has not arrived yet
        if (in_[i + 1] != '\n') return refuse(400, LONE_CR), 0;
        if (i == line_start_) {
          const std::size_t length = i + 2;
          if (length > limits.max_head_bytes) return refuse(431, HEAD_TOO_LARGE), 0;
          return length;
        }
        if (++lines_ > limits.max_header_lines + 1) return refuse(431, HEAD_TOO_LARGE), 0;
        line_start_ = i + 2;
        ++i;
        continue;
      }
      if (byte == '\n') return refuse(400, BARE_LF), 0;
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return refuse(400, CONTROL_BYTE), 0;
    }
    scanned_ = i;
    if (in_.size() > limits.max_head_bytes) return refuse(431, HEAD_TOO_LARGE), 0;
    return 0;
  }

  // Parses a whole head, checks its framing, asks the HeadCheck, then reads the body. False when
  // the request was refused.
  bool begin_request(std::size_t head_length) {
    const Limits& limits = core_.limits;
    if (other_version(std::string_view(in_).substr(0, in_.find("\r\n")))) return refuse(505, BAD_VERSION), false;
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(head_length + 16, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(static_cast<std::uint64_t>(limits.max_body_bytes));
    error_code ec;
    const std::size_t used = parser_->put(asio::buffer(in_.data(), head_length), ec);
    if (ec == http::error::body_limit) return refuse(413, TOO_LARGE), false;
    if (ec == http::error::header_limit) return refuse(431, HEAD_TOO_LARGE), false;
    if (ec || used != head_length || !parser_->is_header_done()) return refuse(400, MALFORMED), false;
    in_.erase(0, head_length);
    ++requests_;

    const auto& message = parser_->get();
    head_.method = text_of(message.method_string());
    head_.target = text_of(message.target());
    const auto mark = head_.target.find('?');
    head_.path = head_.target.substr(0, mark);
    head_.query = mark == std::string::npos ? std::string() : head_.target.substr(mark + 1);
    head_.peer = peer_;
    std::size_t lengths = 0;
    std::size_t codings = 0;
    std::string_view coding;
    std::string_view length;
    for (const auto& field : message) {
      head_.headers.push_back({text_of(field.name_string()), text_of(field.value())});
      if (iequals(field.name_string(), "content-length")) {
        ++lengths;
        length = field.value();
      } else if (iequals(field.name_string(), "transfer-encoding")) {
        ++codings;
        coding = field.value();
      }
    }
    head_only_ = message.method() == http::verb::head;
    http10_ = message.version() == 10;
    if (message.version() != 10 && message.version() != 11) return refuse(505, BAD_VERSION), false;
    if (lengths > 1) return refuse(400, TWO_LENGTHS), false;
    if (lengths == 1 && (length.empty() || !std::ranges::all_of(length, [](char c) { return c >= '0' && c <= '9'; }))) {
      return refuse(400, BAD_LENGTH), false;
    }
    if (lengths > 0 && codings > 0) return refuse(400, LENGTH_AND_CHUNKED), false;
    if (codings > 0 && http10_) return refuse(400, OLD_CHUNKED), false;
    if (codings > 1 || (codings == 1 && !iequals(coding, "chunked"))) return refuse(501, UNKNOWN_CODING), false;
    if (const auto size = parser_->content_length(); size && *size > limits.max_body_bytes) {
      return refuse(413, TOO_LARGE), false;
    }
    close_after_ = !message.keep_alive() || requests_ >= limits.max_requests_per_connection;

    if (core_.head_check) {
      std::optional<Response> refused;
      try {
        refused = core_.head_check(head_);
      } catch (...) {
        refused = core_.refusal(500, HANDLER_FAILED);
      }
      if (refused) {
        phase_ = Phase::Answering;
        write_response(std::move(*refused), true);
        return false;
      }
    }

    phase_ = Phase::Body;
    parser_->eager(true);
    if (!parser_->is_done()) {
      arm_read_deadline(limits.body_timeout, Deadline::Body);
      const auto expect = head_.header("Expect");
      if (!http10_ && expect && iequals(*expect, "100-continue") && in_.empty()) {
        queue("HTTP/1.1 100 Continue\r\n\r\n", AfterWrite::Nothing);
      }
    }
    return true;
  }

  void read_body() {
    error_code ec;
    while (!in_.empty() && !parser_->is_done()) {
      const std::size_t used = parser_->put(asio::buffer(in_), ec);
      in_.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (ec == http::error::body_limit) return refuse(413, TOO_LARGE);
    if (ec) return refuse(400, MALFORMED);
    if (parser_->is_done()) return dispatch();
    // A chunk line or trailer that never ends is bounded like a head.
    if (in_.size() > core_.limits.max_head_bytes) return refuse(400, MALFORMED);
    read();
  }

  void dispatch() {
    disarm_read_deadline();
    Request request{std::move(head_), std::move(parser_->get().body())};
    parser_.reset();
    head_ = {};
    phase_ = Phase::Handling;
    call_ = std::make_shared<Call>();
    call_->core = core_.weak_from_this();
    call_->connection = weak_from_this();
    core_.submit([core = &core_, call = call_, request = std::move(request)]() mutable {
      const Reply reply(std::make_shared<Stream::Exchange>(call));
      try {
        core->handler(std::move(request), reply);
      } catch (...) {
        if (!call->answered.exchange(true)) {
          call->on_loop([](Connection* connection, Call& self) {
            if (connection)
              connection->deliver(self.shared_from_this(), connection->core().refusal(500, HANDLER_FAILED));
          });
        }
      }
    });
    read();
  }

  // Deadlines ----------------------------------------------------------------------------------

  void arm_read_deadline(std::chrono::milliseconds after, Deadline kind) {
    const std::uint64_t generation = ++read_generation_;
    read_kind_ = kind;
    read_deadline_.expires_after(after);
    read_deadline_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (ec || generation != self->read_generation_ || self->phase_ == Phase::Closed) return;
      self->guarded([&] { self->on_read_deadline(); });
    });
  }

  void disarm_read_deadline() {
    ++read_generation_;
    read_deadline_.cancel();
  }

  void on_read_deadline() {
    switch (read_kind_) {
      case Deadline::Head:
        if (phase_ == Phase::Head) return refuse(408, HEAD_TIMEOUT);
        break;
      case Deadline::Body:
        if (phase_ == Phase::Body) return refuse(408, BODY_TIMEOUT);
        break;
      case Deadline::Idle:
        if (phase_ == Phase::Idle) return close_now();
        break;
      case Deadline::Linger:
        if (phase_ == Phase::Lingering) return close_now();
        break;
    }
  }

  // Writing ------------------------------------------------------------------------------------

  // The layer's own refusal: written with "Connection: close", nothing more is read.
  void refuse(int status, std::string_view reason) {
    disarm_read_deadline();
    parser_.reset();
    in_.clear();
    phase_ = Phase::Answering;
    write_response(core_.refusal(status, reason), true);
  }

  [[nodiscard]] static bool safe_headers(const Headers& headers) {
    return std::ranges::all_of(headers, [](const Header& header) {
      return !header.name.empty() && safe_field_text(header.name) && safe_field_text(header.value);
    });
  }

  [[nodiscard]] static std::string status_line(int status) {
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    return "HTTP/1.1 " + std::to_string(status) + " " + text_of(reason) + "\r\n";
  }

  // The caller's headers but the framing ones, which the layer writes itself. A "Connection:
  // close" among them ends the connection.
  void append_headers(std::string& wire, const Headers& headers) {
    for (const Header& header : headers) {
      if (iequals(header.name, "content-length") || iequals(header.name, "transfer-encoding")) continue;
      if (iequals(header.name, "connection")) {
        if (has_token(header.value, "close")) close_after_ = true;
        continue;
      }
      wire.append(header.name).append(": ").append(header.value).append("\r\n");
    }
  }

  void write_response(Response response, bool must_close) {
    if (response.status < 100 || response.status > 999 || !safe_headers(response.headers)) {
      response = core_.refusal(500, BAD_ANSWER);
    }
    if (must_close || response.close || response.cut_at) close_after_ = true;
    std::string wire = status_line(response.status);
    append_headers(wire, response.headers);
    const bool no_body = response.status < 200 || response.status == 204 || response.status == 304;
    if (!no_body) wire += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (closing()) {
      wire += "Connection: close\r\n";
    } else if (http10_) {
      wire += "Connection: keep-alive\r\n";
    }
    wire += "\r\n";
    if (!no_body && !head_only_) {
      const std::size_t sent = std::min(response.cut_at.value_or(response.body.size()), response.body.size());
      wire.append(response.body, 0, sent);
    }
    queue(std::move(wire), closing() ? AfterWrite::Close : AfterWrite::Finish);
  }

  void queue(std::string bytes, AfterWrite after) {
    outbox_ += bytes;
    after_write_ = after;
    flush();
  }

  void flush() {
    if (writing_ || phase_ == Phase::Closed) return;
    if (outbox_.empty()) return drained();
    writing_ = true;
    wire_.swap(outbox_);
    outbox_.clear();
    arm_write_deadline();
    asio::async_write(socket_, asio::buffer(wire_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->guarded([&] { self->on_written(ec); });
    });
  }

  void on_written(error_code ec) {
    writing_ = false;
    wire_.clear();
    ++write_generation_;
    write_deadline_.cancel();
    if (phase_ == Phase::Closed) return;
    if (ec) return close_now();
    flush();
  }

  void drained() {
    const AfterWrite after = std::exchange(after_write_, AfterWrite::Nothing);
    if (after == AfterWrite::Nothing) return;
    finish_call();
    if (after == AfterWrite::Close || closing()) return linger();
    become_idle();
    advance();
  }

  void finish_call() {
    if (!call_) return;
    call_->finished = true;
    call_->close_callbacks.clear();
    call_.reset();
  }

  void arm_write_deadline() {
    const std::uint64_t generation = ++write_generation_;
    write_deadline_.expires_after(core_.limits.write_timeout);
    write_deadline_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (ec || generation != self->write_generation_) return;
      self->close_now();
    });
  }

  // Ends the connection after its last answer: our side first, then what the client still sends
  // is dropped for a moment, so that the close does not reset the connection under the answer.
  void linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (core_.stopping || peer_closed_) return close_now();
    phase_ = Phase::Lingering;
    in_ = {};
    lingered_ = 0;
    waiting_since_ = Clock::time_point::min();
    arm_read_deadline(LINGER_TIME, Deadline::Linger);
    read();
  }

  Core& core_;
  tcp::socket socket_;
  std::string peer_;
  std::list<std::shared_ptr<Connection>>::iterator where_;
  Phase phase_ = Phase::Idle;
  Clock::time_point waiting_since_ = Clock::now();

  std::array<char, 8192> chunk_;  // left uninitialised: an idle connection touches none of it
  std::string in_;
  bool reading_ = false;
  bool peer_closed_ = false;
  std::size_t lingered_ = 0;

  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t lines_ = 0;
  std::optional<http::request_parser<http::string_body>> parser_;
  RequestHead head_;
  bool head_only_ = false;
  bool http10_ = false;
  bool close_after_ = false;
  bool chunked_ = false;
  std::size_t requests_ = 0;
  std::shared_ptr<Call> call_;

  std::string outbox_;
  std::string wire_;
  bool writing_ = false;
  AfterWrite after_write_ = AfterWrite::Nothing;

  asio::steady_timer read_deadline_;
  asio::steady_timer write_deadline_;
  std::uint64_t read_generation_ = 0;
  std::uint64_t write_generation_ = 0;
  Deadline read_kind_ = Deadline::Idle;
};

// Core ------------------------------------------------------------------------------------------

Response Core::refusal(int status, std::string_view reason) const {
  if (refusal_body) {
    try {
      return refusal_body(status, reason);
    } catch (...) {
    }
  }
  return default_refusal(status, reason);
}

void Core::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      accept_pause.expires_after(ACCEPT_PAUSE);
      accept_pause.async_wait([this](error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    try {
      admit(std::move(socket));
    } catch (...) {
    }
    accept();
  });
}

void Core::admit(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  const bool room = connections.size() < limits.max_connections || make_room();
  connections.push_back(connection);
  if (room) {
    connection->start(std::prev(connections.end()));
  } else {
    connection->refuse_at_cap(std::prev(connections.end()));
  }
}

// Closes the connection that has waited longest without a whole request: a lingering one first,
// then an idle or trickling one, then one still sending its body. False when all are busy.
bool Core::make_room() {
  std::shared_ptr<Connection> victim;
  int victim_rank = 0;
  for (const auto& connection : connections) {
    int rank = 0;
    switch (connection->phase()) {
      case Phase::Lingering: rank = 3; break;
      case Phase::Idle:
      case Phase::Head: rank = 2; break;
      case Phase::Body: rank = 1; break;
      default: break;
    }
    if (rank == 0) continue;
    if (rank > victim_rank || (rank == victim_rank && connection->waiting_since() < victim->waiting_since())) {
      victim = connection;
      victim_rank = rank;
    }
  }
  if (!victim) return false;
  victim->close_now();
  return true;
}

void Core::forget(std::list<std::shared_ptr<Connection>>::iterator where) {
  // Keeps the connection alive to the end of the step that closed it.
  const std::shared_ptr<Connection> keep = *where;
  connections.erase(where);
  if (stopping) asio::post(io, [this] { maybe_finish(); });
}

void Core::begin_stop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  for (const auto& delay : delays) delay->cancel();
  const std::vector<std::shared_ptr<Connection>> held(connections.begin(), connections.end());
  for (const auto& connection : held) connection->on_stop();
  maybe_finish();
}

// Once every handler and delayed task has returned, a request whose Reply is still held elsewhere
// will not be answered: its connection closes. With every connection gone, run() returns.
void Core::maybe_finish() {
  if (!stopping || outstanding.load() != 0) return;
  const std::vector<std::shared_ptr<Connection>> held(connections.begin(), connections.end());
  for (const auto& connection : held) {
    if (connection->phase() == Phase::Handling) connection->close_now();
  }
  if (!connections.empty()) return;
  guard.reset();
  io.stop();
}

void Core::submit(std::move_only_function<void()> task) {
  ++outstanding;
  std::move_only_function<void()> counted = [this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
    }
    task_done();
  };
  run_soon(counted);
}

void Core::after(std::chrono::milliseconds delay, std::move_only_function<void()> task) {
  // Counted before looking at the stop, so that the loop cannot end between the two.
  ++outstanding;
  std::move_only_function<void()> counted = [this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
    }
    task_done();
  };
  if (stop_requested.load()) return run_soon(counted);
  asio::post(io, [this, delay, counted = std::move(counted)]() mutable {
    if (stopping) return run_soon(counted);
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    delays.push_back(timer);
    const auto where = std::prev(delays.end());
    // Fires when the delay has passed, or at once when the stop cancels it.
    timer->async_wait([this, where, counted = std::move(counted)](error_code) mutable {
      delays.erase(where);
      run_soon(counted);
    });
  });
}

void Core::run_soon(std::move_only_function<void()>& task) {
  if (!workers.try_submit(task)) task();
}

void Core::task_done() {
  if (--outstanding == 0 && stop_requested.load()) asio::post(io, [this] { maybe_finish(); });
}

// Call, Exchange, Reply, Stream ----------------------------------------------------------------

void Call::on_loop(std::move_only_function<void(Connection*, Call&)> step) {
  const std::shared_ptr<Core> owner = core.lock();
  if (!owner) return;
  // Counted until it ran, so that the stop never closes a connection whose answer is on its way.
  ++owner->outstanding;
  asio::post(owner->io, [core = owner.get(), self = shared_from_this(), step = std::move(step)]() mutable {
    const std::shared_ptr<Connection> held = self->connection.lock();
    try {
      step(held.get(), *self);
    } catch (...) {
    }
    core->task_done();
  });
}

void Call::watch_close(std::function<void()> callback) {
  if (core.expired()) {
    // No loop is left to run it on: the client is gone with the server.
    if (!finished && callback) callback();
    return;
  }
  on_loop([callback = std::move(callback)](Connection* held, Call& self) mutable {
    if (held) return held->watch(self.shared_from_this(), std::move(callback));
    if (self.finished) return;
    self.gone = true;
    try {
      if (callback) callback();
    } catch (...) {
    }
  });
}

}  // namespace

Stream::Exchange::~Exchange() {
  if (!call) return;
  if (!call->answered.exchange(true)) {
    call->on_loop([](Connection* connection, Call& self) {
      if (connection) connection->deliver(self.shared_from_this(), connection->core().refusal(500, NO_ANSWER));
    });
  } else if (call->streaming && !call->ended.exchange(true)) {
    call->on_loop([](Connection* connection, Call& self) {
      if (connection) connection->end_stream(self.shared_from_this());
    });
  }
}

Reply::Reply(std::shared_ptr<Stream::Exchange> exchange) : exchange_(std::move(exchange)) {}

void Reply::send(Response response) const {
  if (!exchange_ || exchange_->call->answered.exchange(true)) return;
  exchange_->call->on_loop([response = std::move(response)](Connection* connection, Call& self) mutable {
    if (connection) connection->deliver(self.shared_from_this(), std::move(response));
  });
}

Stream Reply::stream(int status, Headers headers) const {
  if (!exchange_ || exchange_->call->answered.exchange(true)) return Stream();
  exchange_->call->streaming = true;
  exchange_->call->on_loop([status, headers = std::move(headers)](Connection* connection, Call& self) {
    if (connection) connection->open_stream(self.shared_from_this(), status, headers);
  });
  return Stream(exchange_);
}

bool Reply::client_connected() const {
  return exchange_ && !exchange_->call->gone;
}

void Reply::on_close(std::function<void()> callback) const {
  if (exchange_) exchange_->call->watch_close(std::move(callback));
}

void Reply::after(std::chrono::milliseconds delay, std::function<void()> task) const {
  const std::shared_ptr<Core> core = exchange_ ? exchange_->call->core.lock() : nullptr;
  if (!core) {
    // The server is gone: the task runs at once, here.
    if (task) task();
    return;
  }
  core->after(delay, [task = std::move(task)] {
    if (task) task();
  });
}

Stream::Stream(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

bool Stream::open() const {
  return exchange_ && exchange_->call->streaming && !exchange_->call->ended && !exchange_->call->gone;
}

bool Stream::write(std::string piece) {
  if (!open()) return false;
  exchange_->call->on_loop([piece = std::move(piece)](Connection* connection, Call& self) mutable {
    if (connection) connection->stream_piece(self.shared_from_this(), std::move(piece));
  });
  return true;
}

void Stream::end() {
  if (!exchange_ || !exchange_->call->streaming || exchange_->call->ended.exchange(true)) return;
  exchange_->call->on_loop([](Connection* connection, Call& self) {
    if (connection) connection->end_stream(self.shared_from_this());
  });
}

void Stream::on_close(std::function<void()> callback) {
  if (exchange_) exchange_->call->watch_close(std::move(callback));
}

// Server ---------------------------------------------------------------------------------------

struct Server::State {
  std::shared_ptr<Core> core;
};

Server::Server(Limits limits, Handler handler, HeadCheck head_check, RefusalBody refusal_body)
    : state_(std::make_unique<State>()) {
  state_->core = std::make_shared<Core>(limits, std::move(handler), std::move(head_check), std::move(refusal_body));
}

Server::~Server() = default;

std::expected<std::uint16_t, std::string> Server::bind(const Endpoint& endpoint) {
  Core& core = *state_->core;
  const std::string where = (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host) +
                            ":" + std::to_string(endpoint.port);
  error_code ec;
  tcp::endpoint local;
  const auto address = asio::ip::make_address(endpoint.host, ec);
  if (!ec) {
    local = tcp::endpoint(address, endpoint.port);
  } else {
    tcp::resolver resolver(core.io);
    const auto found = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
    if (ec || found.empty()) return std::unexpected("cannot listen on " + where + ": unknown host");
    local = found.begin()->endpoint();
  }
  core.acceptor.open(local.protocol(), ec);
  if (!ec) core.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core.acceptor.bind(local, ec);
  if (!ec) core.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    core.acceptor.close(ignored);
    return std::unexpected("cannot listen on " + where + ": " + ec.message());
  }
  const tcp::endpoint bound = core.acceptor.local_endpoint(ec);
  if (ec) return std::unexpected("cannot listen on " + where + ": " + ec.message());
  return bound.port();
}

void Server::run() {
  Core& core = *state_->core;
  core.guard.emplace(core.io.get_executor());
  core.workers.start(core.limits.workers);
  if (core.acceptor.is_open()) asio::post(core.io, [&core] { core.accept(); });
  while (true) {
    try {
      core.io.run();
      break;
    } catch (...) {
      // A fault escaped a step of the loop: the server goes on.
    }
  }
  core.workers.close_and_join();
  const std::vector<std::shared_ptr<Connection>> held(core.connections.begin(), core.connections.end());
  for (const auto& connection : held) connection->close_now();
}

void Server::stop() {
  Core& core = *state_->core;
  if (core.stop_requested.exchange(true)) return;
  asio::post(core.io, [&core] { core.begin_stop(); });
}

}  // namespace kestrova::httpd
