// The sandbox's intricate rules on their own: money in cents, timestamps, sealing credentials and the
// key file, reads through a const transaction, the sliding rate-limit window, fault matching, which
// endpoint a path names, credentials and the admin token, what the request log keeps, and when a
// connection's bytes make a request head.
#include "authentication.hpp"
#include "database.hpp"
#include "faults.hpp"
#include "head_check.hpp"
#include "money.hpp"
#include "rate_limit.hpp"
#include "request_log.hpp"
#include "routes.hpp"
#include "temp_dir.hpp"
#include "time_text.hpp"
#include "vault.hpp"

#include <kestrova/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestrova::sandbox {
namespace {

TEST(SandboxMoney, ReadsAmountsIntoWholeCents) {
  struct Case {
    std::string_view name;
    Json value;
    std::expected<std::int64_t, MoneyError> cents;
  };
  const Case cases[] = {
      {"integer", 12, 1200},
      {"one decimal", 12.5, 1250},
      {"binary noise of 0.29", 0.29, 29},
      {"negative", -3, -300},
      {"zero", 0.0, 0},
      {"third of a cent", 0.003, std::unexpected(MoneyError::TooPrecise)},
      {"text", "12", std::unexpected(MoneyError::NotANumber)},
      {"null", nullptr, std::unexpected(MoneyError::NotANumber)},
      {"beyond the cap", 1e300, std::unexpected(MoneyError::OutOfRange)},
      {"unsigned beyond 64-bit signed", std::uint64_t{18446744073709551615u}, std::unexpected(MoneyError::OutOfRange)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cents_from_json(c.value), c.cents);
  }
  EXPECT_EQ(format_cny(1250), "12.50");
  EXPECT_EQ(format_cny(5), "0.05");
  EXPECT_EQ(format_cny(-105), "-1.05");
}

TEST(SandboxTime, ReadsIsoTimestampsInAnyZoneAndWritesUtcMilliseconds) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<std::string> utc;
  };
  const Case cases[] = {
      {"zulu", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.000Z"},
      {"fraction", "2025-01-20T09:05:00.5Z", "2025-01-20T09:05:00.500Z"},
      {"long fraction", "2025-01-20T09:05:00.123456Z", "2025-01-20T09:05:00.123Z"},
      {"offset east", "2024-03-01T08:00:00+08:00", "2024-03-01T00:00:00.000Z"},
      {"offset west without colon", "2024-02-29T20:30:00-0330", "2024-03-01T00:00:00.000Z"},
      {"no zone is UTC", "2024-01-01T10:00:00", "2024-01-01T10:00:00.000Z"},
      {"impossible day", "2023-02-29T00:00:00Z", std::nullopt},
      {"hour 24", "2024-01-01T24:00:00Z", std::nullopt},
      {"trailing text", "2024-01-01T00:00:00Zx", std::nullopt},
      {"words", "yesterday", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ms = parse_timestamp(c.text);
    ASSERT_EQ(ms.has_value(), c.utc.has_value());
    if (ms) {
      EXPECT_EQ(format_timestamp(*ms), *c.utc);
    }
  }
}

TEST(SandboxVault, SealedCredentialsOpenOnlyUnchangedAndForTheirOrder) {
  auto vault = Vault::ephemeral();
  ASSERT_TRUE(vault);
  const auto sealed = vault->seal(R"({"api_key":"k"})", "order:7");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->nonce.size(), NONCE_BYTES);
  EXPECT_EQ(vault->open(*sealed, "order:7"), R"({"api_key":"k"})");

  const auto again = vault->seal(R"({"api_key":"k"})", "order:7");
  ASSERT_TRUE(again);
  EXPECT_NE(again->nonce, sealed->nonce) << "every credential gets its own nonce";
  EXPECT_NE(again->ciphertext, sealed->ciphertext);

  struct Tamper {
    std::string_view name;
    void (*apply)(Sealed&);
  };
  const Tamper tampers[] = {
      {"ciphertext", [](Sealed& s) { s.ciphertext[0] ^= 1; }},
      {"tag", [](Sealed& s) { s.tag[15] ^= 0x80; }},
      {"nonce", [](Sealed& s) { s.nonce[0] ^= 1; }},
      {"truncated tag", [](Sealed& s) { s.tag.pop_back(); }},
  };
  for (const Tamper& t : tampers) {
    SCOPED_TRACE(t.name);
    Sealed changed = *sealed;
    t.apply(changed);
    EXPECT_FALSE(vault->open(changed, "order:7"));
  }
  EXPECT_FALSE(vault->open(*sealed, "order:8")) << "a credential moved to another order does not open";
  auto other = Vault::ephemeral();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->open(*sealed, "order:7"));
}

TEST(SandboxVault, KeyFileIsCreatedPrivateAndReadBack) {
  test::TempDir dir;
  const auto path = dir.path() / "state.db.key";
  EXPECT_FALSE(Vault::from_key_file(path, KeyCreation::Refused));
  auto created = Vault::from_key_file(path, KeyCreation::Allowed);
  ASSERT_TRUE(created) << created.error();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, static_cast<off_t>(KEY_BYTES));

  const auto sealed = created->seal("secret", "order:1");
  ASSERT_TRUE(sealed);
  auto reread = Vault::from_key_file(path, KeyCreation::Refused);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->open(*sealed, "order:1"), "secret");

  ::chmod(path.c_str(), 0644);
  const auto loose = Vault::from_key_file(path, KeyCreation::Allowed);
  ASSERT_FALSE(loose);
  EXPECT_NE(loose.error().find("accessible to group or others"), std::string::npos);
}

TEST(SandboxDatabase, AConstTransactionRunsNoWritingStatement) {
  Database db;
  ASSERT_TRUE(db.open(""));
  auto tx = db.begin(TxMode::Write);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("CREATE TABLE t (n INTEGER)"));
  ASSERT_TRUE(tx->prepare("INSERT INTO t (n) VALUES (?)").bind(std::int64_t{7}).run());
  const Transaction& reader = *tx;
  const auto count = [&reader] {
    auto q = reader.query("SELECT COUNT(*), MAX(n) FROM t");
    const auto row = q.next();
    return row && *row ? std::pair{q.integer(0), q.integer(1)} : std::pair<std::int64_t, std::int64_t>{-1, -1};
  };
  EXPECT_EQ(count(), (std::pair<std::int64_t, std::int64_t>{1, 7}));

  constexpr std::string_view WRITES[] = {
      "INSERT INTO t (n) VALUES (8)", "UPDATE t SET n = 9", "DELETE FROM t",
      "CREATE TABLE u (n INTEGER)",   "DROP TABLE t",
  };
  for (const std::string_view sql : WRITES) {
    SCOPED_TRACE(sql);
    auto statement = reader.query(sql);
    const auto ran = statement.run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().what, "not a reading statement (" + std::string(sql) + ")");
  }
  EXPECT_EQ(count(), (std::pair<std::int64_t, std::int64_t>{1, 7})) << "nothing was written";
}

TEST(SandboxRateLimit, SlidingMinuteCountsPerKeyAndTellsTheWait) {
  RateLimiter limiter(2);
  const auto t0 = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(limiter.admit("a", t0), std::nullopt);
  EXPECT_EQ(limiter.admit("a", t0 + seconds(10)), std::nullopt);
  EXPECT_EQ(limiter.admit("a", t0 + seconds(20)), 40);
  EXPECT_EQ(limiter.admit("a", t0 + seconds(59) + milliseconds(500)), 1) << "part of a second rounds up";
  EXPECT_EQ(limiter.admit("b", t0 + seconds(20)), std::nullopt) << "each token has its own window";
  EXPECT_EQ(limiter.admit("a", t0 + seconds(60)), std::nullopt) << "the oldest request left the window";
  EXPECT_EQ(limiter.admit("a", t0 + seconds(61)), 9);

  RateLimiter unlimited(0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(unlimited.admit("a", t0), std::nullopt);
}

TEST(SandboxFaults, MatchMethodAndPathForTheirNumberOfUses) {
  FaultBook book;
  ASSERT_TRUE(book.add(Json{{"method", "post"}, {"path", "/api/v1/orders/*"}, {"status", 503}, {"times", 2}}));
  EXPECT_FALSE(book.take("GET", "/api/v1/orders/1")) << "another method";
  EXPECT_FALSE(book.take("POST", "/api/v1/orders")) << "the prefix needs its slash";
  const auto first = book.take("POST", "/api/v1/orders/1/pay");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_TRUE(book.take("POST", "/api/v1/orders/2/pay"));
  EXPECT_FALSE(book.take("POST", "/api/v1/orders/3/pay")) << "two uses, then gone";

  struct Bad {
    std::string_view name;
    Json wanted;
  };
  const Bad bad[] = {
      {"no path", Json{{"status", 500}}},
      {"relative path", Json{{"path", "api"}, {"status", 500}}},
      {"nothing to do", Json{{"path", "/api/health"}}},
      {"status out of range", Json{{"path", "/api/health"}, {"status", 99}}},
      {"header with a line break", Json{{"path", "/x"}, {"status", 500}, {"headers", {{"X-A", "1\r\nX-B: 2"}}}}},
      {"unknown member", Json{{"path", "/x"}, {"status", 500}, {"repeat", 3}}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    const auto added = book.add(b.wanted);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().status, 422);
  }
  EXPECT_EQ(book.list(), Json::array());
}

TEST(SandboxRequestLog, KeepsNoMoreEntriesThanFitItsBytes) {
  RequestLog log(200, 10'000);
  for (int i = 0; i < 10; ++i) log.record(Json{{"body", std::string(3'000, 'x')}, {"n", i}});
  const Json kept = log.recent(200);
  ASSERT_EQ(kept.size(), 3u) << "three entries of about 3 kB fit in 10 kB";
  EXPECT_EQ(kept.back()["n"], 9);
  EXPECT_EQ(kept.back()["seq"], 10);
  log.record(Json{{"body", std::string(50'000, 'y')}});
  EXPECT_EQ(log.recent(200).size(), 1u) << "the newest entry stays even when it alone is too large";
  for (int i = 0; i < 300; ++i) log.record(Json{{"n", i}});
  EXPECT_EQ(log.recent(200).size(), 200u) << "and never more entries than the capacity";
}

TEST(SandboxRoutes, APathAndMethodNameOneEndpointOrTheMethodsThePathTakes) {
  struct Case {
    std::string_view name;
    std::string_view method;
    std::string_view path;
    std::string_view pattern;  // of the endpoint found; empty for none
    std::string_view id_text;
    std::string_view allowed;
  };
  const Case cases[] = {
      {"a fixed path", "GET", "/v1/items", "/v1/items", "", ""},
      {"the same path with another method", "POST", "/v1/items", "/v1/items", "", ""},
      {"an identifier segment", "POST", "/v1/orders/42/pay", "/v1/orders/{}/pay", "42", ""},
      {"an identifier is any text here", "GET", "/v1/items/abc", "/v1/items/{}", "abc", ""},
      {"a fixed segment where an identifier could be", "POST", "/v1/conversations/contact", "/v1/conversations/contact",
       "", ""},
      {"another method of a path with three", "PATCH", "/v1/items/7", "", "", "GET, PUT, DELETE"},
      {"another method of a path with two", "DELETE", "/v1/items", "", "", "GET, POST"},
      {"methods are compared exactly", "get", "/v1/wallet", "", "", "GET"},
      {"an empty identifier", "GET", "/v1/items/", "", "", ""},
      {"a trailing slash", "GET", "/v1/wallet/", "", "", ""},
      {"a segment in another case", "GET", "/v1/Items", "", "", ""},
      {"a segment more", "POST", "/v1/orders/1/pay/now", "", "", ""},
      {"a segment less", "POST", "/v1/orders/1", "", "", "GET"},
      {"the root", "GET", "/", "", "", ""},
      {"nothing", "GET", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RouteMatch match = match_route(c.method, c.path);
    EXPECT_EQ(match.route != nullptr ? match.route->pattern : "", c.pattern);
    if (match.route != nullptr) {
      EXPECT_EQ(match.route->method, c.method);
    }
    EXPECT_EQ(match.id_text, c.id_text);
    EXPECT_EQ(match.allowed, c.allowed);
  }
}

TEST(SandboxAuthentication, CredentialsFollowTheirSchemeInAnyCaseAndOneSpace) {
  struct Case {
    std::string_view name;
    std::string_view authorization;
    std::string_view scheme;
    std::optional<std::string> credentials;
  };
  const Case cases[] = {
      {"agent token", "Agent abc", AGENT_SCHEME, "abc"},
      {"scheme in lower case", "agent abc", AGENT_SCHEME, "abc"},
      {"scheme in upper case", "AGENT abc", AGENT_SCHEME, "abc"},
      {"admin token", "Bearer abc", ADMIN_SCHEME, "abc"},
      {"a second space belongs to the credentials", "Agent  abc", AGENT_SCHEME, " abc"},
      {"nothing after the space", "Agent ", AGENT_SCHEME, ""},
      {"the scheme alone", "Agent", AGENT_SCHEME, std::nullopt},
      {"no space", "Agentabc", AGENT_SCHEME, std::nullopt},
      {"a tab instead of the space", "Agent\tabc", AGENT_SCHEME, std::nullopt},
      {"a longer scheme", "Agents abc", AGENT_SCHEME, std::nullopt},
      {"another scheme", "Bearer abc", AGENT_SCHEME, std::nullopt},
      {"an agent token for the admin", "Agent abc", ADMIN_SCHEME, std::nullopt},
      {"empty", "", AGENT_SCHEME, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scheme_credentials(c.authorization, c.scheme), c.credentials);
  }
}

TEST(SandboxAuthentication, TheAdminSecretAdmitsItsTokenAndNothingElse) {
  const AdminSecret secret("0a1b2c3d4e5f");
  struct Case {
    std::string_view name;
    std::string_view given;
    bool admitted;
  };
  const Case cases[] = {
      {"the token", "0a1b2c3d4e5f", true},          {"a prefix", "0a1b2c3d4e5", false},
      {"a longer text", "0a1b2c3d4e5f0", false},    {"another case", "0A1B2C3D4E5F", false},
      {"one digit changed", "0a1b2c3d4e5e", false}, {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secret.admits(c.given), c.admitted);
  }
  EXPECT_EQ(random_hex(24).size(), 48u);
  EXPECT_NE(random_hex(24), random_hex(24));
}

TEST(SandboxRequestLog, KeepsBodiesWithoutTheValuesOfSecretsAndBounded) {
  const std::string long_text(LOGGED_BODY_BYTES + 10, 'a');
  struct Case {
    std::string_view name;
    std::string body;
    std::string logged;
  };
  const Case cases[] = {
      {"JSON without secrets stays byte for byte", R"({ "item_id": 5,  "note": "x" })",
       R"({ "item_id": 5,  "note": "x" })"},
      {"a secret's name in any case", R"({"Access_Token":"t","n":1})", R"({"Access_Token":"[redacted]","n":1})"},
      {"a secret's name inside a longer name", R"({"newPassword":"p"})", R"({"newPassword":"[redacted]"})"},
      {"secrets in a top-level array", R"([{"apikey":"k"},{"n":2}])", R"([{"apikey":"[redacted]"},{"n":2}])"},
      {"a value that mentions a secret is no secret", R"({"note":"my token is gone"})",
       R"({"note":"my token is gone"})"},
      {"text naming a secret in any case", "PASSPHRASE=x", "[redacted]"},
      {"text without one", "hello", "hello"},
      {"empty", "", ""},
      {"a body of the bound", long_text.substr(0, LOGGED_BODY_BYTES), long_text.substr(0, LOGGED_BODY_BYTES)},
      {"a longer body is cut", long_text, long_text.substr(0, LOGGED_BODY_BYTES) + "..."},
      {"a long JSON body is redacted before it is cut", R"({"secret":"s","x":")" + long_text + R"("})",
       (R"({"secret":"[redacted]","x":")" + long_text).substr(0, LOGGED_BODY_BYTES) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logged_body(c.body), c.logged);
  }
}

TEST(SandboxRequestLog, MasksTheAuthorizationButForItsScheme) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::string_view masked;
  };
  const Case cases[] = {
      {"agent token", "Agent abc", "Agent ***"},
      {"credentials with spaces", "Bearer a b", "Bearer ***"},
      {"no scheme", "abc", "***"},
      {"empty", "", "***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(masked_authorization(c.value), c.masked);
  }
}

TEST(SandboxGate, DecidesWhenBufferedBytesMakeARequestHead) {
  GateLimits limits;
  limits.max_head_bytes = 200;
  limits.max_header_lines = 3;
  limits.buffered_body_bytes = 10;
  using namespace std::string_literals;
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n";
  struct Case {
    std::string_view name;
    std::string bytes;
    HeadVerdict verdict;
    std::size_t request_bytes;
  };
  const Case cases[] = {
      {"nothing yet", "", HeadVerdict::Incomplete, 0},
      {"half a head", get, HeadVerdict::Incomplete, 0},
      {"a whole head", get + "\r\n", HeadVerdict::Ready, 27},
      {"a head and the next request's start", get + "\r\nGET", HeadVerdict::Ready, 27},
      {"line feeds only", "GET / HTTP/1.1\nHost: a\n\n", HeadVerdict::Ready, 24},
      {"a small declared body is waited for", "POST / HTTP/1.1\r\ncontent-length: 4\r\n\r\n", HeadVerdict::Ready, 42},
      {"a body past the buffer is not", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", HeadVerdict::Ready, 39},
      {"nor one the client holds back", "POST / HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n",
       HeadVerdict::Ready, 60},
      {"nor a chunked one", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadVerdict::Ready, 47},
      {"nor a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 4x\r\n\r\n", HeadVerdict::Ready, 39},
      {"three header lines", get + "B: 1\r\nC: 1\r\n\r\n", HeadVerdict::Ready, 39},
      {"four header lines", get + "B: 1\r\nC: 1\r\nD: 1\r\n\r\n", HeadVerdict::TooLarge, 0},
      {"too many lines before the end", get + "B: 1\r\nC: 1\r\nD: 1\r\nE", HeadVerdict::TooLarge, 0},
      {"a head of the whole limit", get + "X: " + std::string(168, 'x') + "\r\n\r\n", HeadVerdict::Ready, 200},
      {"a head one byte past it", get + "X: " + std::string(169, 'x') + "\r\n\r\n", HeadVerdict::TooLarge, 0},
      {"no end within the limit", get + "X: " + std::string(300, 'x'), HeadVerdict::TooLarge, 0},
      {"NUL", get + "A: b\0c\r\n\r\n"s, HeadVerdict::ControlByte, 0},
      {"NUL before the head ends", get + "A: b\0"s, HeadVerdict::ControlByte, 0},
      {"escape", get + "A: \x1b[0m\r\n\r\n", HeadVerdict::ControlByte, 0},
      {"carriage return alone", get + "A: b\rB: c\r\n\r\n", HeadVerdict::ControlByte, 0},
      {"a carriage return still awaiting its line feed", get + "A: b\r", HeadVerdict::Incomplete, 0},
      {"tab and bytes beyond ASCII", get + "A: b\t\xc3\xa9\r\n\r\n", HeadVerdict::Ready, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadCheck check = check_head(c.bytes, limits);
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.request_bytes, c.request_bytes);
  }
}

}  // namespace
}  // namespace kestrova::sandbox
