// A tool's parameters as its input schema declares them, read once per tool definition: what the
// command surface, the catalog and the argument check all read.
#pragma once

#include <kestrova/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// One parameter: a member of the schema's "properties".
struct Parameter {
  std::string name;
  std::string type;                   ///< "type" when a string, else "string"
  std::string element_type;           ///< for arrays: "items" then "type" when a string, else "string"
  std::string description;            ///< "description" when a string, else empty
  bool listed_required = false;       ///< named by a string of the schema's "required"
  std::vector<std::string> allowed;   ///< the string members of "enum" when it is an array; empty: any
  std::optional<Json> default_value;  ///< "default", any JSON value
  std::optional<Json> minimum;        ///< "minimum" when a number
  std::optional<Json> maximum;        ///< "maximum" when a number
};

/// The parameters of one tool, in ascending byte order of their names (the order of the schema's
/// properties object).
struct ToolParameters {
  std::vector<Parameter> parameters;
  std::vector<std::string> required;  ///< the string members of "required", in the schema's order
  bool closed = false;                ///< "additionalProperties" is false: no other argument is taken

  /// The parameter called `name`, or null.
  [[nodiscard]] const Parameter* find(std::string_view name) const;
};

/// Reads the keywords above out of an input schema. A schema without an object "properties" has
/// no parameters; keywords of another type count as absent. Never fails.
[[nodiscard]] ToolParameters read_parameters(const Json& schema);

}  // namespace kestrova
