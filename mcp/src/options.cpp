// The command line of kestrova-mcp: its options in the shared parser, then the environment
// fallbacks and the checks of what the options hold.
#include "options.hpp"

#include "session.hpp"

#include <kestrova/ascii_case.hpp>
#include <kestrova/connection.hpp>
#include <kestrova/httpd.hpp>
#include <kestrova/integer_text.hpp>
#include <kestrova/rest_client.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestrova::mcp {
namespace {

using command_line::Command;
using command_line::Matches;
using command_line::OptionDef;
using command_line::ValueKind;

// Each id serves twice: it is the key settle_options looks values up by, and mcp_option derives
// the long option name from it. Changing one therefore changes the command line users type.
constexpr std::string_view TOKEN_ID = "token";
constexpr std::string_view BASE_URL_ID = "base_url";
constexpr std::string_view READ_ONLY_ID = "read_only";
constexpr std::string_view LISTEN_ID = "listen";
constexpr std::string_view SECRET_ID = "secret";
constexpr std::string_view SESSION_TIMEOUT_ID = "session_timeout";
constexpr std::string_view VERSION_ID = "version";
// Counted in bytes. The refusal message in settle_options spells out 256 as text, so the two have
// to change together.
constexpr std::size_t MAX_SECRET_LENGTH = 256;
/// Thirty days: longer than any host keeps a session, short enough for any clock arithmetic.
constexpr std::uint32_t MAX_SESSION_TIMEOUT_SECONDS = 30 * 24 * 60 * 60;

// The long name is the id with underscores turned into hyphens, so "session_timeout" is typed as
// --session-timeout. An option takes a single value unless the caller passes another kind, as the
// two flags do.
OptionDef mcp_option(std::string_view id, std::string help, ValueKind kind = ValueKind::Single) {
  OptionDef option;
  option.id = std::string(id);
  option.long_name = option.id;
  std::ranges::replace(option.long_name, '_', '-');
  option.help = std::move(help);
  option.kind = kind;
  return option;
}

// The help text takes its protocol versions and defaults from the constants the server runs with,
// so those parts follow a change by themselves.
Command build_mcp_command() {
  Command root;
  root.name = "kestrova-mcp";
  root.about =
      "Serves the Tarvenna marketplace tools to AI agents over the Model Context Protocol.\n\n"
      "Reads one JSON-RPC 2.0 message per line on standard input and writes each answer as one line\n"
      "on standard output; diagnostics go to standard error. Protocol revisions: " +
      version_names(Era::Stateless) + "\n(stateless, server/discover), and " + version_names(Era::Handshake) +
      " (initialize\n"
      "handshake). At the end of input, calls still waiting are not started; the server answers the\n"
      "calls still running, then ends.";
  OptionDef token = mcp_option(TOKEN_ID, "Agent token [env: TARVENNA_AGENT_TOKEN]");
  token.secret = true;
  OptionDef listen = mcp_option(LISTEN_ID,
                                "Serve MCP over Streamable HTTP at http://ADDRESS/mcp instead of\n"
                                "standard input; ADDRESS is PORT (on 127.0.0.1), HOST:PORT or\n"
                                "[IPV6]:PORT; prints {\"url\",\"secret\"} as one line once ready");
  listen.value_name = "ADDRESS";
  OptionDef secret = mcp_option(SECRET_ID,
                                "Bearer secret every HTTP request must carry\n"
                                "[env: KESTROVA_MCP_SECRET]\n"
                                "[default: a new random secret, printed at start-up]");
  secret.secret = true;
  // The default is shown in seconds, the unit the option takes: 30 * 60 appears as 1800.
  OptionDef session_timeout = mcp_option(SESSION_TIMEOUT_ID, "End an HTTP session unused this long [default: " +
                                                                 std::to_string(DEFAULT_SESSION_TIMEOUT.count()) + "]");
  session_timeout.value_name = "SECONDS";
  OptionDef version = mcp_option(VERSION_ID, "Print version", ValueKind::Flag);
  version.short_name = 'V';
  // Parsing stops at this flag, so a mistake further along the command line does not keep the
  // version from being printed.
  version.ends_parse = true;
  root.options = {
      std::move(token),
      mcp_option(BASE_URL_ID,
                 "API base URL [env: TARVENNA_BASE_URL]\n[default: " + std::string(DEFAULT_BASE_URL) + "]"),
      mcp_option(READ_ONLY_ID, "Offer only the tools that read (ping and the tier 1 tools)", ValueKind::Flag),
      std::move(listen),
      std::move(secret),
      std::move(session_timeout),
      std::move(version),
  };
  return root;
}

// Built once: the parser's reports point into it for as long as the program runs.
const Command& mcp_command() {
  static const Command root = build_mcp_command();
  return root;
}

// Messages quote an option through the command definition, so their spelling follows the
// definition instead of being repeated in each message.
std::string shown(std::string_view id) {
  return command_line::quoted_option(mcp_command(), id);
}

// Keeps an absent option apart from an empty one: "--token=" yields an empty string, which counts
// as given, and only nullopt lets the environment step in.
std::optional<std::string> given_value(const Matches& matches, std::string_view id) {
  const auto value = matches.value(id);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// "PORT", "HOST:PORT" or "[IPV6]:PORT". A bare port, or an empty host, means the loopback
// address: serving other machines takes naming the address they will use.
std::expected<ListenSettings, std::string> listen_address(std::string_view text) {
  // Captures the whole argument, not the pieces cut from it below, so each refusal quotes what the
  // user typed.
  const auto refuse = [&text] {
    return std::unexpected("invalid value '" + std::string(text) + "' for " + shown(LISTEN_ID) +
                           ": expected PORT, HOST:PORT or [IPV6]:PORT");
  };
  ListenSettings listen;
  std::string_view port = text;
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080". Without a colon the whole text is the port and the host keeps
  // its default.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.starts_with('[')) {
      // "[::1]" without a port is caught here: its last colon lies inside the brackets, which
      // leaves "[:" as the host. The size check turns away "[]", which would otherwise pass as an
      // empty host and mean loopback.
      if (!host.ends_with(']') || host.size() < 3) return refuse();
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
      return refuse();  // an IPv6 address needs its brackets
    }
    if (!host.empty()) listen.host = std::string(host);
  }
  // 65535 has five digits, so anything longer is refused, even "008080". Five digits can still
  // spell 70000, which is left to the uint16_t parse. Port 0 is accepted and means any free port.
  if (port.empty() || port.size() > 5) return refuse();
  const auto number = kestrova::parse_integer<std::uint16_t>(port);
  if (!number) return refuse();
  listen.port = *number;
  // Runs on the host after its brackets are stripped, so "[[::1]]:80" fails on the inner pair.
  // Bytes above 0x7F are refused whether char is signed (negative, so below the space) or unsigned
  // (above '~').
  for (const char c : listen.host) {
    if (c <= ' ' || c > '~' || c == '/' || c == '@' || c == '[' || c == ']') return refuse();
  }
  // Only the comparison uses lowercase; listen.host keeps the spelling given. The flag stays false
  // for the default address, which is a loopback one.
  listen.host_named = !httpd::is_loopback_host(ascii_lowercase(listen.host));
  return listen;
}

// Zero is refused, so there is no value that switches the timeout off. 2592000 is the largest
// accepted, and 2592001 gets the message.
std::expected<std::chrono::seconds, std::string> parse_session_timeout(std::string_view text) {
  const auto seconds = kestrova::parse_integer<std::uint32_t>(text);
  if (!seconds || *seconds == 0 || *seconds > MAX_SESSION_TIMEOUT_SECONDS) {
    return std::unexpected("invalid value '" + std::string(text) + "' for " + shown(SESSION_TIMEOUT_ID) +
                           ": expected whole seconds from 1 to " + std::to_string(MAX_SESSION_TIMEOUT_SECONDS));
  }
  return std::chrono::seconds(*seconds);
}

// The secret travels in an "Authorization: Bearer" header, so spaces, control characters and
// non-ASCII bytes are all refused.
bool is_valid_secret(std::string_view secret) {
  return !secret.empty() && secret.size() <= MAX_SECRET_LENGTH &&
         std::ranges::all_of(secret, [](char c) { return c > ' ' && c <= '~'; });
}

// What the options hold, checked and settled with the environment; a message for a usage error.
std::expected<Settings, std::string> settle_options(const Matches& matches, const EnvLookup& env) {
  Settings settings;
  // Settled first and for both transports, so a bad token or base URL is reported before any
  // problem with the HTTP options.
  auto connection =
      settle_connection({.token = given_value(matches, TOKEN_ID), .base_url = given_value(matches, BASE_URL_ID)}, env);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  settings.token = std::move(connection->token);
  settings.base_url = std::move(connection->base_url);
  settings.access = matches.flag(READ_ONLY_ID) ? ToolAccess::ReadOnly : ToolAccess::All;
  const auto listen = matches.value(LISTEN_ID);
  // Only options typed on the command line are refused here. The secret's environment variable may
  // stay set without --listen: the return below comes before it is read.
  for (const auto id : {SECRET_ID, SESSION_TIMEOUT_ID}) {
    if (matches.contains(id) && !listen) return std::unexpected(shown(id) + " needs " + shown(LISTEN_ID));
  }
  if (!listen) return settings;
  auto address = listen_address(*listen);
  if (!address) return std::unexpected(std::move(address.error()));
  std::optional<std::string> secret = given_value(matches, SECRET_ID);
  // The variable is consulted only when --secret is absent. An empty "--secret=" does not fall
  // back to it but fails the check below.
  if (!secret) secret = env(SECRET_VARIABLE);
  // The secret is never repeated in a message: it may already be in a terminal's history.
  if (secret && !is_valid_secret(*secret)) {
    return std::unexpected("the secret (" + shown(SECRET_ID) + " or " + std::string(SECRET_VARIABLE) +
                           ") must be 1 to 256 visible ASCII characters");
  }
  // May still be nullopt, which passes the check above and asks for a secret to be made up at
  // start-up.
  address->secret = std::move(secret);
  if (const auto idle_timeout = matches.value(SESSION_TIMEOUT_ID)) {
    auto timeout = parse_session_timeout(*idle_timeout);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    address->session_timeout = *timeout;
  }
  // Moved in last, once the secret and the timeout are in place. A filled listen is what selects
  // HTTP over standard input and output.
  settings.listen = std::move(*address);
  return settings;
}

}  // namespace

std::expected<CommandLine, command_line::ParseStop> parse_command_line(std::span<const std::string> args,
                                                                       const EnvLookup& env) {
  const Command& root = mcp_command();
  auto matches = command_line::parse(root, args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  CommandLine line;
  // Answered before the settings are settled, so --version works even when the environment holds
  // values that would be refused.
  if (matches->flag(VERSION_ID)) {
    line.action = Action::Version;
    return line;
  }
  auto settings = settle_options(*matches, env);
  if (!settings) {
    // Wraps the plain message in the parser's own report type, so the caller handles one kind of
    // failure whether parsing or settling went wrong.
    return std::unexpected(command_line::usage_error_after(root, *matches, args, "error: " + settings.error() + "\n"));
  }
  line.settings = std::move(*settings);
  return line;
}

std::string program_name(std::span<const std::string> args) {
  return command_line::program_name(mcp_command(), args);
}

}  // namespace kestrova::mcp
