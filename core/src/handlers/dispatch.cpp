// Placeholder until the dispatch lands.
#include <kestrova/handlers.hpp>

namespace kestrova {

Result<Json> dispatch_tool(std::string_view, const RestClient&, const Json&) {
  return std::unexpected(ApiError::platform_error());
}

}  // namespace kestrova
