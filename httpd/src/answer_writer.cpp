// A connection's writing: answers framed by Beast (heads by its serializer, stream pieces by its
// chunk helpers), queued as owned pieces, written as the client takes them, each released once
// written, at a minimum rate, within the server's budget of unsent bytes.
#include "connection.hpp"

#include "core.hpp"
#include "refusals.hpp"

#include <kestrova/ascii_case.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace kestrova::httpd {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;

/// Pieces handed to the kernel in one write.
constexpr std::size_t GATHER = 4;

// A CR, LF or NUL inside a name or value would break the head's line structure: the value "a\r\nX:
// 1" would be written as two fields.
bool safe_field_text(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// One bad header fails the whole set. Callers then send a 500 in place of the answer, so a head is
// never written with some of its headers silently dropped.
bool safe_headers(const Headers& headers) {
  return std::ranges::all_of(headers, [](const Header& header) {
    return !header.name.empty() && safe_field_text(header.name) && safe_field_text(header.value);
  });
}

// Compares whole list members, ignoring case and surrounding blanks. For "keep-alive, Close" and
// the token "close", the first pass compares "keep-alive", the prefix up to the comma is removed,
// and " Close" then matches. Without a comma, the find gives npos and substr takes all that is
// left.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (iequals(trim_blanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The bytes of a buffer sequence Beast made (a serialized head, a chunk's framing).
template <typename Buffers>
void append_bytes(std::string& bytes, const Buffers& buffers) {
  // The source may be several separate buffers, so the string grows once by their total size and
  // they are copied in behind the old end. The buffers must not point into `bytes`, since the
  // resize may move its storage.
  const std::size_t size = asio::buffer_size(buffers);
  const std::size_t at = bytes.size();
  bytes.resize(at + size);
  asio::buffer_copy(asio::buffer(bytes.data() + at, size), buffers);
}

// HTTP gives 1xx, 204 and 304 answers no body, so a client would read any bytes after such a head
// as the start of the next answer.
bool without_body(int status) {
  return status < 200 || status == 204 || status == 304;
}

}  // namespace

void Connection::deliver(const std::shared_ptr<Call>& call, Response response) {
  // An answer can arrive after its connection closed or moved on to another request. The phase and
  // the identity of the call together let only the current, still unanswered request through.
  if (phase_ != Phase::Handling || call != call_) return;
  guarded([&] {
    phase_ = Phase::Answering;
    write_response(std::move(response), false);
  });
}

void Connection::open_stream(const std::shared_ptr<Call>& call, int status, const Headers& headers) {
  if (phase_ != Phase::Handling || call != call_) return;
  guarded([&] {
    // A status that cannot carry a body cannot be streamed either. The call is marked ended and a
    // plain 500 goes out through the whole-answer path instead.
    if (status < 200 || status > 999 || without_body(status) || !safe_headers(headers)) {
      call->ended = true;
      phase_ = Phase::Answering;
      write_response(core_.refusal(500, BAD_ANSWER), false);
      return;
    }
    phase_ = Phase::Streaming;
    waiting_since_ = Clock::now();
    chunked_ = !http10_;
    // HTTP/1.0 has no chunked coding, so only the end of the connection can mark the end of the
    // body. This must be set before head_bytes(), which decides on the Connection field.
    if (!chunked_) close_after_ = true;
    std::string head = head_bytes(status, headers, std::nullopt, chunked_);
    if (!head_only_) return queue(std::move(head), AfterWrite::Nothing);
    // A HEAD request gets the head alone: the stream is over for its client at once.
    call->ended = true;
    // Runs the close callbacks while call_ is still set, so a producer of pieces learns that
    // nobody will read them. It must come before queue(), which may finish the call and drop its
    // callbacks.
    client_left();
    queue(std::move(head), closing() ? AfterWrite::Close : AfterWrite::Finish);
  });
}

void Connection::stream_piece(const std::shared_ptr<Call>& call, std::string piece) {
  // An empty piece must not reach the chunk framing, because a chunk of size zero means the end of
  // the body.
  if (phase_ != Phase::Streaming || call != call_ || piece.empty() || head_only_) return;
  guarded([&] {
    if (chunked_) {
      std::string framing;
      // A 26-byte piece becomes "1a\r\n", the piece itself and "\r\n". Only the last of the three
      // flushes, so when no write is under way they can leave together, and the piece is moved
      // rather than copied.
      append_bytes(framing, http::chunk_header(piece.size()));
      push(std::move(framing));
      push(std::move(piece));
      std::string crlf;
      append_bytes(crlf, http::chunk_crlf());
      queue(std::move(crlf), AfterWrite::Nothing);
    } else {
      queue(std::move(piece), AfterWrite::Nothing);
    }
  });
}

void Connection::end_stream(const std::shared_ptr<Call>& call) {
  if (phase_ != Phase::Streaming || call != call_) return;
  guarded([&] {
    std::string last;
    if (chunked_ && !head_only_) append_bytes(last, http::make_chunk_last());
    // For a stream without chunks `last` is empty and push() skips it, but queue() still records
    // what follows and flushes, so the call is finished even when nothing is left to write.
    queue(std::move(last), closing() ? AfterWrite::Close : AfterWrite::Finish);
  });
}

// The layer's own refusal: written with "Connection: close", nothing more is read.
void Connection::refuse(int status, std::string_view reason) {
  disarm();
  parser_.reset();
  in_.clear();
  phase_ = Phase::Answering;
  write_response(core_.refusal(status, reason), true);
}

void Connection::write_response(Response response, bool must_close) {
  if (response.status < 100 || response.status > 999 || !safe_headers(response.headers)) {
    response = core_.refusal(500, BAD_ANSWER);
  }
  // A cut answer must end the connection: with a body of 100 bytes and cut_at 40, the head still
  // announces 100 while 40 are sent, so the client can only learn of the cut from the close.
  if (must_close || response.close || response.cut_at) close_after_ = true;
  const bool no_body = without_body(response.status);
  const std::size_t body_size = response.shared_body ? response.shared_body->size() : response.body.size();
  const auto length = no_body ? std::nullopt : std::optional<std::size_t>(body_size);
  std::string head = head_bytes(response.status, response.headers, length, false);
  // Asked after head_bytes(), because a "Connection: close" among the headers sets close_after_
  // there.
  const AfterWrite after = closing() ? AfterWrite::Close : AfterWrite::Finish;
  if (no_body || head_only_) return queue(std::move(head), after);
  if (response.shared_body) {
    Piece body{{}, std::move(response.shared_body), 0};
    // The shared text is never altered, as others may hold it too; a cut only lowers the number of
    // bytes this piece sends from it.
    body.size = std::min(body.shared->size(), response.cut_at.value_or(body.shared->size()));
    push(std::move(head));
    push(std::move(body));
    after_write_ = after;
    return flush();
  }
  if (response.cut_at && *response.cut_at < response.body.size()) {
    response.body.resize(*response.cut_at);
    response.body.shrink_to_fit();
  }
  push(std::move(head));
  queue(std::move(response.body), after);
}

std::string Connection::head_bytes(int status, const Headers& headers, std::optional<std::size_t> length,
                                   bool chunked) {
  http::response<http::empty_body> message;
  message.result(static_cast<unsigned>(status));
  message.reason(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
  for (const Header& header : headers) {
    // The framing is the layer's; a "Connection: close" among the headers ends the connection.
    if (iequals(header.name, "content-length") || iequals(header.name, "transfer-encoding")) continue;
    if (iequals(header.name, "connection")) {
      if (has_token(header.value, "close")) close_after_ = true;
      continue;
    }
    // insert() keeps fields that share a name, such as several Set-Cookie lines, where set() would
    // leave only the last.
    message.insert(header.name, header.value);
  }
  if (length) message.content_length(*length);
  if (chunked) message.chunked(true);
  // Comes after the loop over the headers, since that loop may have set close_after_.
  if (closing()) {
    message.set(http::field::connection, "close");
  } else if (http10_) {
    message.set(http::field::connection, "keep-alive");
  }
  http::response_serializer<http::empty_body> serializer(message);
  serializer.split(true);
  std::string bytes;
  error_code ec;
  // The serializer hands out the head in one or more steps, and each must be consumed before the
  // next. With split set, the loop ends once the head is complete.
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](error_code&, const auto& buffers) {
      append_bytes(bytes, buffers);
      serializer.consume(asio::buffer_size(buffers));
    });
  }
  return bytes;
}

void Connection::push(std::string bytes) {
  // The size is read before the move, which may leave the string empty.
  const std::size_t size = bytes.size();
  push(Piece{std::move(bytes), nullptr, size});
}

void Connection::push(Piece piece) {
  // Empty pieces never enter the queue, so a non-empty queue always means there are bytes to
  // write.
  if (piece.size == 0 || phase_ == Phase::Closed) return;
  const std::size_t size = piece.size;
  // The count and the queue are updated before the budget is told, so that a close from within
  // add_unsent() clears this piece and gives its bytes back. Callers may therefore find the
  // connection closed on return.
  unsent_ += size;
  queue_.push_back(std::move(piece));
  // The budget may close this very connection: the one holding the most goes first.
  core_.add_unsent(size);
}

void Connection::queue(std::string bytes, AfterWrite after) {
  push(std::move(bytes));
  // Nothing leaves an earlier Finish or Close in place instead of cancelling it.
  if (after != AfterWrite::Nothing) after_write_ = after;
  flush();
}

void Connection::flush() {
  // One write runs at a time. Pieces pushed meanwhile wait in the queue until on_written() flushes
  // again.
  if (writing_ || phase_ == Phase::Closed) return;
  if (queue_.empty()) return drained();
  std::array<asio::const_buffer, GATHER> buffers;
  std::size_t count = 0;
  // The buffers point into the queued pieces, which stay where they are while the write runs:
  // appending to a deque does not move its elements. Only the front piece can be partly sent, so
  // only it skips bytes.
  for (auto piece = queue_.begin(); piece != queue_.end() && count < GATHER; ++piece, ++count) {
    const std::size_t skip = count == 0 ? front_sent_ : 0;
    buffers[count] = asio::buffer(piece->data() + skip, piece->size - skip);
  }
  writing_ = true;
  // The window is not restarted by each write, otherwise a client taking a few bytes at a time
  // would never be measured against the minimum rate.
  if (deadline_kind_ != Deadline::Write && (phase_ == Phase::Answering || phase_ == Phase::Streaming)) {
    window_start_ = written_;
    arm(Deadline::Write, core_.limits.write_rate_window);
  }
  socket_.async_write_some(buffers, [self = shared_from_this()](error_code ec, std::size_t n) {
    self->guarded([&] { self->on_written(ec, n); });
  });
}

void Connection::on_written(error_code ec, std::size_t n) {
  writing_ = false;
  // close_now() has already returned the unsent bytes to the budget, so counting them here would
  // return them twice.
  if (phase_ == Phase::Closed) return;
  if (ec) return close_now();
  written_ += n;
  waiting_since_ = Clock::now();
  unsent_ -= std::min(n, unsent_);
  core_.take_unsent(n);
  // The kernel may take any part of what was offered. With pieces of 100 and 5 bytes and n = 102,
  // the first is released, n drops to 2, and front_sent_ becomes 2, so the next write starts at
  // the third byte of the second piece.
  while (!queue_.empty() && n >= queue_.front().size - front_sent_) {
    n -= queue_.front().size - front_sent_;
    front_sent_ = 0;
    queue_.pop_front();
  }
  front_sent_ += n;
  flush();
}

void Connection::drained() {
  if (deadline_kind_ == Deadline::Write) disarm();
  // Taken and cleared in one step, so that the end of this answer is not applied again to the next
  // one.
  const AfterWrite after = std::exchange(after_write_, AfterWrite::Nothing);
  if (after == AfterWrite::Nothing) return;
  finish_call();
  // closing() is asked again because a stop, or the client's close, may have come after this
  // answer was queued with Finish.
  if (after == AfterWrite::Close || closing()) return linger();
  become_idle();
  advance();
}

// Marks the answer whole and drops the callbacks, so a client leaving from now on is not reported.
// With call_ empty, late steps from the old handles no longer match and are ignored.
void Connection::finish_call() {
  if (!call_) return;
  call_->finished = true;
  call_->close_callbacks.clear();
  call_.reset();
}

// Ends the connection after its last answer: our side first, then what the client still sends
// is dropped for a moment, so that the close does not reset the connection under the answer.
void Connection::linger() {
  constexpr std::chrono::milliseconds LINGER_TIME{1000};
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  if (core_.stopping || peer_closed_) return close_now();
  phase_ = Phase::Lingering;
  in_ = {};
  lingered_ = 0;
  // The earliest possible time makes a lingering connection count as the one waiting longest.
  waiting_since_ = Clock::time_point::min();
  arm(Deadline::Linger, LINGER_TIME);
  read();
}

}  // namespace kestrova::httpd
