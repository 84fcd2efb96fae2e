// Starts kestrova-sandbox as a child, reads its ready line, and runs the real kestrova binary or
// plain HTTP requests against it.
#pragma once

#include "process.hpp"

#include <kestrova/json.hpp>

#include <httplib.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test {

/// One kestrova-sandbox child on an ephemeral port of 127.0.0.1, killed at destruction if still
/// running. Construction waits for the ready line (20 seconds at most); `ready()` says whether it came.
class SandboxProcess {
 public:
  explicit SandboxProcess(std::vector<std::string> args = {});

  /// Whether the ready line arrived; the sandbox's stderr otherwise.
  [[nodiscard]] bool ready() const { return port_ > 0; }
  /// Waits a little for the child's end and returns its standard error: why it never got ready.
  [[nodiscard]] std::string startup_error();
  /// The ready line, parsed (null before it arrived).
  [[nodiscard]] const Json& ready_line() const { return ready_; }
  /// "http://127.0.0.1:<port>/api", empty when not ready.
  [[nodiscard]] std::string base_url() const;
  /// The token of a demo agent (buyer, seller, reader, held), empty when unknown.
  [[nodiscard]] std::string token(std::string_view agent) const;
  [[nodiscard]] std::string admin_token() const;
  [[nodiscard]] std::uint16_t port() const { return port_; }

  /// Runs kestrova with this sandbox as base URL and `token` as the agent token.
  [[nodiscard]] ProcessResult kestrova_with_token(std::string_view token, std::vector<std::string> args) const;
  /// Runs kestrova as one of the demo agents.
  [[nodiscard]] ProcessResult as(std::string_view agent, std::vector<std::string> args) const;

  /// An HTTP client of the sandbox with 20-second read and write limits.
  [[nodiscard]] httplib::Client client() const;
  [[nodiscard]] httplib::Headers agent_headers(std::string_view agent) const;
  [[nodiscard]] httplib::Headers admin_headers() const;

  /// GET, DELETE or (any other method) POST on the admin API; the decoded body, null when the
  /// request failed or the body is not JSON.
  [[nodiscard]] Json admin(const std::string& method, const std::string& path, const Json& body = nullptr) const;

  /// Sends `signo` and waits for the end; the exit status.
  int stop(int signo = SIGTERM);
  [[nodiscard]] Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  Json ready_;
  std::uint16_t port_ = 0;
};

}  // namespace kestrova::test
