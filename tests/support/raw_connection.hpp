// A plain TCP client for tests that play hostile or half-broken HTTP clients: it sends exactly the
// bytes given, reads answers one by one, and every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::test {

/// Long enough for any answer of a server on 127.0.0.1, short enough to end a stuck test.
inline constexpr std::chrono::milliseconds ANSWER_WAIT{10'000};

class RawConnection {
 public:
  /// Connects to `host` (an IPv4 or IPv6 address) on `port`; see connected().
  explicit RawConnection(std::uint16_t port, const std::string& host = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0 && connected_; }

  /// Sends every byte; false once the server has closed or reset the connection, or when `wait`
  /// passes without the server taking more.
  bool send(std::string_view bytes, std::chrono::milliseconds wait = ANSWER_WAIT);

  /// The next whole answer (its head, then its Content-Length body or its chunked body to the last
  /// chunk; nothing more for 1xx, 204, 304 and answers to HEAD when `head_only`), taken from what
  /// arrived; empty when none arrived whole within `wait`.
  [[nodiscard]] std::string read_answer(std::chrono::milliseconds wait = ANSWER_WAIT, bool head_only = false);

  /// Reads (keeping what arrives) until pending() holds `text`; whether it did within `wait`.
  [[nodiscard]] bool wait_for(std::string_view text, std::chrono::milliseconds wait = ANSWER_WAIT);

  /// Reads (keeping what arrives) until the server closes or resets the connection; true when it
  /// did within `wait`.
  [[nodiscard]] bool wait_for_close(std::chrono::milliseconds wait = ANSWER_WAIT);

  /// Bytes received and not yet taken by read_answer().
  [[nodiscard]] const std::string& pending() const { return received_; }
  /// Whether the server closed (end of stream) or reset the connection.
  [[nodiscard]] bool closed() const { return closed_; }

  /// Ends our sending side (FIN); the server may still answer.
  void close_send();
  /// Drops the connection with a TCP reset.
  void reset();

 private:
  /// Reads what is there, waiting at most `wait` for something; false when nothing more can come.
  bool receive(std::chrono::milliseconds wait);

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

/// The status of an answer ("HTTP/1.1 413 ..." -> 413); 0 when it is not an answer.
[[nodiscard]] int answer_status(std::string_view answer);
/// The value of the header `name` in an answer's head (ASCII case-insensitive), or "" when absent.
[[nodiscard]] std::string answer_header(std::string_view answer, std::string_view name);
/// The bytes after an answer's head (chunked framing kept as sent).
[[nodiscard]] std::string answer_body(std::string_view answer);

}  // namespace kestrova::test
