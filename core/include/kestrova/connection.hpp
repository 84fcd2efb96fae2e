// The token and base URL of one run, settled the same way by kestrova and kestrova-mcp.
#pragma once

#include <kestrova/environment.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// The environment variables that stand in for an absent "--token" and "--base-url".
inline constexpr std::string_view TOKEN_VARIABLE = "TARVENNA_AGENT_TOKEN";
inline constexpr std::string_view BASE_URL_VARIABLE = "TARVENNA_BASE_URL";

/// What the command line gave; nothing: the option was absent.
struct GivenConnection {
  std::optional<std::string> token;
  std::optional<std::string> base_url;
};

/// What a run connects with.
struct Connection {
  std::string token;                    ///< possibly empty, never absent
  std::optional<std::string> base_url;  ///< nothing: the client's default
};

/// A given value wins, even when empty; else the environment variable when it is set and valid
/// UTF-8 (even when empty); else the empty token and no base URL.
[[nodiscard]] Connection settle_connection(GivenConnection given, const EnvLookup& env);

}  // namespace kestrova
