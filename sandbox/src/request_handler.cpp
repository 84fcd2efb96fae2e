// Dispatching a request and sending its answer, or a fault's.
#include "request_handler.hpp"

#include "answer.hpp"
#include "dashboard.hpp"
#include "faults.hpp"
#include "request_body.hpp"
#include "request_log.hpp"
#include "request_target.hpp"
#include "routes.hpp"

#include <kestrova/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::sandbox {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes sent in place of an empty body cut mid-way, so that the cut is inside a body.
constexpr std::size_t CUT_FILLER_BYTES = 64;

// What goes on the wire: an answer's JSON as text, or a fault's own bytes.
struct Wire {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  bool has_body = true;
  std::shared_ptr<const std::string> shared_body = nullptr;  // in place of `body` when set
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
  if (answer.text) {
    wire.shared_body = answer.text;
  } else if (answer.has_body) {
    wire.body = write_json(answer.body);
  }
  return wire;
}

httpd::Response response_of(Wire wire, Delivery delivery) {
  httpd::Response response;
  response.status = wire.status;
  for (auto& [name, value] : wire.headers) response.headers.push_back(httpd::Header{name, std::move(value)});
  if (wire.shared_body) {
    response.headers.push_back(httpd::Header{"Content-Type", std::move(wire.content_type)});
    if (delivery == Delivery::CutMidBody) response.cut_at = wire.shared_body->size() / 2;
    response.shared_body = std::move(wire.shared_body);
    return response;
  }
  if (delivery == Delivery::CutMidBody && wire.body.empty()) wire.body = std::string(CUT_FILLER_BYTES, ' ');
  if (wire.has_body || delivery == Delivery::CutMidBody) {
    response.headers.push_back(httpd::Header{"Content-Type", std::move(wire.content_type)});
    response.body = std::move(wire.body);
  }
  if (delivery == Delivery::CutMidBody) response.cut_at = response.body.size() / 2;
  return response;
}

// A dashboard file's text, copied once and then shared by every answer that carries it, so that
// many clients fetching a file at once hold one copy. The files are a fixed few, each always at
// the same address.
std::shared_ptr<const std::string> shared_file_text(std::string_view text) {
  static std::mutex mutex;
  static std::map<const char*, std::shared_ptr<const std::string>> texts;
  const std::scoped_lock lock(mutex);
  auto& shared = texts[text.data()];
  if (!shared || *shared != text) shared = std::make_shared<const std::string>(text);
  return shared;
}

}  // namespace

// A marketplace request between its arrival and its answer.
struct RequestHandler::Call {
  httpd::RequestHead head;
  std::string path;
  Received received;
  Json entry;
  std::optional<Fault> fault;
  Clock::time_point started;
};

RequestHandler::RequestHandler(Marketplace& market, std::string_view admin_token, std::int64_t latency_ms,
                               std::int64_t rate_limit)
    : market_(market),
      admin_secret_(admin_token),
      latency_ms_(latency_ms),
      rehearsal_{FaultBook{}, RequestLog(REQUEST_LOG_CAPACITY), RateLimiter(rate_limit)} {}

void RequestHandler::handle(httpd::Request request, const httpd::Reply& reply) {
  const auto started = Clock::now();
  std::string path = percent_decode(request.head.path, PlusSign::Kept);
  if (path == ADMIN_PREFIX || path.starts_with(std::string(ADMIN_PREFIX) + "/")) {
    const std::string_view below = std::string_view(path).substr(ADMIN_PREFIX.size());
    if (auto file = dashboard_file(request.head.method, below)) {
      Wire wire{file->status, std::move(file->headers), {}, file->content_type};
      wire.shared_body = shared_file_text(file->body);
      reply.send(response_of(std::move(wire), Delivery::Whole));
      return;
    }
    reply.send(response_of(wire_of(answer_admin(market_, rehearsal_, admin_secret_, request.head, request.body, below)),
                           Delivery::Whole));
    return;
  }

  auto call = std::make_shared<Call>();
  call->started = started;
  call->received = receive(request.head, std::move(request.body));
  call->entry = log_entry(request.head, path, call->received);
  // A body the sandbox cannot read is answered at once; no fault is spent on it.
  if (!call->received.refusal) call->fault = rehearsal_.faults.take(request.head.method, path);
  call->head = std::move(request.head);
  call->path = std::move(path);
  const std::int64_t delay = call->received.refusal ? 0 : latency_ms_ + (call->fault ? call->fault->delay_ms : 0);
  if (delay <= 0) return finish(*call, reply);
  reply.after(std::chrono::milliseconds(delay), [this, call, reply] { finish(*call, reply); });
}

void RequestHandler::finish(Call& call, const httpd::Reply& reply) {
  Wire wire;
  const std::optional<Fault>& fault = call.fault;
  if (call.received.refusal) {
    wire = wire_of(*call.received.refusal);
  } else if (fault && fault->status) {
    wire.status = *fault->status;
    wire.headers = fault->headers;
    wire.body = fault->body;
    wire.content_type = fault->content_type;
  } else {
    wire = wire_of(answer_api(market_, rehearsal_.limiter, call.head, std::move(call.received), call.path));
  }
  if (fault) call.entry["fault"] = fault->id;
  call.entry["status"] = wire.status;
  const bool cut_short = fault && fault->close_mid_body;
  describe_call(call.entry, market_, credentials(call.head, AGENT_SCHEME),
                Outcome{wire.status, wire.headers, wire.body, cut_short},
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - call.started).count());
  rehearsal_.log.record(std::move(call.entry));
  reply.send(response_of(std::move(wire), cut_short ? Delivery::CutMidBody : Delivery::Whole));
}

}  // namespace kestrova::sandbox
