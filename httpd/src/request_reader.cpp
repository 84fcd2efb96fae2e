// A connection's reading: the head scanned byte by byte as it arrives, parsed by Beast, its
// framing checked, then the body, then the request handed to a worker. While a request is served
// nothing more is read: the connection only watches for the client leaving.
#include "connection.hpp"

#include "core.hpp"
#include "refusals.hpp"

#include <kestrova/ascii_case.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace kestrova::httpd {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

/// After a closing answer, what the client still sends is dropped up to this many bytes.
constexpr std::size_t LINGER_BYTES = std::size_t{1} << 20;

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

}  // namespace

void Connection::read() {
  if (reading_ || phase_ == Phase::Closed) return;
  if (eof_after_buffered_ && !busy()) {
    // Every request that came before the client's end has been served.
    eof_after_buffered_ = false;
    return on_peer_eof();
  }
  // One request at a time: while one is served, what the client pipelines waits in its socket.
  if (busy()) return watch_peer();
  if (watching_) return;  // the watch reads on once the socket turns readable
  reading_ = true;
  socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
    self->guarded([&] { self->on_read(ec, n); });
  });
}

void Connection::on_read(error_code ec, std::size_t n) {
  reading_ = false;
  if (phase_ == Phase::Closed) return;
  if (phase_ == Phase::Lingering) {
    lingered_ += n;
    if (ec || lingered_ > LINGER_BYTES) return close_now();
    return read();
  }
  if (ec == asio::error::eof) return on_peer_eof();
  if (ec) return close_now();
  in_.append(chunk_.data(), n);
  advance();
}

// While a request is served the client may leave: the socket turning readable says so, or says
// that it pipelined its next request, which then waits unread until this answer is written.
void Connection::watch_peer() {
  if (watching_ || reading_ || phase_ == Phase::Closed) return;
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->guarded([&] { self->on_peer_readable(ec); });
  });
}

void Connection::on_peer_readable(error_code ec) {
  watching_ = false;
  if (phase_ == Phase::Closed) return;
  if (ec) return close_now();
  if (!busy()) return read();
  char byte = 0;
  error_code peeked;
  const std::size_t n = socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peeked);
  if (peeked == asio::error::would_block) return watch_peer();
  if (peeked == asio::error::eof || (!peeked && n == 0)) return on_peer_eof();
  if (peeked) {
    peer_closed_ = true;
    return client_left();
  }
  // A pipelined request: it is read once this answer is written.
}

// The client closed its side: before a whole request it has left; while its request is served
// it may still read the answer (a half close), but it counts as gone and the answer is its last,
// unless it sent more requests before its end.
void Connection::on_peer_eof() {
  switch (phase_) {
    case Phase::Handling:
    case Phase::Answering:
      // Requests it pipelined before its end, already read, are still served.
      if (!in_.empty()) {
        eof_after_buffered_ = true;
        break;
      }
      peer_closed_ = true;
      client_left();
      break;
    default: close_now(); break;
  }
}

void Connection::become_idle() {
  phase_ = Phase::Idle;
  waiting_since_ = Clock::now();
  scanned_ = 0;
  line_start_ = 0;
  lines_ = 0;
  head_only_ = false;
  http10_ = false;
  head_ = {};
  // What a large request left behind is given back, not kept for the next one.
  if (in_.empty()) std::string().swap(in_);
  arm(Deadline::Idle, core_.limits.idle_timeout);
}

void Connection::advance() {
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
std::size_t Connection::scan_head() {
  if (scanned_ == 0) {
    // An empty line before a request line is ignored.
    std::size_t skip = 0;
    while (in_.size() >= skip + 2 && in_[skip] == '\r' && in_[skip + 1] == '\n') skip += 2;
    in_.erase(0, skip);
  }
  if (in_.empty()) return 0;
  if (phase_ == Phase::Idle) {
    phase_ = Phase::Head;
    arm(Deadline::Head, core_.limits.head_timeout);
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
bool Connection::begin_request(std::size_t head_length) {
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
  std::size_t hosts = 0;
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
    } else if (iequals(field.name_string(), "host")) {
      ++hosts;
    }
  }
  // HEAD is served wherever GET is: the handler answers GET, the layer sends the head alone.
  if (message.method() == http::verb::head) {
    head_.method = "GET";
    head_.head_only = true;
    head_only_ = true;
  }
  http10_ = message.version() == 10;
  if (message.version() != 10 && message.version() != 11) return refuse(505, BAD_VERSION), false;
  if (framing_refused(lengths, length, codings, coding, hosts)) return false;
  close_after_ = !message.keep_alive() || requests_ >= limits.max_requests_per_connection;
  if (head_check_refused()) return false;

  phase_ = Phase::Body;
  parser_->eager(true);
  if (!parser_->is_done()) {
    arm(Deadline::Body, limits.body_timeout);
    const auto expect = head_.header("Expect");
    if (!http10_ && expect && iequals(*expect, "100-continue") && in_.empty()) {
      queue("HTTP/1.1 100 Continue\r\n\r\n", AfterWrite::Nothing);
    }
  }
  return true;
}

// One framing of the body, within its cap, and one Host (HTTP/1.1 requires it): a request that
// two parties could read two ways is refused.
bool Connection::framing_refused(std::size_t lengths, std::string_view length, std::size_t codings,
                                 std::string_view coding, std::size_t hosts) {
  if (lengths > 1) return refuse(400, TWO_LENGTHS), true;
  if (lengths == 1 && (length.empty() || !std::ranges::all_of(length, [](char c) { return c >= '0' && c <= '9'; }))) {
    return refuse(400, BAD_LENGTH), true;
  }
  if (lengths > 0 && codings > 0) return refuse(400, LENGTH_AND_CHUNKED), true;
  if (codings > 0 && http10_) return refuse(400, OLD_CHUNKED), true;
  if (codings > 1 || (codings == 1 && !iequals(coding, "chunked"))) return refuse(501, UNKNOWN_CODING), true;
  if (hosts > 1) return refuse(400, TWO_HOSTS), true;
  if (hosts == 0 && !http10_) return refuse(400, NO_HOST), true;
  if (const auto size = parser_->content_length(); size && *size > core_.limits.max_body_bytes) {
    return refuse(413, TOO_LARGE), true;
  }
  return false;
}

bool Connection::head_check_refused() {
  if (!core_.head_check) return false;
  std::optional<Response> refused;
  try {
    refused = core_.head_check(head_);
  } catch (...) {
    core_.report_current_exception("the head check");
    refused = core_.refusal(500, HANDLER_FAILED);
  }
  if (!refused) return false;
  disarm();
  parser_.reset();
  phase_ = Phase::Answering;
  write_response(std::move(*refused), true);
  return true;
}

void Connection::read_body() {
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

void Connection::dispatch() {
  disarm();
  Request request{std::move(head_), std::move(parser_->get().body())};
  parser_.reset();
  head_ = {};
  phase_ = Phase::Handling;
  call_ = std::make_shared<Call>();
  call_->core = core_.weak_from_this();
  call_->connection = weak_from_this();
  const bool queued = core_.submit([core = &core_, call = call_, request = std::move(request)]() mutable {
    const Reply reply(std::make_shared<Stream::Exchange>(call));
    try {
      core->handler(std::move(request), reply);
    } catch (...) {
      core->report_current_exception("a handler");
      if (!call->answered.exchange(true)) {
        call->on_loop([](Connection* connection, Call& self) {
          if (connection) connection->deliver(self.shared_from_this(), connection->core().refusal(500, HANDLER_FAILED));
        });
      }
    }
  });
  if (!queued) {
    call_->answered = true;
    Response busy = core_.refusal(503, WORKERS_BUSY);
    busy.headers.push_back({"Retry-After", "1"});
    phase_ = Phase::Answering;
    return write_response(std::move(busy), false);
  }
  watch_peer();
}

}  // namespace kestrova::httpd
