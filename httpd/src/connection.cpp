// A connection's lifecycle: its start, its one deadline, eviction at the cap, the stop, the
// client leaving, and the Reply's steps arriving on the loop.
#include "connection.hpp"

#include "core.hpp"
#include "refusals.hpp"

#include <boost/asio/buffer.hpp>

#include <utility>

namespace kestrova::httpd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

}  // namespace

// The timer starts with an expiry that never comes, so nothing fires before arm() is called. An
// IPv6 address gets brackets to set it apart from the port, as in "[::1]:8080"; if the peer cannot
// be read, peer_ stays empty.
Connection::Connection(Core& core, tcp::socket socket)
    : core_(core), socket_(std::move(socket)), deadline_(core.io, Clock::time_point::max()) {
  error_code ec;
  const tcp::endpoint remote = socket_.remote_endpoint(ec);
  if (!ec) {
    const std::string address = remote.address().to_string();
    peer_ = (remote.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(remote.port());
  }
}

void Connection::start(Where where) {
  // Stored before anything that could close the connection, since close_now() passes it to the
  // core. The timer's wait begins here and not in the constructor, where shared_from_this() does
  // not work yet.
  where_ = where;
  wait_deadline();
  guarded([this] {
    become_idle();
    read();
  });
}

void Connection::refuse_at_cap(Where where) {
  where_ = where;
  wait_deadline();
  guarded([this] {
    Response answer = core_.refusal(503, TOO_MANY);
    answer.headers.push_back({"Retry-After", "1"});
    phase_ = Phase::Answering;
    write_response(std::move(answer), true);
  });
}

bool Connection::waiting_on_client() const {
  switch (phase_) {
    case Phase::Idle:
    case Phase::Head:
    case Phase::Body:
    case Phase::Streaming:
    case Phase::Lingering: return true;
    case Phase::Answering: return writing_;
    case Phase::Handling:
    case Phase::Closed: return false;
  }
  return false;
}

void Connection::close_now() {
  // Setting the phase first makes a nested call, for example from a close callback, return at
  // once, so the cleanup below runs a single time.
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  deadline_.cancel();
  parser_.reset();
  in_ = {};
  queue_ = {};
  // Gives back whatever the kernel had not taken and leaves zero, so the budget is not credited
  // twice.
  core_.take_unsent(std::exchange(unsent_, 0));
  // Needs call_ to find the callbacks, so it comes before the reset. The core is told last, when
  // no member is needed any more.
  client_left();
  call_.reset();
  core_.forget(where_);
}

void Connection::evict() {
  // The last chunk fits only between whole chunks: with bytes queued or in flight it could land
  // inside another one. HTTP/1.0 streams and HEAD answers have no chunks to end.
  if (phase_ == Phase::Streaming && chunked_ && !head_only_ && !writing_ && queue_.empty()) {
    // The stream ends cleanly when the kernel takes its last chunk now; it is not waited for.
    constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
    error_code ignored;
    socket_.write_some(asio::buffer(LAST_CHUNK.data(), LAST_CHUNK.size()), ignored);
  }
  close_now();
}

void Connection::on_stop() {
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
        // The exchange lets a stream be ended here only if its end was not asked for already, so
        // no second last chunk is queued.
        if (call_ && !call_->ended.exchange(true)) end_stream(call_);
        break;
      case Phase::Closed: break;
    }
  });
}

void Connection::watch(const std::shared_ptr<Call>& call, std::function<void()> callback) {
  // Checked first: finish_call() has emptied call_, so the next test would take an answered
  // request for one whose client left.
  if (call->finished) return;
  if (call->gone || call != call_ || phase_ == Phase::Closed) {
    call->gone = true;
    run_callback(callback);
    return;
  }
  call->close_callbacks.push_back(std::move(callback));
}

void Connection::fault() {
  core_.report_current_exception("serving " + (peer_.empty() ? std::string("a client") : peer_));
  try {
    // A 500 can be sent only while no byte of an answer is queued or written; in any later phase
    // it would land inside another answer. Setting `answered` marks the request as taken. If the
    // refusal itself throws, the connection just closes.
    if ((phase_ == Phase::Body || phase_ == Phase::Handling) && !writing_ && queue_.empty()) {
      if (call_) call_->answered = true;
      refuse(500, LAYER_FAULT);
      return;
    }
  } catch (...) {
    core_.report_current_exception("refusing after a fault");
  }
  close_now();
}

void Connection::run_callback(const std::function<void()>& callback) {
  // An exception stops here, so the other callbacks still run and a close_now() in progress
  // completes its cleanup.
  try {
    if (callback) callback();
  } catch (...) {
    core_.report_current_exception("a close callback");
  }
}

void Connection::client_left() {
  // The exchange on `gone` makes the callbacks run at most once. They are moved out first, and one
  // registered during the loop is run at once by watch(), which sees `gone` set.
  if (!call_ || call_->finished || call_->gone.exchange(true)) return;
  auto callbacks = std::move(call_->close_callbacks);
  call_->close_callbacks.clear();
  for (const auto& callback : callbacks) run_callback(callback);
}

bool Connection::busy() const {
  return phase_ == Phase::Handling || phase_ == Phase::Answering || phase_ == Phase::Streaming;
}

bool Connection::closing() const {
  return close_after_ || core_.stopping || peer_closed_;
}

// One timer for every deadline of the connection: arming moves its expiry, and the one wait
// loop acts only on an expiry that has really passed.
void Connection::arm(Deadline kind, std::chrono::milliseconds after) {
  deadline_kind_ = kind;
  deadline_.expires_after(after);
}

void Connection::disarm() {
  deadline_kind_ = Deadline::None;
  deadline_.expires_at(Clock::time_point::max());
}

void Connection::wait_deadline() {
  // The error code is ignored on purpose: moving the expiry aborts the pending wait, which is the
  // normal way to get here early. The expiry is then still ahead, and the wait simply starts
  // again.
  deadline_.async_wait([self = shared_from_this()](error_code) {
    if (self->phase_ == Phase::Closed) return;
    if (self->deadline_.expiry() <= Clock::now()) {
      // The kind is saved and the timer disarmed before the action runs, so a new deadline armed
      // by on_deadline() is not wiped out afterwards.
      const Deadline kind = self->deadline_kind_;
      self->disarm();
      self->guarded([&] { self->on_deadline(kind); });
      if (self->phase_ == Phase::Closed) return;
    }
    self->wait_deadline();
  });
}

void Connection::on_deadline(Deadline kind) {
  switch (kind) {
    case Deadline::Head:
      if (phase_ == Phase::Head) refuse(408, HEAD_TIMEOUT);
      break;
    case Deadline::Body:
      if (phase_ == Phase::Body) refuse(408, BODY_TIMEOUT);
      break;
    case Deadline::Idle:
    case Deadline::Linger: close_now(); break;
    case Deadline::Write: {
      // A client with bytes waiting must take its share of a window, or it frees its place.
      const auto window = core_.limits.write_rate_window;
      // At a minimum of 1000 bytes a second and a window of 10 seconds, 10000 bytes are owed: a
      // client that took 9999 is closed, one that took 10000 gets a new window.
      const auto owed = static_cast<std::size_t>(static_cast<double>(core_.limits.min_write_rate) *
                                                 std::chrono::duration<double>(window).count());
      if (!writing_) break;
      if (written_ - window_start_ < owed) return close_now();
      window_start_ = written_;
      arm(Deadline::Write, window);
      break;
    }
    case Deadline::None: break;
  }
}

}  // namespace kestrova::httpd
