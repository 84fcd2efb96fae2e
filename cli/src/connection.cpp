// The token and base URL of one run, settled from the global options and the environment.
#include "connection.hpp"

#include "command_tree.hpp"

namespace kestrova::cli {
namespace {

std::optional<std::string> option_or_variable(const Matches& root, std::string_view option, const EnvLookup& env,
                                              std::string_view variable) {
  if (const auto given = root.value(option)) return std::string(*given);
  auto value = env(variable);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

Connection settle_connection(const Matches& root, const EnvLookup& env) {
  return Connection{option_or_variable(root, TOKEN_OPTION, env, TOKEN_VARIABLE).value_or(std::string()),
                    option_or_variable(root, BASE_URL_OPTION, env, BASE_URL_VARIABLE)};
}

}  // namespace kestrova::cli
