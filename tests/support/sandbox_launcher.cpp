// The sandbox child of the whole-program tests: its ready line is the one place its address and
// tokens come from.
#include "sandbox_launcher.hpp"

#include <chrono>
#include <utility>

namespace kestrova::test {

// Launches the sandbox binary and reads one JSON line from its output, from which the port, base
// URL and tokens are taken. A failed start does not throw: `port_` stays 0, ready() is false and
// startup_error() gives the child's stderr. The remaining methods use the stored line to build
// command lines for the kestrova binary or headers for HTTP requests, and stop() ends the child.
SandboxProcess::SandboxProcess(std::vector<std::string> args)
    : child_(std::make_unique<Child>(KESTROVA_SANDBOX_BINARY, std::move(args))) {
  const auto line = child_->read_line();
  if (!line) return;
  auto ready = read_json(*line);
  if (!ready || !ready->is_object() || !ready->contains("base_url")) return;
  ready_ = std::move(*ready);
  const std::string base = ready_["base_url"].get<std::string>();
  const auto colon = base.rfind(':');
  port_ = static_cast<std::uint16_t>(std::stoi(base.substr(colon + 1, base.find('/', colon) - colon - 1)));
}

std::string SandboxProcess::startup_error() {
  // wait() also drains stderr into the buffer returned below. A child still running after the 5
  // seconds is killed.
  child_->wait(std::chrono::seconds(5));
  return child_->error_output();
}

std::string SandboxProcess::base_url() const {
  return ready_.is_object() ? ready_.value("base_url", "") : "";
}

std::string SandboxProcess::token(std::string_view agent) const {
  if (!ready_.is_object() || !ready_.contains("tokens")) return "";
  return ready_["tokens"].value(std::string(agent), "");
}

std::string SandboxProcess::admin_token() const {
  return ready_.is_object() ? ready_.value("admin_token", "") : "";
}

ProcessResult SandboxProcess::kestrova_with_token(std::string_view token, std::vector<std::string> args) const {
  // The connection options go before the caller's arguments.
  std::vector<std::string> all{"--base-url", base_url(), "--token", std::string(token)};
  all.insert(all.end(), args.begin(), args.end());
  return run_process(KESTROVA_BINARY, all);
}

ProcessResult SandboxProcess::as(std::string_view agent, std::vector<std::string> args) const {
  return kestrova_with_token(token(agent), std::move(args));
}

httplib::Client SandboxProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(20, 0);
  c.set_write_timeout(20, 0);
  return c;
}

httplib::Headers SandboxProcess::agent_headers(std::string_view agent) const {
  return {{"Authorization", "Agent " + token(agent)}};
}

httplib::Headers SandboxProcess::admin_headers() const {
  return {{"Authorization", "Bearer " + admin_token()}};
}

Json SandboxProcess::admin(const std::string& method, const std::string& path, const Json& body) const {
  auto c = client();
  httplib::Result res = method == "GET" ? c.Get(path, admin_headers())
                        : method == "DELETE"
                            ? c.Delete(path, admin_headers())
                            : c.Post(path, admin_headers(), body.is_null() ? "" : write_json(body), "application/json");
  // Null stands for a request that got no answer at all. An HTTP error status still counts as an
  // answer, and its body is decoded like any other.
  if (!res) return nullptr;
  auto parsed = read_json(res->body);
  return parsed ? *parsed : Json(nullptr);
}

int SandboxProcess::stop(int signo) {
  child_->signal(signo);
  // A child that SIGTERM kills outright gives 143, which is 128 + 15; one that handles the signal
  // gives its own exit status.
  return child_->wait(std::chrono::seconds(20));
}

}  // namespace kestrova::test
