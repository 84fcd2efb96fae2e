// The kestrova command surface built from the tool definitions, and the way back from parsed
// options to the JSON arguments of a tool.
#pragma once

#include <kestrova/command_line.hpp>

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
/// --base-url, one subcommand per tool in the given order, then `catalog`. Each tool's subcommand
/// points at its definition in `tools`, which must outlive the tree.
[[nodiscard]] command_line::Command build_cli(const std::vector<ToolDef>& tools);

/// The subcommand of one tool, pointing at `tool`: its name with "-" for "_", the description and
/// required scope as about text, one long option per schema property in name order, each spelled
/// with "-" for "_".
[[nodiscard]] command_line::Command tool_command(const ToolDef& tool);

/// An object-typed option whose text is not a JSON object. `message` is complete:
/// "--<option>: must be a valid JSON object (<reader's description>)".
struct BadObjectOption {
  std::string message;
};

/// The arguments object of the tool of `command` (made by tool_command) from the command's
/// matches, keyed by parameter names and typed by the tool's input schema. Absent options without
/// a default give no member; a command without a tool gives an empty object. Fails on the first
/// object option, in name order, whose text is not a JSON object.
[[nodiscard]] std::expected<Json, BadObjectOption> args_from_matches(const command_line::Command& command,
                                                                     const command_line::Matches& matches);

/// An option's text as a JSON value of the parameter type: "integer" gives an integer when the
/// text is a sign and digits fitting 64 bits, "number" a floating-point number (null when not
/// finite) when the text is a decimal number; anything else, or text that does not fit, a string.
[[nodiscard]] Json coerce_value(std::string_view text, std::string_view type);

}  // namespace kestrova::cli
