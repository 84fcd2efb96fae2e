// The command line of kestrova-mcp: the token, the base URL and which tools are offered.
#pragma once

#include <kestrova/command_line.hpp>
#include <kestrova/environment.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::mcp {

/// Which tools the server offers: all of them, or only those that read (tiers 0 and 1).
enum class ToolAccess { All, ReadOnly };

/// The bearer secret of the HTTP endpoint when "--secret" is not given.
inline constexpr std::string_view SECRET_VARIABLE = "KESTROVA_MCP_SECRET";

/// How long an HTTP session may go unused before it ends, when "--session-timeout" is not given.
inline constexpr std::chrono::seconds DEFAULT_SESSION_TIMEOUT{30 * 60};

/// Where "--listen" serves, and with which secret.
struct ListenSettings {
  std::string host = "127.0.0.1";     ///< the address to bind, as given ("::1" without brackets)
  std::uint16_t port = 0;             ///< 0: any free port
  bool host_named = false;            ///< the command line named a host other than a loopback one
  std::optional<std::string> secret;  ///< nothing: one is made up at start-up and printed
  std::chrono::seconds session_timeout = DEFAULT_SESSION_TIMEOUT;  ///< an unused session ends after this
};

/// What the server runs with.
struct Settings {
  std::string token;                    ///< possibly empty, never absent once settled
  std::optional<std::string> base_url;  ///< nothing: the client's default
  ToolAccess access = ToolAccess::All;
  std::optional<ListenSettings> listen;  ///< nothing: serve standard input and output
};

/// What the command line asks for (help is the parser's report).
enum class Action { Serve, Version };

struct CommandLine {
  Action action = Action::Serve;
  Settings settings;
};

/// Reads `args` (args[0] is the program path) with the shared command-line parser. "--token" and
/// "--base-url" take one value, as the next argument or after "="; given values win even when
/// empty. Absent options fall back to TARVENNA_AGENT_TOKEN and TARVENNA_BASE_URL when set; else
/// empty token, no base URL. A variable set to invalid UTF-8, and a base URL with a query or a
/// fragment, are usage errors (kestrova::settle_connection). "-h"/"--help" and "-V"/"--version" win
/// over everything after them. "--listen" takes "PORT", "HOST:PORT" or "[IPV6]:PORT" (HOST
/// defaults to 127.0.0.1); "--secret" (else KESTROVA_MCP_SECRET) is the bearer secret of that
/// endpoint: 1 to 256 characters in 0x21-0x7E; "--session-timeout" the seconds (1 to 2592000) an
/// unused session lasts. Both only with "--listen". Help asked for and usage errors come back as
/// the parser's report; the values of "--token" and "--secret" appear in none.
[[nodiscard]] std::expected<CommandLine, command_line::ParseStop> parse_command_line(std::span<const std::string> args,
                                                                                     const EnvLookup& env);

/// The file name of the program path (what usage lines show), or "kestrova-mcp".
[[nodiscard]] std::string program_name(std::span<const std::string> args);

}  // namespace kestrova::mcp
