// A name server of a test's own on a loopback address, and the way to run a program that asks it
// alone: never any other name server, and the machine's resolver configuration untouched.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova::test {

/// The host name that programs under test look up; it means nothing to any other name server.
inline constexpr std::string_view TEST_HOST_NAME = "marketplace.kestrova-test";

/// Listens for DNS queries on UDP port 53 of `address` (a loopback address of its own). Silent at
/// first: a query is taken and never answered, as by a name server that is down. Once told to,
/// answers every query for an address of TEST_HOST_NAME: 127.0.0.1 for A, no record for others.
/// Binding port 53 needs root (or CAP_NET_BIND_SERVICE): construction throws std::runtime_error
/// otherwise, and `available()` tells before trying.
class TestNameServer {
 public:
  /// `address`: one of its own for each test, so that tests run at once never share one.
  explicit TestNameServer(std::string address);
  ~TestNameServer();
  TestNameServer(const TestNameServer&) = delete;
  TestNameServer& operator=(const TestNameServer&) = delete;

  /// Whether this process may bind port 53 and start a mount namespace (it runs as root).
  [[nodiscard]] static bool available();

  /// From now on every query is answered.
  void start_answering() { answering_ = true; }
  /// Queries received so far.
  [[nodiscard]] std::size_t queries() const;
  /// Waits until `count` queries have come, or `bound` passes; true when they have.
  [[nodiscard]] bool wait_for_queries(std::size_t count, std::chrono::milliseconds bound) const;

  /// Writes into `folder` a resolv.conf that names this server alone, with the resolver `options`
  /// line when not empty ("timeout:30 attempts:3"), and returns its path.
  [[nodiscard]] std::filesystem::path write_resolv_conf(const std::filesystem::path& folder,
                                                        std::string_view options = {}) const;

 private:
  void serve();
  std::string address_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> answering_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::size_t queries_ = 0;
  std::thread thread_;
};

/// A program and its arguments, as run_process and Child take them.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

/// `program` with `args`, run in a mount namespace of its own in which /etc/resolv.conf is
/// `resolv_conf`: the program's resolver then asks only the name servers that file names.
[[nodiscard]] Command with_resolv_conf(const std::filesystem::path& resolv_conf, const std::string& program,
                                       const std::vector<std::string>& args);

}  // namespace kestrova::test
