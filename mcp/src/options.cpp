// The command line of kestrova-mcp: a small option loop and the environment fallbacks.
#include "options.hpp"

#include "session.hpp"

#include <kestrova/connection.hpp>
#include <kestrova/integer_text.hpp>
#include <kestrova/rest_client.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

namespace kestrova::mcp {
namespace {

constexpr std::string_view TOKEN_OPTION = "--token";
constexpr std::string_view BASE_URL_OPTION = "--base-url";
constexpr std::string_view READ_ONLY_OPTION = "--read-only";
constexpr std::string_view LISTEN_OPTION = "--listen";
constexpr std::string_view SECRET_OPTION = "--secret";
constexpr std::size_t MAX_SECRET_LENGTH = 256;

// Names an option the way the usage line shows it, so messages match the help page.
std::string shown(std::string_view option) {
  if (option == TOKEN_OPTION) return "--token <TOKEN>";
  if (option == BASE_URL_OPTION) return "--base-url <BASE_URL>";
  if (option == LISTEN_OPTION) return "--listen <ADDRESS>";
  if (option == SECRET_OPTION) return "--secret <SECRET>";
  return std::string(option);
}

// Takes the value of a value option at `args[index]`, either "--name=value" or "--name value".
// A following argument that looks like an option is not taken as the value: "--token --read-only"
// is far more likely a forgotten value than a token that starts with a dash.
std::expected<std::string, UsageError> take_value(std::span<const std::string> args, std::size_t& index,
                                                  std::string_view option) {
  const std::string_view arg = args[index];
  if (arg.size() > option.size()) return std::string(arg.substr(option.size() + 1));
  const bool has_next = index + 1 < args.size();
  if (!has_next || (args[index + 1].size() > 1 && args[index + 1].front() == '-')) {
    return std::unexpected(UsageError{"a value is required for '" + shown(option) +
                                      "' but none was supplied (for a value that begins with '-', write " +
                                      std::string(option) + "=VALUE)"});
  }
  ++index;
  return args[index];
}

// Whether an unknown argument may be repeated in a message. Only what can be nothing but a
// mistyped option name is: a plain word, a single-dash word or "--token<something>" may be a
// token given in the wrong place, and a host's log must never receive it. What follows "=" is
// never shown ("--tokn=<the token>").
bool is_showable_option(std::string_view name) {
  if (!name.starts_with("--") || name.size() < 3 || name.size() > 32) return false;
  if (name.starts_with(TOKEN_OPTION) || name.starts_with(BASE_URL_OPTION)) return false;
  return std::ranges::all_of(name.substr(2), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

std::string unexpected_argument(std::string_view arg, std::size_t position) {
  const std::string_view name = arg.substr(0, arg.find('='));
  if (is_showable_option(name)) return "unexpected argument '" + std::string(name) + "' found";
  return "unexpected argument found at position " + std::to_string(position) +
         " (not shown, as it may be a secret; this program takes options only)";
}

bool names(std::string_view arg, std::string_view option) {
  return arg == option || (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=');
}

bool is_loopback_name(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// "PORT", "HOST:PORT" or "[IPV6]:PORT". A bare port, or an empty host, means the loopback
// address: serving other machines takes naming the address they will use.
std::expected<ListenSettings, UsageError> listen_address(std::string_view text) {
  const auto refuse = [&text] {
    return std::unexpected(UsageError{"invalid value '" + std::string(text) + "' for '" + shown(LISTEN_OPTION) +
                                      "': expected PORT, HOST:PORT or [IPV6]:PORT"});
  };
  ListenSettings listen;
  std::string_view port = text;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.starts_with('[')) {
      if (!host.ends_with(']') || host.size() < 3) return refuse();
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
      return refuse();  // an IPv6 address needs its brackets
    }
    if (!host.empty()) listen.host = std::string(host);
  }
  if (port.empty() || port.size() > 5) return refuse();
  const auto number = kestrova::parse_integer<std::uint16_t>(port);
  if (!number) return refuse();
  listen.port = *number;
  for (const char c : listen.host) {
    if (c <= ' ' || c > '~' || c == '/' || c == '@' || c == '[' || c == ']') return refuse();
  }
  listen.host_named = !is_loopback_name(listen.host);
  return listen;
}

bool is_valid_secret(std::string_view secret) {
  return !secret.empty() && secret.size() <= MAX_SECRET_LENGTH &&
         std::ranges::all_of(secret, [](char c) { return c > ' ' && c <= '~'; });
}

}  // namespace

std::expected<CommandLine, UsageError> parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
  CommandLine line;
  std::optional<std::string> token;
  std::optional<std::string> base_url;
  bool read_only = false;
  std::optional<std::string> listen;
  std::optional<std::string> secret;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      line.action = Action::Help;
      return line;
    }
    if (arg == "-V" || arg == "--version") {
      line.action = Action::Version;
      return line;
    }
    // The options that take one value, each given at most once.
    const std::pair<std::string_view, std::optional<std::string>*> valued[] = {
        {TOKEN_OPTION, &token}, {BASE_URL_OPTION, &base_url}, {LISTEN_OPTION, &listen}, {SECRET_OPTION, &secret}};
    const auto* match = std::ranges::find_if(valued, [&](const auto& entry) { return names(arg, entry.first); });
    if (match != std::end(valued)) {
      const auto [option, slot] = *match;
      if (*slot) {
        return std::unexpected(UsageError{"the argument '" + shown(option) + "' cannot be used multiple times"});
      }
      auto value = take_value(args, i, option);
      if (!value) return std::unexpected(std::move(value.error()));
      *slot = std::move(*value);
      continue;
    }
    if (arg == READ_ONLY_OPTION) {
      if (read_only) {
        return std::unexpected(UsageError{"the argument '--read-only' cannot be used multiple times"});
      }
      read_only = true;
      continue;
    }
    if (names(arg, READ_ONLY_OPTION)) return std::unexpected(UsageError{"'--read-only' takes no value"});
    return std::unexpected(UsageError{unexpected_argument(arg, i)});
  }

  auto connection = settle_connection({.token = std::move(token), .base_url = std::move(base_url)}, env);
  if (!connection) return std::unexpected(UsageError{std::move(connection.error().message)});
  line.settings.token = std::move(connection->token);
  line.settings.base_url = std::move(connection->base_url);
  line.settings.access = read_only ? ToolAccess::ReadOnly : ToolAccess::All;
  if (secret && !listen) return std::unexpected(UsageError{"'--secret <SECRET>' needs '--listen <ADDRESS>'"});
  if (listen) {
    auto address = listen_address(*listen);
    if (!address) return std::unexpected(std::move(address.error()));
    if (!secret) secret = env(SECRET_VARIABLE);
    // The secret is never repeated in a message: it may already be in a terminal's history.
    if (secret && !is_valid_secret(*secret)) {
      return std::unexpected(UsageError{"the secret ('--secret <SECRET>' or " + std::string(SECRET_VARIABLE) +
                                        ") must be 1 to 256 visible ASCII characters"});
    }
    address->secret = std::move(secret);
    line.settings.listen = std::move(*address);
  }
  return line;
}

std::string help_text(std::string_view program) {
  std::string text =
      "Serves the Tarvenna marketplace tools to AI agents over the Model Context Protocol.\n"
      "\n"
      "Usage: ";
  text += program;
  text +=
      " [OPTIONS]\n"
      "\n"
      "Reads one JSON-RPC 2.0 message per line on standard input and writes each answer as one line\n"
      "on standard output; diagnostics go to standard error. Protocol revisions: ";
  text += version_names(Era::Stateless);
  text += "\n(stateless, server/discover), and ";
  text += version_names(Era::Handshake);
  text +=
      " (initialize\n"
      "handshake). At the end of input, calls still waiting are not started; the server answers the\n"
      "calls still running, then ends.\n"
      "\n"
      "Options:\n"
      "      --token <TOKEN>        Agent token [env: TARVENNA_AGENT_TOKEN]\n"
      "      --base-url <BASE_URL>  API base URL [env: TARVENNA_BASE_URL] [default: ";
  text += DEFAULT_BASE_URL;
  text +=
      "]\n"
      "      --read-only            Offer only the tools that read (ping and the tier 1 tools)\n"
      "      --listen <ADDRESS>     Serve MCP over Streamable HTTP at http://ADDRESS/mcp instead of\n"
      "                             standard input; ADDRESS is PORT (on 127.0.0.1), HOST:PORT or\n"
      "                             [IPV6]:PORT; prints {\"url\",\"secret\"} as one line once ready\n"
      "      --secret <SECRET>      Bearer secret every HTTP request must carry [env: KESTROVA_MCP_SECRET]\n"
      "                             [default: a new random secret, printed at start-up]\n"
      "  -h, --help                 Print help\n"
      "  -V, --version              Print version\n";
  return text;
}

std::string usage_hint(std::string_view program) {
  std::string text = "Usage: ";
  text += program;
  text += " [OPTIONS]\n\nFor more information, try '--help'.\n";
  return text;
}

std::string program_name(std::span<const std::string> args) {
  if (args.empty() || args.front().empty()) return "kestrova-mcp";
  const std::string& path = args.front();
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kestrova::mcp
