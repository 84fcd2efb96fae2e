// The token and base URL of one run, settled from the global options and the environment.
#pragma once

#include "app.hpp"
#include "command_line.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::cli {

inline constexpr std::string_view TOKEN_VARIABLE = "TARVENNA_AGENT_TOKEN";
inline constexpr std::string_view BASE_URL_VARIABLE = "TARVENNA_BASE_URL";

struct Connection {
  std::string token;                    ///< possibly empty, never absent
  std::optional<std::string> base_url;  ///< nothing: the client's default
};

/// An option that is present wins, even with an empty value; else the environment variable when
/// it is set and valid UTF-8 (even when empty); else the empty token and no base URL.
[[nodiscard]] Connection settle_connection(const Matches& root, const EnvLookup& env);

}  // namespace kestrova::cli
