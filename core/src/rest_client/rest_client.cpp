// Placeholder until the REST client lands.
#include <kestrova/rest_client.hpp>

namespace kestrova {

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

HttpClient RestClient::http_client(std::uint64_t timeout_secs) const { return HttpClient({}, timeout_secs); }
std::string RestClient::endpoint_url(std::string_view path) const { return base_url_ + std::string(path); }
Result<HttpResponse> RestClient::execute(const HttpRequest&) const { return std::unexpected(ApiError::platform_error()); }
Result<Json> RestClient::send_json(const HttpRequest&, ErrorKind) const { return std::unexpected(ApiError::platform_error()); }

}  // namespace kestrova
