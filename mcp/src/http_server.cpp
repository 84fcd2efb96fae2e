// kestrova-mcp over Streamable HTTP on the server layer: the guards every request head passes, the
// routing of each classified message to a session, and the JSON or event-stream answers.
#include "http_server.hpp"

#include "routing.hpp"
#include "session.hpp"

#include <kestrova/ascii_case.hpp>
#include <kestrova/exit_status.hpp>
#include <kestrova/httpd.hpp>
#include <kestrova/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova::mcp {
namespace {

using httpd::Headers;
using httpd::RequestHead;
using httpd::Response;

constexpr std::string_view SESSION_HEADER = "Mcp-Session-Id";
constexpr std::string_view VERSION_HEADER = "MCP-Protocol-Version";
constexpr std::string_view METHOD_HEADER = "Mcp-Method";
constexpr std::string_view NAME_HEADER = "Mcp-Name";
constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view EVENT_STREAM_TYPE = "text/event-stream";

constexpr int HEADER_MISMATCH = -32020;
/// JSON-RPC code of the id-less error that ends a cancelled call's JSON answer.
constexpr int CANCELLED = -32004;
/// JSON-RPC code of the id-less error in every refusal that is not about the message itself.
constexpr int REFUSED = -32000;

// Texts of the HTTP-level refusals, so clients and logs read the same words.
constexpr std::string_view NOT_FOUND = "Not Found: the MCP endpoint is /mcp";
constexpr std::string_view FOREIGN_HOST = "Forbidden: the Host header does not name this server";
constexpr std::string_view FOREIGN_ORIGIN = "Forbidden: requests from this Origin are not served";
constexpr std::string_view MISSING_SECRET = "Unauthorized: send Authorization: Bearer <secret>";
constexpr std::string_view WRONG_SECRET = "Unauthorized: the bearer secret is wrong";
constexpr std::string_view NOT_JSON = "Unsupported Media Type: the body must be application/json";
constexpr std::string_view NOT_ACCEPTABLE = "Not Acceptable: accept application/json or text/event-stream";
constexpr std::string_view NOT_A_STREAM = "Not Acceptable: a stream is text/event-stream";
constexpr std::string_view EMPTY_BODY = "Parse error: the body is empty";
constexpr std::string_view UNKNOWN_SESSION =
    "the session expired or does not exist; nothing was done; send initialize again";
constexpr std::string_view SESSION_REQUIRED = "Bad Request: the Mcp-Session-Id header is required";
constexpr std::string_view METHOD_NOT_ALLOWED = "Method Not Allowed: use POST, GET or DELETE";
constexpr std::string_view CALL_CANCELLED =
    "Conflict: the call was cancelled by notifications/cancelled; it has no result";
constexpr std::string_view KEEPALIVE = ": keep-alive\n\n";

std::string no_stream_text() {
  return "Method Not Allowed: streams belong to sessions; send initialize first (" + std::string(HANDSHAKE_VERSION) +
         ")";
}

Json error_message(int code, std::string_view text) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(text);
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = nullptr;
  message["error"] = std::move(error);
  return message;
}

// Every HTTP-level refusal carries an id-less JSON-RPC error saying why.
Response refusal(int status, std::string_view text, int code = REFUSED) {
  return httpd::json_response(status, write_json(error_message(code, text)));
}

// A request of a session that has ended (or never was) did nothing; its error carries the
// request's id when it could be read, so the client can tell which request it answers.
Response unknown_session(const std::optional<Json>& id = std::nullopt) {
  Json message = error_message(REFUSED, UNKNOWN_SESSION);
  if (id) message["id"] = *id;
  return httpd::json_response(404, write_json(message));
}

// An answer with nothing to say: 202 (taken in) or 204 (done).
Response no_content(int status) {
  Response response;
  response.status = status;
  return response;
}

Response with_header(Response response, std::string name, std::string value) {
  response.headers.push_back({std::move(name), std::move(value)});
  return response;
}

std::string header_text(const RequestHead& head, std::string_view name) {
  const auto value = head.header(name);
  return value ? std::string(*value) : std::string();
}

// Whether the client takes `type`; a request without Accept takes anything.
bool accepts(const RequestHead& head, std::string_view type) {
  const auto accept = head.header("Accept");
  if (!accept) return true;
  const std::string listed = ascii_lowercase(*accept);
  return listed.find(type) != std::string::npos || listed.find("*/*") != std::string::npos;
}

bool lists(const RequestHead& head, std::string_view type) {
  return ascii_lowercase(header_text(head, "Accept")).find(type) != std::string::npos;
}

Headers event_stream_headers() {
  return {{"Content-Type", std::string(EVENT_STREAM_TYPE)}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
}

std::string event(const Json& message) {
  return "event: message\ndata: " + write_json(message) + "\n\n";
}

// One JSON-RPC message as the whole answer: JSON, or one event for a client that takes only an
// event stream.
void send_message(const RequestHead& head, const httpd::Reply& reply, const Json& message, int status,
                  Headers extra = {}) {
  Response response = httpd::json_response(status, write_json(message));
  if (!accepts(head, JSON_TYPE) && status == 200) {
    response.headers = event_stream_headers();
    response.body = event(message);
  }
  for (httpd::Header& header : extra) response.headers.push_back(std::move(header));
  reply.send(std::move(response));
}

// The HTTP status of an answer the session made at once. The stateless era says in the status
// what went wrong; a handshake-era error stays a 200 answer (a client drops its session on 404),
// except errors that could not be tied to a request. Answers of calls are always 200: a tool's
// failure is a result, and the refusals of a call (busy, an id in use) answer an identified
// request.
int status_of(const Answer& answer, Era era, Kind kind) {
  if (!answer.error) return 200;
  if (kind != Kind::Request) return 400;
  if (era == Era::Handshake) return 200;
  const int code = *answer.error;
  if (code == METHOD_NOT_FOUND) return 404;
  if (code == PARSE_ERROR || code == INVALID_REQUEST || code == INVALID_PARAMS ||
      code == UNSUPPORTED_PROTOCOL_VERSION || code == HEADER_MISMATCH || code == HEADER_MISMATCH - 1)
    return 400;
  return 200;
}

// One handshake-era conversation. The session decides what each message asks; the calls it
// returns run outside the lock, so one client's slow call never holds up its other requests.
struct SessionEntry {
  SessionEntry(ToolAccess access, std::string call_scope) : session(access), scope(std::move(call_scope)) {}
  std::mutex mutex;
  Session session;
  const std::string scope;              ///< keeps this session's call ids apart from every other client's
  bool ended = false;                   ///< guarded by `mutex`
  std::optional<httpd::Stream> stream;  ///< the open GET stream; guarded by `mutex`
  std::uint64_t streams_opened = 0;     ///< numbers the GET streams; guarded by `mutex`
  /// When the session's last answer went out (or it opened). Stored before `requests_open` drops,
  /// so whoever reads no request open reads the time of the last answer.
  std::atomic<std::chrono::steady_clock::time_point> last_used = std::chrono::steady_clock::now();
  /// Requests taken in and not answered yet; raised under the map's lock, so that no request
  /// arrives while an expiry looks.
  std::atomic<std::size_t> requests_open = 0;
};

// One request of a session, from the moment it is found to its answer: while any is open the
// session never expires, and its idle clock starts when the last one ends. Ends at the latest
// when the last copy goes.
class SessionUse {
 public:
  explicit SessionUse(std::shared_ptr<SessionEntry> entry) : entry_(std::move(entry)) {}
  ~SessionUse() { finish(); }
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;

  [[nodiscard]] SessionEntry& entry() const { return *entry_; }
  [[nodiscard]] const std::shared_ptr<SessionEntry>& shared() const { return entry_; }

  /// The answer has gone out. Idempotent.
  void finish() {
    if (finished_.exchange(true)) return;
    entry_->last_used = std::chrono::steady_clock::now();
    --entry_->requests_open;
  }

 private:
  std::shared_ptr<SessionEntry> entry_;
  std::atomic<bool> finished_ = false;
};
using SessionHold = std::shared_ptr<SessionUse>;

// A call answered as an event stream: the head goes out at once, the answer whenever the call
// settles, whichever of the two comes first on its thread.
class StreamedAnswer {
 public:
  /// The worker's side: the call's answer, or null when it was cancelled.
  void settle(const Json& answer) {
    const std::lock_guard lock(mutex_);
    if (stream_) return finish(*stream_, answer);
    early_ = answer;
  }
  /// The handler's side, once start() accepted the call.
  void open(const httpd::Reply& reply) {
    const std::lock_guard lock(mutex_);
    stream_ = reply.stream(200, event_stream_headers());
    if (early_) finish(*stream_, *early_);
  }

 private:
  // A cancelled call's stream ends with no message.
  static void finish(httpd::Stream& stream, const Json& answer) {
    if (!answer.is_null()) stream.write(event(answer));
    stream.end();
  }

  std::mutex mutex_;
  std::optional<httpd::Stream> stream_;
  std::optional<Json> early_;
};

}  // namespace

struct HttpServer::State {
  State(ListenSettings listen_settings, std::string secret_text, ToolAccess tool_access, Calls& shared_calls,
        const HttpLimits& server_limits, httpd::WorkerPool* pool)
      : listen(std::move(listen_settings)),
        served_host(listen.host_named ? ascii_lowercase(listen.host) : std::string()),
        secret(std::move(secret_text)),
        access(tool_access),
        calls(shared_calls),
        limits(server_limits),
        stateless(tool_access),
        server(make_server(pool, server_limits)) {}

  std::unique_ptr<httpd::Server> make_server(httpd::WorkerPool* pool, const HttpLimits& server_limits) {
    auto handler = [this](httpd::Request request, const httpd::Reply& reply) { handle(request, reply); };
    auto head_check = [this](const RequestHead& head) { return check_head(head); };
    auto refusal_body = [](int status, std::string_view reason) { return refusal(status, reason); };
    if (pool == nullptr) {
      return std::make_unique<httpd::Server>(layer_limits(server_limits), handler, head_check, refusal_body);
    }
    return std::make_unique<httpd::Server>(*pool, layer_limits(server_limits), handler, head_check, refusal_body);
  }

  static httpd::Limits layer_limits(const HttpLimits& limits) {
    httpd::Limits layer;
    layer.max_connections = limits.max_connections;
    layer.max_body_bytes = limits.max_body_bytes;
    layer.head_timeout = limits.head_timeout;
    layer.body_timeout = limits.body_timeout;
    layer.idle_timeout = limits.idle_timeout;
    return layer;
  }

  ListenSettings listen;
  std::string served_host;  ///< the host --listen named, lower-cased; empty for a loopback one
  std::string secret;
  ToolAccess access;
  Calls& calls;
  HttpLimits limits;

  std::mutex stateless_mutex;
  Session stateless;  ///< answers requests without a session: it never sees initialize

  std::mutex sessions_mutex;
  std::map<std::string, std::shared_ptr<SessionEntry>, std::less<>> sessions;
  std::atomic<bool> stopping = false;
  std::atomic<std::uint64_t> scopes = 0;  ///< numbers each session and each stateless call

  std::unique_ptr<httpd::Server> server;  ///< last: it stops before the members its handlers use

  [[nodiscard]] std::string new_scope(char kind) { return kind + std::to_string(++scopes); }

  [[nodiscard]] std::optional<Response> check_head(const RequestHead& head) const;
  void handle(httpd::Request& request, const httpd::Reply& reply);
  void post(httpd::Request& request, const httpd::Reply& reply);
  void get(const RequestHead& head, const httpd::Reply& reply);
  [[nodiscard]] Response remove(const RequestHead& head);
  void answer(const RequestHead& head, const httpd::Reply& reply, LineOutcome outcome, Era era, Kind kind,
              const std::string& scope, const SessionHold& use = nullptr, Headers extra = {});
  void answer_batch(const RequestHead& head, const httpd::Reply& reply, Batch batch, const SessionHold& use);
  void keep_alive(const httpd::Reply& reply, httpd::Stream stream);
  std::string open_session(std::shared_ptr<SessionEntry> entry);
  SessionHold find_session(std::string_view id);
  std::vector<std::shared_ptr<SessionEntry>> take_expired();
  static void end(SessionEntry& entry);
};

// Host and Origin stop a web page from reaching this server through a rebound DNS name; the
// bearer secret stops everyone who was not given it. All three are read from the head, so a
// stranger's body is never read: the refusal closes the connection.
std::optional<Response> HttpServer::State::check_head(const RequestHead& head) const {
  if (!httpd::host_allowed(head, served_host)) return refusal(403, FOREIGN_HOST);
  if (!httpd::origin_allowed(head, served_host)) return refusal(403, FOREIGN_ORIGIN);
  const auto authorization = head.header("Authorization");
  const auto given = authorization ? httpd::credentials(*authorization, "Bearer") : std::nullopt;
  if (!given) return with_header(refusal(401, MISSING_SECRET), "WWW-Authenticate", "Bearer realm=\"kestrova-mcp\"");
  if (!httpd::equal_in_constant_time(*given, secret)) {
    return with_header(refusal(401, WRONG_SECRET), "WWW-Authenticate",
                       "Bearer realm=\"kestrova-mcp\", error=\"invalid_token\"");
  }
  if (head.path != HTTP_ENDPOINT) return refusal(404, NOT_FOUND);
  if (head.method != "POST" && head.method != "GET" && head.method != "DELETE") {
    return with_header(refusal(405, METHOD_NOT_ALLOWED), "Allow", "POST, GET, DELETE");
  }
  return std::nullopt;
}

void HttpServer::State::handle(httpd::Request& request, const httpd::Reply& reply) {
  for (const auto& entry : take_expired()) end(*entry);
  if (request.head.method == "POST") return post(request, reply);
  if (request.head.method == "GET") return get(request.head, reply);
  reply.send(remove(request.head));
}

// Opens a session for a handshake that succeeded. Session ids are 128 random bits: knowing one
// is no credential (every request still needs the secret), but no client can guess another's.
std::string HttpServer::State::open_session(std::shared_ptr<SessionEntry> entry) {
  std::string id = httpd::random_hex(16);
  std::shared_ptr<SessionEntry> evicted;
  {
    const std::lock_guard lock(sessions_mutex);
    if (sessions.size() >= limits.max_sessions) {
      const auto oldest =
          std::ranges::min_element(sessions, {}, [](const auto& item) { return item.second->last_used.load(); });
      evicted = oldest->second;
      sessions.erase(oldest);
    }
    sessions.emplace(id, std::move(entry));
  }
  if (evicted) end(*evicted);
  return id;
}

// The session `id` names, held open for one request.
SessionHold HttpServer::State::find_session(std::string_view id) {
  const std::lock_guard lock(sessions_mutex);
  const auto found = sessions.find(id);
  if (found == sessions.end()) return nullptr;
  ++found->second->requests_open;
  return std::make_shared<SessionUse>(found->second);
}

// Sessions idle for the session timeout since their last answer, taken out of the map. A session
// with a request in progress (a call still running, say) or an open stream is in use: its client
// is still there.
std::vector<std::shared_ptr<SessionEntry>> HttpServer::State::take_expired() {
  const auto cutoff = std::chrono::steady_clock::now() - limits.session_timeout;
  std::vector<std::shared_ptr<SessionEntry>> expired;
  const std::lock_guard lock(sessions_mutex);
  for (auto item = sessions.begin(); item != sessions.end();) {
    SessionEntry& entry = *item->second;
    bool idle = entry.requests_open == 0 && entry.last_used.load() < cutoff;
    if (idle) {
      const std::lock_guard entry_lock(entry.mutex);
      idle = !entry.stream.has_value();
    }
    if (idle) {
      expired.push_back(std::move(item->second));
      item = sessions.erase(item);
    } else {
      ++item;
    }
  }
  return expired;
}

void HttpServer::State::end(SessionEntry& entry) {
  std::optional<httpd::Stream> stream;
  {
    const std::lock_guard lock(entry.mutex);
    entry.ended = true;
    stream = std::exchange(entry.stream, std::nullopt);
  }
  if (stream) stream->end();
}

void HttpServer::State::post(httpd::Request& request, const httpd::Reply& reply) {
  const RequestHead& head = request.head;
  if (!ascii_lowercase(header_text(head, "Content-Type")).starts_with(JSON_TYPE)) {
    return reply.send(refusal(415, NOT_JSON));
  }
  if (!accepts(head, JSON_TYPE) && !accepts(head, EVENT_STREAM_TYPE)) return reply.send(refusal(406, NOT_ACCEPTABLE));

  Message message = read_message(request.body);
  request.body = {};
  if (message.kind == Kind::Blank) return reply.send(refusal(400, EMPTY_BODY, PARSE_ERROR));
  // Answers from the client (this server sends no requests) need nothing.
  if (message.kind == Kind::Response) return reply.send(no_content(202));
  const Kind kind = message.kind;
  // A handshake opens a session, whatever session the request names. An initialize in the
  // stateless era goes to the stateless session, which refuses it: that era has no handshake.
  const bool initialize = message.is_request("initialize");
  if (initialize && message.era == Era::Handshake) {
    auto entry = std::make_shared<SessionEntry>(access, new_scope('s'));
    const std::string scope = entry->scope;
    LineOutcome outcome = entry->session.on_message(std::move(message));
    Headers extra;
    if (const Answer* opened = std::get_if<Answer>(&outcome); opened != nullptr && opened->opens_session) {
      extra.push_back({std::string(SESSION_HEADER), open_session(std::move(entry))});
    }
    return answer(head, reply, std::move(outcome), Era::Handshake, kind, scope, nullptr, std::move(extra));
  }

  const auto session_id = head.header(SESSION_HEADER);
  if (session_id && !session_id->empty() && !initialize) {
    if (const auto version = head.header(VERSION_HEADER); version && !version_named(*version, Era::Handshake)) {
      return reply.send(refusal(400, "Bad Request: unsupported MCP-Protocol-Version '" + std::string(*version) +
                                         "' (supported: " + version_names(Era::Handshake, ", ") + ")"));
    }
    const SessionHold use = find_session(*session_id);
    if (!use) return reply.send(unknown_session(message.id));
    SessionEntry& entry = use->entry();
    LineOutcome outcome;
    {
      const std::lock_guard lock(entry.mutex);
      if (entry.ended) return reply.send(unknown_session(message.id));
      outcome = route(entry.session, calls, std::move(message), entry.scope);
      // The members go through the session in order, under its lock, like any message.
      if (Batch* batch = std::get_if<Batch>(&outcome)) return answer_batch(head, reply, std::move(*batch), use);
    }
    return answer(head, reply, std::move(outcome), Era::Handshake, kind, entry.scope, use);
  }

  // Stateless requests name their method, their version and (for tools/call) their tool in
  // headers too, so that intermediaries can route them; a disagreement is refused.
  if (kind == Kind::Request && message.stated_version) {
    const auto mismatch = [&head](std::string_view header, const std::string& expected) {
      const auto value = head.header(header);
      return !value || *value != expected;
    };
    std::optional<std::string_view> wrong;
    if (mismatch(VERSION_HEADER, *message.stated_version))
      wrong = VERSION_HEADER;
    else if (mismatch(METHOD_HEADER, message.method))
      wrong = METHOD_HEADER;
    else if (message.tool && mismatch(NAME_HEADER, *message.tool))
      wrong = NAME_HEADER;
    if (wrong) {
      Json error = error_message(HEADER_MISMATCH, "Header mismatch: " + std::string(*wrong) +
                                                      " must be present and agree with the request body");
      error["id"] = *message.id;
      return reply.send(httpd::json_response(400, write_json(error)));
    }
  }
  LineOutcome outcome;
  {
    const std::lock_guard lock(stateless_mutex);
    outcome = stateless.on_message(std::move(message));
  }
  // Stateless clients are strangers to each other and may use the same ids: each call is a scope
  // of its own, and no notification can name it.
  answer(head, reply, std::move(outcome), Era::Stateless, kind, new_scope('r'));
}

// Answers as JSON, or as an event stream for a client that takes only that. Tool calls go out as
// an event stream whenever the client lists it: the head leaves at once and the answer follows
// when the marketplace has replied. Calls run on the shared workers, never on this thread.
void HttpServer::State::answer(const RequestHead& head, const httpd::Reply& reply, LineOutcome outcome, Era era,
                               Kind kind, const std::string& scope, const SessionHold& use, Headers extra) {
  if (const Answer* message = std::get_if<Answer>(&outcome)) {
    return send_message(head, reply, message->message, status_of(*message, era, kind), std::move(extra));
  }
  // A cancellation reaches only the calls of its own session; the stateless era cancels by
  // closing the connection instead.
  if (const Cancellation* cancellation = std::get_if<Cancellation>(&outcome); cancellation != nullptr) {
    if (era == Era::Handshake) calls.cancel(cancellation->request_id, scope);
    return reply.send(no_content(202));
  }
  // Whatever else a message leads to (a notification taken in, nothing at all) needs no answer.
  ToolCall* pending = std::get_if<ToolCall>(&outcome);
  if (pending == nullptr) return reply.send(no_content(202));

  const Json id = pending->id;
  const bool streamed = lists(head, EVENT_STREAM_TYPE);
  auto streamed_answer = std::make_shared<StreamedAnswer>();
  Reply settle = [streamed_answer](const Json& message) { streamed_answer->settle(message); };
  if (!streamed) {
    settle = [reply](const Json& message) {
      if (message.is_null()) return reply.send(refusal(409, CALL_CANCELLED, CANCELLED));
      reply.send(httpd::json_response(200, write_json(message)));
    };
  }
  // The session's idle clock starts when this answer has gone out; calls in flight are counted by
  // `calls` itself, from acceptance to answer.
  Reply finishing = [settle = std::move(settle), use](const Json& message) {
    settle(message);
    if (use) use->finish();
  };
  // A refusal at once (the queue is full, the id is in use) answers the request like any other.
  if (auto refused = calls.start(std::move(*pending), std::move(finishing), scope)) {
    return send_message(head, reply, *refused, 200);
  }
  if (era == Era::Stateless) {
    reply.on_close([calls = &calls, id, scope] { calls->cancel(id, scope); });
  }
  if (streamed) streamed_answer->open(reply);
}

// A batch is answered as one array once every member is settled (its calls included), or 202
// when none of them needed an answer: it is never dropped. The answer waits whole, so it goes
// out as JSON, or as one event to a client that takes only an event stream.
void HttpServer::State::answer_batch(const RequestHead& head, const httpd::Reply& reply, Batch batch,
                                     const SessionHold& use) {
  SessionEntry& entry = use->entry();
  run_batch(
      std::move(batch), entry.session, calls,
      [this, head, reply, use](const Json& answers) {
        if (answers.empty()) {
          reply.send(no_content(202));
        } else {
          send_message(head, reply, answers, 200);
        }
        use->finish();
      },
      entry.scope);
}

// A session's stream carries messages the server starts. This server starts none, so the stream
// only stays open, with a comment now and then for proxies that end quiet connections, until the
// session or the server ends or the client leaves, which frees the session's stream at once. A
// session has one stream at most: a second GET takes the place of the first, which ends cleanly,
// so a client that lost track of its stream never waits for it and streams cannot pile up.
void HttpServer::State::get(const RequestHead& head, const httpd::Reply& reply) {
  if (!lists(head, EVENT_STREAM_TYPE)) return reply.send(refusal(406, NOT_A_STREAM));
  const auto session_id = head.header(SESSION_HEADER);
  if (!session_id || session_id->empty())
    return reply.send(with_header(refusal(405, no_stream_text()), "Allow", "POST"));
  const SessionHold use = find_session(*session_id);
  if (!use) return reply.send(unknown_session());
  SessionEntry& entry = use->entry();
  httpd::Stream stream;
  std::optional<httpd::Stream> replaced;
  {
    const std::lock_guard lock(entry.mutex);
    if (entry.ended) return reply.send(unknown_session());
    replaced = std::exchange(entry.stream, std::nullopt);
    // Watched before the head leaves, so that a client that leaves as soon as it has the head
    // still frees the stream before its next request is read.
    const std::uint64_t opened = ++entry.streams_opened;
    reply.on_close([weak = std::weak_ptr<SessionEntry>(use->shared()), opened] {
      if (const auto closed = weak.lock()) {
        const std::lock_guard closed_lock(closed->mutex);
        if (closed->streams_opened == opened) closed->stream.reset();
      }
    });
    stream = reply.stream(200, event_stream_headers());
    entry.stream = stream;
  }
  if (replaced) replaced->end();
  keep_alive(reply, std::move(stream));
}

void HttpServer::State::keep_alive(const httpd::Reply& reply, httpd::Stream stream) {
  reply.after(limits.stream_keepalive, [this, reply, stream]() mutable {
    if (stopping || !stream.write(std::string(KEEPALIVE))) return;
    keep_alive(reply, std::move(stream));
  });
}

Response HttpServer::State::remove(const RequestHead& head) {
  const auto session_id = head.header(SESSION_HEADER);
  if (!session_id || session_id->empty()) return refusal(400, SESSION_REQUIRED);
  std::shared_ptr<SessionEntry> entry;
  {
    const std::lock_guard lock(sessions_mutex);
    const auto found = sessions.find(*session_id);
    if (found == sessions.end()) return unknown_session();
    entry = std::move(found->second);
    sessions.erase(found);
  }
  end(*entry);
  return no_content(204);
}

HttpServer::HttpServer(ListenSettings listen, std::string secret, ToolAccess access, Calls& calls,
                       const HttpLimits& limits, httpd::WorkerPool* pool)
    : state_(std::make_unique<State>(std::move(listen), std::move(secret), access, calls, limits, pool)) {}

HttpServer::~HttpServer() {
  stop();
}

std::expected<std::uint16_t, std::string> HttpServer::bind() {
  return state_->server->bind({.host = state_->listen.host, .port = state_->listen.port});
}

void HttpServer::serve() {
  state_->server->run();
}

void HttpServer::finish_calls() {
  state_->calls.wait_until_answered();
}

void HttpServer::stop() {
  state_->stopping = true;
  state_->server->stop();
}

std::string make_secret() {
  return httpd::random_hex(32);
}

int serve_http(const ListenSettings& listen, ToolAccess access, Calls& calls, const httpd::StopSignals& stop_signals,
               std::ostream& out, std::ostream& err) {
  const std::string secret = listen.secret ? *listen.secret : make_secret();
  HttpLimits limits;
  limits.session_timeout = listen.session_timeout;
  HttpServer server(listen, secret, access, calls, limits, &calls.pool());
  const auto port = server.bind();
  if (!port) {
    err << "error: " << port.error() << '\n';
    return LISTEN_FAULT_STATUS;
  }
  const bool v6 = listen.host.find(':') != std::string::npos;
  Json ready = Json::object();
  ready["url"] = "http://" + (v6 ? "[" + listen.host + "]" : listen.host) + ":" + std::to_string(*port) +
                 std::string(HTTP_ENDPOINT);
  // A given secret is not repeated: it may end up in a log that the person never meant it for.
  if (!listen.secret) ready["secret"] = secret;
  out << write_json(ready) << '\n' << std::flush;
  if (listen.host_named) {
    err << "warning: serving " << listen.host
        << " in plain HTTP: the secret and every answer cross the network unencrypted\n";
  }
  stop_signals.serve_until_signal(
      [&server] {
        server.serve();
        return true;
      },
      [&server] {
        server.finish_calls();
        server.stop();
      });
  return SUCCESS_STATUS;
}

}  // namespace kestrova::mcp
