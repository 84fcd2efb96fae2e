// What the sandbox's whole-program tests share beside the launcher: the error envelope, the
// printed result, and a bare connection for requests no well-behaved client would send.
#pragma once

#include "process.hpp"
#include "sandbox_launcher.hpp"

#include <kestrova/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::test {

/// The one-line JSON error envelope kestrova prints on stderr.
inline std::string envelope(std::string_view code, std::string_view message) {
  return write_json(Json{{"error", std::string(code)}, {"message", std::string(message)}}) + "\n";
}

/// The JSON that a successful kestrova run printed, or null when stdout is not one JSON line.
inline Json output_json(const ProcessResult& r) {
  auto parsed = read_json(r.out);
  return parsed ? *parsed : Json(nullptr);
}

/// A bare TCP connection to the sandbox, for requests no well-behaved client would send: partial
/// heads, control bytes, endless headers, idle connections.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_), received_(std::move(other.received_)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] bool connected() const { return connected_; }
  /// Sends all of `bytes`; false once the sandbox has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  /// The next answer: its head and the body its Content-Length announces; what arrived when the
  /// connection ended or `limit` passed first.
  [[nodiscard]] std::string answer(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto whole = complete(); whole > 0) {
        std::string out = received_.substr(0, whole);
        received_.erase(0, whole);
        return out;
      }
      if (!read_some(until)) return std::exchange(received_, {});
    }
  }
  /// Whether the sandbox closed the connection (end of input or reset) within `limit`.
  [[nodiscard]] bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (read_some(until)) {
    }
    return ended_;
  }

 private:
  std::size_t complete() const {
    const auto head_end = received_.find("\r\n\r\n");
    if (head_end == std::string::npos) return 0;
    std::size_t length = 0;
    const auto mark = received_.find("Content-Length: ");
    if (mark != std::string::npos && mark < head_end) length = std::stoul(received_.substr(mark + 16));
    return received_.size() >= head_end + 4 + length ? head_end + 4 + length : 0;
  }
  bool read_some(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool ended_ = false;
  std::string received_;
};

/// The status code of a raw answer ("HTTP/1.1 431 ..." gives 431), or 0.
inline int status_of(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(std::string(answer.substr(9, 3)));
}

}  // namespace kestrova::test
