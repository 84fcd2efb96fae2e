// The token and base URL of one run, settled from the global options and the environment.
#pragma once

#include <kestrova/command_line.hpp>

#include <kestrova/connection.hpp>
#include <kestrova/environment.hpp>

#include <expected>

namespace kestrova::cli {

/// kestrova::settle_connection with the global "--token" and "--base-url" of `root` as the
/// given values.
[[nodiscard]] std::expected<Connection, ConnectionProblem> settle_connection(const command_line::Matches& root,
                                                                             const EnvLookup& env);

}  // namespace kestrova::cli
