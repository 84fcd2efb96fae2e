// Starts kestrova-sandbox as a child, reads its ready line, and runs the real kestrova binary against it.
#pragma once

#include "process.hpp"

#include <kestrova/json.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <memory>
#include <string>
#include <string_view>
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

class SandboxProcess {
 public:
  explicit SandboxProcess(std::vector<std::string> args = {})
      : child_(std::make_unique<Child>(KESTROVA_SANDBOX_BINARY, std::move(args))) {
    const auto line = child_->read_line();
    if (!line) return;
    auto ready = read_json(*line);
    if (!ready || !ready->is_object() || !ready->contains("base_url")) return;
    ready_ = std::move(*ready);
    const std::string base = ready_["base_url"].get<std::string>();
    const auto colon = base.rfind(':');
    port_ = std::stoi(base.substr(colon + 1, base.find('/', colon) - colon - 1));
  }

  /// Whether the ready line arrived; the sandbox's stderr otherwise.
  [[nodiscard]] bool ready() const { return port_ > 0; }
  [[nodiscard]] std::string startup_error() {
    child_->wait(std::chrono::seconds(5));
    return child_->error_output();
  }
  [[nodiscard]] const Json& ready_line() const { return ready_; }
  [[nodiscard]] std::string base_url() const { return ready_.value("base_url", ""); }
  [[nodiscard]] std::string token(std::string_view agent) const {
    return ready_["tokens"].value(std::string(agent), "");
  }
  [[nodiscard]] std::string admin_token() const { return ready_.value("admin_token", ""); }
  [[nodiscard]] int port() const { return port_; }

  /// Runs kestrova with this sandbox as base URL and `token` as the agent token.
  [[nodiscard]] ProcessResult kestrova_with_token(std::string_view token, std::vector<std::string> args) const {
    std::vector<std::string> all{"--base-url", base_url(), "--token", std::string(token)};
    all.insert(all.end(), args.begin(), args.end());
    return run_process(KESTROVA_BINARY, all);
  }
  /// Runs kestrova as one of the demo agents (buyer, seller, reader, held).
  [[nodiscard]] ProcessResult as(std::string_view agent, std::vector<std::string> args) const {
    return kestrova_with_token(token(agent), std::move(args));
  }

  [[nodiscard]] httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    c.set_write_timeout(20, 0);
    return c;
  }
  [[nodiscard]] httplib::Headers agent_headers(std::string_view agent) const {
    return {{"Authorization", "Agent " + token(agent)}};
  }
  [[nodiscard]] httplib::Headers admin_headers() const { return {{"Authorization", "Bearer " + admin_token()}}; }

  /// GET or POST on the admin API; the decoded body (null when the request failed).
  [[nodiscard]] Json admin(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    auto c = client();
    httplib::Result res = method == "GET"      ? c.Get(path, admin_headers())
                          : method == "DELETE" ? c.Delete(path, admin_headers())
                                               : c.Post(path, admin_headers(), body.is_null() ? "" : write_json(body),
                                                        "application/json");
    if (!res) return nullptr;
    auto parsed = read_json(res->body);
    return parsed ? *parsed : Json(nullptr);
  }

  /// Sends `signo` and waits for the end; the exit status.
  int stop(int signo = SIGTERM) {
    child_->signal(signo);
    return child_->wait(std::chrono::seconds(20));
  }
  [[nodiscard]] Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  Json ready_;
  int port_ = 0;
};

}  // namespace kestrova::test
