// The redirect rules: the first hop, which statuses redirect, the method and body on the next hop,
// where the credentials and the body may go, and the hop limit.
#include "rest_client/redirect.hpp"

#include "transport_printers.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// The tests take a request through the redirect rules in the order a transfer would: first_hop
// turns it into a Hop, is_redirect_status decides whether an answer redirects, next_hop derives
// the following Hop or a failure, and hop_headers picks the headers to send. A Hop carries what
// later steps depend on, namely the method and whether the body and the authorization still go
// along. The origin of the first request is handed to next_hop each time, so trust is measured
// from there. No network is used; URLs and their origins are given ready-made.
void PrintTo(const Hop& hop, std::ostream* out) {
  *out << method_name(hop.method) << ' ' << hop.url << (hop.with_body ? " +body" : " -body")
       << (hop.with_authorization ? " +authorization" : " -authorization");
}

namespace {

// Stands for the origin of the first request throughout. Tests for another origin change a single
// part of it, so that each part is shown to count.
const Origin HOME{"http", "127.0.0.1", "8080"};
const std::string HOME_URL = "http://127.0.0.1:8080/api/v1/orders/9";

// The origin is passed separately and not derived from the URL, so a case must keep the two in
// step; nullopt stands for a URL that has none, such as mailto.
RedirectTarget target(std::string url, std::optional<Origin> origin) {
  return RedirectTarget{std::move(url), std::move(origin)};
}

// A hop that starts at HOME. Authorization is on by default, so the cases that expect it to be
// dropped show that next_hop did so.
Hop hop(HttpMethod method, bool with_body, bool with_authorization = true) {
  return Hop{HOME_URL, HOME, method, with_body, with_authorization};
}

struct OriginCase {
  std::string_view name;
  Origin a;
  Origin b;
  bool same;
};

// Every pair is compared both ways round, since the answer must not depend on which origin comes
// first.
TEST(RedirectOrigin, SameSchemeHostAndPortLetterCaseIgnored) {
  const OriginCase cases[] = {
      {"identical", HOME, HOME, true},
      {"host letter case", {"http", "example.com", "80"}, {"http", "EXAMPLE.com", "80"}, true},
      {"other host", HOME, {"http", "127.0.0.2", "8080"}, false},
      {"other port", HOME, {"http", "127.0.0.1", "8081"}, false},
      {"other scheme", HOME, {"https", "127.0.0.1", "8080"}, false},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_origin(c.a, c.b), c.same);
    EXPECT_EQ(same_origin(c.b, c.a), c.same);
  }
}

struct FirstHopCase {
  std::string_view name;
  std::optional<Origin> origin;
  bool allowed;
};

// The request URL is the same http one in all cases, and only the origin differs. The ftp case is
// therefore refused on the scheme of the origin passed in, not on the text of the URL.
TEST(RedirectFirstHop, OnlyHttpAndHttpsUrlsGoOut) {
  const FirstHopCase cases[] = {
      {"http", HOME, true},
      {"https", Origin{"https", "example.com", "443"}, true},
      {"ftp", Origin{"ftp", "example.com", "21"}, false},
      {"no URL at all", std::nullopt, false},
  };
  for (const FirstHopCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = HttpMethod::Put;
    request.url = "http://example.com/x";
    request.body = "{}";
    const auto first = first_hop(request, c.origin);
    if (!c.allowed) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error(), TransportFailure::BadUrl);
      // A refused hop holds an error and no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(first->url, request.url);
    EXPECT_EQ(first->origin.scheme, c.origin->scheme);
    EXPECT_EQ(first->method, HttpMethod::Put);
    EXPECT_TRUE(first->with_body);
    // The flag says that authorization may be sent, not that there is any: this request was given
    // no such header.
    EXPECT_TRUE(first->with_authorization);
  }
}

// with_body follows from the request having a body, not from its method.
TEST(RedirectFirstHop, ABodilessRequestGoesWithoutABody) {
  HttpRequest request;
  request.url = HOME_URL;
  const auto first = first_hop(request, HOME);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->with_body);
}

// The values at the edges, 299 and 300, 399 and 400, pin the range; 304 is the one status tested
// inside it that does not redirect.
TEST(RedirectStatus, Every3xxButNotModified) {
  struct Case {
    int status;
    bool redirects;
  };
  const Case cases[] = {{200, false}, {299, false}, {300, true}, {301, true}, {302, true}, {303, true},
                        {304, false}, {305, true},  {307, true}, {308, true}, {399, true}, {400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(is_redirect_status(c.status), c.redirects);
  }
}

// followed counts the redirects already taken before this one. next holds either the whole Hop
// expected or the reason for refusing.
struct NextHopCase {
  std::string_view name;
  Hop from;
  int status;
  RedirectTarget to;
  std::size_t followed;
  std::expected<Hop, TransportFailure> next;
};

// 303 turns every method into a GET without a body, 301 and 302 do so for POST alone, and 307 and
// 308 repeat the request. Leaving the first origin drops the authorization, and a hop that would
// still carry a body there is refused.
TEST(RedirectNextHop, KeepsOrDropsMethodBodyAndCredentials) {
  const std::string landing = "http://127.0.0.1:8080/landing";
  const std::string elsewhere = "http://127.0.0.2:8080/landing";
  const Origin other_host{"http", "127.0.0.2", "8080"};
  const auto home_target = target(landing, HOME);
  const auto other_target = target(elsewhere, other_host);
  const auto next = [](std::string url, Origin origin, HttpMethod method, bool with_body, bool with_authorization) {
    return std::expected<Hop, TransportFailure>(
        Hop{std::move(url), std::move(origin), method, with_body, with_authorization});
  };
  const auto refused = [](TransportFailure failure) {
    return std::expected<Hop, TransportFailure>(std::unexpected(failure));
  };
  // The body is judged after the method has been settled: POST 302 to another host goes out as a
  // bodiless GET, while POST 307 would repeat the body and is an UnsafeRedirect. A different port
  // or scheme alone counts as elsewhere. With 9 redirects followed the next is the tenth and goes
  // ahead; with 10 it is refused, and that check precedes the one on the URL, so a mailto target
  // then gives TooManyRedirects.
  const NextHopCase cases[] = {
      // the method and body, at home
      {"POST 301 becomes GET", hop(HttpMethod::Post, true), 301, home_target, 0,
       next(landing, HOME, HttpMethod::Get, false, true)},
      {"POST 302 becomes GET", hop(HttpMethod::Post, true), 302, home_target, 0,
       next(landing, HOME, HttpMethod::Get, false, true)},
      {"POST 303 becomes GET", hop(HttpMethod::Post, true), 303, home_target, 0,
       next(landing, HOME, HttpMethod::Get, false, true)},
      {"POST 307 repeats", hop(HttpMethod::Post, true), 307, home_target, 0,
       next(landing, HOME, HttpMethod::Post, true, true)},
      {"POST 308 repeats", hop(HttpMethod::Post, true), 308, home_target, 0,
       next(landing, HOME, HttpMethod::Post, true, true)},
      {"PUT 301 repeats", hop(HttpMethod::Put, true), 301, home_target, 0,
       next(landing, HOME, HttpMethod::Put, true, true)},
      {"PUT 302 repeats", hop(HttpMethod::Put, true), 302, home_target, 0,
       next(landing, HOME, HttpMethod::Put, true, true)},
      {"PUT 303 becomes GET", hop(HttpMethod::Put, true), 303, home_target, 0,
       next(landing, HOME, HttpMethod::Get, false, true)},
      {"DELETE 302 repeats", hop(HttpMethod::Delete, false), 302, home_target, 0,
       next(landing, HOME, HttpMethod::Delete, false, true)},
      {"DELETE 303 becomes GET", hop(HttpMethod::Delete, false), 303, home_target, 0,
       next(landing, HOME, HttpMethod::Get, false, true)},
      {"GET 303 stays GET", hop(HttpMethod::Get, false), 303, home_target, 0,
       next(landing, HOME, HttpMethod::Get, false, true)},
      {"bodiless POST 307 stays bodiless", hop(HttpMethod::Post, false), 307, home_target, 0,
       next(landing, HOME, HttpMethod::Post, false, true)},
      // elsewhere
      {"GET to another host drops the credentials", hop(HttpMethod::Get, false), 302, other_target, 0,
       next(elsewhere, other_host, HttpMethod::Get, false, false)},
      {"POST 302 to another host drops the body", hop(HttpMethod::Post, true), 302, other_target, 0,
       next(elsewhere, other_host, HttpMethod::Get, false, false)},
      {"POST 303 to another host drops the body", hop(HttpMethod::Post, true), 303, other_target, 0,
       next(elsewhere, other_host, HttpMethod::Get, false, false)},
      {"POST 307 to another host", hop(HttpMethod::Post, true), 307, other_target, 0,
       refused(TransportFailure::UnsafeRedirect)},
      {"PUT 301 to another host", hop(HttpMethod::Put, true), 301, other_target, 0,
       refused(TransportFailure::UnsafeRedirect)},
      {"POST 308 to another port", hop(HttpMethod::Post, true), 308,
       target("http://127.0.0.1:8081/x", Origin{"http", "127.0.0.1", "8081"}), 0,
       refused(TransportFailure::UnsafeRedirect)},
      {"POST 307 to another scheme", hop(HttpMethod::Post, true), 307,
       target("https://127.0.0.1:8080/x", Origin{"https", "127.0.0.1", "8080"}), 0,
       refused(TransportFailure::UnsafeRedirect)},
      {"credentials once dropped stay dropped at home", hop(HttpMethod::Get, false, false), 302, home_target, 3,
       next(landing, HOME, HttpMethod::Get, false, false)},
      // the URL and the limit
      {"ftp target", hop(HttpMethod::Get, false), 302, target("ftp://127.0.0.1/x", Origin{"ftp", "127.0.0.1", "21"}), 0,
       refused(TransportFailure::UnsafeRedirect)},
      {"target with no origin", hop(HttpMethod::Get, false), 302, target("mailto:x@y", std::nullopt), 0,
       refused(TransportFailure::UnsafeRedirect)},
      {"the tenth redirect is followed", hop(HttpMethod::Get, false), 302, home_target, 9,
       next(landing, HOME, HttpMethod::Get, false, true)},
      {"the eleventh is not", hop(HttpMethod::Get, false), 302, home_target, 10,
       refused(TransportFailure::TooManyRedirects)},
      {"the limit comes before the URL", hop(HttpMethod::Get, false), 302, target("mailto:x@y", std::nullopt), 10,
       refused(TransportFailure::TooManyRedirects)},
  };
  for (const NextHopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole result also catches a wrong URL, origin or flag, not just a wrong
    // method.
    EXPECT_EQ(next_hop(c.from, c.status, c.to, HOME, c.followed), c.next);
  }
}

TEST(RedirectNextHop, TheCredentialsAreMeasuredAgainstTheFirstOriginNotThePreviousHop) {
  const Origin other_host{"http", "127.0.0.2", "8080"};
  // Authorization is set by hand on a hop that is already away from HOME. The target has the same
  // origin as this hop, so a comparison with the previous hop would keep the flag; only one with
  // HOME clears it.
  const Hop away{"http://127.0.0.2:8080/a", other_host, HttpMethod::Get, false, true};
  const auto back = next_hop(away, 302, target("http://127.0.0.2:8080/b", other_host), HOME, 1);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->with_authorization);
}

struct HeadersCase {
  std::string_view name;
  bool with_authorization;
  std::vector<HttpHeader> sent;
};

// Once the flag is off, both spellings of the header go, and the remaining headers keep their
// order. With the flag on, the list passes unchanged, the duplicate included.
TEST(RedirectHeaders, AuthorizationLeftOutOnceDropped) {
  const std::vector<HttpHeader> headers = {
      {"accept", "*/*"}, {"authorization", "Agent t0k"}, {"Authorization", "x"}, {"x-a", "1"}};
  const HeadersCase cases[] = {
      {"kept", true, headers},
      {"dropped, any letter case", false, {{"accept", "*/*"}, {"x-a", "1"}}},
  };
  for (const HeadersCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hop_headers(headers, hop(HttpMethod::Get, false, c.with_authorization)), c.sent);
  }
}

}  // namespace
}  // namespace kestrova
