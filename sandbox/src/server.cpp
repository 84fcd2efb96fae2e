// The sandbox's HTTP side: routing, agent authentication, scopes, rate limit, faults, the request log
// and the admin API. cpp-httplib parses and answers each request; the gate decides when a worker
// sees a connection.
#include "server.hpp"

#include "admin_api.hpp"
#include "dashboard.hpp"
#include "gate.hpp"
#include "marketplace.hpp"
#include "money.hpp"
#include "rehearsal.hpp"
#include "store.hpp"
#include "time_text.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace kestrova::sandbox {
namespace {

constexpr std::string_view API_PREFIX = "/api";
constexpr std::string_view ADMIN_PREFIX = "/__sandbox";
constexpr std::size_t LOGGED_BODY_BYTES = 64 * 1024;

using Handler = Answer (Marketplace::*)(const Call&);

// One endpoint. "{}" in the pattern is the identifier segment, named `id_name` in errors.
struct Route {
  std::string_view method;
  std::string_view pattern;
  std::string_view scope;
  std::string_view id_name;
  Handler handler;
};

constexpr Route ROUTES[] = {
    {"GET", "/v1/items", "items:read", "", &Marketplace::search_items},
    {"POST", "/v1/items", "items:publish", "", &Marketplace::publish_item},
    {"GET", "/v1/items/{}", "items:read", "item_id", &Marketplace::get_item},
    {"PUT", "/v1/items/{}", "items:edit", "item_id", &Marketplace::update_item},
    {"DELETE", "/v1/items/{}", "items:edit", "item_id", &Marketplace::delist_item},
    {"GET", "/v1/categories", "items:read", "", &Marketplace::list_categories},
    {"POST", "/v1/images", "items:publish", "", &Marketplace::upload_images},
    {"POST", "/v1/orders", "orders:create", "", &Marketplace::place_order},
    {"GET", "/v1/orders/{}", "orders:read", "order_id", &Marketplace::get_order},
    {"POST", "/v1/orders/{}/pay", "payment:spend", "order_id", &Marketplace::pay_order},
    {"POST", "/v1/orders/{}/deliver", "delivery:write", "order_id", &Marketplace::deliver_credential},
    {"POST", "/v1/orders/{}/reveal-credential", "delivery:read", "order_id", &Marketplace::reveal_credential},
    {"POST", "/v1/orders/{}/confirm", "orders:create", "order_id", &Marketplace::confirm_order},
    {"GET", "/v1/wallet", "payment:spend", "", &Marketplace::get_wallet},
    {"POST", "/v1/wallet/withdraw", "payment:withdraw", "", &Marketplace::wallet_withdraw},
    {"GET", "/v1/conversations", "messages:read", "", &Marketplace::list_conversations},
    {"POST", "/v1/conversations/contact", "messages:send", "", &Marketplace::contact_seller},
    {"GET", "/v1/conversations/{}/messages", "messages:read", "conversation_id", &Marketplace::get_messages},
    {"POST", "/v1/conversations/{}/messages", "messages:send", "conversation_id", &Marketplace::send_message},
};

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Whether `path` fits `pattern`; the identifier segment's text goes to `id_text`.
bool fits(std::string_view pattern, std::string_view path, std::string_view& id_text) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{}") {
      if (have[i].empty()) return false;
      id_text = have[i];
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  return true;
}

// What goes on the wire: an answer's JSON as text, or a fault's own bytes.
struct Wire {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  bool has_body = true;
};

Wire wire_of(const Answer& answer) {
  Wire wire;
  wire.status = answer.status;
  wire.headers = answer.headers;
  wire.has_body = answer.has_body;
  if (answer.has_body) wire.body = write_json(answer.body);
  return wire;
}

void send(Wire wire, httplib::Response& res, bool close_mid_body) {
  res.status = wire.status;
  for (const auto& [name, value] : wire.headers) res.set_header(name, value);
  if (close_mid_body) {
    // The head promises the whole body; half of it is sent, then the connection closes.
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

std::string digest(std::string_view text) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Compares digests so neither the content nor the length of the expected token leaks through timing.
bool same_secret(std::string_view given, const std::string& expected_digest) {
  const std::string d = digest(given);
  return CRYPTO_memcmp(d.data(), expected_digest.data(), d.size()) == 0;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  std::string hex;
  for (const unsigned char b : raw) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

// "Scheme credentials" of the authorization header, the scheme compared without regard to case.
std::optional<std::string> credentials(const httplib::Request& req, std::string_view scheme) {
  if (!req.has_header("Authorization")) return std::nullopt;
  const std::string value = req.get_header_value("Authorization");
  if (value.size() <= scheme.size() || value[scheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return std::nullopt;
    }
  }
  return value.substr(scheme.size() + 1);
}

std::string raw_query(const httplib::Request& req) {
  const auto mark = req.target.find('?');
  return mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
}

// A request body as read by the sandbox itself: httplib bounds only bodies with a Content-Length,
// so chunked, length-less and compressed bodies are capped here, after decoding.
struct Received {
  std::string body;
  std::vector<Upload> uploads;
  bool too_large = false;
  bool malformed = false;
};

Received receive(const httplib::Request& req, const httplib::ContentReader& reader) {
  Received received;
  // Without Content-Length or Transfer-Encoding a request has no body; reading on would wait for
  // the client to close the connection.
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return received;
  const auto declared = parse_integer(req.get_header_value("Content-Length"));
  if (declared && *declared > static_cast<std::int64_t>(MAX_BODY_BYTES)) {
    received.too_large = true;
    return received;
  }
  std::size_t total = 0;
  const auto take = [&](std::string& into, const char* data, std::size_t size) {
    total += size;
    if (total > MAX_BODY_BYTES) {
      received.too_large = true;
      return false;
    }
    into.append(data, size);
    return true;
  };
  bool complete = false;
  if (req.is_multipart_form_data()) {
    complete = reader(
        [&](const httplib::MultipartFormData& part) {
          received.uploads.push_back(Upload{part.name, part.filename, part.content_type, {}});
          return true;
        },
        [&](const char* data, std::size_t size) {
          return !received.uploads.empty() && take(received.uploads.back().content, data, size);
        });
    // A form without any part (an upload of no files) is an empty body, not a broken one.
    if (!complete && declared == 0 && received.uploads.empty()) complete = true;
  } else {
    complete = reader([&](const char* data, std::size_t size) { return take(received.body, data, size); });
  }
  received.malformed = !complete && !received.too_large;
  return received;
}

bool is_connection_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Member names whose values the log never keeps, matched in lower case anywhere in a name
// ("credential", "api_key", "access_token", "new_password", ...).
constexpr std::string_view SECRET_NAME_PARTS[] = {"credential", "password", "passphrase", "secret",
                                                  "token",      "api_key",  "apikey",     "private_key"};
constexpr std::string_view REDACTED = "[redacted]";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool names_a_secret(std::string_view text) {
  const std::string low = lower(text);
  return std::any_of(std::begin(SECRET_NAME_PARTS), std::end(SECRET_NAME_PARTS),
                     [&low](std::string_view part) { return low.find(part) != std::string::npos; });
}

// Replaces, at any depth, the value of every member whose name names a secret; whether any was.
bool redact_members(Json& value) {
  bool changed = false;
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (names_a_secret(name)) {
        member = std::string(REDACTED);
        changed = true;
      } else {
        changed = redact_members(member) || changed;
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) changed = redact_members(element) || changed;
  }
  return changed;
}

// A body as the log keeps it, whatever the route: secret members redacted in JSON, a body that is
// not JSON but mentions a secret's name dropped whole, and at most LOGGED_BODY_BYTES of the rest.
std::string logged_body(const std::string& text) {
  std::string kept = text;
  if (auto parsed = read_json(text)) {
    if (redact_members(*parsed)) kept = write_json(*parsed);
  } else if (names_a_secret(text)) {
    return std::string(REDACTED);
  }
  return kept.size() > LOGGED_BODY_BYTES ? kept.substr(0, LOGGED_BODY_BYTES) + "..." : kept;
}

// The request as the log keeps it: authorization masked, secrets in bodies never kept.
Json log_entry(const httplib::Request& req, const Received& received) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    if (is_connection_header(name)) continue;
    const std::string key = lower(name);
    if (key == "authorization") {
      const auto space = value.find(' ');
      headers[key] = space == std::string::npos ? "***" : value.substr(0, space) + " ***";
    } else {
      headers[key] = value;
    }
  }
  Json body = logged_body(received.body);
  Json files = Json::array();
  for (const Upload& part : received.uploads) {
    files.push_back(Json{{"field", part.field},
                         {"filename", part.filename},
                         {"content_type", part.content_type},
                         {"size", part.content.size()}});
  }
  Json entry{
      {"time", format_timestamp(now_ms())}, {"method", req.method},   {"path", req.path}, {"query", raw_query(req)},
      {"headers", std::move(headers)},      {"body", std::move(body)}};
  if (!files.empty()) entry["files"] = std::move(files);
  return entry;
}

class Sandbox {
 public:
  Sandbox(Marketplace& market, const std::string& admin_token, std::int64_t latency_ms, std::int64_t rate_limit)
      : market_(market),
        admin_digest_(digest(admin_token)),
        latency_ms_(latency_ms),
        limiter_(rate_limit),
        log_(REQUEST_LOG_CAPACITY) {}

  void handle(const httplib::Request& req, httplib::Response& res, Received received) {
    const auto started = std::chrono::steady_clock::now();
    const std::string_view path = req.path;
    if (received.too_large || received.malformed) {
      // Part of the body may still be unread: this connection cannot carry another request.
      res.set_header("Connection", "close");
      close_after_response();
      send(wire_of(received.too_large
                       ? detail_text(413, "Request body too large (limit " + std::to_string(MAX_BODY_BYTES) + " bytes)")
                       : invalid(Json::array({"body"}), "malformed request body", "value_error.body")),
           res, false);
      return;
    }
    if (path == ADMIN_PREFIX || path.starts_with(std::string(ADMIN_PREFIX) + "/")) {
      if (auto file = dashboard_file(req.method, path.substr(ADMIN_PREFIX.size()))) {
        send(Wire{file->status, std::move(file->headers), std::string(file->body), file->content_type}, res, false);
        return;
      }
      send(wire_of(admin(req, received.body, path.substr(ADMIN_PREFIX.size()))), res, false);
      return;
    }
    Json entry = log_entry(req, received);
    const std::optional<Fault> fault = faults_.take(req.method, path);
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
      wire = wire_of(api(req, std::move(received), path));
      if (fault) entry["fault"] = fault->id;
    }
    entry["status"] = wire.status;
    describe_call(
        entry, market_, credentials(req, "Agent"),
        Outcome{wire.status, wire.headers, wire.body, fault && fault->close_mid_body},
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    log_.record(std::move(entry));
    send(std::move(wire), res, fault && fault->close_mid_body);
  }

 private:
  Answer api(const httplib::Request& req, Received received, std::string_view path) {
    if (!path.starts_with(std::string(API_PREFIX) + "/")) return not_found("Not Found");
    path.remove_prefix(API_PREFIX.size());
    if (path == "/health") {
      if (req.method != "GET") return method_not_allowed("GET");
      return market_.health();
    }
    const Route* route = nullptr;
    std::string_view id_text;
    std::string allowed;
    for (const Route& r : ROUTES) {
      if (!fits(r.pattern, path, id_text)) continue;
      if (r.method == req.method) {
        route = &r;
        break;
      }
      allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
    }
    if (route == nullptr) return allowed.empty() ? not_found("Not Found") : method_not_allowed(allowed);

    const auto token = credentials(req, "Agent");
    if (!token) return unauthorized("Not authenticated: send the header authorization: Agent <token>");
    auto caller = market_.authenticate(*token);
    if (!caller) return caller.error();
    if (!*caller) return unauthorized("Invalid or expired agent token");
    if (const auto wait = limiter_.admit((*caller)->agent, RateLimiter::Clock::now())) {
      Answer answer = detail_text(429, "Rate limit exceeded: at most " + std::to_string(limiter_.per_minute()) +
                                           " requests per minute per token");
      answer.headers.emplace_back("Retry-After", std::to_string(*wait));
      return answer;
    }
    const auto& scopes = (*caller)->scopes;
    if (std::find(scopes.begin(), scopes.end(), route->scope) == scopes.end()) return missing_scope(route->scope);

    Call call;
    call.caller = std::move(**caller);
    if (!route->id_name.empty()) {
      const auto id = parse_integer(id_text);
      if (!id) {
        return invalid(Json::array({"path", std::string(route->id_name)}), "value is not a valid integer",
                       "type_error.integer");
      }
      call.id = *id;
    }
    for (const auto& [name, value] : req.params) call.query.emplace_back(name, value);
    call.body = std::move(received.body);
    call.uploads = std::move(received.uploads);
    return (market_.*(route->handler))(call);
  }

  Answer admin(const httplib::Request& req, const std::string& body, std::string_view path) {
    const auto token = credentials(req, "Bearer");
    if (!token || !same_secret(*token, admin_digest_)) {
      Answer answer = detail_text(401, "Admin token required: authorization: Bearer <admin_token>");
      answer.headers.emplace_back("WWW-Authenticate", "Bearer");
      return answer;
    }
    if (path == "/reset") {
      if (req.method != "POST") return method_not_allowed("POST");
      Answer answer = market_.reset();
      if (answer.status == 200) {
        faults_.clear();
        log_.clear();
        limiter_.clear();
      }
      return answer;
    }
    if (path == "/faults") {
      if (req.method == "GET") return ok(Json{{"faults", faults_.list()}});
      if (req.method == "DELETE") return ok(Json{{"cleared", faults_.clear()}});
      if (req.method != "POST") return method_not_allowed("GET, POST, DELETE");
      auto wanted = object_body(body);
      if (!wanted) return wanted.error();
      auto added = faults_.add(*wanted);
      if (!added) return added.error();
      return ok(std::move(*added), 201);
    }
    if (path == "/requests") {
      if (req.method == "DELETE") {
        log_.clear();
        return ok(Json{{"cleared", true}});
      }
      if (req.method != "GET") return method_not_allowed("GET, DELETE");
      std::size_t limit = 50;
      if (req.has_param("limit")) {
        const auto parsed = parse_integer(req.get_param_value("limit"));
        if (!parsed || *parsed < 1 || *parsed > static_cast<std::int64_t>(REQUEST_LOG_CAPACITY)) {
          return invalid(Json::array({"query", "limit"}), "ensure this value is between 1 and 200",
                         "value_error.number");
        }
        limit = static_cast<std::size_t>(*parsed);
      }
      return ok(Json{{"requests", log_.recent(limit)}});
    }
    if (path == "/ledger") {
      if (req.method != "GET") return method_not_allowed("GET");
      return market_.ledger();
    }
    if (auto answer = overview_route(market_, req.method, path, body)) return std::move(*answer);
    return not_found("Not Found");
  }

  static Answer unauthorized(std::string_view text) {
    Answer answer = detail_text(401, text);
    answer.headers.emplace_back("WWW-Authenticate", "Agent");
    return answer;
  }

  static Answer method_not_allowed(const std::string& allowed) {
    Answer answer = detail_text(405, "Method Not Allowed");
    answer.headers.emplace_back("Allow", allowed);
    return answer;
  }

  Marketplace& market_;
  std::string admin_digest_;
  std::int64_t latency_ms_;
  RateLimiter limiter_;
  FaultBook faults_;
  RequestLog log_;
};

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read seed file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Opens the state: schema, seed on first use, and the key that matches the database.
std::expected<Vault, std::string> open_state(Database& db, const SandboxOptions& options, const Json& seed) {
  if (auto opened = db.open(options.db_path); !opened) return std::unexpected(opened.error().what);
  auto tx = db.begin(TxMode::Write);
  if (!tx) return std::unexpected(tx.error().what);
  if (auto created = create_schema(*tx); !created) return std::unexpected(created.error().what);
  if (auto hashed = hash_stored_tokens(*tx); !hashed) return std::unexpected(hashed.error().what);
  auto seeded = is_seeded(*tx);
  if (!seeded) return std::unexpected(seeded.error().what);
  if (!*seeded) {
    if (auto loaded = load_seed(*tx, seed); !loaded) return std::unexpected(loaded.error());
  }
  auto sealed = has_credentials(*tx);
  if (!sealed) return std::unexpected(sealed.error().what);
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().what);
  if (options.db_path.empty()) return Vault::ephemeral();
  return Vault::from_key_file(options.db_path + ".key", *sealed ? KeyCreation::Refused : KeyCreation::Allowed);
}

// Waits for SIGINT or SIGTERM and stops the gate; a stop asked before the gate runs still holds.
void stop_on_signal(const sigset_t& signals, Gate& gate) {
  int received = 0;
  sigwait(&signals, &received);
  gate.stop();
}

// httplib's request parsing, routing and answer writing, for one request on a stream the gate gives.
class RequestServer : public httplib::Server {
 public:
  bool serve_one(httplib::Stream& stream, bool last) {
    bool closed = false;
    const bool written = process_request(stream, last, closed, nullptr);
    return written && !closed;
  }
};

}  // namespace

int run_sandbox(const SandboxOptions& options, std::ostream& out, std::ostream& err) {
  std::string seed_text;
  if (options.seed_path.empty()) {
    seed_text = std::string(embedded_seed());
  } else {
    auto text = read_file(options.seed_path);
    if (!text) {
      err << "kestrova-sandbox: " << text.error() << '\n';
      return 1;
    }
    seed_text = std::move(*text);
  }
  auto seed = read_json(seed_text);
  if (!seed) {
    err << "kestrova-sandbox: seed is not JSON: " << seed.error().describe() << '\n';
    return 1;
  }

  Database db;
  auto vault = open_state(db, options, *seed);
  if (!vault) {
    err << "kestrova-sandbox: " << vault.error() << '\n';
    return 1;
  }
  const std::string admin_token = random_hex(24);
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

  // Blocked before any thread starts, so every thread inherits the mask and only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Sandbox sandbox(market, admin_token, options.latency_ms, options.rate_limit);
  GateLimits limits;
  limits.workers = WORKER_THREADS;
  RequestServer server;
  server.set_payload_max_length(MAX_BODY_BYTES);
  server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
  server.set_keep_alive_max_count(limits.max_requests_per_connection);
  const auto without_body = [&sandbox](const httplib::Request& req, httplib::Response& res) {
    sandbox.handle(req, res, Received{});
  };
  const auto with_body = [&sandbox](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    sandbox.handle(req, res, receive(req, reader));
  };
  server.Get(".*", without_body).Post(".*", with_body).Put(".*", with_body).Delete(".*", with_body);
  server.Patch(".*", with_body);
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
    // httplib's own refusals (a head it cannot parse, a body past the limit) may leave bytes unread.
    close_after_response();
    const std::string text = res.status == 413
                                 ? "Request body too large (limit " + std::to_string(MAX_BODY_BYTES) + " bytes)"
                             : res.status == 404 ? "Not Found"
                                                 : "Bad request";
    res.set_content(write_json(Json{{"detail", text}}), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
    res.status = 500;
    res.set_content(write_json(Json{{"detail", "Internal server error"}}), "application/json");
  });

  const Listener listener = listen_on_loopback(options.port);
  if (listener.fd < 0) {
    err << "kestrova-sandbox: cannot listen on 127.0.0.1:" << options.port << '\n';
    return 1;
  }
  const int port = listener.port;
  Gate gate(listener.fd, limits,
            [&server](httplib::Stream& stream, bool last) { return server.serve_one(stream, last); });

  const Json ready{{"base_url", "http://127.0.0.1:" + std::to_string(port) + std::string(API_PREFIX)},
                   {"admin_token", admin_token},
                   {"dashboard", dashboard_url(port, admin_token)},
                   {"tokens", *tokens},
                   {"database", options.db_path.empty() ? ":memory:" : options.db_path}};
  out << write_json(ready) << '\n' << std::flush;

  std::thread waiter(stop_on_signal, std::cref(signals), std::ref(gate));
  const bool served = gate.run();
  // Wakes the thread blocked in sigwait (the signal is blocked everywhere else); it ends no thread.
  pthread_kill(waiter.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  waiter.join();
  if (!served) {
    err << "kestrova-sandbox: the server stopped unexpectedly\n";
    return 1;
  }
  return 0;
}

}  // namespace kestrova::sandbox
