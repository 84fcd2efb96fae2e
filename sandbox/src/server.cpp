// The sandbox's start and its HTTP server: cpp-httplib parses and answers each request, the gate
// decides when a worker sees a connection, the request handler decides the answer.
#include "server.hpp"

#include "authentication.hpp"
#include "dashboard.hpp"
#include "gate.hpp"
#include "marketplace.hpp"
#include "request_body.hpp"
#include "request_handler.hpp"
#include "routes.hpp"
#include "signals.hpp"
#include "startup.hpp"

#include <kestrova/json.hpp>

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

namespace kestrova::sandbox {
namespace {

// 24 random bytes: 48 hex digits, beyond any guessing.
constexpr std::size_t ADMIN_TOKEN_BYTES = 24;

// httplib's request parsing, routing and answer writing, for one request on a stream the gate gives.
class RequestServer : public httplib::Server {
 public:
  bool serve_one(httplib::Stream& stream, AfterAnswer after) {
    bool closed = false;
    const bool written = process_request(stream, after == AfterAnswer::Close, closed, nullptr);
    return written && !closed;
  }
};

// Routes every method to `handler`, and answers httplib's own refusals and any exception as JSON.
void wire_server(RequestServer& server, RequestHandler& handler) {
  const auto without_body = [&handler](const httplib::Request& req, httplib::Response& res) {
    handler.handle(req, res, Received{});
  };
  const auto with_body = [&handler](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    handler.handle(req, res, receive(req, reader));
  };
  server.Get(".*", without_body).Post(".*", with_body).Put(".*", with_body).Delete(".*", with_body);
  server.Patch(".*", with_body);
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
    // httplib's own refusals (a head it cannot parse, a body past the limit) may leave bytes unread.
    close_after_response();
    const std::string text = res.status == 413   ? body_too_large_text()
                             : res.status == 404 ? "Not Found"
                                                 : "Bad request";
    res.set_content(write_json(Json{{"detail", text}}), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
    res.status = 500;
    res.set_content(write_json(Json{{"detail", "Internal server error"}}), "application/json");
  });
}

}  // namespace

int run_sandbox(const SandboxOptions& options, std::ostream& out, std::ostream& err) {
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
  const std::string admin_token = random_hex(ADMIN_TOKEN_BYTES);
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

  const StopSignals stop_signals;
  RequestHandler handler(market, admin_token, options.latency_ms, options.rate_limit);
  GateLimits limits;
  limits.workers = WORKER_THREADS;
  RequestServer server;
  server.set_payload_max_length(MAX_BODY_BYTES);
  server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
  server.set_keep_alive_max_count(limits.max_requests_per_connection);
  wire_server(server, handler);

  const Listener listener = listen_on_loopback(options.port);
  if (listener.fd < 0) {
    err << "kestrova-sandbox: cannot listen on 127.0.0.1:" << options.port << '\n';
    return 1;
  }
  const int port = listener.port;
  Gate gate(listener.fd, limits,
            [&server](httplib::Stream& stream, AfterAnswer after) { return server.serve_one(stream, after); });

  const Json ready{{"base_url", "http://127.0.0.1:" + std::to_string(port) + std::string(API_PREFIX)},
                   {"admin_token", admin_token},
                   {"dashboard", dashboard_url(port, admin_token)},
                   {"tokens", *tokens},
                   {"database", options.db_path.empty() ? ":memory:" : options.db_path}};
  out << write_json(ready) << '\n' << std::flush;

  if (!stop_signals.serve_until_signal(gate)) {
    err << "kestrova-sandbox: the server stopped unexpectedly\n";
    return 1;
  }
  return 0;
}

}  // namespace kestrova::sandbox
