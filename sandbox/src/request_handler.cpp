// Dispatching a request and writing its answer, or a fault's.
#include "request_handler.hpp"

#include "answer.hpp"
#include "dashboard.hpp"
#include "faults.hpp"
#include "gate.hpp"
#include "request_log.hpp"
#include "routes.hpp"

#include <kestrova/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::sandbox {
namespace {

// What goes on the wire: an answer's JSON as text, or a fault's own bytes.
struct Wire {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  bool has_body = true;
};

// How much of the body the connection carries before it closes.
enum class Delivery {
  Whole,
  CutMidBody,  // the head promises the whole body; half of it is sent, then the connection closes
};

Wire wire_of(const Answer& answer) {
  Wire wire;
  wire.status = answer.status;
  wire.headers = answer.headers;
  wire.has_body = answer.has_body;
  if (answer.has_body) wire.body = write_json(answer.body);
  return wire;
}

void send(Wire wire, httplib::Response& res, Delivery delivery) {
  res.status = wire.status;
  for (const auto& [name, value] : wire.headers) res.set_header(name, value);
  if (delivery == Delivery::CutMidBody) {
    auto text = std::make_shared<std::string>(wire.body.empty() ? std::string(64, ' ') : std::move(wire.body));
    res.set_content_provider(text->size(), wire.content_type,
                             [text](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t half = text->size() / 2;
                               if (offset < half) sink.write(text->data() + offset, half - offset);
                               return false;
                             });
    return;
  }
  if (wire.has_body) res.set_content(wire.body, wire.content_type);
}

}  // namespace

RequestHandler::RequestHandler(Marketplace& market, std::string_view admin_token, std::int64_t latency_ms,
                               std::int64_t rate_limit)
    : market_(market),
      admin_secret_(admin_token),
      latency_ms_(latency_ms),
      rehearsal_{FaultBook{}, RequestLog(REQUEST_LOG_CAPACITY), RateLimiter(rate_limit)} {}

void RequestHandler::handle(const httplib::Request& req, httplib::Response& res, Received received) {
  const auto started = std::chrono::steady_clock::now();
  const std::string_view path = req.path;
  if (received.too_large || received.malformed) {
    // Part of the body may still be unread: this connection cannot carry another request.
    res.set_header("Connection", "close");
    close_after_response();
    send(wire_of(received.too_large ? detail_text(413, body_too_large_text())
                                    : invalid(Json::array({"body"}), "malformed request body", "value_error.body")),
         res, Delivery::Whole);
    return;
  }
  if (path == ADMIN_PREFIX || path.starts_with(std::string(ADMIN_PREFIX) + "/")) {
    if (auto file = dashboard_file(req.method, path.substr(ADMIN_PREFIX.size()))) {
      send(Wire{file->status, std::move(file->headers), std::string(file->body), file->content_type}, res,
           Delivery::Whole);
      return;
    }
    send(
        wire_of(answer_admin(market_, rehearsal_, admin_secret_, req, received.body, path.substr(ADMIN_PREFIX.size()))),
        res, Delivery::Whole);
    return;
  }
  Json entry = log_entry(req, received);
  const std::optional<Fault> fault = rehearsal_.faults.take(req.method, path);
  const std::int64_t delay = latency_ms_ + (fault ? fault->delay_ms : 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  Wire wire;
  if (fault && fault->status) {
    wire.status = *fault->status;
    wire.headers = fault->headers;
    wire.body = fault->body;
    wire.content_type = fault->content_type;
    entry["fault"] = fault->id;
  } else {
    wire = wire_of(answer_api(market_, rehearsal_.limiter, req, std::move(received), path));
    if (fault) entry["fault"] = fault->id;
  }
  entry["status"] = wire.status;
  const bool cut_short = fault && fault->close_mid_body;
  describe_call(
      entry, market_, credentials(req, AGENT_SCHEME), Outcome{wire.status, wire.headers, wire.body, cut_short},
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  rehearsal_.log.record(std::move(entry));
  send(std::move(wire), res, cut_short ? Delivery::CutMidBody : Delivery::Whole);
}

}  // namespace kestrova::sandbox
