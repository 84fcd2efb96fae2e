// RestClient: the per-operation HTTP client settings, endpoint URLs and the execution of one request.
#include <kestrova/rest_client.hpp>

#include <kestrova/base_url.hpp>
#include <kestrova/outcome.hpp>

#include <algorithm>
#include <utility>

namespace kestrova {
namespace {

constexpr std::string_view AUTHORIZATION_PREFIX = "Agent ";

// A header value with a control byte (a token ending in a line feed, say) would break the request
// head, so such a token is left out entirely and the service answers 401 as it would without one.
bool is_sendable_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x09 || (byte >= 0x20 && byte != 0x7F);
  });
}

}  // namespace

HttpRequest HttpClient::request(HttpMethod method, std::string url) const {
  HttpRequest req;
  req.method = method;
  req.url = std::move(url);
  req.headers = default_headers_;
  req.timeout_secs = timeout_secs_;
  return req;
}

RestClient::RestClient(HttpTransport& transport, std::optional<std::string> base_url, std::optional<std::string> token)
    : transport_(&transport),
      base_url_(base_url ? std::move(*base_url) : std::string(DEFAULT_BASE_URL)),
      token_(token ? std::move(*token) : std::string()) {}

HttpClient RestClient::http_client(std::uint64_t timeout_secs) const {
  std::vector<HttpHeader> headers{{"accept", "*/*"}};
  if (!token_.empty()) {
    std::string authorization = std::string(AUTHORIZATION_PREFIX) + token_;
    if (is_sendable_header_value(authorization)) headers.push_back({"authorization", std::move(authorization)});
  }
  return HttpClient(std::move(headers), timeout_secs);
}

std::string RestClient::endpoint_url(std::string_view path) const {
  std::string url(without_trailing_slashes(base_url_));
  url += path;
  return url;
}

Result<HttpResponse> RestClient::execute(const HttpRequest& request) const {
  auto response = transport_->send(request);
  if (!response) {
    return std::unexpected(
        ApiError::platform_error(request_may_have_arrived(response.error()) ? Delivery::Unknown : Delivery::NotSent));
  }
  return std::move(*response);
}

Result<Json> RestClient::send_json(const HttpRequest& request, ErrorKind not_found_kind) const {
  const Result<HttpResponse> response = execute(request);
  if (!response) return std::unexpected(response.error());
  return decide_outcome(response->status, response->headers, response->body, not_found_kind);
}

}  // namespace kestrova
