// The test's name server: silent, or answering for the test host name only.
#include "test_name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kestrova::test {
namespace {

constexpr std::uint16_t DNS_PORT = 53;
constexpr std::size_t HEADER_BYTES = 12;
constexpr std::uint16_t TYPE_A = 1;

// The query's question (name, type and class) and where it ends, or 0 when the query is not one
// question that can be read.
std::size_t question_end(const unsigned char* query, std::size_t size) {
  if (size < HEADER_BYTES || query[4] != 0 || query[5] != 1) return 0;
  std::size_t at = HEADER_BYTES;
  while (at < size && query[at] != 0) {
    if ((query[at] & 0xC0) != 0) return 0;
    at += 1 + query[at];
  }
  at += 1 + 4;  // the root label, then type and class
  return at <= size ? at : 0;
}

// The answer to a query of `size` bytes in `message` (changed in place, grown by the record):
// the question repeated, and for an A question one record for 127.0.0.1.
std::size_t answer(std::array<unsigned char, 512>& message, std::size_t size) {
  const std::size_t end = question_end(message.data(), size);
  if (end == 0) return 0;
  const auto type = static_cast<std::uint16_t>((message[end - 4] << 8) | message[end - 3]);
  message[2] = static_cast<unsigned char>(0x80 | (message[2] & 0x01));  // a response; RD kept
  message[3] = 0x80;                                                    // RA, NOERROR
  message[6] = 0;
  message[7] = type == TYPE_A ? 1 : 0;
  message[8] = message[9] = message[10] = message[11] = 0;
  if (type != TYPE_A) return end;
  constexpr std::array<unsigned char, 16> RECORD = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
  if (end + RECORD.size() > message.size()) return 0;
  std::copy(RECORD.begin(), RECORD.end(), message.begin() + static_cast<std::ptrdiff_t>(end));
  return end + RECORD.size();
}

}  // namespace

bool TestNameServer::available() {
  // Root alone is not enough: inside a chroot whose root is no mount point, a private mount namespace
  // cannot be made, and the bind mount of resolv.conf must never reach the machine's own namespace.
  static const bool isolated =
      ::geteuid() == 0 && std::filesystem::exists("/usr/bin/unshare") && std::filesystem::exists("/usr/bin/mount") &&
      std::system("/usr/bin/unshare --mount --propagation private /bin/true >/dev/null 2>&1") == 0;
  return isolated;
}

TestNameServer::TestNameServer(std::string address) : address_(std::move(address)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(DNS_PORT);
  if (fd_ < 0 || ::inet_pton(AF_INET, address_.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen for DNS on " + address_ + " port 53");
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

TestNameServer::~TestNameServer() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  ::close(fd_);
}

void TestNameServer::serve() {
  std::array<pollfd, 2> waits{pollfd{fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
  while (::poll(waits.data(), waits.size(), -1) >= 0 && (waits[1].revents & POLLIN) == 0) {
    if ((waits[0].revents & POLLIN) == 0) continue;
    std::array<unsigned char, 512> message{};
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const ssize_t n =
        ::recvfrom(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (n <= 0) continue;
    {
      const std::lock_guard lock(mutex_);
      ++queries_;
    }
    arrived_.notify_all();
    if (!answering_) continue;
    const std::size_t size = answer(message, static_cast<std::size_t>(n));
    if (size > 0) {
      (void)::sendto(fd_, message.data(), size, 0, reinterpret_cast<const sockaddr*>(&peer), peer_size);
    }
  }
}

std::size_t TestNameServer::queries() const {
  const std::lock_guard lock(mutex_);
  return queries_;
}

bool TestNameServer::wait_for_queries(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, bound, [&] { return queries_ >= count; });
}

std::filesystem::path TestNameServer::write_resolv_conf(const std::filesystem::path& folder,
                                                        std::string_view options) const {
  const std::filesystem::path path = folder / "resolv.conf";
  std::ofstream file(path);
  file << "nameserver " << address_ << "\n";
  if (!options.empty()) file << "options " << options << "\n";
  return path;
}

Command with_resolv_conf(const std::filesystem::path& resolv_conf, const std::string& program,
                         const std::vector<std::string>& args) {
  Command command{"/usr/bin/unshare",
                  {"--mount", "--propagation", "private", "/bin/sh", "-c",
                   "/usr/bin/mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv_conf.string(), program}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

}  // namespace kestrova::test
