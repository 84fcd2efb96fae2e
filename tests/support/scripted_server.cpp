// The scripted test server: raw sockets, one thread per connection, OpenSSL for the TLS mode.
#include "scripted_server.hpp"

#include <kestrova/ascii_case.hpp>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kestrova::test {
namespace {

using Clock = std::chrono::steady_clock;

// Accepts connections on a port the kernel picks, records each complete request and answers it
// from a script or a handler, including answers that are delayed, cut short or reset. The acceptor
// thread starts one worker per connection, and each worker loops in serve(): read_request(),
// record, choose the answer, send_answer(). Threads meet in Shared, whose mutex guards the records
// and counters. The wake descriptor is part of each poll, so the destructor can end every wait by
// making it readable, and it joins all threads before closing the descriptors.
constexpr std::size_t MAX_HEAD_BYTES = 1 << 20;
// How long a graceful close waits for the client's own close, so that unread bytes in our
// receive buffer never turn our FIN into a reset that could destroy the answer in flight.
constexpr std::chrono::milliseconds LINGER{500};

// A trailing '\r' is stripped as well as blanks, but a leading one is kept.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Unlisted codes still get a phrase, so a test can script any number. A reason set in the
    // answer takes precedence over this table.
    default: return "Status";
  }
}

// The result is a view into `headers`, so it is valid only while that vector stays unchanged. The
// first of several equal names wins.
std::optional<std::string_view> first_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Looks for `token` in a comma-separated list, ignoring ASCII case and blanks: "keep-alive, Close"
// contains "close", while "closed" does not.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

std::string openssl_error() {
  // ERR_get_error removes the oldest entry from the calling thread's error queue, so this has to
  // run on the thread where the call failed.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Records the client's ALPN offer on the connection and picks http/1.1 when offered.
int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                unsigned int in_len, void*) {
  // Points to the connection's `alpn_offered_`, which the Connection constructor attached to this
  // SSL object.
  auto* offered = static_cast<std::string*>(SSL_get_app_data(ssl));
  // Static because OpenSSL reads the selected name through `*out` after this callback has
  // returned.
  static constexpr unsigned char HTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  // With no match the handshake goes on without an agreed protocol.
  int result = SSL_TLSEXT_ERR_NOACK;
  // Each entry is a length byte followed by the name. For the bytes 2 "h2" 8 "http/1.1", `i` goes
  // 0, 3, 12 and the record becomes "h2,http/1.1".
  for (unsigned int i = 0; i < in_len;) {
    const unsigned int n = in[i];
    // A length that points past the end of the list stops the walk before it reads out of bounds.
    if (i + 1 + n > in_len) break;
    const std::string_view protocol(reinterpret_cast<const char*>(in + i + 1), n);
    if (offered != nullptr) {
      if (!offered->empty()) offered->push_back(',');
      offered->append(protocol);
    }
    if (protocol == "http/1.1") {
      *out = HTTP11;
      *out_len = sizeof HTTP11;
      // The loop carries on after a match so that protocols offered later are recorded too.
      result = SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return result;
}

SslCtxPtr make_tls_context(const TlsFiles& files) {
  // The smart pointer frees the context when one of the checks below throws.
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("SSL_CTX_new: " + openssl_error());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.chain.c_str()) != 1)
    throw std::runtime_error("certificate chain " + files.chain.string() + ": " + openssl_error());
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("private key " + files.key.string() + ": " + openssl_error());
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    throw std::runtime_error("key does not match certificate: " + openssl_error());
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  return ctx;
}

// One accepted connection: non-blocking reads and writes, plain or TLS, where every wait also
// ends when the server shuts down (the wake descriptor becomes readable).
class Connection {
 public:
  // Takes ownership of `fd` but only borrows `wake_fd` and `tls`. If SSL_new fails, `ssl_` stays
  // null while `tls_` is true, and handshake() reports that as a failure.
  Connection(int fd, int wake_fd, SSL_CTX* tls) : fd_(fd), wake_fd_(wake_fd), tls_(tls != nullptr) {
    if (tls_) {
      ssl_.reset(SSL_new(tls));
      if (ssl_) {
        SSL_set_fd(ssl_.get(), fd_);
        // The callback keeps a pointer to this member, so the object must stay at its address;
        // copying is deleted.
        SSL_set_app_data(ssl_.get(), &alpn_offered_);
      }
    }
  }
  ~Connection() {
    // The SSL object uses the descriptor, so it goes first.
    ssl_.reset();
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] const std::string& alpn_offered() const { return alpn_offered_; }

  // TLS handshake (nothing to do for plain connections). False when it failed: the client
  // refused our certificate, went away, or the server is stopping.
  bool handshake() {
    if (!tls_) return true;
    if (!ssl_) return false;
    while (true) {
      // SSL_get_error also looks at the thread's error queue. An entry left by an earlier call
      // could make a plain "try again" look like a failure, so the queue is emptied before each
      // SSL call.
      ERR_clear_error();
      const int rc = SSL_accept(ssl_.get());
      if (rc == 1) return true;
      // On a non-blocking socket SSL_accept stops whenever it lacks input or output space, and is
      // called again once the socket is ready.
      if (!wait_ssl(SSL_get_error(ssl_.get(), rc))) return false;
    }
  }

  // Appends what arrives next to `buffer`. False at end of stream, on error, or at shutdown.
  bool read_more(std::string& buffer) {
    char chunk[16384];
    while (true) {
      if (tls_) {
        ERR_clear_error();
        const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
        if (n > 0) {
          buffer.append(chunk, static_cast<std::size_t>(n));
          return true;
        }
        // The direction to wait for comes from OpenSSL, because a TLS read may need to write
        // first.
        if (!wait_ssl(SSL_get_error(ssl_.get(), n))) return false;
        continue;
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_for(POLLIN, FOREVER)) return false;
    }
  }

  // Writes all of `data`. False when the client went away or the server is stopping.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (tls_) {
        ERR_clear_error();
        // SSL_write takes an int length, so a call is given at most 1 MiB.
        const int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        // `data` is unchanged here, so the retry passes the same pointer and length, as OpenSSL
        // requires after an incomplete write.
        if (!wait_ssl(SSL_get_error(ssl_.get(), n))) return false;
        continue;
      }
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_for(POLLOUT, FOREVER)) return false;
    }
    return true;
  }

  // Waits `duration`. False when the client hung up or the server is stopping first.
  bool pause(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return true;
      // POLLRDHUP reports that the client closed its sending side. POLLIN is not asked for, so a
      // pipelined request does not end the pause.
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLRDHUP, 0}};
      // Waiting in slices of at most a minute keeps the value within poll()'s int; the loop goes
      // on until the deadline.
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      // When both descriptors fire, the shutdown wins and the end is not counted as a hangup.
      hung_up_ = fds[0].revents == 0 && fds[1].revents != 0;
      if (fds[0].revents != 0 || fds[1].revents != 0) return false;
    }
  }

  // Whether the last pause ended because the client hung up.
  [[nodiscard]] bool hung_up() const { return hung_up_; }

  // Closes the way a server that finished would: TLS close_notify, FIN, then a short wait for
  // the client's own close.
  void close_gracefully() {
    if (tls_ && ssl_) {
      ERR_clear_error();
      // A single call sends our close_notify and does not wait for the client's.
      SSL_shutdown(ssl_.get());
    }
    close_without_notify();
  }

  // Closes the stream without the TLS close_notify (an abrupt end), still with FIN, not reset.
  void close_without_notify() {
    ::shutdown(fd_, SHUT_WR);
    // The deadline covers the whole drain, so a client that keeps sending cannot hold the thread
    // beyond it.
    const auto deadline = Clock::now() + LINGER;
    char sink[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[0].revents != 0) return;
      // Reads the socket directly even for TLS, since the bytes are thrown away undecrypted.
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }

  // Makes the close at destruction a TCP reset instead of the orderly FIN.
  void reset() {
    // Nothing is sent yet: with a linger time of zero, the close() in the destructor produces the
    // reset.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }

 private:
  bool wait_ssl(int error) {
    if (error == SSL_ERROR_WANT_READ) return wait_for(POLLIN, FOREVER);
    if (error == SSL_ERROR_WANT_WRITE) return wait_for(POLLOUT, FOREVER);
    // Any other code ends the operation, including the client's close_notify and fatal protocol
    // errors.
    return false;
  }

  // Waits until the socket is ready for `events`. False at shutdown or when the socket failed.
  bool wait_for(short events, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, events, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      // The wake descriptor is tested first, so a busy client cannot hold off the shutdown.
      if (ready < 0 || fds[0].revents != 0) return false;
      // Error and hangup events count as ready too; the read or write that follows then meets the
      // failure.
      if (fds[1].revents != 0) return true;
    }
  }

  int fd_;
  int wake_fd_;
  bool hung_up_ = false;
  SslPtr ssl_;
  bool tls_;
  std::string alpn_offered_;
};

// Closed is an end of the stream with nothing buffered, as between two requests. Broken covers a
// request that stopped midway or could not be parsed. serve() ends the connection for both.
enum class ReadStatus { Complete, Closed, Broken };

// Reads exactly `count` body bytes from `buffer` (filling it from the connection) into `body`.
bool take_bytes(Connection& conn, std::string& buffer, std::size_t& pos, std::size_t count, std::string& body) {
  // `pos` never exceeds the buffer's size. Consumed bytes stay in front of it, because
  // read_request() later copies them into `raw`.
  while (buffer.size() - pos < count) {
    if (!conn.read_more(buffer)) return false;
  }
  body.append(buffer, pos, count);
  pos += count;
  return true;
}

// Reads one line ending in CRLF starting at `pos`; returns it without the CRLF.
std::optional<std::string> take_line(Connection& conn, std::string& buffer, std::size_t& pos) {
  while (true) {
    const auto end = buffer.find("\r\n", pos);
    if (end != std::string::npos) {
      std::string line = buffer.substr(pos, end - pos);
      pos = end + 2;
      return line;
    }
    // The limit applies to the unread part, so a line that never ends cannot grow the buffer
    // without bound.
    if (buffer.size() - pos > MAX_HEAD_BYTES || !conn.read_more(buffer)) return std::nullopt;
  }
}

bool read_chunked_body(Connection& conn, std::string& buffer, std::size_t& pos, std::string& body) {
  while (true) {
    const auto size_line = take_line(conn, buffer, pos);
    if (!size_line) return false;
    std::size_t size = 0;
    // Drops a chunk extension: "1A;x=y" leaves "1A", which the loop turns into 1 * 16 + 10 = 26.
    const auto digits = size_line->substr(0, size_line->find(';'));
    if (digits.empty()) return false;
    for (const char c : digits) {
      const char l = ascii_lower(c);
      const int digit = (l >= '0' && l <= '9') ? l - '0' : (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
      if (digit < 0) return false;
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    if (size == 0) break;
    if (!take_bytes(conn, buffer, pos, size, body)) return false;
    const auto end = take_line(conn, buffer, pos);
    // The data must be followed directly by CRLF; anything else means the chunk size was wrong.
    if (!end || !end->empty()) return false;
  }
  while (true) {  // trailers up to the empty line
    const auto trailer = take_line(conn, buffer, pos);
    if (!trailer) return false;
    if (trailer->empty()) return true;
  }
}

// Reads the next request off the connection. `buffer` keeps bytes already received beyond it.
ReadStatus read_request(Connection& conn, std::string& buffer, RecordedRequest& request) {
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > MAX_HEAD_BYTES) return ReadStatus::Broken;
    // An empty buffer means the client left between requests; leftover bytes mean it stopped
    // inside a head.
    if (!conn.read_more(buffer)) return buffer.empty() ? ReadStatus::Closed : ReadStatus::Broken;
  }
  // A view into `buffer`, which reading the body may reallocate. Everything needed from the head
  // is therefore copied into `request` before the body is read.
  const std::string_view head(buffer.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  // Taking the last space keeps a target that contains spaces whole: "GET /a b HTTP/1.1" gives "/a
  // b". With a single space both positions are equal and the line is rejected.
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return ReadStatus::Broken;
  request.method = std::string(request_line.substr(0, sp1));
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.version = std::string(request_line.substr(sp2 + 1));

  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    // A line that starts with a blank continues the previous header: "x-a: one" followed by "
    // two" becomes the value "one two". As the first header line it has nothing to continue and is
    // parsed as a header.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !request.headers.empty()) {
      request.headers.back().value += ' ';
      request.headers.back().value += trim(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return ReadStatus::Broken;
    request.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }

  // Steps over the blank line that ends the head; from here on `pos` marks how much of the buffer
  // belongs to this request.
  std::size_t pos = head_end + 4;
  const auto expect = first_header(request.headers, "expect");
  const auto encoding = first_header(request.headers, "transfer-encoding");
  const auto length = first_header(request.headers, "content-length");
  const bool has_body = (encoding && has_token(*encoding, "chunked")) || (length && *length != "0");
  // The interim answer is sent only while no body byte has arrived. A client that has already
  // started its body is not waiting for it.
  if (expect && iequals(*expect, "100-continue") && has_body && buffer.size() == pos) {
    if (!conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return ReadStatus::Broken;
  }
  // Chunked framing takes precedence when a Content-Length is present as well.
  if (encoding && has_token(*encoding, "chunked")) {
    if (!read_chunked_body(conn, buffer, pos, request.body)) return ReadStatus::Broken;
  } else if (length) {
    std::size_t count = 0;
    for (const char c : *length) {
      // Digits only: a sign, a blank or a comma-joined list makes the request Broken.
      if (c < '0' || c > '9') return ReadStatus::Broken;
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!take_bytes(conn, buffer, pos, count, request.body)) return ReadStatus::Broken;
  }
  // `raw` keeps the bytes as received, chunk framing included, while `body` holds the decoded
  // content. Bytes after `pos` stay in the buffer as the start of the next request.
  request.raw = buffer.substr(0, pos);
  buffer.erase(0, pos);
  return ReadStatus::Complete;
}

// True when the client can tell where the answer ends without the connection closing.
bool is_framed(const ScriptedAnswer& answer) {
  // These statuses have no body, so the client knows the answer is over without a length header.
  if (answer.status < 200 || answer.status == 204 || answer.status == 304) return true;
  if (first_header(answer.headers, "content-length")) return true;
  const auto encoding = first_header(answer.headers, "transfer-encoding");
  return encoding && has_token(*encoding, "chunked");
}

// Ends the connection after a raw answer or a cut body, as `after` says. `close_kind` is what
// Close means there: the orderly close after a raw answer, the abrupt one after a cut body.
void end_early(Connection& conn, AfterCut after, void (Connection::*close_kind)()) {
  switch (after) {
    case AfterCut::Close: (conn.*close_kind)(); return;
    case AfterCut::Stall:
      (void)conn.pause(FOREVER);
      // The pause ended because the client hung up or the server is stopping. Only the first sets
      // the flag that serve() counts.
      conn.close_without_notify();
      return;
    case AfterCut::Reset: conn.reset(); return;
  }
}

// Sends the pieces of `answer.body_source` after the head, then closes.
void send_generated_body(Connection& conn, const ScriptedAnswer& answer) {
  std::size_t sent = 0;
  while (true) {
    // The pause comes before each piece, the first included. When it fails, the function returns
    // without a graceful close, and serve() checks for a hangup.
    if (answer.body_pause.count() > 0 && !conn.pause(answer.body_pause)) return;
    // The source gets the number of body bytes sent so far and ends the body by returning an empty
    // string.
    const std::string piece = answer.body_source(sent);
    if (piece.empty()) break;
    if (!conn.write_all(piece)) return;
    sent += piece.size();
  }
  conn.close_gracefully();
}

// Sends `answer`. Returns whether the connection may carry another request.
bool send_answer(Connection& conn, const ScriptedAnswer& answer) {
  // A client that gives up during the delay gets no byte of the answer.
  if (answer.head_delay.count() > 0 && !conn.pause(answer.head_delay)) return false;
  // The raw bytes go out unchanged, with no status line or headers added, and the connection is
  // not reused afterwards.
  if (answer.raw) {
    if (conn.write_all(*answer.raw)) end_early(conn, answer.after_cut, &Connection::close_gracefully);
    return false;
  }
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  head += answer.reason.empty() ? reason_phrase(answer.status) : std::string_view(answer.reason);
  head += "\r\n";
  for (const auto& h : answer.headers) head += h.name + ": " + h.value + "\r\n";
  head += "\r\n";
  if (answer.body_source) {
    if (conn.write_all(head)) send_generated_body(conn, answer);
    return false;
  }

  // A cut beyond the end is clamped: a cut of 10 on a 4-byte body sends all 4 bytes, and the
  // connection still ends as `after_cut` says.
  const std::size_t body_size = answer.body_cut ? std::min(*answer.body_cut, answer.body.size()) : answer.body.size();
  const std::string_view body(answer.body.data(), body_size);
  if (answer.body_pause.count() == 0) {
    // Without pauses, head and body are handed over as one block.
    if (!conn.write_all(head + std::string(body))) return false;
  } else {
    if (!conn.write_all(head)) return false;
    // A piece size of 0 would never advance the loop. With 10 bytes and pieces of 4, the client
    // gets 4, 4 and 2 bytes, each after a pause.
    const std::size_t piece = std::max<std::size_t>(answer.body_piece, 1);
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (!conn.pause(answer.body_pause)) return false;
      if (!conn.write_all(body.substr(at, piece))) return false;
    }
  }
  if (answer.body_cut) {
    end_early(conn, answer.after_cut, &Connection::close_without_notify);
    return false;
  }
  // Without a length or chunked framing, the close is the client's only sign that the body is
  // complete.
  if (answer.close_after || !is_framed(answer)) {
    conn.close_gracefully();
    return false;
  }
  return true;
}

int make_listener(const std::string& address, std::uint16_t& port) {
  // Non-blocking because a client may vanish between poll() and accept4(); a blocking accept would
  // then hang the acceptor, even during shutdown.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname() reads back below, so servers
  // running at the same time don't collide.
  addr.sin_port = 0;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // Copied before close(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const auto value = first_header(headers, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const HttpHeader& h) { return iequals(h.name, name); }));
}

std::string RecordedRequest::path() const {
  // Without a '?' find() returns npos, and the whole target is the path.
  return target.substr(0, target.find('?'));
}

std::multimap<std::string, std::string> RecordedRequest::query() const {
  const auto mark = target.find('?');
  httplib::Params params;
  // httplib splits and decodes the parameters; the multimap keeps repeated names.
  if (mark != std::string::npos) httplib::detail::parse_query_text(target.substr(mark + 1), params);
  return {params.begin(), params.end()};
}

ScriptedAnswer ScriptedAnswer::json(std::uint16_t status, std::string body) {
  return sized(status, {{"content-type", "application/json"}}, std::move(body));
}

ScriptedAnswer ScriptedAnswer::sized(std::uint16_t status, std::vector<HttpHeader> headers, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  answer.with_content_length();
  return answer;
}

ScriptedAnswer ScriptedAnswer::redirect(std::string location, std::uint16_t status) {
  ScriptedAnswer answer;
  answer.status = status;
  // The explicit zero length frames the answer, so the connection can carry the request that
  // follows the redirect.
  answer.headers = {{"location", std::move(location)}, {"content-length", "0"}};
  return answer;
}

ScriptedAnswer ScriptedAnswer::verbatim(std::string bytes, AfterCut after) {
  ScriptedAnswer answer;
  answer.raw = std::move(bytes);
  answer.after_cut = after;
  return answer;
}

ScriptedAnswer& ScriptedAnswer::with_content_length() {
  // Uses the body's size at the time of the call, so the body must be set first. A second call
  // adds a second header.
  headers.push_back({"content-length", std::to_string(body.size())});
  return *this;
}

// The mutex guards the script position, the records, the counters and `workers`. `handler` and
// `tls` are set before the acceptor thread starts and are not replaced afterwards.
struct ScriptedServer::Shared {
  std::mutex mutex;
  std::vector<ScriptedAnswer> script;
  std::size_t next = 0;
  AnswerHandler handler;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t hangups = 0;
  std::condition_variable hung_up;
  std::vector<std::thread> workers;
  SslCtxPtr tls;

  ScriptedAnswer answer_for(const RecordedRequest& request) {
    // The handler runs without the lock, so it may call requests() without a deadlock. Calls from
    // different connections can overlap, so a handler with state of its own must guard it.
    if (handler) return handler(request);
    const std::lock_guard lock(mutex);
    if (script.empty()) return ScriptedAnswer::json(200, "{}");
    // The last answer repeats once the script is used up: with two answers, the requests get
    // indexes 0, 1, 1 and so on.
    const std::size_t index = std::min(next, script.size() - 1);
    if (next < script.size()) ++next;
    return script[index];
  }
};

ScriptedServer::ScriptedServer(std::vector<ScriptedAnswer> script, ServerOptions options)
    : ScriptedServer(std::move(script), AnswerHandler{}, std::move(options)) {}

ScriptedServer::ScriptedServer(AnswerHandler handler, ServerOptions options)
    : ScriptedServer({}, std::move(handler), std::move(options)) {}

ScriptedServer::ScriptedServer(std::vector<ScriptedAnswer> script, AnswerHandler handler, ServerOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  shared_->script = std::move(script);
  shared_->handler = std::move(handler);
  if (options_.tls) shared_->tls = make_tls_context(*options_.tls);
  listen_fd_ = make_listener(options_.address, port_);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  // Started last: the thread uses both descriptors and `shared_`, and an exception after this
  // point would destroy a joinable thread, which terminates the process.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  // An eventfd takes an 8-byte value. No thread reads it back, so the descriptor stays readable
  // and wakes every poll, current or later.
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The acceptor goes first, so that no worker can be added once the list is taken.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    const std::lock_guard lock(shared_->mutex);
    // The list is moved out so that the joins happen without the lock; a worker may need the mutex
    // to record a request before it can finish.
    workers.swap(shared_->workers);
  }
  for (auto& worker : workers) worker.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string ScriptedServer::url() const {
  return std::string(options_.tls ? "https://" : "http://") + options_.address + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

bool ScriptedServer::wait_for_hangups(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(shared_->mutex);
  // The count is checked before waiting, so hangups that already happened are included.
  return shared_->hung_up.wait_for(lock, bound, [this, count] { return shared_->hangups >= count; });
}

std::size_t ScriptedServer::connection_count() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

void ScriptedServer::accept_loop() {
  // A client that hangs up while we write must not end the test process with SIGPIPE (OpenSSL
  // writes with plain write()); the connection threads inherit this mask.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // SIGPIPE is blocked for this thread only, so a failed write returns EPIPE here while the rest
  // of the test process keeps its own mask.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  while (true) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Shutdown takes precedence over a client waiting to be accepted.
    if (fds[0].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Turns off Nagle's algorithm, which could hold back the small pieces of a slow body and blur
    // the scripted pauses.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::lock_guard lock(shared_->mutex);
    ++shared_->connections;
    // Added under the lock, since the destructor takes the list under it too. Finished threads
    // stay in the list until then.
    shared_->workers.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  // `conn` owns the descriptor, so each return below closes it, with a reset if one was requested.
  Connection conn(fd, wake_fd_, shared_->tls.get());
  if (!conn.handshake()) return;
  // The greeting goes out before any request is read, and nothing is recorded. With TLS it follows
  // the handshake.
  if (options_.greeting) {
    if (conn.write_all(*options_.greeting)) conn.close_gracefully();
    return;
  }
  // Lives outside the loop because it may already hold the start of the next pipelined request.
  std::string buffer;
  while (true) {
    RecordedRequest request;
    const ReadStatus status = read_request(conn, buffer, request);
    if (status != ReadStatus::Complete) return;
    request.local_address = options_.address;
    request.alpn_offered = conn.alpn_offered();
    {
      const std::lock_guard lock(shared_->mutex);
      // Recorded before the answer is sent, so a test that has received the answer finds its
      // request in requests().
      shared_->requests.push_back(request);
    }
    const ScriptedAnswer answer = shared_->answer_for(request);
    const auto connection = request.header("connection");
    const bool client_closes = connection && has_token(*connection, "close");
    if (!send_answer(conn, answer)) {
      // Counts only hangups seen during a pause; a client noticed through a failed write is not
      // included.
      if (conn.hung_up()) {
        const std::lock_guard lock(shared_->mutex);
        ++shared_->hangups;
        shared_->hung_up.notify_all();
      }
      return;
    }
    // The client's "Connection: close" is honoured after the answer has gone out in full.
    if (client_closes) {
      conn.close_gracefully();
      return;
    }
  }
}

}  // namespace kestrova::test
