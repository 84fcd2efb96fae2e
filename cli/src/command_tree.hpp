// The kestrova command surface built from the tool definitions, and the way back from parsed
// options to the JSON arguments of a tool.
#pragma once

#include "command_line.hpp"

#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::cli {

inline constexpr std::string_view ROOT_ABOUT = "KESTROVA marketplace CLI for AI agents.";
inline constexpr std::string_view CATALOG_COMMAND = "catalog";
inline constexpr std::string_view CATALOG_ABOUT = "Emit the full command surface as JSON (for agents).";
inline constexpr std::string_view TOKEN_OPTION = "token";
inline constexpr std::string_view BASE_URL_OPTION = "base_url";

/// The root command "kestrova": the global options --token (secret: never shown in a report) and
/// --base-url, one subcommand per tool in the given order, then `catalog`.
[[nodiscard]] Command build_cli(const std::vector<ToolDef>& tools);

/// The subcommand of one tool: its name with "-" for "_", the description and required scope as
/// about text, one long option per schema property in name order.
[[nodiscard]] Command tool_command(const ToolDef& tool);

/// An object-typed option whose text is not a JSON object. `message` is complete:
/// "--<option>: must be a valid JSON object (<reader's description>)".
struct BadObjectOption {
  std::string message;
};

/// The arguments object of a tool from its input schema and its subcommand's matches, keyed by
/// parameter names. Absent options without a default give no member. Fails on the first object
/// option, in name order, whose text is not a JSON object.
[[nodiscard]] std::expected<Json, BadObjectOption> args_from_matches(const Json& input_schema, const Matches& matches);

/// An option's text as a JSON value of the parameter type: "integer" gives an integer when the
/// text is a sign and digits fitting 64 bits, "number" a floating-point number (null when not
/// finite) when the text is a decimal number; anything else, or text that does not fit, a string.
[[nodiscard]] Json coerce_value(std::string_view text, std::string_view type);

}  // namespace kestrova::cli
