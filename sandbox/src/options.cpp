// The sandbox's command line: a handful of long options, each with one value, in the shared parser.
#include "options.hpp"

#include "money.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace kestrova::sandbox {
namespace {

using command_line::Command;
using command_line::Matches;
using command_line::OptionDef;

// Turns the program's arguments into a SandboxOptions or a report to print. parse_options gives
// the arguments and one description of the command to the shared parser, then options_from takes
// the matches one option at a time, through bounded for numbers and path_value for paths. The id
// constants join the two halves: an option is registered under an id and looked up by that same
// id, so a new option needs both an entry in the description and a read in options_from.
constexpr std::string_view PORT_ID = "port";
constexpr std::string_view DB_ID = "db";
constexpr std::string_view SEED_ID = "seed";
constexpr std::string_view RATE_LIMIT_ID = "rate_limit";
constexpr std::string_view LATENCY_ID = "latency";

OptionDef sandbox_option(std::string_view id, std::string_view long_name, std::string_view value_name,
                         std::string_view help) {
  OptionDef option;
  option.id = std::string(id);
  option.long_name = std::string(long_name);
  option.value_name = std::string(value_name);
  option.help = std::string(help);
  return option;
}

Command build_sandbox_command() {
  Command root;
  root.name = "kestrova-sandbox";
  root.about =
      "A local Tarvenna marketplace on 127.0.0.1 for rehearsals, demos and tests. When ready it prints\n"
      "one JSON line with base_url, the demo agents' tokens and the admin token, then serves until\n"
      "SIGINT or SIGTERM.";
  // "--port -1" is an out-of-range port, not an unknown option.
  root.allow_negative_numbers = true;
  // The defaults quoted in these texts are plain words, not computed: "default 600" has to be
  // changed together with DEFAULT_RATE_LIMIT, and the two zeros together with the fallbacks in
  // options_from.
  root.options = {
      sandbox_option(PORT_ID, "port", "N", "port on 127.0.0.1 (default 0: any free port)"),
      sandbox_option(DB_ID, "db", "PATH",
                     "keep state in this SQLite file, and the credential key in PATH.key\n"
                     "(default: in memory, gone at exit)"),
      sandbox_option(SEED_ID, "seed", "FILE",
                     "seed data for a new database (default: the seed built into the program)"),
      sandbox_option(RATE_LIMIT_ID, "rate-limit", "N", "requests per minute per agent token; 0 for none (default 600)"),
      sandbox_option(LATENCY_ID, "latency", "MS", "delay added to every marketplace answer (default 0)"),
  };
  root.after_help =
      "Admin API (authorization: Bearer <admin_token>): POST /__sandbox/reset, POST|GET|DELETE\n"
      "/__sandbox/faults, GET|DELETE /__sandbox/requests, GET /__sandbox/ledger, GET /__sandbox/orders,\n"
      "GET /__sandbox/wallets, POST /__sandbox/orders/{id}/review; described in /__sandbox/openapi.json.\n"
      "The ready line's dashboard address opens a live view of the rehearsal in a browser.\n"
      "\n"
      "Connections: a request head must arrive whole within 10 s of its first byte, within 32 KiB\n"
      "and 100 header lines (431 past either) and without control characters (400); a connection\n"
      "that sends nothing for 20 s is closed, and past 768 open connections the one idle longest is.\n"
      "Agent tokens are stored as SHA-256 digests; the database file is kept private (0600).\n";
  return root;
}

// Built once: the parser's reports point into it for as long as the program runs.
const Command& sandbox_command() {
  // Initialised on the first call and shared by every later one, so messages name options from the
  // same Command that the arguments were parsed with.
  static const Command root = build_sandbox_command();
  return root;
}

std::string quoted_option(std::string_view id) {
  return command_line::quoted_option(sandbox_command(), id);
}

// The option's value within [low, high], `fallback` when the option is absent; a message otherwise.
std::expected<std::int64_t, std::string> bounded(const Matches& matches, std::string_view id, std::int64_t fallback,
                                                 std::int64_t low, std::int64_t high) {
  const auto text = matches.value(id);
  // The fallback skips the range check, so a caller must pass one that is already acceptable.
  if (!text) return fallback;
  const auto value = parse_integer(*text);
  // Both ends are allowed: for the port, 65535 passes, while 65536 and -1 get "expected 0 to
  // 65535". The test for a failed parse comes first because the other two dereference the value.
  if (!value || *value < low || *value > high) {
    return std::unexpected("invalid value '" + std::string(*text) + "' for " + quoted_option(id) + ": expected " +
                           std::to_string(low) + " to " + std::to_string(high));
  }
  return *value;
}

// A path option's value, empty when absent; given empty, a message.
std::expected<std::string, std::string> path_value(const Matches& matches, std::string_view id) {
  const auto text = matches.value(id);
  if (!text) return std::string();
  // An empty result already means "option absent" to the caller. Without this refusal, an empty
  // --db would quietly run in memory and lose its state at exit.
  if (text->empty()) return std::unexpected("empty value for " + quoted_option(id));
  return std::string(*text);
}

// Stops at the first bad value, so a command line with several mistakes reports one of them, in
// the order read here and not the order typed.
std::expected<SandboxOptions, std::string> options_from(const Matches& matches) {
  SandboxOptions options;
  const auto port = bounded(matches, PORT_ID, 0, 0, 65535);
  if (!port) return std::unexpected(port.error());
  // The upper bound of 65535 just checked means the narrowing to int loses nothing.
  options.port = static_cast<int>(*port);
  auto db = path_value(matches, DB_ID);
  if (!db) return std::unexpected(std::move(db.error()));
  options.db_path = std::move(*db);
  auto seed = path_value(matches, SEED_ID);
  if (!seed) return std::unexpected(std::move(seed.error()));
  options.seed_path = std::move(*seed);
  const auto limit = bounded(matches, RATE_LIMIT_ID, DEFAULT_RATE_LIMIT, 0, 1'000'000);
  if (!limit) return std::unexpected(limit.error());
  options.rate_limit = *limit;
  const auto latency = bounded(matches, LATENCY_ID, 0, 0, 60'000);
  if (!latency) return std::unexpected(latency.error());
  options.latency_ms = *latency;
  return options;
}

}  // namespace

std::expected<SandboxOptions, command_line::ParseStop> parse_options(std::span<const std::string> args) {
  const Command& root = sandbox_command();
  const auto matches = command_line::parse(root, args);
  if (!matches) return std::unexpected(matches.error());
  auto options = options_from(*matches);
  if (!options) {
    // The parser has accepted the arguments by now and only a value is wrong, so the message is
    // turned into the same ParseStop that a parse failure gives; callers handle one error type.
    return std::unexpected(command_line::usage_error_after(root, *matches, args, "error: " + options.error() + "\n"));
  }
  return std::move(*options);
}

}  // namespace kestrova::sandbox
