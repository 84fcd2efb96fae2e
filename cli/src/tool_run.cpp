// Running one tool: its arguments, one call through the REST client, the printed outcome.
#include "tool_run.hpp"

#include "command_tree.hpp"

#include <kestrova/api_error.hpp>
#include <kestrova/exit_status.hpp>
#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/tool_def.hpp>

#include <utility>

namespace kestrova::cli {

using command_line::Command;
using command_line::Matches;

namespace {

int print_result(const Json& value, std::ostream& out, std::ostream& err) {
  if (write_line(out, write_json(value))) return SUCCESS_STATUS;
  // The result is lost to the agent, so the run must not look like a success.
  (void)write_line(err, "kestrova: cannot write the result to standard output");
  return OUTPUT_FAULT_STATUS;
}

int print_error(const Json& envelope, ErrorKind kind, std::ostream& err) {
  (void)write_line(err, write_json(envelope));
  return exit_status(kind);
}

}  // namespace

bool write_line(std::ostream& stream, std::string_view text) {
  stream << text << '\n';
  stream.flush();
  return static_cast<bool>(stream);
}

int run_tool(const Command& command, const Matches& matches, std::string token, std::optional<std::string> base_url,
             HttpTransport& transport, std::ostream& out, std::ostream& err) {
  if (command.tool == nullptr) {
    (void)write_line(err, "kestrova: internal error: the subcommand '" + command.name + "' runs no tool");
    return INTERNAL_FAULT_STATUS;
  }

  auto args = args_from_matches(command, matches);
  if (!args) {
    // Not an ApiError: this message deliberately has no "Invalid arguments: " prefix.
    Json envelope = Json::object();
    envelope["error"] = std::string(wire_code(ErrorKind::InvalidArgs));
    envelope["message"] = std::move(args.error().message);
    return print_error(envelope, ErrorKind::InvalidArgs, err);
  }

  // A value that fits no type travels as its text: the handler or the marketplace decides. The
  // handler refuses what it cannot use ("--item-id abc", and "--quantity 2.5", which would otherwise
  // order another amount than asked), before any request.
  const RestClient client(transport, std::move(base_url), std::move(token));
  const Result<Json> result = command.tool->handler(client, *args);
  if (!result) return print_error(result.error().error_envelope(), result.error().kind(), err);
  return print_result(*result, out, err);
}

}  // namespace kestrova::cli
