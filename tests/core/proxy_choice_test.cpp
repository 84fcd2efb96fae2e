// The proxy choice: which variable serves which scheme, the upper-case HTTP_PROXY, empty values and
// the hosts that bypass the proxy.
#include "rest_client/proxy_choice.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kestrova {

// The cases run choose_proxy with a scheme and a lookup that test::lookup_in builds over the
// case's own variables, then compare the chosen proxy and bypass list as one value. This printer
// makes a failed comparison readable, and it stands outside the unnamed namespace, beside
// ProxyChoice, so that GoogleTest finds it by argument-dependent lookup.
void PrintTo(const ProxyChoice& choice, std::ostream* out) {
  *out << "proxy \"" << choice.proxy << "\", no_proxy \"" << choice.no_proxy << '"';
}

namespace {

using test::Variables;
// A name absent from variables is unset, which differs from one set to an empty value. An empty
// proxy in choice means that none is used.
struct ProxyCase {
  std::string_view name;
  std::string_view scheme;
  Variables variables;
  ProxyChoice choice;
};

// The search goes from the scheme's lower-case name to its upper-case one, then all_proxy, then
// ALL_PROXY, and stops at the first that is set, even if empty. HTTP_PROXY is the exception: when
// empty it is passed over.
TEST(ProxyChoice, FirstSetVariableOfTheSchemeThenAllProxy) {
  const ProxyCase cases[] = {
      {"nothing set", "http", {}, {"", ""}},
      {"http_proxy", "http", {{"http_proxy", "http://p:1"}}, {"http://p:1", ""}},
      {"HTTP_PROXY", "http", {{"HTTP_PROXY", "http://P:1"}}, {"http://P:1", ""}},
      {"http_proxy before HTTP_PROXY",
       "http",
       {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://P:1"}},
       {"http://p:1", ""}},
      {"empty http_proxy chooses none",
       "http",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://P:1"}, {"all_proxy", "http://a:1"}},
       {"", ""}},
      {"empty HTTP_PROXY counts as unset",
       "http",
       {{"HTTP_PROXY", ""}, {"all_proxy", "http://a:1"}},
       {"http://a:1", ""}},
      {"https_proxy", "https", {{"https_proxy", "http://s:1"}}, {"http://s:1", ""}},
      {"HTTPS_PROXY", "https", {{"HTTPS_PROXY", "http://S:1"}}, {"http://S:1", ""}},
      {"https_proxy before HTTPS_PROXY",
       "https",
       {{"https_proxy", "http://s:1"}, {"HTTPS_PROXY", "http://S:1"}},
       {"http://s:1", ""}},
      {"empty HTTPS_PROXY chooses none", "https", {{"HTTPS_PROXY", ""}, {"all_proxy", "http://a:1"}}, {"", ""}},
      {"http variables do not serve https",
       "https",
       {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://P:1"}},
       {"", ""}},
      {"https variables do not serve http",
       "http",
       {{"https_proxy", "http://s:1"}, {"HTTPS_PROXY", "http://S:1"}},
       {"", ""}},
      {"all_proxy", "https", {{"all_proxy", "socks5://a:1"}}, {"socks5://a:1", ""}},
      {"ALL_PROXY", "http", {{"ALL_PROXY", "http://A:1"}}, {"http://A:1", ""}},
      {"all_proxy before ALL_PROXY",
       "http",
       {{"all_proxy", "http://a:1"}, {"ALL_PROXY", "http://A:1"}},
       {"http://a:1", ""}},
      {"empty all_proxy chooses none", "http", {{"all_proxy", ""}, {"ALL_PROXY", "http://A:1"}}, {"", ""}},
      {"the scheme's own before all_proxy",
       "http",
       {{"HTTP_PROXY", "http://P:1"}, {"all_proxy", "http://a:1"}},
       {"http://P:1", ""}},
      {"scheme in upper case", "HTTPS", {{"https_proxy", "http://s:1"}}, {"http://s:1", ""}},
      {"no_proxy",
       "http",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "localhost,.internal"}},
       {"http://p:1", "localhost,.internal"}},
      {"NO_PROXY", "http", {{"http_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, {"http://p:1", "*"}},
      {"no_proxy before NO_PROXY", "http", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, {"", "a"}},
      {"empty no_proxy hides NO_PROXY", "http", {{"no_proxy", ""}, {"NO_PROXY", "b"}}, {"", ""}},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_proxy(c.scheme, test::lookup_in(c.variables)), c.choice);
  }
}

}  // namespace
}  // namespace kestrova
