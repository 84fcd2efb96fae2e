// The redirect rules of the transport: where a redirect leads, with which method, body and
// credentials, and when it is not followed at all.
#pragma once

#include <kestrova/http.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

/// Redirects followed for one request; the next one is TooManyRedirects.
inline constexpr std::size_t MAX_REDIRECTS = 10;

/// The parts of an absolute URL that say where a request goes, as the URL parser of the transport
/// reads them: scheme (lower case), host, and port (the scheme's default when none is written).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;  ///< exact; see same_origin
};

/// Whether both name the same scheme, host and port, letter case ignored.
[[nodiscard]] bool same_origin(const Origin& a, const Origin& b);

/// Whether a request may go to `origin` at all: an absolute http or https URL.
[[nodiscard]] bool is_allowed_origin(const std::optional<Origin>& origin);

/// One exchange of a request's redirect chain: where it goes, with which method, and whether the
/// request's body (with its content type) and its authorization header still go with it.
struct Hop {
  std::string url;
  Origin origin;
  HttpMethod method = HttpMethod::Get;
  bool with_body = false;
  bool with_authorization = true;
  friend bool operator==(const Hop&, const Hop&) = default;
};

/// The first exchange: the request's own URL, method and body, with its credentials. BadUrl when
/// `origin` (what the URL parser read from the request's URL) is not an allowed one.
[[nodiscard]] std::expected<Hop, TransportFailure> first_hop(const HttpRequest& request,
                                                             const std::optional<Origin>& origin);

/// The request's headers as `hop` sends them: all of them in order, less "authorization" (any
/// letter case) once the credentials are dropped.
[[nodiscard]] std::vector<HttpHeader> hop_headers(const std::vector<HttpHeader>& headers, const Hop& hop);

/// Whether a response with this status is a redirect to follow when it names where to go: any 3xx
/// but 304 (Not Modified names no new place).
[[nodiscard]] bool is_redirect_status(int status);

/// Where a redirect leads, as the URL parser made it of the Location against the URL of the hop
/// that answered: an absolute URL and its origin (nothing when it has none).
struct RedirectTarget {
  std::string url;
  std::optional<Origin> origin;
};

/// The hop after `hop` was answered with the redirect `status` to `target`, `followed` redirects
/// into the chain of a request whose first hop went to `first_origin`. 303 turns every method but
/// GET into a bodiless GET, 301 and 302 turn POST into one; any other redirect repeats the
/// request whole. The authorization header goes only to the first origin and, once dropped, stays
/// dropped. Errors: TooManyRedirects when `followed` is already MAX_REDIRECTS; UnsafeRedirect when
/// the target is not an allowed origin or the body would go to another origin.
[[nodiscard]] std::expected<Hop, TransportFailure> next_hop(const Hop& hop, int status, const RedirectTarget& target,
                                                            const Origin& first_origin, std::size_t followed);

}  // namespace kestrova
