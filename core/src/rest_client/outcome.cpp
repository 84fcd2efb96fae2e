// Placeholder until the outcome decision lands.
#include <kestrova/outcome.hpp>

namespace kestrova {

Result<Json> decide_outcome(std::uint16_t status, const std::vector<HttpHeader>& headers, std::string_view body,
                            ErrorKind not_found_kind) {
  if (status < 200 || status > 299) return std::unexpected(map_http_error(status, headers, body, not_found_kind));
  auto value = read_json(body);
  if (!value) return std::unexpected(ApiError::platform_error());
  return std::move(*value);
}

ApiError map_http_error(std::uint16_t, const std::vector<HttpHeader>&, std::string_view, ErrorKind) {
  return ApiError::platform_error();
}

}  // namespace kestrova
