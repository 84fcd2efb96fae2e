// Runs the built programs as child processes: one-shot runs with captured streams, and long-lived
// children (servers, protocol peers) talked to through pipes.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test {

/// Environment of a child: the test's own environment without TARVENNA_* and proxy variables,
/// then `set` applied (a value replaces or adds a variable) and `unset` removed.
struct ChildEnv {
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
};

struct ProcessResult {
  int status = -1;  ///< exit status, or 128 + signal number when killed by a signal
  std::string out;  ///< everything written to standard output
  std::string err;  ///< everything written to standard error
};

/// Runs `program` with `args` (not including argv[0]), feeds `input` on standard input, waits for
/// the end and returns status and both streams. A child still running after `limit` is killed
/// (the test then fails on its status).
[[nodiscard]] ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                        const ChildEnv& env = {}, std::string_view input = {},
                                        std::chrono::seconds limit = std::chrono::seconds(60));

/// A long-lived child with pipes on its three standard streams. Killed (SIGKILL) and reaped on
/// destruction if still running.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const ChildEnv& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Writes all of `data` to the child's standard input.
  void write(std::string_view data);
  /// Closes the child's standard input (end of input).
  void close_input();
  /// The next line of standard output without its line feed, or nothing when the output ended or
  /// `limit` passed first.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// Sends a signal.
  void signal(int signo);
  /// Waits for the end (up to `limit`, then kills) and returns the status; the remaining standard
  /// output is in `rest_of_output()`, standard error in `error_output()`.
  int wait(std::chrono::seconds limit = std::chrono::seconds(20));
  [[nodiscard]] const std::string& rest_of_output() const { return out_buffer_; }
  /// All of standard error read so far (collected while reading lines and at wait).
  [[nodiscard]] const std::string& error_output() const { return err_buffer_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds limit, bool want_line);
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::string out_buffer_;
  std::string err_buffer_;
};

}  // namespace kestrova::test
