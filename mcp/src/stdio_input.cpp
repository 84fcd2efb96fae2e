// Standard input that a stop signal ends: one poll on the input and the signals' descriptor, and
// the signal looked at again before each line is handed out.
#include "stdio_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <streambuf>

namespace kestrova::mcp {

void hold_closed_input(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  // The lowest free number is `fd` itself, so /dev/null takes its place.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != fd) {
    (void)::dup2(null_fd, fd);
    ::close(null_fd);
  }
}

class StoppableInput::Buffer : public std::streambuf {
 public:
  Buffer(int fd, const httpd::StopSignals& signals) : fd_(fd), signals_(&signals) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ended_ || signals_->stop_requested()) return end();
    if (next_ == stored_end_ && !fill()) return end();
    // One line at a time: a stop signal is seen before the next line is handed out.
    char* const line_end = static_cast<char*>(std::memchr(next_, '\n', static_cast<std::size_t>(stored_end_ - next_)));
    char* const until = line_end != nullptr ? line_end + 1 : stored_end_;
    setg(next_, next_, until);
    next_ = until;
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Waits for input or a stop signal; false at the end of input, on a fault or at a signal.
  bool fill() {
    for (;;) {
      std::array<pollfd, 2> watched{pollfd{fd_, POLLIN, 0}, pollfd{signals_->stop_descriptor(), POLLIN, 0}};
      // Without a stop descriptor the input alone is watched (poll skips negative descriptors).
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (watched[1].revents != 0 || signals_->stop_requested()) return false;
      if (watched[0].revents == 0) continue;
      const ssize_t n = ::read(fd_, bytes_.data(), bytes_.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      next_ = bytes_.data();
      stored_end_ = bytes_.data() + n;
      return true;
    }
  }

  int_type end() {
    ended_ = true;
    setg(nullptr, nullptr, nullptr);
    return traits_type::eof();
  }

  int fd_;
  const httpd::StopSignals* signals_;
  bool ended_ = false;
  std::array<char, 65536> bytes_{};
  char* next_ = bytes_.data();        ///< the first byte read and not yet handed out
  char* stored_end_ = bytes_.data();  ///< the end of what was read
};

StoppableInput::StoppableInput(int fd, const httpd::StopSignals& signals)
    : buffer_(std::make_unique<Buffer>(fd, signals)), stream_(buffer_.get()) {}

StoppableInput::~StoppableInput() = default;

}  // namespace kestrova::mcp
