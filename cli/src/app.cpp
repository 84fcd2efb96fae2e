// One invocation: build the command surface, parse, then print the catalog or run one tool.
#include "app.hpp"

#include "catalog.hpp"
#include "command_tree.hpp"
#include "connection.hpp"
#include "tool_run.hpp"

#include <kestrova/exit_status.hpp>
#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include <string_view>

namespace kestrova::cli {

using command_line::Command;
using command_line::Matches;

namespace {

// What reports that the help cannot be written call the program.
constexpr std::string_view PROGRAM = "kestrova";

// Takes the same tree that parsed the arguments, so the commands listed are the commands that can
// be typed. A failed write is reported on `err` and gets its own status, so a caller can tell a
// lost catalog from a complete one.
int print_catalog(const Command& root, std::ostream& out, std::ostream& err) {
  if (write_line(out, write_json(build_catalog(root), Layout::Indented))) return SUCCESS_STATUS;
  (void)write_line(err, "kestrova: cannot write the catalog to standard output");
  return OUTPUT_FAULT_STATUS;
}

}  // namespace

int run(std::span<const std::string> args, const EnvLookup& env, std::ostream& out, std::ostream& err,
        HttpTransport& transport) {
  // The matches and any stop hold pointers into this tree, so it must stay alive until the tool
  // has run.
  const Command root = build_cli(tool_registry());
  const auto matches = command_line::parse(root, args);
  if (!matches) return command_line::print_stop(matches.error(), PROGRAM, out, err);

  const auto subcommand = matches->subcommand_name();
  if (!subcommand) {
    (void)write_line(err, "kestrova: internal error: the parser chose no subcommand");
    return INTERNAL_FAULT_STATUS;
  }
  // Answered before the connection is settled, so listing the commands does not depend on
  // connection settings.
  if (*subcommand == CATALOG_COMMAND) return print_catalog(root, out, err);

  auto connection = settle_connection(*matches, env);
  if (!connection) {
    // Parsing has already succeeded here, so the usage error is built afterwards and then printed
    // the same way as a parser stop.
    return command_line::print_stop(
        command_line::usage_error_after(root, *matches, args, "error: " + connection.error().message + "\n"), PROGRAM,
        out, err);
  }
  const Matches& chosen = matches->subcommand();
  return run_tool(*chosen.command(), chosen, std::move(connection->token), std::move(connection->base_url), transport,
                  out, err);
}

}  // namespace kestrova::cli
