// How the parser's reports are written: help pages, usage lines, and the way they name options.
#pragma once

#include <kestrova/command_line.hpp>

#include <span>
#include <string>
#include <string_view>

namespace kestrova::command_line {

/// The built-in subcommand that prints help, added to every command with subcommands.
inline constexpr std::string_view HELP_COMMAND = "help";

/// `text` between single quotes, as reports quote words and names.
[[nodiscard]] std::string in_quotes(std::string_view text);

/// The items separated by ", ".
[[nodiscard]] std::string joined(std::span<const std::string_view> items);

/// The program name and the subcommands of `path` after the root: "kestrova get-item".
[[nodiscard]] std::string command_name(std::string_view bin_name, std::span<const Command* const> path);

/// "Usage: ..." for the last command of `path` (root first), whose visible global options are
/// `globals`; no line feed.
[[nodiscard]] std::string usage_line(std::string_view bin_name, std::span<const Command* const> path,
                                     std::span<const OptionDef* const> globals);

/// "Usage: ..." for the built-in `help` subcommand of the last command of `path`; no line feed.
[[nodiscard]] std::string help_command_usage(std::string_view bin_name, std::span<const Command* const> path);

/// The help page of `command`: its about text, `usage`, its subcommands and its options, then the
/// global options it sees from its ancestors (`globals`).
[[nodiscard]] std::string help_page(std::string_view usage, const Command& command,
                                    std::span<const OptionDef* const> globals);

/// The help page of the built-in `help` subcommand itself.
[[nodiscard]] std::string help_command_page(std::string_view usage);

/// The lines that offer `suggestion` as the `what` ("argument", "value", "subcommand") that was
/// meant, from the blank line before them to the closing line feed.
[[nodiscard]] std::string similar_tip(std::string_view what, std::string_view suggestion);

/// A usage error: `error_lines` (each ending in a line feed), `usage` and the hint to try "--help".
[[nodiscard]] std::string usage_report(std::string_view error_lines, std::string_view usage);

}  // namespace kestrova::command_line
