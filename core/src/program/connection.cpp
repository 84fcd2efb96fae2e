// The token and base URL of one run, settled the same way by kestrova and kestrova-mcp.
#include <kestrova/connection.hpp>

#include <kestrova/utf8.hpp>

#include <utility>

namespace kestrova {
namespace {

std::optional<std::string> given_or_variable(std::optional<std::string> given, const EnvLookup& env,
                                             std::string_view variable) {
  if (given) return given;
  std::optional<std::string> value = env(variable);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

Connection settle_connection(GivenConnection given, const EnvLookup& env) {
  return Connection{given_or_variable(std::move(given.token), env, TOKEN_VARIABLE).value_or(std::string()),
                    given_or_variable(std::move(given.base_url), env, BASE_URL_VARIABLE)};
}

}  // namespace kestrova
