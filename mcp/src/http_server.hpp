// kestrova-mcp over Streamable HTTP: one endpoint, /mcp, for the handshake era (sessions) and the
// stateless era, guarded by a bearer secret, a Host and Origin check, and limits on connections,
// body size and slow clients.
#pragma once

#include "calls.hpp"
#include "options.hpp"

#include <kestrova/stop_signals.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>

namespace kestrova::mcp {

/// The path of the one MCP endpoint.
inline constexpr std::string_view HTTP_ENDPOINT = "/mcp";

/// What one server lets its clients use.
struct HttpLimits {
  /// Connections held at once. At the cap a newcomer takes the place of the connection that has
  /// waited longest without a whole request (idle or trickling); only when every one is busy
  /// answering is it told 503.
  std::size_t max_connections = 256;
  std::size_t max_body_bytes = std::size_t{8} << 20;  ///< however framed; past it 413 at once
  std::chrono::milliseconds head_timeout{10'000};     ///< first byte of a request to its whole head; 408
  std::chrono::milliseconds body_timeout{30'000};     ///< end of the head to the end of the body; 408
  std::chrono::milliseconds idle_timeout{20'000};     ///< a kept-alive connection without a request closes
  std::size_t max_sessions = 256;                     ///< beyond this the least recently used ends
  std::chrono::seconds session_timeout =
      DEFAULT_SESSION_TIMEOUT;                ///< idle this long after its last answer, a session ends
  std::chrono::seconds stream_keepalive{15};  ///< comment line on an idle GET stream
};

/// The Streamable HTTP server. Every request must carry "Authorization: Bearer <secret>", a Host
/// naming a loopback name (or the host --listen named), and no Origin or one naming such a host:
/// all three are checked on the request head, before any of its body is read.
/// POST takes one JSON-RPC message: initialize opens a session (Mcp-Session-Id) served in the
/// handshake era; a request without a session id is served statelessly. Tool calls are answered
/// as an event stream when the client accepts one, everything else as JSON. A 2025-03-26
/// session's batch is answered as one array once all its members are. GET opens a session's
/// stream for server messages (there are none, so it only stays open; a second GET takes the
/// place of the first, which ends); DELETE ends a session, and so does --session-timeout of
/// idleness after its last answer (never while one of its calls runs).
///
/// Tool calls of every client share `calls`, so the marketplace sees no more calls at once than
/// over standard input. A session's notifications/cancelled stops its call: an event-stream
/// answer then ends with no message; a JSON answer is 409 with an id-less error (the request
/// needs an answer of some kind, and one with its id would be the response it must not get). A
/// stateless call has no session to send a cancellation in: closing its connection before the
/// answer cancels it.
class HttpServer {
 public:
  /// `calls` must outlive this server, and so must `pool` when given: the handlers then run there
  /// (the program's one pool), otherwise on the server's own.
  HttpServer(ListenSettings listen, std::string secret, ToolAccess access, Calls& calls, const HttpLimits& limits = {},
             httpd::WorkerPool* pool = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Binds the listening socket; the port bound, or why it could not be.
  [[nodiscard]] std::expected<std::uint16_t, std::string> bind();
  /// Serves until stop(); returns once every connection has ended.
  void serve();
  /// Returns once every call started through this server has been answered (its answer is on its
  /// way to the client); calls that arrive meanwhile are started and waited for too.
  void finish_calls();
  /// Ends serve(): open streams end; connections waiting for a call's answer close (the call
  /// itself runs to its end in `calls`). Callable from any thread.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// A new secret: 32 random bytes from the system's generator, as 64 hex digits.
[[nodiscard]] std::string make_secret();

/// The program's --listen mode: binds, prints {"url":...,"secret":...} as one line on `out`
/// ("secret" only when it was made up here), serves until `stop_signals` asks to stop (SIGINT or
/// SIGTERM), then answers the calls in progress, stops and returns 0.
/// A failure to bind is reported on `err` with 69.
[[nodiscard]] int serve_http(const ListenSettings& listen, ToolAccess access, Calls& calls,
                             const httpd::StopSignals& stop_signals, std::ostream& out, std::ostream& err);

}  // namespace kestrova::mcp
