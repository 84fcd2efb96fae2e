// Which proxy a request takes, read from the environment.
#pragma once

#include <kestrova/environment.hpp>

#include <string>
#include <string_view>

namespace kestrova {

/// The proxy settings of one exchange.
struct ProxyChoice {
  std::string proxy;     ///< the proxy URL; empty: none
  std::string no_proxy;  ///< hosts that bypass the proxy, in NO_PROXY's own syntax; empty: none
  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

/// The proxy for a URL with this (lower-case) scheme. The proxy is the first variable that is set
/// of "<scheme>_proxy", "<SCHEME>_PROXY", "all_proxy" and "ALL_PROXY", except that an empty
/// HTTP_PROXY counts as unset; a variable set to nothing chooses no proxy. The hosts that bypass it
/// are "no_proxy", or else "NO_PROXY".
[[nodiscard]] ProxyChoice choose_proxy(std::string_view scheme, const EnvLookup& env);

}  // namespace kestrova
