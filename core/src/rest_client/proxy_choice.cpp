// The proxy variables, read the way libcurl reads them, with one difference: the upper-case
// HTTP_PROXY serves http URLs too. libcurl ignores that name as a guard for CGI programs, where it
// carries a request header ("Proxy:"); this is no CGI program.
#include "rest_client/proxy_choice.hpp"

#include <kestrova/ascii_case.hpp>

#include <algorithm>
#include <optional>

namespace kestrova {
namespace {

constexpr std::string_view PROXY_SUFFIX = "_proxy";
constexpr std::string_view HTTP_PROXY_LOWER = "http_proxy";
constexpr std::string_view HTTP_PROXY_UPPER = "HTTP_PROXY";
constexpr std::string_view ALL_PROXY_LOWER = "all_proxy";
constexpr std::string_view ALL_PROXY_UPPER = "ALL_PROXY";
constexpr std::string_view NO_PROXY_LOWER = "no_proxy";
constexpr std::string_view NO_PROXY_UPPER = "NO_PROXY";

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

std::string uppered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_upper);
  return out;
}

std::optional<std::string> scheme_proxy(std::string_view scheme, const EnvLookup& env) {
  const std::string name = lowered(scheme) + std::string(PROXY_SUFFIX);
  if (auto proxy = env(name)) return proxy;
  if (name == HTTP_PROXY_LOWER) {
    // Set to nothing, it is taken as not set: the search goes on to all_proxy.
    auto proxy = env(HTTP_PROXY_UPPER);
    if (proxy && proxy->empty()) return std::nullopt;
    return proxy;
  }
  return env(uppered(name));
}

}  // namespace

ProxyChoice choose_proxy(std::string_view scheme, const EnvLookup& env) {
  std::optional<std::string> proxy = scheme_proxy(scheme, env);
  if (!proxy) proxy = env(ALL_PROXY_LOWER);
  if (!proxy) proxy = env(ALL_PROXY_UPPER);
  std::optional<std::string> no_proxy = env(NO_PROXY_LOWER);
  if (!no_proxy) no_proxy = env(NO_PROXY_UPPER);
  return ProxyChoice{proxy.value_or(""), no_proxy.value_or("")};
}

}  // namespace kestrova
