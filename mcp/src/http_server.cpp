// kestrova-mcp over Streamable HTTP on cpp-httplib: the guards every request passes, the routing
// of each JSON-RPC message to a session, and the JSON or event-stream answers.
#include "http_server.hpp"

#include "session.hpp"

#include <kestrova/exit_status.hpp>
#include <kestrova/json.hpp>

#include <httplib.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

namespace kestrova::mcp {
namespace {

using HttpRequestIn = httplib::Request;
using HttpResponseOut = httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr std::string_view SESSION_HEADER = "Mcp-Session-Id";
constexpr std::string_view VERSION_HEADER = "MCP-Protocol-Version";
constexpr std::string_view METHOD_HEADER = "Mcp-Method";
constexpr std::string_view NAME_HEADER = "Mcp-Name";
constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view EVENT_STREAM_TYPE = "text/event-stream";

/// Beyond the connections served at once, this many more get a thread of their own only to be
/// told 503; past that they wait for a thread, so a flood cannot multiply threads.
constexpr std::size_t REFUSAL_THREADS = 16;

constexpr int HEADER_MISMATCH = -32020;

// Texts of the HTTP-level refusals, so clients and logs read the same words.
constexpr std::string_view TOO_MANY_CONNECTIONS = "Service Unavailable: too many connections; try again shortly";
constexpr std::string_view NOT_FOUND = "Not Found: the MCP endpoint is /mcp";
constexpr std::string_view FOREIGN_HOST = "Forbidden: the Host header does not name this server";
constexpr std::string_view FOREIGN_ORIGIN = "Forbidden: requests from this Origin are not served";
constexpr std::string_view MISSING_SECRET = "Unauthorized: send Authorization: Bearer <secret>";
constexpr std::string_view WRONG_SECRET = "Unauthorized: the bearer secret is wrong";
constexpr std::string_view NOT_JSON = "Unsupported Media Type: the body must be application/json";
constexpr std::string_view NOT_ACCEPTABLE = "Not Acceptable: accept application/json or text/event-stream";
constexpr std::string_view UNKNOWN_SESSION = "Not Found: no such session; send initialize again";
constexpr std::string_view SESSION_REQUIRED = "Bad Request: the Mcp-Session-Id header is required";
constexpr std::string_view STREAM_OPEN = "Conflict: this session's stream is already open";
const std::string NO_STREAM =
    "Method Not Allowed: streams belong to sessions; send initialize first (" + std::string(HANDSHAKE_VERSION) + ")";
constexpr std::string_view METHOD_NOT_ALLOWED = "Method Not Allowed: use POST, GET or DELETE";
constexpr std::string_view TOO_LARGE = "Payload Too Large: the body exceeds the limit";
constexpr std::string_view BAD_REQUEST = "Bad Request: the request was malformed, or did not arrive whole in time";
constexpr std::string_view CALL_CANCELLED =
    "Conflict: the call was cancelled by notifications/cancelled; it has no result";

/// JSON-RPC code of the id-less error that ends a cancelled call's JSON answer.
constexpr int CANCELLED = -32004;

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
void refuse(HttpResponseOut& res, int status, std::string_view text, int code = -32000) {
  res.status = status;
  res.set_content(write_json(error_message(code, text)), std::string(JSON_TYPE).c_str());
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// The host of "name", "name:port", "[v6]" or "[v6]:port", lower-cased, brackets removed.
std::optional<std::string> host_of_authority(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    return lower(authority.substr(1, close - 1));
  }
  const auto colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return lower(authority.substr(0, colon));
}

// The host of an Origin ("scheme://authority"), or nothing for "null" and anything malformed.
std::optional<std::string> host_of_origin(std::string_view origin) {
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(origin.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = origin.substr(separator + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return host_of_authority(authority);
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  }
  return difference == 0;
}

bool accepts(const HttpRequestIn& req, std::string_view type) {
  if (!req.has_header("Accept")) return true;
  const std::string accept = lower(req.get_header_value("Accept"));
  return accept.find(type) != std::string::npos || accept.find("*/*") != std::string::npos;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Connections on threads of their own, so a slow client holds only its own thread. Each task
// learns on start whether it is beyond the limit; such a connection is only told 503.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ConnectionThreads(std::size_t limit, std::size_t refusal_threads)
      : limit_(limit), max_threads_(limit + refusal_threads) {}

  void enqueue(std::function<void()> fn) override {
    const std::lock_guard lock(mutex_);
    if (threads_ == max_threads_) {
      waiting_.push_back(std::move(fn));
      return;
    }
    ++threads_;
    ++busy_;
    std::thread([this, task = std::move(fn)]() mutable { run(std::move(task)); }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return threads_ == 0; });
  }

  /// Whether the connection served by this thread is beyond the limit.
  static thread_local bool over_limit;

 private:
  void run(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    for (;;) {
      over_limit = busy_ > limit_;
      lock.unlock();
      task();
      lock.lock();
      if (waiting_.empty()) break;
      task = std::move(waiting_.front());
      waiting_.pop_front();
    }
    --busy_;
    --threads_;
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> waiting_;
  std::size_t limit_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t busy_ = 0;  ///< connections being served, including those being refused
};

thread_local bool ConnectionThreads::over_limit = false;

// One handshake-era conversation. The session decides what each message asks; the calls it
// returns run outside the lock, so one client's slow call never holds up its other requests.
struct SessionEntry {
  SessionEntry(ToolAccess access, std::string call_scope) : session(access), scope(std::move(call_scope)) {}
  std::mutex mutex;
  Session session;
  const std::string scope;          ///< keeps this session's call ids apart from every other client's
  std::condition_variable changed;  ///< ended, or the server stops
  bool ended = false;
  bool stream_open = false;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
};

}  // namespace

struct HttpServer::State {
  State(ListenSettings listen_settings, std::string secret_text, ToolAccess tool_access, Calls& shared_calls,
        const HttpLimits& server_limits)
      : listen(std::move(listen_settings)),
        secret(std::move(secret_text)),
        access(tool_access),
        calls(shared_calls),
        limits(server_limits),
        stateless(tool_access) {}

  ListenSettings listen;
  std::string secret;
  ToolAccess access;
  Calls& calls;
  HttpLimits limits;
  httplib::Server server;

  std::mutex stateless_mutex;
  Session stateless;  ///< answers requests without a session: it never sees initialize

  std::mutex sessions_mutex;
  std::map<std::string, std::shared_ptr<SessionEntry>, std::less<>> sessions;
  std::atomic<bool> stopping = false;
  std::atomic<std::uint64_t> scopes = 0;  ///< numbers each session and each stateless call

  [[nodiscard]] std::string new_scope(char kind) { return kind + std::to_string(++scopes); }

  void install();
  HandlerResponse guard(const HttpRequestIn& req, HttpResponseOut& res) const;
  [[nodiscard]] bool allowed_host(const std::string& host) const;
  void post(const HttpRequestIn& req, HttpResponseOut& res);
  void get(const HttpRequestIn& req, HttpResponseOut& res);
  void remove(const HttpRequestIn& req, HttpResponseOut& res);
  std::string open_session(std::shared_ptr<SessionEntry> entry);
  std::shared_ptr<SessionEntry> find_session(std::string_view id);
  void end(SessionEntry& entry);
  void answer(const HttpRequestIn& req, HttpResponseOut& res, LineOutcome outcome, Era era, Kind kind,
              const std::string& scope);
};

bool HttpServer::State::allowed_host(const std::string& host) const {
  if (host == "localhost" || host == "::1" || host.starts_with("127.")) return true;
  return listen.host_named && host == lower(listen.host);
}

// Host and Origin stop a web page from reaching this server through a rebound DNS name; the
// bearer secret stops everyone who was not given it. Ports are not compared: a name, not a
// port, is what DNS rebinding forges, and a forwarding proxy on another port is legitimate.
HandlerResponse HttpServer::State::guard(const HttpRequestIn& req, HttpResponseOut& res) const {
  if (ConnectionThreads::over_limit) {
    refuse(res, 503, TOO_MANY_CONNECTIONS);
    res.set_header("Retry-After", "1");
    res.set_header("Connection", "close");
    return HandlerResponse::Handled;
  }
  const auto host = host_of_authority(req.get_header_value("Host"));
  if (!host || !allowed_host(*host)) {
    refuse(res, 403, FOREIGN_HOST);
    return HandlerResponse::Handled;
  }
  if (req.has_header("Origin")) {
    const auto origin = host_of_origin(req.get_header_value("Origin"));
    if (!origin || !allowed_host(*origin)) {
      refuse(res, 403, FOREIGN_ORIGIN);
      return HandlerResponse::Handled;
    }
  }
  const std::string authorization = req.get_header_value("Authorization");
  const std::string_view scheme = std::string_view(authorization).substr(0, 7);
  if (authorization.size() <= 7 || lower(scheme) != "bearer ") {
    refuse(res, 401, MISSING_SECRET);
    res.set_header("WWW-Authenticate", "Bearer realm=\"kestrova-mcp\"");
    return HandlerResponse::Handled;
  }
  if (!equal_in_constant_time(std::string_view(authorization).substr(7), secret)) {
    refuse(res, 401, WRONG_SECRET);
    res.set_header("WWW-Authenticate", "Bearer realm=\"kestrova-mcp\", error=\"invalid_token\"");
    return HandlerResponse::Handled;
  }
  if (req.path != HTTP_ENDPOINT) {
    refuse(res, 404, NOT_FOUND);
    return HandlerResponse::Handled;
  }
  return HandlerResponse::Unhandled;
}

void HttpServer::State::install() {
  server.new_task_queue = [this] { return new ConnectionThreads(limits.max_connections, REFUSAL_THREADS); };
  server.set_payload_max_length(limits.max_body_bytes);
  server.set_read_timeout(static_cast<time_t>(limits.read_timeout.count()), 0);
  server.set_write_timeout(static_cast<time_t>(limits.read_timeout.count()), 0);
  server.set_keep_alive_timeout(static_cast<time_t>(limits.read_timeout.count()));
  server.set_keep_alive_max_count(1000);
  // The guard runs in the handlers, after the library has read the request's body: a refusal
  // made before the body is read would leave it on a kept-alive connection, where it would be
  // taken for the next request's head.
  const auto guarded = [this](void (State::*serve)(const HttpRequestIn&, HttpResponseOut&)) {
    return [this, serve](const HttpRequestIn& req, HttpResponseOut& res) {
      if (guard(req, res) == HandlerResponse::Handled) return;
      (this->*serve)(req, res);
    };
  };
  const auto not_allowed = [](const HttpRequestIn&, HttpResponseOut& res) {
    refuse(res, 405, METHOD_NOT_ALLOWED);
    res.set_header("Allow", "POST, GET, DELETE");
  };
  const auto guarded_not_allowed = [this, not_allowed](const HttpRequestIn& req, HttpResponseOut& res) {
    if (guard(req, res) == HandlerResponse::Handled) return;
    not_allowed(req, res);
  };
  // Every path reaches the guard, which answers 404 for any path but the endpoint.
  const std::string any_path = ".*";
  server.Post(any_path, guarded(&State::post));
  server.Get(any_path, guarded(&State::get));
  server.Delete(any_path, guarded(&State::remove));
  server.Put(any_path, guarded_not_allowed);
  server.Patch(any_path, guarded_not_allowed);
  server.Options(any_path, guarded_not_allowed);
  // Answers the library makes itself (a body over the limit, a malformed head) say why too.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const HttpRequestIn&, HttpResponseOut& res) {
    if (!res.body.empty()) return HandlerResponse::Unhandled;
    switch (res.status) {
      case 413: refuse(res, 413, TOO_LARGE); break;
      case 404: refuse(res, 404, NOT_FOUND); break;
      default: refuse(res, res.status, BAD_REQUEST); break;
    }
    return HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const HttpRequestIn&, HttpResponseOut& res, const std::exception_ptr&) {
    refuse(res, 500, "Internal Server Error", -32603);
  });
}

// Opens a session for a handshake that succeeded. Session ids are 128 random bits: knowing one
// is no credential (every request still needs the secret), but no client can guess another's.
std::string HttpServer::State::open_session(std::shared_ptr<SessionEntry> entry) {
  std::string id = make_secret().substr(0, 32);
  std::shared_ptr<SessionEntry> evicted;
  {
    const std::lock_guard lock(sessions_mutex);
    if (sessions.size() >= limits.max_sessions) {
      const auto oldest =
          std::ranges::min_element(sessions, {}, [](const auto& item) { return item.second->last_used; });
      evicted = oldest->second;
      sessions.erase(oldest);
    }
    sessions.emplace(id, std::move(entry));
  }
  if (evicted) end(*evicted);
  return id;
}

std::shared_ptr<SessionEntry> HttpServer::State::find_session(std::string_view id) {
  const std::lock_guard lock(sessions_mutex);
  const auto found = sessions.find(id);
  if (found == sessions.end()) return nullptr;
  found->second->last_used = std::chrono::steady_clock::now();
  return found->second;
}

void HttpServer::State::end(SessionEntry& entry) {
  {
    const std::lock_guard lock(entry.mutex);
    entry.ended = true;
  }
  entry.changed.notify_all();
}

void HttpServer::State::post(const HttpRequestIn& req, HttpResponseOut& res) {
  const std::string content_type = lower(req.get_header_value("Content-Type"));
  if (!content_type.starts_with(JSON_TYPE)) return refuse(res, 415, NOT_JSON);
  if (!accepts(req, JSON_TYPE) && !accepts(req, EVENT_STREAM_TYPE)) return refuse(res, 406, NOT_ACCEPTABLE);

  Message message = read_message(req.body);
  if (message.kind == Kind::Blank) return refuse(res, 400, "Parse error: the body is empty", PARSE_ERROR);
  // Answers from the client (this server sends no requests) need nothing.
  if (message.kind == Kind::Response) {
    res.status = 202;
    return;
  }
  const Kind kind = message.kind;
  // A handshake opens a session, whatever session the request names. An initialize in the
  // stateless era goes to the stateless session, which refuses it: that era has no handshake.
  const bool initialize = message.is_request("initialize");
  if (initialize && message.era == Era::Handshake) {
    auto entry = std::make_shared<SessionEntry>(access, new_scope('s'));
    const std::string scope = entry->scope;
    LineOutcome outcome = entry->session.on_message(std::move(message));
    if (const Json* answer = std::get_if<Json>(&outcome); answer != nullptr && answer->contains("result")) {
      res.set_header(std::string(SESSION_HEADER).c_str(), open_session(std::move(entry)));
    }
    return answer(req, res, std::move(outcome), Era::Handshake, kind, scope);
  }

  const std::string session_id = req.get_header_value(std::string(SESSION_HEADER).c_str());
  if (!session_id.empty() && !initialize) {
    if (req.has_header(std::string(VERSION_HEADER).c_str())) {
      const std::string version = req.get_header_value(std::string(VERSION_HEADER).c_str());
      if (!version_named(version, Era::Handshake)) {
        return refuse(res, 400,
                      "Bad Request: unsupported MCP-Protocol-Version '" + version +
                          "' (supported: " + version_names(Era::Handshake, ", ") + ")");
      }
    }
    const auto entry = find_session(session_id);
    if (!entry) return refuse(res, 404, UNKNOWN_SESSION);
    LineOutcome outcome;
    {
      const std::lock_guard lock(entry->mutex);
      if (entry->ended) return refuse(res, 404, UNKNOWN_SESSION);
      outcome = entry->session.on_message(std::move(message));
    }
    return answer(req, res, std::move(outcome), Era::Handshake, kind, entry->scope);
  }

  // Stateless requests name their method, their version and (for tools/call) their tool in
  // headers too, so that intermediaries can route them; a disagreement is refused.
  if (kind == Kind::Request && message.stated_version) {
    const auto mismatch = [&](std::string_view header, const std::string& expected) {
      const std::string name(header);
      return !req.has_header(name.c_str()) || req.get_header_value(name.c_str()) != expected;
    };
    std::optional<std::string> wrong;
    if (mismatch(VERSION_HEADER, *message.stated_version))
      wrong = std::string(VERSION_HEADER);
    else if (mismatch(METHOD_HEADER, message.method))
      wrong = std::string(METHOD_HEADER);
    else if (message.tool && mismatch(NAME_HEADER, *message.tool))
      wrong = std::string(NAME_HEADER);
    if (wrong) {
      Json error = error_message(HEADER_MISMATCH,
                                 "Header mismatch: " + *wrong + " must be present and agree with the request body");
      error["id"] = *message.id;
      res.status = 400;
      res.set_content(write_json(error), std::string(JSON_TYPE).c_str());
      return;
    }
  }
  LineOutcome outcome;
  {
    const std::lock_guard lock(stateless_mutex);
    outcome = stateless.on_message(std::move(message));
  }
  // Stateless clients are strangers to each other and may use the same ids: each call is a scope
  // of its own, and no notification can name it.
  answer(req, res, std::move(outcome), Era::Stateless, kind, new_scope('r'));
}

namespace {

// The HTTP status of an answer. The stateless era says in the status what went wrong; a
// handshake-era error stays a 200 answer (a client drops its session on 404), except errors that
// could not be tied to a request.
int status_of(const Json& message, Era era, Kind kind) {
  const Json* error = member(message, "error");
  if (error == nullptr) return 200;
  if (kind != Kind::Request || message.value("id", Json()).is_null()) return 400;
  if (era == Era::Handshake) return 200;
  const int code = error->value("code", 0);
  if (code == METHOD_NOT_FOUND) return 404;
  if (code == PARSE_ERROR || code == INVALID_REQUEST || code == INVALID_PARAMS ||
      code == UNSUPPORTED_PROTOCOL_VERSION || code == HEADER_MISMATCH || code == HEADER_MISMATCH - 1)
    return 400;
  return 200;
}

void as_event_stream(HttpResponseOut& res) {
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
}

std::string event(const Json& message) {
  return "event: message\ndata: " + write_json(message) + "\n\n";
}

// Where a worker leaves one call's answer for the connection that waits for it: the response, or
// null when the call was cancelled.
class AwaitedAnswer {
 public:
  void settle(const Json& answer) {
    {
      const std::lock_guard lock(mutex_);
      answer_ = answer;
    }
    settled_.notify_all();
  }
  [[nodiscard]] Json wait() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return answer_.has_value(); });
    return *answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  std::optional<Json> answer_;
};

}  // namespace

// Answers as JSON, or as an event stream for a client that takes only that. Tool calls go out as
// an event stream whenever the client lists it: the head leaves at once and the answer follows
// when the marketplace has replied. Calls run on the shared workers, never on this thread.
void HttpServer::State::answer(const HttpRequestIn& req, HttpResponseOut& res, LineOutcome outcome, Era era, Kind kind,
                               const std::string& scope) {
  const bool lists_event_stream = lower(req.get_header_value("Accept")).find(EVENT_STREAM_TYPE) != std::string::npos;
  const bool json_only = !accepts(req, JSON_TYPE);
  if (const Json* message = std::get_if<Json>(&outcome)) {
    res.status = status_of(*message, era, kind);
    if (json_only && res.status == 200) {
      as_event_stream(res);
      res.set_content(event(*message), std::string(EVENT_STREAM_TYPE).c_str());
    } else {
      res.set_content(write_json(*message), std::string(JSON_TYPE).c_str());
    }
    return;
  }
  // A cancellation reaches only the calls of its own session; the stateless era cancels by
  // closing the response stream instead.
  if (const Cancellation* cancellation = std::get_if<Cancellation>(&outcome); cancellation != nullptr) {
    if (era == Era::Handshake) calls.cancel(cancellation->request_id, scope);
    res.status = 202;
    return;
  }
  // Whatever else a message leads to (a notification taken in, nothing at all) needs no answer.
  ToolCall* pending = std::get_if<ToolCall>(&outcome);
  if (pending == nullptr) {
    res.status = 202;
    return;
  }
  auto awaited = std::make_shared<AwaitedAnswer>();
  // A refusal at once (the queue is full, the id is in use) is answered like any other message.
  if (auto refusal = calls.start(
          std::move(*pending), [awaited](const Json& message) { awaited->settle(message); }, scope)) {
    return answer(req, res, std::move(*refusal), era, kind, scope);
  }
  if (!lists_event_stream) {
    const Json message = awaited->wait();
    if (message.is_null()) return refuse(res, 409, CALL_CANCELLED, CANCELLED);
    res.status = status_of(message, era, kind);
    res.set_content(write_json(message), std::string(JSON_TYPE).c_str());
    return;
  }
  as_event_stream(res);
  res.set_chunked_content_provider(std::string(EVENT_STREAM_TYPE).c_str(),
                                   [awaited](std::size_t, httplib::DataSink& sink) {
                                     const Json message = awaited->wait();
                                     // A cancelled call's stream ends with no message.
                                     if (!message.is_null()) {
                                       const std::string text = event(message);
                                       if (!sink.write(text.data(), text.size())) return false;
                                     }
                                     sink.done();
                                     return true;
                                   });
}

// A session's stream carries messages the server starts. This server starts none, so the stream
// only stays open, with a comment now and then to notice a client that has gone, until the
// session or the server ends.
void HttpServer::State::get(const HttpRequestIn& req, HttpResponseOut& res) {
  if (lower(req.get_header_value("Accept")).find(EVENT_STREAM_TYPE) == std::string::npos)
    return refuse(res, 406, "Not Acceptable: a stream is text/event-stream");
  const std::string session_id = req.get_header_value(std::string(SESSION_HEADER).c_str());
  if (session_id.empty()) {
    refuse(res, 405, NO_STREAM);
    res.set_header("Allow", "POST");
    return;
  }
  const auto entry = find_session(session_id);
  if (!entry) return refuse(res, 404, UNKNOWN_SESSION);
  {
    const std::lock_guard lock(entry->mutex);
    if (entry->ended) return refuse(res, 404, UNKNOWN_SESSION);
    if (entry->stream_open) return refuse(res, 409, STREAM_OPEN);
    entry->stream_open = true;
  }
  as_event_stream(res);
  res.set_chunked_content_provider(
      std::string(EVENT_STREAM_TYPE).c_str(),
      [this, entry](std::size_t, httplib::DataSink& sink) {
        std::unique_lock lock(entry->mutex);
        if (entry->changed.wait_for(lock, limits.stream_keepalive, [&] { return entry->ended || stopping.load(); })) {
          lock.unlock();
          sink.done();
          return true;
        }
        lock.unlock();
        constexpr std::string_view KEEPALIVE = ": keep-alive\n\n";
        return sink.write(KEEPALIVE.data(), KEEPALIVE.size());
      },
      [entry](bool) {
        const std::lock_guard lock(entry->mutex);
        entry->stream_open = false;
      });
}

void HttpServer::State::remove(const HttpRequestIn& req, HttpResponseOut& res) {
  const std::string session_id = req.get_header_value(std::string(SESSION_HEADER).c_str());
  if (session_id.empty()) return refuse(res, 400, SESSION_REQUIRED);
  std::shared_ptr<SessionEntry> entry;
  {
    const std::lock_guard lock(sessions_mutex);
    const auto found = sessions.find(session_id);
    if (found == sessions.end()) return refuse(res, 404, UNKNOWN_SESSION);
    entry = std::move(found->second);
    sessions.erase(found);
  }
  end(*entry);
  res.status = 204;
}

HttpServer::HttpServer(ListenSettings listen, std::string secret, ToolAccess access, Calls& calls,
                       const HttpLimits& limits)
    : state_(std::make_unique<State>(std::move(listen), std::move(secret), access, calls, limits)) {
  state_->install();
}

HttpServer::~HttpServer() {
  stop();
}

std::expected<std::uint16_t, std::string> HttpServer::bind() {
  const ListenSettings& listen = state_->listen;
  const int port = listen.port == 0 ? state_->server.bind_to_any_port(listen.host)
                   : state_->server.bind_to_port(listen.host, listen.port) ? listen.port
                                                                           : -1;
  if (port <= 0) {
    return std::unexpected("cannot listen on " + listen.host + ":" + std::to_string(listen.port) +
                           " (the port is taken, or the host is no address of this machine)");
  }
  return static_cast<std::uint16_t>(port);
}

void HttpServer::serve() {
  if (state_->stopping) return;
  state_->server.listen_after_bind();
}

void HttpServer::stop() {
  state_->stopping = true;
  std::vector<std::shared_ptr<SessionEntry>> entries;
  {
    const std::lock_guard lock(state_->sessions_mutex);
    for (const auto& [id, entry] : state_->sessions) entries.push_back(entry);
  }
  for (const auto& entry : entries) {
    const std::lock_guard lock(entry->mutex);
    entry->changed.notify_all();
  }
  state_->server.stop();
}

std::string make_secret() {
  std::random_device device("/dev/urandom");
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string secret;
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t word = device();
    for (int shift = 28; shift >= 0; shift -= 4) secret += DIGITS[(word >> shift) & 0xF];
  }
  return secret;
}

int serve_http(const ListenSettings& listen, ToolAccess access, Calls& calls, std::ostream& out, std::ostream& err) {
  // SIGINT and SIGTERM end the server in order: every thread started from here on blocks them,
  // and one thread waits for them. SIGUSR1 only wakes that thread when serving ended otherwise.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string secret = listen.secret ? *listen.secret : make_secret();
  HttpServer server(listen, secret, access, calls);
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

  std::atomic<bool> signalled = false;
  std::thread waiter([&] {
    int signo = 0;
    sigwait(&signals, &signo);
    signalled = true;
    if (signo != SIGUSR1) server.stop();
  });
  server.serve();
  if (!signalled) pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  return SUCCESS_STATUS;
}

}  // namespace kestrova::mcp
