// The HTTP/1.1 server layer under kestrova-sandbox and kestrova-mcp --listen: one event loop owns
// every connection, reads one request at a time whole (head and body within their caps) before a
// handler sees it, and writes every answer. Handlers run on a bounded pool of workers and answer
// through a Reply from any thread. Plain values only: the event library stays inside the layer's
// own units.
#pragma once

#include <kestrova/stop_signals.hpp>
#include <kestrova/worker_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::httpd {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

/// The first value of the header `name` (ASCII case-insensitive), or nothing.
[[nodiscard]] std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

/// A request line and its header fields, as the client sent them.
struct RequestHead {
  std::string method;  ///< "GET", "POST", ... (case as sent; methods are case-sensitive)
  std::string target;  ///< the request target as sent ("/api/v1/items?q=a%20b")
  std::string path;    ///< the target up to '?', not percent-decoded
  std::string query;   ///< the target after the first '?', without it; empty when there is none
  Headers headers;     ///< in arrival order, names as sent
  std::string peer;    ///< the client's address and port ("127.0.0.1:53012")
  /// Sent as HEAD: the request is presented as GET and answered with the head alone, so every
  /// GET route answers HEAD too.
  bool head_only = false;

  /// The first value of the header `name`, or nothing.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

/// A whole request: its head and its body (chunked framing already removed).
struct Request {
  RequestHead head;
  std::string body;
};

/// A whole answer. The layer adds the framing (Content-Length) and, when `close` is set or the
/// connection must end, "Connection: close"; every other header is sent as given. The body is
/// written from this very string (never copied again) and released once written.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  /// When set, the body is this text instead of `body`: one immutable answer (a large page built
  /// once) written to many clients without a copy each; released once every one has it.
  std::shared_ptr<const std::string> shared_body;
  /// Ends the connection once the answer is written.
  bool close = false;
  /// Sends only the first `cut_at` bytes of `body` after a head that promises all of it, then
  /// closes the connection (a rehearsal of an answer cut mid-way).
  std::optional<std::size_t> cut_at;
};

/// A short JSON answer ({"detail":"..."} is the caller's choice of body): status, body and
/// "Content-Type: application/json".
[[nodiscard]] Response json_response(int status, std::string body);

/// An answer sent piece by piece with chunked framing (an event stream). Every member may be
/// called from any thread. Writes after end() or after the client left are dropped.
class Stream {
 public:
  Stream() = default;
  /// Queues `piece` for the client. False once the client has left or end() was called.
  bool write(std::string piece);
  /// Writes the last chunk; the connection then serves its next request.
  void end();
  /// Whether the client is still there and end() has not been called.
  [[nodiscard]] bool open() const;
  /// Runs `callback` once, on the event loop's thread, when the client leaves before end() (the
  /// connection closed, reset, or a write missed its deadline); at once when it already has. Must
  /// not block: hand real work to another thread.
  void on_close(std::function<void()> callback);

  struct Exchange;  ///< the layer's own state of one request; opaque to callers
  explicit Stream(std::shared_ptr<Exchange> exchange);

 private:
  std::shared_ptr<Exchange> exchange_;
};

/// The answer to one request: exactly one of send() or stream(), from any thread, once. A Reply
/// dropped without either answers 500. Copies share one exchange.
class Reply {
 public:
  /// Sends a whole answer.
  void send(Response response) const;
  /// Starts a streamed answer with `status` and `headers` (the layer adds Transfer-Encoding).
  [[nodiscard]] Stream stream(int status, Headers headers) const;
  /// Whether the client is still connected (it may leave at any time).
  [[nodiscard]] bool client_connected() const;
  /// Runs `callback` once, on the event loop's thread, if the client leaves before the answer has
  /// been written whole; at once when it already has. Must not block.
  void on_close(std::function<void()> callback) const;
  /// Runs `task` on a worker once `delay` has passed, whether or not the client is still there
  /// (a rehearsed delay holds a timer, never a thread). After stop() the task still runs, at once.
  void after(std::chrono::milliseconds delay, std::function<void()> task) const;

  explicit Reply(std::shared_ptr<Stream::Exchange> exchange);

 private:
  std::shared_ptr<Stream::Exchange> exchange_;
};

/// Looks at a request head before its body is read: an answer refuses the request (the connection
/// then closes, so an unread body is never taken for the next request), nothing lets it through.
/// Runs on the event loop's thread: it must be quick and must not block.
using HeadCheck = std::function<std::optional<Response>(const RequestHead& head)>;

/// Serves one whole request. Runs on a worker; answers through `reply` now or later, from any
/// thread. An exception escaping it answers 500 and the server goes on.
using Handler = std::function<void(Request request, Reply reply)>;

/// Makes the body of the layer's own refusals (400, 408, 413, 431, 500, 503): given the status and
/// a short English reason, the answer to send. The default is {"detail":"<reason>"} as JSON.
using RefusalBody = std::function<Response(int status, std::string_view reason)>;

/// Hears every fault the layer caught and contained (a handler's exception, a failed step of the
/// event loop, a refusal body that threw), one sentence each. Runs on whichever thread caught it.
using FaultReport = std::function<void(std::string_view fault)>;

/// What a connection may cost the server.
struct Limits {
  std::size_t max_head_bytes = 32 * 1024;             ///< request line and fields; past it 431
  std::size_t max_header_lines = 100;                 ///< past it 431
  std::size_t max_body_bytes = std::size_t{8} << 20;  ///< however framed; past it 413 at once
  /// At the cap a newcomer takes the place of the connection that has waited longest: lingering
  /// after its last answer, then idle, trickling a head, stuck writing to a client that does not
  /// read, or holding an open stream (by the time of its last progress), then sending its body.
  std::size_t max_connections = 512;
  std::size_t max_requests_per_connection = 1000;  ///< then "Connection: close"
  std::chrono::milliseconds head_timeout{10'000};  ///< first byte of a request to its whole head; 408
  std::chrono::milliseconds body_timeout{30'000};  ///< end of head to end of body; 408
  std::chrono::milliseconds idle_timeout{20'000};  ///< open without a request in progress
  /// A client with answer bytes waiting must take at least `min_write_rate` bytes a second,
  /// measured over each `write_rate_window`; a slower one is closed. 16 KiB/s over 10 s lets any
  /// real reader through and frees a stuck one's answer within a window.
  std::size_t min_write_rate = 16 * 1024;
  std::chrono::milliseconds write_rate_window{10'000};
  /// Answer bytes not yet taken by the kernel, all connections together. Past it the connection
  /// holding the most unsent bytes (the least progress first among equals) is closed.
  std::size_t max_unsent_bytes = std::size_t{32} << 20;
  /// The kernel's send buffer of each connection (SO_SNDBUF; Linux doubles it), so that clients
  /// that do not read cannot park megabytes each in the kernel either. 0 keeps the system's.
  std::size_t send_buffer_bytes = 64 * 1024;
  std::size_t workers = 4;  ///< threads that run handlers, when the server has a pool of its own
};

/// Where to listen: an address ("127.0.0.1", "::1", "0.0.0.0") and a port (0: any free port).
struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

/// One server: a listening socket, one event-loop thread, handlers on a bounded worker pool.
/// HTTP/1.1 only, strict: lines end in CRLF (a bare LF, a lone CR or another control byte in the
/// head is 400), exactly one Content-Length or chunked framing, bodies capped however framed, one
/// Host field (required in HTTP/1.1). A connection's next request is read only once the answer
/// before it is written: what a client pipelines waits in its socket. Every socket has TCP_NODELAY
/// set. Faults the layer contains go to a FaultReport: by default one line on standard error.
class Server {
 public:
  /// A server with a pool of its own: `Limits::workers` running, one waiting per connection.
  Server(Limits limits, Handler handler, HeadCheck head_check = {}, RefusalBody refusal_body = {});
  /// A server whose handlers run on `pool`, which must outlive it (shared with other work). A
  /// request that finds the pool full is answered 503.
  Server(WorkerPool& pool, Limits limits, Handler handler, HeadCheck head_check = {}, RefusalBody refusal_body = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds and listens; the port bound, or why it could not be (a sentence naming host and port).
  [[nodiscard]] std::expected<std::uint16_t, std::string> bind(const Endpoint& endpoint);
  /// Serves on the calling thread (the event loop) until stop(); returns once every connection is
  /// closed and every handler has returned.
  void run();
  /// Ends run(): stops accepting, closes idle connections, lets answers in flight be written
  /// (bounded by the minimum write rate), ends open streams. Callable from any thread, any time.
  void stop();
  /// Sends the faults the layer contains to `report` instead of standard error. Before run().
  void report_faults(FaultReport report);
  /// How many faults the layer has contained so far.
  [[nodiscard]] std::size_t faults() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Small rules both servers share.

// (ASCII letter case: <kestrova/ascii_case.hpp> in core's JSON library.)

/// `bytes` random bytes from the system's generator as lower-case hex; empty if it fails.
[[nodiscard]] std::string random_hex(std::size_t bytes);

/// Whether `a` equals `b` in a time that depends only on their lengths.
[[nodiscard]] bool equal_in_constant_time(std::string_view a, std::string_view b);

/// The credentials of an Authorization value under `scheme` ("Bearer", "Agent"; the scheme
/// compared ignoring case, one or more blanks after it): "Bearer abc" -> "abc"; nothing when the
/// scheme differs or no credentials follow.
[[nodiscard]] std::optional<std::string_view> credentials(std::string_view authorization, std::string_view scheme);

/// The host of a Host value ("name", "name:port", "[v6]", "[v6]:port"), lower-cased, brackets
/// removed; nothing when malformed (a second colon outside brackets, a non-digit port, ...).
[[nodiscard]] std::optional<std::string> host_of_authority(std::string_view authority);
/// The host of an Origin ("http://name:port"); nothing for "null" and anything malformed.
[[nodiscard]] std::optional<std::string> host_of_origin(std::string_view origin);
/// Whether `host` (as host_of_* returns it) is a loopback name: "localhost", "::1", or a dotted
/// 127.x.y.z address of four decimal parts (so "127.0.0.1.evil.example" is not).
[[nodiscard]] bool is_loopback_host(std::string_view host);

/// Whether a request's Host names this server, and its Origin, when present, too: each must be a
/// loopback name or, when given, `served_host` (lower-case). What a web page reaching the server
/// through a rebound DNS name cannot forge. Ports are not compared.
[[nodiscard]] bool host_allowed(const RequestHead& head, std::string_view served_host = {});
[[nodiscard]] bool origin_allowed(const RequestHead& head, std::string_view served_host = {});

}  // namespace kestrova::httpd
