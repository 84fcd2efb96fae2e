// The sandbox's intricate rules on their own: money in cents, timestamps, sealing credentials and the
// key file, reads through a const transaction, the sliding rate-limit window, fault matching, which
// endpoint a path names, credentials and the admin token, what the request log keeps and masks,
// the bound on a 422's problems and on JSON bodies, query decoding, and which heads are refused.
#include "answer.hpp"
#include "authentication.hpp"
#include "database.hpp"
#include "faults.hpp"
#include "head_check.hpp"
#include "money.hpp"
#include "rate_limit.hpp"
#include "request_log.hpp"
#include "request_target.hpp"
#include "routes.hpp"
#include "temp_dir.hpp"
#include "time_text.hpp"
#include "validation.hpp"
#include "vault.hpp"

#include <kestrova/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestrova::sandbox {
namespace {

// Calls the sandbox's rules directly, with no server running, and compares their results with
// worked cases. Many tests walk a table and name the current row in a trace, so a failure shows
// which case broke. Those on the vault, the transaction, the rate limiter, the fault book and the
// log work on one object whose state builds up, so the order of their statements matters. Times
// are handed to the limiter as arguments, so no test waits. The tests on credentials, log entries
// and head checks build their requests through the shared head_with.
TEST(SandboxMoney, ReadsAmountsIntoWholeCents) {
  struct Case {
    std::string_view name;
    Json value;
    std::expected<std::int64_t, MoneyError> cents;
  };
  // 0.29 times 100 is 28.999999999999996 in double arithmetic, so cutting off the fraction would
  // give 28 cents instead of 29. By contrast 0.003 is a real third of a cent and must be refused,
  // not rounded to 0. The largest unsigned value would turn into -1 if it were simply cast to a
  // signed 64-bit integer.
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
  // The sign has to be handled apart from the digits: -105 splits into -1 and a remainder of -5,
  // which must not end up as "-1.-5".
  EXPECT_EQ(format_cny(-105), "-1.05");
}

TEST(SandboxTime, ReadsIsoTimestampsInAnyZoneAndWritesUtcMilliseconds) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // The expected text after conversion to UTC; without a value the input must be refused.
    std::optional<std::string> utc;
  };
  // An offset is subtracted to reach UTC: 20:30 at -0330 is 24:00 on 29 February, which in the
  // leap year 2024 is midnight on 1 March. Digits beyond milliseconds are dropped, and .5 means
  // 500 ms, not 5. 2023 has no 29 February, so that date is refused and not carried into March.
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
    // Once both sides agree on having a value, a present ms guarantees that c.utc can be
    // dereferenced below.
    ASSERT_EQ(ms.has_value(), c.utc.has_value());
    if (ms) {
      EXPECT_EQ(format_timestamp(*ms), *c.utc);
    }
  }
}

TEST(SandboxVault, SealedCredentialsOpenOnlyUnchangedAndForTheirOrder) {
  auto vault = Vault::ephemeral();
  ASSERT_TRUE(vault);
  // The second argument ties the sealed text to its order: open must be given the same one, as the
  // checks with order:7 and order:8 show.
  const auto sealed = vault->seal(R"({"api_key":"k"})", "order:7");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->nonce.size(), NONCE_BYTES);
  EXPECT_EQ(vault->open(*sealed, "order:7"), R"({"api_key":"k"})");

  // Sealing the same text for the same order again must give different bytes; otherwise equal
  // credentials could be recognised in storage, and a nonce would be used twice under one key.
  const auto again = vault->seal(R"({"api_key":"k"})", "order:7");
  ASSERT_TRUE(again);
  EXPECT_NE(again->nonce, sealed->nonce) << "every credential gets its own nonce";
  EXPECT_NE(again->ciphertext, sealed->ciphertext);

  struct Tamper {
    std::string_view name;
    void (*apply)(Sealed&);
  };
  // The first three cases flip a single bit, in the first or the last byte concerned, so the
  // smallest change has to be noticed. The shortened tag checks that its length matters as well,
  // not just the bytes present.
  const Tamper tampers[] = {
      {"ciphertext", [](Sealed& s) { s.ciphertext[0] ^= 1; }},
      {"tag", [](Sealed& s) { s.tag[15] ^= 0x80; }},
      {"nonce", [](Sealed& s) { s.nonce[0] ^= 1; }},
      {"truncated tag", [](Sealed& s) { s.tag.pop_back(); }},
  };
  for (const Tamper& t : tampers) {
    SCOPED_TRACE(t.name);
    // Each change is made to a fresh copy, so the changes do not add up and the sealed original
    // stays valid for the checks after the loop.
    Sealed changed = *sealed;
    t.apply(changed);
    EXPECT_FALSE(vault->open(changed, "order:7"));
  }
  EXPECT_FALSE(vault->open(*sealed, "order:8")) << "a credential moved to another order does not open";
  // An ephemeral vault has a key of its own, so a second one cannot open what the first has
  // sealed, even for the right order.
  auto other = Vault::ephemeral();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->open(*sealed, "order:7"));
}

TEST(SandboxVault, KeyFileIsCreatedPrivateAndReadBack) {
  test::TempDir dir;
  const auto path = dir.path() / "state.db.key";
  // This call has to come before the one that may create the file: a missing key with creation
  // refused is an error, not a reason to make a new key.
  EXPECT_FALSE(Vault::from_key_file(path, KeyCreation::Refused));
  auto created = Vault::from_key_file(path, KeyCreation::Allowed);
  ASSERT_TRUE(created) << created.error();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries. What remains must be read and
  // write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, static_cast<off_t>(KEY_BYTES));

  const auto sealed = created->seal("secret", "order:1");
  ASSERT_TRUE(sealed);
  // Opening the earlier text with a vault read from the file proves that the file holds the very
  // key that sealed it.
  auto reread = Vault::from_key_file(path, KeyCreation::Refused);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->open(*sealed, "order:1"), "secret");

  ::chmod(path.c_str(), 0644);
  // Permission to create covers a missing file only. One that exists with mode 0644 is refused,
  // even though its key is unchanged.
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
  // The const reference names the same write transaction that has just created and filled the
  // table, so the refusals below come from constness and not from the mode the transaction was
  // begun in.
  const Transaction& reader = *tx;
  // Returns the row count and the largest n, which between them show a write: inserting 8 would
  // give {2, 8} and updating to 9 would give {1, 9}. A failed read or a missing row gives {-1,
  // -1}, which matches no expected pair.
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
    // The refusal surfaces when the statement is run, not when query() hands it out, so a caller
    // has to look at the result of run.
    const auto ran = statement.run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().what, "not a reading statement (" + std::string(sql) + ")");
  }
  EXPECT_EQ(count(), (std::pair<std::int64_t, std::int64_t>{1, 7})) << "nothing was written";
}

TEST(SandboxRateLimit, SlidingMinuteCountsPerKeyAndTellsTheWait) {
  RateLimiter limiter(2);
  // Starting an hour after the clock's zero point keeps the minute before t0 inside the clock's
  // positive range.
  const auto t0 = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(limiter.admit("a", t0), std::nullopt);
  EXPECT_EQ(limiter.admit("a", t0 + seconds(10)), std::nullopt);
  // The limit is 2, and the requests at 0 s and 10 s fill the window. At 20 s the oldest has 40 s
  // left before it is a minute old, which is the wait reported; at 59.5 s half a second is left
  // and becomes 1.
  EXPECT_EQ(limiter.admit("a", t0 + seconds(20)), 40);
  EXPECT_EQ(limiter.admit("a", t0 + seconds(59) + milliseconds(500)), 1) << "part of a second rounds up";
  EXPECT_EQ(limiter.admit("b", t0 + seconds(20)), std::nullopt) << "each token has its own window";
  // A request exactly 60 s old no longer counts. The refused attempts at 20 s and 59.5 s were not
  // recorded either, or this one would be refused as well.
  EXPECT_EQ(limiter.admit("a", t0 + seconds(60)), std::nullopt) << "the oldest request left the window";
  // The window now holds 10 s and 60 s, so the next place comes free at 70 s, 9 s from here.
  EXPECT_EQ(limiter.admit("a", t0 + seconds(61)), 9);

  RateLimiter unlimited(0);
  // A limit of 0 means no limit: a thousand requests at one instant pass.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(unlimited.admit("a", t0), std::nullopt);
}

TEST(SandboxFaults, MatchMethodAndPathForTheirNumberOfUses) {
  FaultBook book;
  // The method is given in small letters but matches POST. Only a matching take uses up one of the
  // two uses, so the two misses below leave both in place.
  ASSERT_TRUE(book.add(Json{{"method", "post"}, {"path", "/api/v1/orders/*"}, {"status", 503}, {"times", 2}}));
  EXPECT_FALSE(book.take("GET", "/api/v1/orders/1")) << "another method";
  EXPECT_FALSE(book.take("POST", "/api/v1/orders")) << "the prefix needs its slash";
  // The star stands for the whole rest of the path, here "1/pay", not for a single segment.
  const auto first = book.take("POST", "/api/v1/orders/1/pay");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_TRUE(book.take("POST", "/api/v1/orders/2/pay"));
  EXPECT_FALSE(book.take("POST", "/api/v1/orders/3/pay")) << "two uses, then gone";

  struct Bad {
    std::string_view name;
    Json wanted;
  };
  // A fault with a path but nothing to do is refused, not stored as one without effect. A line
  // break in a header value would start a second header in the response, here X-B. A member such
  // as "repeat" is refused rather than ignored, so a misspelt "times" does not pass unnoticed.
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
  // An empty list shows two things: the fault whose uses ran out was removed, and none of the
  // refused ones was kept.
  EXPECT_EQ(book.list(), Json::array());
}

TEST(SandboxRequestLog, KeepsNoMoreEntriesThanFitItsBytes) {
  RequestLog log(200, 10'000);
  for (int i = 0; i < 10; ++i) log.record(Json{{"body", std::string(3'000, 'x')}, {"n", i}});
  const Json kept = log.recent(200);
  ASSERT_EQ(kept.size(), 3u) << "three entries of about 3 kB fit in 10 kB";
  EXPECT_EQ(kept.back()["n"], 9);
  // Sequence numbers start at 1 and are not reused for evicted entries: the tenth entry has n 9
  // and seq 10, although only three remain.
  EXPECT_EQ(kept.back()["seq"], 10);
  log.record(Json{{"body", std::string(50'000, 'y')}});
  EXPECT_EQ(log.recent(200).size(), 1u) << "the newest entry stays even when it alone is too large";
  // These entries take about 20 bytes each, so 200 of them stay well below 10,000 bytes and the
  // number of entries is what limits the log here.
  for (int i = 0; i < 300; ++i) log.record(Json{{"n", i}});
  EXPECT_EQ(log.recent(200).size(), 200u) << "and never more entries than the capacity";
}

TEST(SandboxRequestLog, APageIsBuiltOnceAndRebuiltWhenTheLogChanges) {
  RequestLog log(200);
  for (int i = 0; i < 3; ++i) log.record(Json{{"n", i}, {"body", "b"}});
  // A page holds the newest entries with the oldest of them first, so the first of the three
  // records is left out.
  const auto first = log.page(2);
  EXPECT_EQ(read_json(*first).value(), (Json{{"requests", Json::array({Json{{"n", 1}, {"body", "b"}, {"seq", 2}},
                                                                       Json{{"n", 2}, {"body", "b"}, {"seq", 3}}})}}));
  EXPECT_EQ(log.page(2), first) << "the same page is shared while the log is unchanged";
  EXPECT_EQ(read_json(*log.page(2, LogView::Summary)).value()["requests"][1], (Json{{"n", 2}, {"seq", 3}}));
  EXPECT_EQ(read_json(*log.page(1)).value()["requests"].size(), 1u) << "another limit is another page";
  // Recording has to invalidate the pages already built; otherwise the next call would still end
  // with n 2 instead of n 3.
  log.record(Json{{"n", 3}});
  EXPECT_EQ(read_json(*log.page(2)).value()["requests"][1], (Json{{"n", 3}, {"seq", 4}}));
  EXPECT_EQ(read_json(*first).value()["requests"].size(), 2u) << "a page handed out stays as it was";
  log.clear();
  EXPECT_EQ(*log.page(2), R"({"requests":[]})");
}

TEST(SandboxRoutes, APathAndMethodNameOneEndpointOrTheMethodsThePathTakes) {
  struct Case {
    std::string_view name;
    std::string_view method;
    std::string_view path;
    std::string_view pattern;  // of the endpoint found; empty for none
    std::string_view id_text;
    // Filled only when the path exists but not with this method. It is empty both when an endpoint
    // was found and when the path names none, so the two kinds of miss can be told apart.
    std::string_view allowed;
  };
  // "/v1/conversations/contact" must find the endpoint with the fixed segment and leave id_text
  // empty, not take "contact" for an identifier. Identifiers are not checked here, so "abc"
  // passes, but an empty one matches nothing. A trailing slash or another letter case makes a
  // different path and therefore yields no allowed methods.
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
    // A missing route is turned into the empty text that the table uses for it, so one comparison
    // covers hits and misses.
    EXPECT_EQ(match.route != nullptr ? match.route->pattern : "", c.pattern);
    if (match.route != nullptr) {
      EXPECT_EQ(match.route->method, c.method);
    }
    EXPECT_EQ(match.id_text, c.id_text);
    EXPECT_EQ(match.allowed, c.allowed);
  }
}

// A request head with the given header lines.
httpd::RequestHead head_with(httpd::Headers headers) {
  httpd::RequestHead head;
  head.method = "GET";
  // There is no query, so target and path are the same text; a test that needs a query sets it
  // afterwards.
  head.target = head.path = "/api/v1/wallet";
  head.headers = std::move(headers);
  return head;
}

TEST(SandboxAuthentication, CredentialsComeFromTheAuthorizationHeaderUnderTheirScheme) {
  struct Case {
    std::string_view name;
    httpd::Headers headers;
    std::string_view scheme;
    std::optional<std::string_view> credentials;
  };
  // The scheme must match as a whole word, whatever its case, and be followed by a blank:
  // "Agentabc" and "Agents abc" both begin with "Agent" and still give nothing. A token under one
  // scheme is not returned when the other is asked for.
  const Case cases[] = {
      {"agent token", {{"Authorization", "Agent abc"}}, AGENT_SCHEME, "abc"},
      {"header name and scheme in another case", {{"authorization", "AGENT abc"}}, AGENT_SCHEME, "abc"},
      {"admin token", {{"Authorization", "Bearer abc"}}, ADMIN_SCHEME, "abc"},
      {"the scheme alone", {{"Authorization", "Agent"}}, AGENT_SCHEME, std::nullopt},
      {"no blank after the scheme", {{"Authorization", "Agentabc"}}, AGENT_SCHEME, std::nullopt},
      {"a longer scheme", {{"Authorization", "Agents abc"}}, AGENT_SCHEME, std::nullopt},
      {"another scheme", {{"Authorization", "Bearer abc"}}, AGENT_SCHEME, std::nullopt},
      {"an agent token for the admin", {{"Authorization", "Agent abc"}}, ADMIN_SCHEME, std::nullopt},
      {"another header", {{"X-Authorization", "Agent abc"}}, AGENT_SCHEME, std::nullopt},
      {"no header", {}, AGENT_SCHEME, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary head lives until the comparison is done, so the credentials may be a view into
    // its headers.
    EXPECT_EQ(credentials(head_with(c.headers), c.scheme), c.credentials);
  }
}

TEST(SandboxAuthentication, TheAdminSecretAdmitsItsTokenAndNothingElse) {
  const AdminSecret secret("0a1b2c3d4e5f");
  struct Case {
    std::string_view name;
    std::string_view given;
    bool admitted;
  };
  // The shorter and the longer text would pass a comparison that looked only at the length both
  // have in common, and an empty text would too.
  const Case cases[] = {
      {"the token", "0a1b2c3d4e5f", true},          {"a prefix", "0a1b2c3d4e5", false},
      {"a longer text", "0a1b2c3d4e5f0", false},    {"another case", "0A1B2C3D4E5F", false},
      {"one digit changed", "0a1b2c3d4e5e", false}, {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secret.admits(c.given), c.admitted);
  }
}

TEST(SandboxRequestLog, KeepsBodiesWithoutTheValuesOfSecretsAndBounded) {
  const std::string long_text(LOGGED_BODY_BYTES + 10, 'a');
  struct Case {
    std::string_view name;
    std::string body;
    std::string logged;
  };
  // JSON without secrets keeps even its double blank, while JSON with one is written anew with its
  // members sorted. Short names count only as words: "user_pin" and "otpCode" are masked, but
  // "shipping" contains "pin" and "footprint" contains "otp" without being secrets. Text that is
  // not JSON is replaced whole. In the last case the cut must come after the masking, as a body
  // cut first would no longer parse as JSON.
  const Case cases[] = {
      {"JSON without secrets stays byte for byte", R"({ "item_id": 5,  "note": "x" })",
       R"({ "item_id": 5,  "note": "x" })"},
      {"a secret's name in any case", R"({"Access_Token":"t","n":1})", R"({"Access_Token":"[redacted]","n":1})"},
      {"a secret's name inside a longer name", R"({"newPassword":"p"})", R"({"newPassword":"[redacted]"})"},
      {"the other names of secrets",
       R"({"Authorization":"a","passwd":"b","PIN":"c","user_pin":"d","otpCode":"e","shipping":"f","footprint":"g"})",
       R"({"Authorization":"[redacted]","PIN":"[redacted]","footprint":"g","otpCode":"[redacted]","passwd":"[redacted]",)"
       R"("shipping":"f","user_pin":"[redacted]"})"},
      {"secrets in a top-level array", R"([{"apikey":"k"},{"n":2}])", R"([{"apikey":"[redacted]"},{"n":2}])"},
      {"a value that mentions a secret is no secret", R"({"note":"my token is gone"})",
       R"({"note":"my token is gone"})"},
      {"text naming a secret in any case", "PASSPHRASE=x", "[redacted]"},
      {"text naming a short secret as a word", "pin=1234&item=5", "[redacted]"},
      {"text holding it only inside a word", "shipping=fast", "shipping=fast"},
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

TEST(SandboxRequestLog, MasksEveryHeaderOfTheSecretClasses) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::string logged;
  };
  // One byte over the bound is enough to be cut. The table only views this text, so it has to
  // outlive the table.
  const std::string long_value(LOGGED_TEXT_BYTES + 1, 'v');
  // The two authorization headers keep their scheme word, which tells a reader how a client tried
  // to log in; the other secret headers are masked whole. Names match in any case, and ordinary
  // headers are kept up to the bound.
  const Case cases[] = {
      {"Authorization", "Agent abc", "Agent ***"},
      {"proxy-authorization", "Basic dXNlcjpwdw==", "Basic ***"},
      {"Cookie", "session=abc", "***"},
      {"Set-Cookie", "id=1", "***"},
      {"X-Api-Key", "k", "***"},
      {"X-Auth-Token", "t", "***"},
      {"X-Client-Secret", "s", "***"},
      {"X-Session-Id", "s", "***"},
      {"Sec-WebSocket-Key", "k", "***"},
      {"Content-Type", "application/json", "application/json"},
      {"User-Agent", long_value, long_value.substr(0, LOGGED_TEXT_BYTES) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logged_header(c.name, c.value), c.logged);
  }
}

TEST(SandboxRequestLog, AnEntryIsBoundedAndSaysWhatWasCut) {
  httpd::RequestHead head = head_with({{"Host", "127.0.0.1"}, {"User-Agent", std::string(10'000, 'u')}});
  head.query = std::string(10'000, 'q');
  Received received;
  // The body is valid JSON of 8,388,610 bytes without a secret, so nothing but the bound on logged
  // bodies can shorten it.
  received.body = "{" + std::string(8 * 1024 * 1024, ' ') + "}";
  for (int i = 0; i < 100; ++i) received.uploads.push_back(Upload{"files", std::string(10'000, 'f'), "image/png", "x"});
  const Json entry = log_entry(head, std::string(10'000, 'p'), received);
  // Apart from the body, the rest of the entry has to fit in 64 KiB, although the names of the
  // hundred uploads alone come to 1,000,000 bytes.
  EXPECT_LT(write_json(entry).size(), LOGGED_BODY_BYTES + 64 * 1024);
  EXPECT_EQ(entry["files"].size(), LOGGED_FILES);
  // The names of the shortened members are listed in this fixed order. An entry that was kept
  // whole has no such member at all, as the next check shows.
  EXPECT_EQ(entry["truncated"], Json::array({"path", "query", "headers", "body", "files"}));
  EXPECT_EQ(log_entry(head_with({{"Host", "127.0.0.1"}}), "/api/health", Received{}).contains("truncated"), false);

  RequestLog log(200, 1024 * 1024);
  for (int i = 0; i < 10; ++i) log.record(Json{{"n", i}});
  log.record(entry);
  EXPECT_EQ(log.recent(200).size(), 11u) << "one request's entry evicts nothing from a log with room";
  // Asking for one entry gives the newest, which is the large one just recorded. Its seq of 11
  // follows the ten small entries.
  const Json summary = log.recent(1, LogView::Summary)[0];
  EXPECT_FALSE(summary.contains("body") || summary.contains("headers") || summary.contains("files"));
  EXPECT_EQ(summary["seq"], 11);
  EXPECT_LT(write_json(summary).size(), 8u * LOGGED_TEXT_BYTES);
}

TEST(SandboxRequestLog, MasksTheAuthorizationButForItsScheme) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::string_view masked;
  };
  // Everything after the first blank is masked, further blanks included. Text without a blank may
  // itself be the credential, so no part of it is shown.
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

TEST(SandboxHeadCheck, OnlyLoopbackHostsAndOriginsAndUncodedBodiesPass) {
  struct Case {
    std::string_view name;
    httpd::Headers headers;
    int status;  // 0: let through
  };
  // The port is ignored, but the host must match as a whole: "127.0.0.1.evil.example" only begins
  // like a loopback address and can resolve to anywhere. A missing Host is refused, while a
  // missing Origin is accepted, as clients other than browsers usually send none. A coded body is
  // refused with 415 instead of 403, and "identity" stands for no coding.
  const Case cases[] = {
      {"an address", {{"Host", "127.0.0.1:8080"}}, 0},
      {"another loopback address", {{"Host", "127.3.2.1"}}, 0},
      {"localhost", {{"Host", "LocalHost:1"}}, 0},
      {"IPv6 loopback", {{"Host", "[::1]:8080"}}, 0},
      {"the dashboard's own page", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, 0},
      {"an identity coding", {{"Host", "127.0.0.1"}, {"Content-Encoding", "identity"}}, 0},
      {"a name that starts like a loopback address", {{"Host", "127.0.0.1.evil.example"}}, 403},
      {"a rebound name", {{"Host", "evil.example:8080"}}, 403},
      {"a loopback name as a subdomain", {{"Host", "localhost.evil.example"}}, 403},
      {"no Host", {}, 403},
      {"a foreign page", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}}, 403},
      {"a foreign page named like a loopback address",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1.evil.example:8080"}},
       403},
      {"an opaque origin", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, 403},
      {"a compressed body", {{"Host", "127.0.0.1"}, {"Content-Encoding", "gzip"}}, 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = check_head(head_with(c.headers));
    EXPECT_EQ(refused ? refused->status : 0, c.status);
    if (refused) {
      const auto body = read_json(refused->body);
      ASSERT_TRUE(body && body->contains("detail")) << refused->body;
      EXPECT_TRUE((*body)["detail"].is_string());
    }
  }
  // The text handed in is not what the client sees: for 413 the answer states the limit itself, 8
  // times 1024 times 1024 bytes.
  const auto too_large = read_json(refusal(413, "whatever the layer says").body);
  EXPECT_EQ(too_large.value_or(Json())["detail"], "Request body too large (limit 8388608 bytes)");
}

TEST(SandboxProblems, AFourTwentyTwoListsTheFirstProblemsAndCountsTheRest) {
  Problems problems;
  const std::string long_name(1000, 'n');
  problems.add(Json::array({"body", long_name}), "extra fields not permitted", "value_error.extra");
  // With the one above this makes 25 problems. The long name and m1 to m19 are listed, and m20 to
  // m24 are counted as "5 more" in one closing row, so the detail has PROBLEMS_LISTED + 1 rows.
  for (int i = 1; i < 25; ++i) {
    problems.add(Json::array({i < 21 ? "body" : "query", "m" + std::to_string(i)}), std::string(500, 'x'), "t");
  }
  const Json detail = problems.answer().body["detail"];
  ASSERT_EQ(detail.size(), PROBLEMS_LISTED + 1);
  EXPECT_EQ(detail[0]["loc"][1], long_name.substr(0, PROBLEM_TEXT_BYTES) + "...") << "a name an agent sent is cut";
  EXPECT_EQ(detail[1]["msg"], std::string(PROBLEM_TEXT_BYTES, 'x') + "...");
  EXPECT_EQ(detail.back(), (Json{{"loc", Json::array({"body"})},
                                 {"msg", "5 more problems not listed"},
                                 {"type", "value_error.more_problems"}}));
  Problems one_more;
  // The loop includes the bound, so exactly one problem is left over, and the message must use the
  // singular.
  for (std::size_t i = 0; i <= PROBLEMS_LISTED; ++i) one_more.add(Json::array({"query", "q"}), "m", "t");
  EXPECT_EQ(one_more.answer().body["detail"].back()["msg"], "1 more problem not listed");
}

TEST(SandboxJsonBodies, AreReadOnlyUpToTheirBoundOfValues) {
  // Builds an object such as {"m0":0,"m1":0}, whose values are its members and the object itself.
  const auto members = [](std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":0";
    return text + "}";
  };
  struct Case {
    std::string_view name;
    std::string text;
    bool too_many;
  };
  // Because the object counts too, MAX_JSON_VALUES - 1 members reach the bound exactly and one
  // more exceeds it. In the case with the escaped quote, a scan that ended the string there would
  // count the commas after it as values. The row of opening brackets is not valid JSON and is
  // still found too large, so the check does not depend on a successful parse.
  const Case cases[] = {
      {"a small object", R"({"item_id":5,"quantity":[1,2]})", false},
      {"the bound exactly", members(MAX_JSON_VALUES - 1), false},
      {"one member more", members(MAX_JSON_VALUES), true},
      {"commas inside strings are no values", "[\"" + std::string(2 * MAX_JSON_VALUES, ',') + "\"]", false},
      {"an escaped quote does not end a string", "[\"\\\"" + std::string(2 * MAX_JSON_VALUES, ',') + "\"]", false},
      {"not even JSON", std::string(2 * MAX_JSON_VALUES, '['), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(too_many_json_values(c.text), c.too_many);
  }
  // The bound also has to hold where a request body is read: the caller gets a ready 422 answer
  // whose first problem names the cause.
  const auto refused = object_body(members(600'000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 422);
  EXPECT_EQ(refused.error().body["detail"][0]["type"], "value_error.jsondecode.too_many_values");
}

TEST(SandboxRequestTarget, DecodesPercentEscapesAndQueryPairs) {
  // Escapes work with small hex digits as well, and a percent sign without two hex digits after it
  // stays as it is.
  EXPECT_EQ(percent_decode("/api/v1/items/%35%2f+x%", PlusSign::Kept), "/api/v1/items/5/+x%");
  // A plus sign becomes a blank, but the one that comes from %2B must survive, so decoded
  // characters may not be looked at a second time.
  EXPECT_EQ(percent_decode("a+b%2Bc%zz", PlusSign::Blank), "a b+c%zz");
  // The first equals sign ends the name, so the later one and the decoded %3D belong to the value.
  // The empty piece between two ampersands is skipped, and a name without an equals sign gets an
  // empty value.
  EXPECT_EQ(query_pairs("keyword=red+bike&limit=20&&flag&q=a%3Db=c"),
            (Query{{"keyword", "red bike"}, {"limit", "20"}, {"flag", ""}, {"q", "a=b=c"}}));
  EXPECT_EQ(query_pairs(""), Query{});
}

}  // namespace
}  // namespace kestrova::sandbox
