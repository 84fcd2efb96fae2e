// A small HTTP/1.1 server on raw sockets (optionally TLS) that answers from a script and records
// every request exactly as it arrived, for tests of the transport and of whole tool runs.
#pragma once

#include <kestrova/http.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova::test {

/// Long enough to stand for "never" in a test; every wait of the server still ends at shutdown.
inline constexpr std::chrono::milliseconds FOREVER = std::chrono::hours(1);

/// One request as the server received it.
struct RecordedRequest {
  std::string method{};               ///< "GET"
  std::string target{};               ///< raw request target: "/api/v1/items?q=a+b", or absolute form via a proxy
  std::string version{};              ///< "HTTP/1.1"
  std::vector<HttpHeader> headers{};  ///< in arrival order, names as sent
  std::string body{};                 ///< decoded body bytes (chunked framing removed)
  std::string raw{};                  ///< every byte of the request: head and body as sent
  std::string local_address{};        ///< the address of the server that took it, "127.0.0.1"
  std::string alpn_offered{};         ///< TLS only: the client's ALPN protocols, comma-separated ("http/1.1")

  /// First value of the header `name` (ASCII case-insensitive), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  /// How many headers are named `name` (ASCII case-insensitive).
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
  /// The target up to its "?", as sent.
  [[nodiscard]] std::string path() const;
  /// The names and values of the target's query, form-decoded ('+' a blank, "%XX" a byte) by a
  /// reader apart from the client's encoder, so that it reads back what the client encoded.
  [[nodiscard]] std::multimap<std::string, std::string> query() const;
};

/// What happens after the first `body_cut` body bytes, or a `raw` answer, were sent. Close:
/// drop the connection with FIN (after a raw answer: the orderly close of a finished server);
/// Stall: wait for the client; Reset: drop it with a TCP reset.
enum class AfterCut { Close, Stall, Reset };

/// One answer of the script. By default: the status line, the headers as given (none added) and
/// the whole body at once. The other fields make the failures a test needs.
struct ScriptedAnswer {
  std::uint16_t status = 200;
  std::string reason{};               ///< empty: the usual reason phrase of `status`
  std::vector<HttpHeader> headers{};  ///< sent as given, in order
  std::string body{};
  std::chrono::milliseconds head_delay{0};  ///< wait before sending anything (FOREVER: stall)
  std::chrono::milliseconds body_pause{0};  ///< pause before each body piece (slow body)
  std::size_t body_piece = 1;               ///< bytes per piece when `body_pause` is set
  std::optional<std::size_t> body_cut{};    ///< send only this many body bytes, then `after_cut`
  AfterCut after_cut = AfterCut::Close;     ///< Close: drop the connection; Stall: wait for the client
  std::optional<std::string> raw{};         ///< sent verbatim instead of status, headers and body
  bool close_after = false;                 ///< close the connection after this answer
  /// Produces the body piece by piece instead of `body`, for bodies too large to hold: called
  /// with the count of body bytes sent so far, it returns the next piece, empty to end the
  /// answer (the connection then closes). `body_pause` comes before each piece; the head
  /// carries `headers` only, so announce the length there.
  std::function<std::string(std::size_t sent)> body_source{};

  /// `status` with "content-type: application/json", the content-length and `body`.
  [[nodiscard]] static ScriptedAnswer json(std::uint16_t status, std::string body);
  /// `status` with `headers`, then the content-length of `body`, and `body`.
  [[nodiscard]] static ScriptedAnswer sized(std::uint16_t status, std::vector<HttpHeader> headers, std::string body);
  /// A redirect: `status` with "location: <location>" and "content-length: 0".
  [[nodiscard]] static ScriptedAnswer redirect(std::string location, std::uint16_t status = 302);
  /// `bytes` exactly, then the connection closes (or ends as `after` says).
  [[nodiscard]] static ScriptedAnswer verbatim(std::string bytes, AfterCut after = AfterCut::Close);

  /// Appends "content-length" with the size of `body`; returns *this for chaining.
  ScriptedAnswer& with_content_length();
};

/// Chooses the answer to a request; called once per request on the thread of its connection, so
/// possibly on several threads at once.
using AnswerHandler = std::function<ScriptedAnswer(const RecordedRequest&)>;

/// Certificate chain (PEM, leaf first) and private key (PEM) of the TLS mode.
struct TlsFiles {
  std::filesystem::path chain;
  std::filesystem::path key;
};

struct ServerOptions {
  std::string address = "127.0.0.1";  ///< any loopback address, e.g. "127.0.0.2"
  std::optional<TlsFiles> tls{};      ///< serve HTTPS with these files
  /// Sent as soon as a connection is accepted, before anything is read, then the connection
  /// closes: what a plain server says to the bytes of a TLS handshake. No request is recorded.
  std::optional<std::string> greeting{};
};

/// Listens on `address` at an ephemeral port from construction on (ready as soon as the
/// constructor returns), serves each connection on its own thread, keeps connections alive
/// between requests when the answer is framed, and stops promptly on destruction, whatever
/// the clients are doing. Construction failures (no bind, bad certificate) throw
/// std::runtime_error, which fails the test that made the server.
class ScriptedServer {
 public:
  /// Answers from `script` in order; the last answer repeats. An empty script answers 200 with
  /// an empty JSON object.
  explicit ScriptedServer(std::vector<ScriptedAnswer> script, ServerOptions options = {});
  /// Answers every request with `handler`.
  explicit ScriptedServer(AnswerHandler handler, ServerOptions options = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& address() const { return options_.address; }
  /// "http://127.0.0.1:<port>" or "https://..." for TLS, without a trailing slash.
  [[nodiscard]] std::string url() const;
  /// Copy of every request received so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  /// Number of TCP connections accepted so far (including ones that never sent a request).
  [[nodiscard]] std::size_t connection_count() const;
  /// Waits until clients have hung up `count` times while an answer was held (a head_delay or
  /// a pause), or `bound` passes; true when they have.
  [[nodiscard]] bool wait_for_hangups(std::size_t count, std::chrono::milliseconds bound) const;

 private:
  struct Shared;
  ScriptedServer(std::vector<ScriptedAnswer> script, AnswerHandler handler, ServerOptions options);
  void accept_loop();
  void serve(int fd);

  ServerOptions options_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  ///< eventfd that becomes readable on shutdown; every wait polls it
  std::shared_ptr<Shared> shared_;
  std::thread acceptor_;
};

}  // namespace kestrova::test
