// The plain TCP test client: poll() bounds every wait, MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE.
#include "raw_connection.hpp"

#include <kestrova/ascii_case.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

namespace kestrova::test {
namespace {

using Clock = std::chrono::steady_clock;

// Opens a TCP connection, sends bytes as given and cuts complete HTTP answers out of what comes
// back. receive() is the single place that reads the socket: it appends to `received_` and sets
// `closed_` at end of stream or on an error. read_answer(), wait_for() and wait_for_close() loop
// over it against one deadline, and of these only read_answer() removes bytes. The free functions
// at the end parse an answer's text without touching a connection, and read_answer() uses them to
// find its length.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Parsing stops at the first character that is not a hex digit, so "1a;name=x" gives 26. No digit
// at all, or a value too large for size_t, gives nothing.
std::optional<std::size_t> hex_number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The length of the chunked body starting at `from`, once its last chunk and trailers arrived.
std::optional<std::size_t> chunked_length(std::string_view bytes, std::size_t from) {
  // With `from` 0, "3\r\nabc\r\n0\r\n\r\n" moves `at` to 3 past the size line, to 8 past the data,
  // to 11 past the zero size and to 13 past the blank line, so the result is 13. A malformed size
  // line gives nothing, just like a body still on its way.
  std::size_t at = from;
  while (true) {
    const auto line_end = bytes.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    const auto size = hex_number(bytes.substr(at, line_end - at));
    if (!size) return std::nullopt;
    at = line_end + 2;
    if (*size == 0) {
      // Trailer fields, then the blank line.
      while (true) {
        const auto end = bytes.find("\r\n", at);
        if (end == std::string_view::npos) return std::nullopt;
        const bool blank = end == at;
        at = end + 2;
        if (blank) return at - from;
      }
    }
    // The extra 2 is the CRLF that follows the chunk's data.
    if (bytes.size() < at + *size + 2) return std::nullopt;
    at += *size + 2;
  }
}

}  // namespace

RawConnection::RawConnection(std::uint16_t port, const std::string& host) {
  // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it decides the family.
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (!bytes.empty()) {
    if (!connected()) return false;
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, remaining_ms(deadline)) <= 0) return false;
    // The socket itself is blocking. MSG_DONTWAIT keeps a large send from blocking past the
    // deadline when the kernel has room for only part of it; EAGAIN leads back to the poll.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::receive(std::chrono::milliseconds wait) {
  if (closed_ || !connected()) return false;
  pollfd ready{fd_, POLLIN, 0};
  const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
  // True means that more may still come, not that bytes arrived. An interrupted or timed-out poll
  // therefore returns true, and the callers check their own deadline.
  if (polled < 0) return errno == EINTR;
  if (polled == 0) return true;
  char buffer[16384];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  // 0 is the peer's orderly end; an error such as a reset counts as closed too. Bytes received
  // earlier stay available.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string RawConnection::read_answer(std::chrono::milliseconds wait, bool head_only) {
  const auto deadline = Clock::now() + wait;
  while (true) {
    const auto head_end = received_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string_view head = std::string_view(received_).substr(0, head_end + 4);
      const int status = answer_status(head);
      std::optional<std::size_t> length;
      // This test comes before the headers are looked at: an answer to HEAD or a 304 may declare a
      // Content-Length for a body that is never sent.
      if (head_only || status < 200 || status == 204 || status == 304) {
        length = head.size();
      } else if (iequals(answer_header(head, "transfer-encoding"), "chunked")) {
        if (const auto body = chunked_length(received_, head.size())) length = head.size() + *body;
      } else if (const std::string declared = answer_header(head, "content-length"); !declared.empty()) {
        std::size_t size = 0;
        std::from_chars(declared.data(), declared.data() + declared.size(), size);
        // A 60-byte head with Content-Length 10 needs 70 bytes in the buffer. Until then `length`
        // stays empty and the loop reads on.
        if (received_.size() >= head.size() + size) length = head.size() + size;
      } else if (closed_) {
        length = received_.size();
      }
      if (length) {
        std::string answer = received_.substr(0, *length);
        // Bytes beyond this answer belong to the next one and stay for the next call.
        received_.erase(0, *length);
        return answer;
      }
    }
    // An answer without framing ends with the connection: the check above runs once more.
    if (closed_) return {};
    const int left = remaining_ms(deadline);
    // receive() also returns false when it has just seen the close; `closed_` then sends the loop
    // round again instead of giving up.
    if (left == 0 || (!receive(std::chrono::milliseconds(left)) && !closed_)) return {};
  }
}

bool RawConnection::wait_for(std::string_view text, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  // The buffer is searched before the clock is checked, so text that has already arrived is found
  // even with a wait of zero.
  while (received_.find(text) == std::string::npos) {
    const int left = remaining_ms(deadline);
    if (left == 0 || !receive(std::chrono::milliseconds(left))) return false;
  }
  return true;
}

bool RawConnection::wait_for_close(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (!closed_) {
    const int left = remaining_ms(deadline);
    if (left == 0 || !receive(std::chrono::milliseconds(left))) break;
  }
  return closed_;
}

void RawConnection::close_send() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConnection::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close() discard unsent data and send a reset
  // instead of a FIN.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  // This makes connected() false and keeps the destructor from closing the descriptor again.
  fd_ = -1;
  closed_ = true;
}

int answer_status(std::string_view answer) {
  // In "HTTP/1.1 413" the version takes bytes 0 to 7, the space is byte 8 and the digits are bytes
  // 9 to 11, hence the minimum of 12.
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12 || answer[8] != ' ') return 0;
  int status = 0;
  const auto [end, ec] = std::from_chars(answer.data() + 9, answer.data() + 12, status);
  // The check on `end` rejects a partly numeric code such as "41x".
  return ec == std::errc() && end == answer.data() + 12 ? status : 0;
}

std::string answer_header(std::string_view answer, std::string_view name) {
  const auto head_end = answer.find("\r\n\r\n");
  std::string_view head = answer.substr(0, head_end);
  // The search starts at the first CRLF, which skips the status line. When a header is repeated,
  // the first one wins.
  auto at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const auto end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

std::string answer_body(std::string_view answer) {
  const auto head_end = answer.find("\r\n\r\n");
  return head_end == std::string_view::npos ? std::string() : std::string(answer.substr(head_end + 4));
}

}  // namespace kestrova::test
