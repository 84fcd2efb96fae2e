// Reading the few keywords of a tool's input schema that the command surface and the catalog use.
#pragma once

#include <kestrova/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::cli {

/// "properties" of the schema when it is an object, else nullptr (the tool has no parameters).
[[nodiscard]] const Json* schema_properties(const Json& schema);

/// The string members of the schema's "required" array; none when it is absent or not an array.
[[nodiscard]] std::vector<std::string> schema_required(const Json& schema);

/// A parameter's "type" when it is a string, else "string".
[[nodiscard]] std::string parameter_type(const Json& parameter);

/// The element type of an array parameter: "items" then "type" when a string, else "string".
[[nodiscard]] std::string element_type(const Json& parameter);

}  // namespace kestrova::cli
