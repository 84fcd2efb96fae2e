// Running one tool: its arguments, one call through the REST client, the printed outcome.
#pragma once

#include <kestrova/command_line.hpp>

#include <kestrova/exit_status.hpp>
#include <kestrova/http.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kestrova::cli {

/// Writes `text` and a line feed and flushes; false when the stream failed.
[[nodiscard]] bool write_line(std::ostream& stream, std::string_view text);

/// Runs the tool of `command`, the subcommand the parser chose, with the arguments built from its
/// `matches`, on the calling thread, through a RestClient over `transport`. Prints the compact
/// result and a line feed on `out` (status 0), or the compact error envelope and a line feed on
/// `err` (the exit status of its kind; 1 before any request for an object option that is not a
/// JSON object). A value that fits no type of its parameter reaches the handler as text. A command
/// without a tool is an internal fault. Returns the exit status.
[[nodiscard]] int run_tool(const command_line::Command& command, const command_line::Matches& matches,
                           std::string token, std::optional<std::string> base_url, HttpTransport& transport,
                           std::ostream& out, std::ostream& err);

}  // namespace kestrova::cli
