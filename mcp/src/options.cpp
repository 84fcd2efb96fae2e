// The command line of kestrova-mcp: a small option loop and the environment fallbacks.
#include "options.hpp"

#include <kestrova/rest_client.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestrova::mcp {
namespace {

constexpr std::string_view TOKEN_OPTION = "--token";
constexpr std::string_view BASE_URL_OPTION = "--base-url";
constexpr std::string_view READ_ONLY_OPTION = "--read-only";

// Names an option the way the usage line shows it, so messages match the help page.
std::string shown(std::string_view option) {
  if (option == TOKEN_OPTION) return "--token <TOKEN>";
  if (option == BASE_URL_OPTION) return "--base-url <BASE_URL>";
  return std::string(option);
}

std::optional<std::string> from_env(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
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

}  // namespace

std::expected<CommandLine, UsageError> parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
  CommandLine line;
  std::optional<std::string> token;
  std::optional<std::string> base_url;
  bool read_only = false;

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
    if (names(arg, TOKEN_OPTION) || names(arg, BASE_URL_OPTION)) {
      const std::string_view option = names(arg, TOKEN_OPTION) ? TOKEN_OPTION : BASE_URL_OPTION;
      std::optional<std::string>& slot = option == TOKEN_OPTION ? token : base_url;
      if (slot) {
        return std::unexpected(UsageError{"the argument '" + shown(option) + "' cannot be used multiple times"});
      }
      auto value = take_value(args, i, option);
      if (!value) return std::unexpected(std::move(value.error()));
      slot = std::move(*value);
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

  if (!token) token = from_env(env, TOKEN_VARIABLE);
  if (!base_url) base_url = from_env(env, BASE_URL_VARIABLE);
  line.settings.token = token.value_or(std::string());
  line.settings.base_url = std::move(base_url);
  line.settings.access = read_only ? ToolAccess::ReadOnly : ToolAccess::All;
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
      "on standard output; diagnostics go to standard error. Protocol revisions: 2026-07-28\n"
      "(stateless, server/discover), and 2025-11-25, 2025-06-18 and 2025-03-26 (initialize\n"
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
