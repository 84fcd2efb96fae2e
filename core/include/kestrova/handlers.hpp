// The one entry into the tool handlers.
#pragma once

#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/result.hpp>

#include <string_view>

namespace kestrova {

/// Runs the tool `name` (exact, underscores) with the arguments object: checks the arguments
/// (InvalidArgs before any request), calls exactly one endpoint operation and returns its result
/// ({"image_ids": [...]} for upload_image). An unknown name gives ApiError::platform_error().
/// Blocking; safe to call from several threads with one client.
[[nodiscard]] Result<Json> dispatch_tool(std::string_view name, const RestClient& client, const Json& args);

}  // namespace kestrova
