// The sandbox's start and its HTTP server: the server layer reads each request whole and writes
// every answer; the head check refuses foreign hosts early; the request handler decides the answer.
#include "server.hpp"

#include "dashboard.hpp"
#include "head_check.hpp"
#include "marketplace.hpp"
#include "request_body.hpp"
#include "request_handler.hpp"
#include "routes.hpp"
#include "startup.hpp"

#include <kestrova/httpd.hpp>
#include <kestrova/json.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace kestrova::sandbox {
namespace {

// 24 random bytes: 48 hex digits, beyond any guessing.
constexpr std::size_t ADMIN_TOKEN_BYTES = 24;
constexpr std::string_view LOOPBACK = "127.0.0.1";

}  // namespace

int run_sandbox(const SandboxOptions& options, std::ostream& out, std::ostream& err) {
  // Before any thread starts, so that every thread inherits the blocked signals.
  const httpd::StopSignals stop_signals;
  auto seed = read_seed(options);
  if (!seed) {
    err << "kestrova-sandbox: " << seed.error() << '\n';
    return 1;
  }

  Database db;
  auto vault = open_state(db, options, *seed);
  if (!vault) {
    err << "kestrova-sandbox: " << vault.error() << '\n';
    return 1;
  }
  const std::string admin_token = httpd::random_hex(ADMIN_TOKEN_BYTES);
  if (admin_token.empty()) {
    err << "kestrova-sandbox: cannot draw a random admin token\n";
    return 1;
  }
  Marketplace market(db, *vault, std::move(*seed));
  auto tokens = market.agent_tokens();
  if (!tokens) {
    err << "kestrova-sandbox: cannot read the agents' tokens\n";
    return 1;
  }

  RequestHandler handler(market, admin_token, options.latency_ms, options.rate_limit);
  httpd::Limits limits;
  limits.max_body_bytes = MAX_BODY_BYTES;
  limits.max_connections = MAX_CONNECTIONS;
  limits.workers = WORKER_THREADS;
  httpd::Server server(
      limits,
      [&handler](httpd::Request request, const httpd::Reply& reply) { handler.handle(std::move(request), reply); },
      check_head, refusal);
  const auto port = server.bind(httpd::Endpoint{std::string(LOOPBACK), static_cast<std::uint16_t>(options.port)});
  if (!port) {
    err << "kestrova-sandbox: " << port.error() << '\n';
    return 1;
  }

  const Json ready{
      {"base_url", "http://" + std::string(LOOPBACK) + ":" + std::to_string(*port) + std::string(API_PREFIX)},
      {"admin_token", admin_token},
      {"dashboard", dashboard_url(*port, admin_token)},
      {"tokens", *tokens},
      {"database", options.db_path.empty() ? ":memory:" : options.db_path}};
  out << write_json(ready) << '\n' << std::flush;

  // run() returns only after stop(): every connection closed, every handler and delayed answer done.
  [[maybe_unused]] const bool served = stop_signals.serve_until_signal(
      [&server] {
        server.run();
        return true;
      },
      [&server] { server.stop(); });
  return 0;
}

}  // namespace kestrova::sandbox
