// Plain HTTP values and the one seam behind which the network lives.
#pragma once

#include <kestrova/environment.hpp>
#include <kestrova/streamed_body.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

enum class HttpMethod { Get, Post, Put, Delete };

/// "GET", "POST", "PUT", "DELETE".
[[nodiscard]] std::string_view method_name(HttpMethod method);

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

/// First value of the header `name` (ASCII case-insensitive), or nothing.
[[nodiscard]] std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                                          std::string_view name);

/// One request, complete: the transport adds only what HTTP/1.1 itself needs (Host, framing).
struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;                  ///< absolute, query already attached
  std::vector<HttpHeader> headers;  ///< sent as given, names in lower case ("accept", "authorization")
  std::optional<std::string> body;  ///< nothing: no body (unless streamed) and no content type
  /// Instead of `body`: a body read from its pieces while it is sent (never both)
  std::optional<StreamedBody> streamed_body;
  std::string content_type;         ///< sent as "content-type" when a body is present
  std::uint64_t timeout_secs = 10;  ///< one deadline for connect, send, head and the whole body
  std::stop_token stop;             ///< once stop is requested the exchange is abandoned (Other)
};

/// The final response after redirects: its status, its own headers only, and the whole body.
struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
};

/// The largest request body sent, an upload's whole form included: a request beyond it is refused
/// before any connection.
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = std::size_t{64} * 1024 * 1024;

/// A response body beyond this size is a broken response: a hostile or faulty server must not be
/// able to make the program allocate until the system kills it. Marketplace answers are far smaller.
inline constexpr std::size_t MAX_RESPONSE_BODY_BYTES = std::size_t{64} * 1024 * 1024;

/// Why no response could be had. Callers never show the cause, but they may ask whether the
/// marketplace may have received the request (request_may_have_arrived): BadUrl, Connect and Tls
/// mean that no byte of the request left this machine (or reached no further than a proxy that
/// refused to open the tunnel); every other failure may have come after the server received it.
enum class TransportFailure {
  BadUrl,            ///< empty, unparsable, or a scheme other than http and https
  Connect,           ///< resolve, connect or proxy failed, or the connection broke or the deadline
                     ///< passed before any byte of the request was sent
  Tls,               ///< handshake or certificate verification failed
  Timeout,           ///< the total deadline passed once the request had begun to leave
  TooManyRedirects,  ///< more than 10 redirects
  UnsafeRedirect,    ///< a redirect not followed: it leads to no http or https URL, or would carry
                     ///< the request body to another scheme, host or port
  BrokenResponse,    ///< the connection broke once the request had begun to leave, or the answer
                     ///< was malformed (a head that is not HTTP, conflicting lengths or one that is
                     ///< no number, a head or trailers past the head limits, a body cut short)
  Other,             ///< anything else: a request whose stop was requested, a streamed body's file
                     ///< that changed (or could not be opened) while it was sent, a hop after a
                     ///< redirect that could not connect
};

/// Whether the server may have received the request despite the failure: false for BadUrl,
/// Connect and Tls, true for every other failure.
[[nodiscard]] bool request_may_have_arrived(TransportFailure failure);

/// Sends one request and reads the whole response. Implementations may be called from several
/// threads at once.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  [[nodiscard]] virtual std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) = 0;
};

/// The libcurl transport: HTTP/1.1, http and https only, certificates checked against the roots
/// built into the program, proxies from the environment `env` (http_proxy or HTTP_PROXY,
/// https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY, no_proxy or NO_PROXY; read at each
/// exchange, never from the process's own environment behind its back), redirects up to 10
/// (authorization kept to the original host; a redirect that would carry the body elsewhere is not
/// followed). Keeps no connection between calls. Initialises libcurl on first use.
[[nodiscard]] std::unique_ptr<HttpTransport> make_curl_transport(EnvLookup env);

/// The same, with proxies from the process environment.
[[nodiscard]] std::unique_ptr<HttpTransport> make_curl_transport();

/// The same transport for a long-running program that calls one host many times: the same
/// requests, proxies, redirect rule, credential rule and deadline, but connections and TLS
/// sessions stay open between calls. Each call runs on a handle no other call is using; a thread's
/// next call takes back the handle (and so the connection) it used last when that one is idle.
[[nodiscard]] std::unique_ptr<HttpTransport> make_reusing_curl_transport(EnvLookup env);

/// The same, with proxies from the process environment.
[[nodiscard]] std::unique_ptr<HttpTransport> make_reusing_curl_transport();

}  // namespace kestrova
