// The token and base URL of one run, settled from the global options and the environment.
#include "connection.hpp"

#include "command_tree.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::cli {

using command_line::Matches;

namespace {

std::optional<std::string> given(const Matches& root, std::string_view option) {
  const auto value = root.value(option);
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

std::expected<Connection, ConnectionProblem> settle_connection(const Matches& root, const EnvLookup& env) {
  return kestrova::settle_connection({.token = given(root, TOKEN_OPTION), .base_url = given(root, BASE_URL_OPTION)},
                                     env);
}

}  // namespace kestrova::cli
