// The redirect rules: what a redirect may change about a request, and what it may never carry
// elsewhere.
#include "rest_client/redirect.hpp"

#include <kestrova/ascii_case.hpp>

#include <string_view>

namespace kestrova {
namespace {

constexpr std::string_view HTTP_SCHEME = "http";
constexpr std::string_view HTTPS_SCHEME = "https";
constexpr std::string_view AUTHORIZATION = "authorization";

// As browsers do: 303 asks for a GET of another resource whatever the method was, and 301 and 302
// have long turned POST into GET in practice. Every other method keeps its body, so a PUT never
// arrives without the body it was sent with.
bool becomes_get(int status, HttpMethod method) {
  return (status == 303 && method != HttpMethod::Get) ||
         ((status == 301 || status == 302) && method == HttpMethod::Post);
}

}  // namespace

bool same_origin(const Origin& a, const Origin& b) {
  return iequals(a.scheme, b.scheme) && iequals(a.host, b.host) && iequals(a.port, b.port);
}

bool is_allowed_origin(const std::optional<Origin>& origin) {
  return origin && (origin->scheme == HTTP_SCHEME || origin->scheme == HTTPS_SCHEME);
}

std::expected<Hop, TransportFailure> first_hop(const HttpRequest& request, const std::optional<Origin>& origin) {
  if (!is_allowed_origin(origin)) return std::unexpected(TransportFailure::BadUrl);
  const bool with_body = request.body.has_value() || request.streamed_body.has_value();
  return Hop{request.url, *origin, request.method, with_body, true};
}

std::vector<HttpHeader> hop_headers(const std::vector<HttpHeader>& headers, const Hop& hop) {
  std::vector<HttpHeader> sent;
  sent.reserve(headers.size());
  for (const auto& header : headers) {
    if (!hop.with_authorization && iequals(header.name, AUTHORIZATION)) continue;
    sent.push_back(header);
  }
  return sent;
}

bool is_redirect_status(int status) {
  return status >= 300 && status < 400 && status != 304;
}

std::expected<Hop, TransportFailure> next_hop(const Hop& hop, int status, const RedirectTarget& target,
                                              const Origin& first_origin, std::size_t followed) {
  if (followed >= MAX_REDIRECTS) return std::unexpected(TransportFailure::TooManyRedirects);
  // The request itself has reached the server that answered: this is no bad URL of the caller's.
  if (!is_allowed_origin(target.origin)) return std::unexpected(TransportFailure::UnsafeRedirect);
  Hop next{target.url, *target.origin, hop.method, hop.with_body, hop.with_authorization};
  if (becomes_get(status, hop.method)) {
    next.method = HttpMethod::Get;
    next.with_body = false;
  }
  const bool at_home = same_origin(*target.origin, first_origin);
  // A body (a credential being delivered, say) goes only where the caller sent it.
  if (next.with_body && !at_home) return std::unexpected(TransportFailure::UnsafeRedirect);
  // Once dropped, the credentials stay dropped, even if a later hop comes back.
  next.with_authorization = hop.with_authorization && at_home;
  return next;
}

}  // namespace kestrova
