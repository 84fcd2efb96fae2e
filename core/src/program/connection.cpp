// The token and base URL of one run, settled the same way by kestrova and kestrova-mcp.
#include <kestrova/connection.hpp>

#include <kestrova/base_url.hpp>
#include <kestrova/utf8.hpp>

#include <utility>

namespace kestrova {
namespace {

// Settles a run's token and base URL, each from the given value first and from its environment
// variable otherwise. The token is looked up before the base URL, and the first problem found ends
// the work, so one call reports one problem. A base URL from either source must then pass
// forbidden_part.
constexpr std::string_view BASE_URL_OPTION = "'--base-url <BASE_URL>'";

// A given value wins even when it is empty, and it is returned without the UTF-8 check, which
// covers the variable alone. A variable that is not set is no error: the result then holds an
// empty optional.
std::expected<std::optional<std::string>, ConnectionProblem> given_or_variable(std::optional<std::string> given,
                                                                               const EnvLookup& env,
                                                                               std::string_view variable) {
  if (given) return given;
  std::optional<std::string> value = env(variable);
  if (value && !is_valid_utf8(*value)) {
    return std::unexpected(ConnectionProblem{std::string(variable) + " is set but its value is not valid UTF-8"});
  }
  return value;
}

std::string_view part_name(BaseUrlPart part) {
  switch (part) {
    case BaseUrlPart::Query: return "a query (from '?')";
    case BaseUrlPart::Fragment: return "a fragment (from '#')";
  }
  // Reached only by a value outside the enumerators, so that the function returns on every path.
  return "a query (from '?')";
}

}  // namespace

std::expected<Connection, ConnectionProblem> settle_connection(GivenConnection given, const EnvLookup& env) {
  // Noted before given.base_url is moved from; it decides whether the message below blames the
  // option or the variable.
  const bool base_url_given = given.base_url.has_value();
  auto token = given_or_variable(std::move(given.token), env, TOKEN_VARIABLE);
  if (!token) return std::unexpected(std::move(token.error()));
  auto base_url = given_or_variable(std::move(given.base_url), env, BASE_URL_VARIABLE);
  if (!base_url) return std::unexpected(std::move(base_url.error()));
  if (*base_url) {
    if (const auto part = forbidden_part(**base_url)) {
      const std::string_view source = base_url_given ? BASE_URL_OPTION : BASE_URL_VARIABLE;
      return std::unexpected(ConnectionProblem{"invalid base URL in " + std::string(source) + ": it has " +
                                               std::string(part_name(*part)) + ", which a base URL may not have"});
    }
  }
  // An absent token becomes an empty string, while an absent base URL stays an empty optional for
  // the caller to see.
  return Connection{std::move(*token).value_or(std::string()), std::move(*base_url)};
}

}  // namespace kestrova
