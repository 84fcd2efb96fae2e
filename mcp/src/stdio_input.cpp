// Standard input that a stop signal ends: one poll on the input and a signal descriptor.
#include "stdio_input.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <streambuf>

namespace kestrova::mcp {

class StoppableInput::Buffer : public std::streambuf {
 public:
  explicit Buffer(int fd) : fd_(fd) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_ = signalfd(-1, &signals, SFD_CLOEXEC);
    // Without a descriptor to take them, blocked signals would never end the program: they keep
    // their default action then, and end it at once as before.
    if (signal_fd_ < 0) pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
  ~Buffer() override {
    if (signal_fd_ >= 0) ::close(signal_fd_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

 protected:
  // After a signal, what the input already holds is still read (it was sent before the signal),
  // then the stream ends without waiting for more.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ended_) return traits_type::eof();
    for (;;) {
      std::array<pollfd, 2> watched{pollfd{fd_, POLLIN, 0}, pollfd{signal_fd_, POLLIN, 0}};
      // Without a signal descriptor the input alone is watched (poll skips negative descriptors).
      if (::poll(watched.data(), stopping_ ? 1 : 2, stopping_ ? 0 : -1) < 0) {
        if (errno == EINTR) continue;
        return end();
      }
      if (!stopping_ && watched[1].revents != 0) {
        signalfd_siginfo taken{};
        (void)!::read(signal_fd_, &taken, sizeof taken);
        stopping_ = true;
        continue;
      }
      if (watched[0].revents == 0) {
        if (stopping_) return end();
        continue;
      }
      const ssize_t n = ::read(fd_, bytes_.data(), bytes_.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return end();
      setg(bytes_.data(), bytes_.data(), bytes_.data() + n);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  int_type end() {
    ended_ = true;
    return traits_type::eof();
  }

  int fd_;
  int signal_fd_ = -1;
  bool stopping_ = false;  ///< a stop signal came: read what is there, wait for nothing more
  bool ended_ = false;
  std::array<char, 65536> bytes_{};
};

StoppableInput::StoppableInput(int fd) : buffer_(std::make_unique<Buffer>(fd)), stream_(buffer_.get()) {}

StoppableInput::~StoppableInput() = default;

}  // namespace kestrova::mcp
