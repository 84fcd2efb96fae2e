// The small rules both servers share: Host and Origin parsing, which hosts are loopback, the
// Authorization credentials, the constant-time comparison and the random secrets.
#include <kestrova/httpd.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::httpd {
namespace {

// A row shared by the two host tables below: `text` goes into the parser and `host` is what must
// come out. A nullopt `host` means the text has to be refused, which is a different result from an
// empty string.
struct HostCase {
  std::string_view name;
  std::string_view text;
  std::optional<std::string> host;
};

// An accepted host comes back in lower case without its port or brackets: "LocalHost:8080" gives
// "localhost" and "[::1]:9000" gives "::1". A colon with no digits after it is tolerated, but a v6
// address needs its brackets, since its own colons could not be told from the one before a port.
TEST(HostOfAuthority, NameAndPortOrBracketedV6LowerCased) {
  const HostCase cases[] = {
      {"name", "localhost", "localhost"},
      {"name and port", "LocalHost:8080", "localhost"},
      {"address and port", "127.0.0.1:80", "127.0.0.1"},
      {"v6 in brackets", "[::1]", "::1"},
      {"v6 and port", "[::1]:9000", "::1"},
      {"empty port", "localhost:", "localhost"},
      {"empty", "", std::nullopt},
      {"port only", ":80", std::nullopt},
      {"second colon", "localhost:80:81", std::nullopt},
      {"bare v6", "::1", std::nullopt},
      {"letter in port", "localhost:8o", std::nullopt},
      {"unclosed bracket", "[::1", std::nullopt},
      {"text after bracket", "[::1]x", std::nullopt},
      {"empty brackets", "[]", std::nullopt},
      {"name in brackets", "[localhost]", std::nullopt},
      {"user info", "user@localhost", std::nullopt},
      {"path", "localhost/x", std::nullopt},
      {"blank", "local host", std::nullopt},
  };
  for (const HostCase& c : cases) {
    // The trace puts the row's name into a failure message, and EXPECT instead of ASSERT lets the
    // remaining rows run after a failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_of_authority(c.text), c.host);
  }
}

TEST(HostOfOrigin, HttpOrHttpsSchemeAndAuthorityOnly) {
  const HostCase cases[] = {
      {"http", "http://localhost:3000", "localhost"},
      {"https, upper case", "HTTPS://Example.COM", "example.com"},
      {"v6", "http://[::1]:8080", "::1"},
      {"null", "null", std::nullopt},
      {"other scheme", "file://localhost", std::nullopt},
      {"no scheme", "localhost:3000", std::nullopt},
      {"path", "http://localhost/", std::nullopt},
      {"user info", "http://evil@localhost", std::nullopt},
      {"empty authority", "http://", std::nullopt},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_of_origin(c.text), c.host);
  }
}

TEST(LoopbackHost, LocalhostV6LoopbackAndFourPart127Only) {
  const struct {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"::1", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.255", true},
      {"127.0.0.1.evil.example", false},
      {"127.0.0.1.", false},
      {"127.0.0", false},
      {"127.0.0.256", false},
      {"127.0.0.0001", false},
      {"127.0.0.-1", false},
      {"127.0.0.1a", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"localhost.evil.example", false},
      {"evil-localhost", false},
      {"::2", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
}

// Sets nothing but the headers, so the rows below differ in their headers and the served name
// alone.
RequestHead head_with(Headers headers) {
  RequestHead head;
  head.headers = std::move(headers);
  return head;
}

// The two answers are independent. A missing Host is refused while a missing Origin passes, so "no
// host" expects false and true. An Origin of "null" counts as present and foreign. With `served`
// empty, only loopback names pass.
TEST(HostAllowed, LoopbackOrTheServedHostAndOriginOnlyWhenPresent) {
  const struct {
    std::string_view name;
    Headers headers;
    std::string_view served;
    bool host;
    bool origin;
  } cases[] = {
      {"loopback host, no origin", {{"Host", "127.0.0.1:8080"}}, "", true, true},
      {"host header name in any case", {{"hOsT", "localhost"}}, "", true, true},
      {"no host", {}, "", false, true},
      {"rebound name", {{"Host", "attacker.example:8080"}}, "", false, true},
      {"served name", {{"Host", "Box.Lan:8080"}}, "box.lan", true, true},
      {"loopback origin", {{"Host", "localhost"}, {"Origin", "http://127.0.0.1:5173"}}, "", true, true},
      {"foreign origin", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, "", true, false},
      {"null origin", {{"Host", "localhost"}, {"Origin", "null"}}, "", true, false},
      {"origin of the served name", {{"Host", "box.lan"}, {"Origin", "http://box.lan"}}, "box.lan", true, true},
      {"look-alike loopback", {{"Host", "127.0.0.1.evil.example"}}, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestHead head = head_with(c.headers);
    EXPECT_EQ(host_allowed(head, c.served), c.host);
    EXPECT_EQ(origin_allowed(head, c.served), c.origin);
  }
}

// Spaces and tabs after the scheme are skipped, so "Agent \t xyz" gives "xyz". If nothing follows
// them the result is nullopt, not an empty text, and "Bearerabc" fails because a blank has to end
// the scheme.
TEST(Credentials, SchemeIgnoringCaseThenBlanksThenTheCredentials) {
  const struct {
    std::string_view name;
    std::string_view authorization;
    std::string_view scheme;
    std::optional<std::string_view> credentials;
  } cases[] = {
      {"bearer", "Bearer abc", "Bearer", "abc"},
      {"scheme case", "bEARER abc", "Bearer", "abc"},
      {"several blanks", "Agent \t xyz", "Agent", "xyz"},
      {"other scheme", "Basic abc", "Bearer", std::nullopt},
      {"scheme alone", "Bearer", "Bearer", std::nullopt},
      {"scheme and blank only", "Bearer  ", "Bearer", std::nullopt},
      {"longer scheme", "Bearerabc", "Bearer", std::nullopt},
      {"empty", "", "Bearer", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(credentials(c.authorization, c.scheme), c.credentials);
  }
}

// Only the results are checked here, not the timing. The pair "abab" and "ab" catches a comparison
// that wraps round the shorter text: each byte would match, so the lengths have to count too.
TEST(EqualInConstantTime, EqualOnlyForTheSameBytes) {
  EXPECT_TRUE(equal_in_constant_time("secret", "secret"));
  EXPECT_TRUE(equal_in_constant_time("", ""));
  EXPECT_FALSE(equal_in_constant_time("secret", "secreT"));
  EXPECT_FALSE(equal_in_constant_time("secret", "secret2"));
  EXPECT_FALSE(equal_in_constant_time("secret", ""));
  EXPECT_FALSE(equal_in_constant_time("", "secret"));
  EXPECT_FALSE(equal_in_constant_time("abab", "ab"));
}

// The argument counts bytes, so 16 gives 32 digits and 0 gives an empty text. Two draws of 128
// random bits practically never coincide, which keeps the inequality check stable.
TEST(RandomHex, TwoLowerCaseDigitsPerByteAndNeverTheSame) {
  const std::string a = random_hex(16);
  const std::string b = random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(random_hex(0), "");
}

// "X-One" and "x-one" are the same name to the lookup, and the earlier entry wins: "1", not "2". A
// missing name gives nullopt, which keeps it apart from a header with an empty value.
TEST(FindHeader, FirstValueOfTheNameInAnyCase) {
  const Headers headers{{"X-One", "1"}, {"x-one", "2"}, {"Other", "3"}};
  EXPECT_EQ(find_header(headers, "x-ONE"), "1");
  EXPECT_EQ(find_header(headers, "missing"), std::nullopt);
  const Response answer = json_response(404, R"({"detail":"x"})");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(find_header(answer.headers, "content-type"), "application/json");
}

}  // namespace
}  // namespace kestrova::httpd
