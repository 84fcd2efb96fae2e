// The token and base URL of one run, settled the same way by kestrova and kestrova-mcp.
#pragma once

#include <kestrova/environment.hpp>

#include <expected>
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

/// Why a run cannot go ahead with its settings: a usage error. `message` is one line without
/// "error: ", and never holds the token or the base URL.
struct ConnectionProblem {
  std::string message;
};

/// A given value wins, even when empty; else the environment variable when it is set (even when
/// empty); else the empty token and no base URL. Refused: a variable that is set but not valid
/// UTF-8 (it names the variable: a mistyped value must not send the token elsewhere, or nowhere),
/// and a base URL with a query or a fragment (named with where the base URL came from).
[[nodiscard]] std::expected<Connection, ConnectionProblem> settle_connection(GivenConnection given,
                                                                             const EnvLookup& env);

}  // namespace kestrova
