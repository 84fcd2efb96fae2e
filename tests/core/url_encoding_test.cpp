// Query strings: the form encoding of names and values, the pairs of a params object, and the URL.
#include <kestrova/url_encoding.hpp>

#include "scripted_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {
namespace {

// Checks the path from a params object to a request target, first in parts and then end to end.
// query_pairs flattens the object into name and value texts, and with_query encodes both and joins
// them to a URL, by the same rules the form_urlencode table sets. The tables name their rows and
// trace the name, so a failure points at the row. The last test chains the two functions and sends
// the result over a real connection, where a mistake that the tables share with the encoder would
// show.
TEST(FormUrlencode, KeepsOnlyLettersDigitsAndFourMarks) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view encoded;
  };
  // The control-byte row gives its length, 3, because a string_view made from a bare literal ends
  // at the first NUL and would drop the last byte. Non-ASCII text is encoded byte by byte: é is C3
  // A9 and becomes %C3%A9.
  const Case cases[] = {
      {"blank becomes plus", "red bike", "red+bike"},
      {"timestamp", "2024-01-01T00:00:00Z", "2024-01-01T00%3A00%3A00Z"},
      {"kept as is", "AZaz09*-._", "AZaz09*-._"},
      {"tilde is not kept", "~", "%7E"},
      {"separators", "a&b=c;d", "a%26b%3Dc%3Bd"},
      {"plus and percent", "1+1%", "1%2B1%25"},
      {"URL delimiters", "/?#[]@!$'(),", "%2F%3F%23%5B%5D%40%21%24%27%28%29%2C"},
      {"non-ASCII as UTF-8 bytes", "caf\xC3\xA9 \xE2\x80\x94", "caf%C3%A9+%E2%80%94"},
      {"control bytes", std::string_view("\t\n\0", 3), "%09%0A%00"},
      {"high bytes upper-case hex", "\xff\xab", "%FF%AB"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(form_urlencode(c.text), c.encoded);
  }
}

TEST(QueryPairs, OnePairPerMemberInKeyOrder) {
  struct Case {
    std::string_view name;
    Json params;
    QueryPairs pairs;
  };
  // The first row writes limit before keyword and expects keyword first, so pairs follow the order
  // of the keys and not of writing. 10.0 must keep its fraction, and 18446744073709551615 is the
  // largest unsigned 64-bit value, which a detour through double would round.
  const Case cases[] = {
      {"strings without quotes, integers as JSON",
       Json{{"limit", 20}, {"keyword", "red bike"}},
       {{"keyword", "red bike"}, {"limit", "20"}}},
      {"number kinds as written",
       Json{{"a", 1.5}, {"b", 10.0}, {"c", -3}, {"d", 18446744073709551615ULL}},
       {{"a", "1.5"}, {"b", "10.0"}, {"c", "-3"}, {"d", "18446744073709551615"}}},
      {"other values as compact JSON",
       Json{{"t", true}, {"n", nullptr}, {"l", Json::array({1, "x"})}, {"o", Json{{"k", "v"}}}},
       {{"l", R"([1,"x"])"}, {"n", "null"}, {"o", R"({"k":"v"})"}, {"t", "true"}}},
      {"empty string kept", Json{{"before", ""}}, {{"before", ""}}},
      {"empty object", Json::object(), {}},
      {"array gives none", Json::array({1, 2}), {}},
      {"string gives none", Json("q"), {}},
      {"null gives none", Json(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query_pairs(c.params), c.pairs);
  }
}

TEST(WithQuery, AppendsEncodedPairsAfterQuestionMark) {
  struct Case {
    std::string_view name;
    std::string url;
    QueryPairs pairs;
    std::string_view expected;
  };
  // The joining mark depends on what the URL already holds: "?" when it has no query, "&" after
  // k=1, and nothing after a bare "?". A fragment has to stay last, and a "?" inside it does not
  // count as a query, so #f?g still gets ?a=2 before the "#".
  const Case cases[] = {
      {"no pairs, no question mark", "https://h/api/v1/items", {}, "https://h/api/v1/items"},
      {"search",
       "https://h/api/v1/items",
       {{"keyword", "red bike"}, {"limit", "20"}},
       "https://h/api/v1/items?keyword=red+bike&limit=20"},
      {"messages",
       "https://h/api/v1/conversations/7/messages",
       {{"before", "2024-01-01T00:00:00Z"}, {"limit", "50"}},
       "https://h/api/v1/conversations/7/messages?before=2024-01-01T00%3A00%3A00Z&limit=50"},
      {"names encoded too", "http://h/x", {{"a b&", "c=d"}}, "http://h/x?a+b%26=c%3Dd"},
      {"empty value", "http://h/x", {{"before", ""}}, "http://h/x?before="},
      {"order as given", "http://h/x", {{"z", "1"}, {"a", "2"}}, "http://h/x?z=1&a=2"},
      {"joins an existing query", "http://h/x?k=1", {{"a", "2"}}, "http://h/x?k=1&a=2"},
      {"fills an empty query", "http://h/x?", {{"a", "2"}}, "http://h/x?a=2"},
      {"stays ahead of a fragment", "http://h/x#top", {{"a", "2"}}, "http://h/x?a=2#top"},
      {"question mark inside the fragment", "http://h/x#f?g", {{"a", "2"}}, "http://h/x?a=2#f?g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_query(c.url, c.pairs), c.expected);
  }
}

// A form decoder written apart from the encoder (the scripted server's, applied to what it
// received on the wire) reads back exactly the names and values that were encoded.
TEST(WithQuery, RealServerDecodesThePairsBack) {
  // No answers are scripted, since the test needs just a plain 200 and the record of what arrived.
  test::ScriptedServer server(std::vector<test::ScriptedAnswer>{});

  // The values hold the characters that mean something in a query (&, =, +, %, #, ?) next to a
  // blank, a non-ASCII letter and two numbers, so a missed escape would split or change a pair.
  const Json params = {{"keyword", "red bike & café = 1+1% ~*"},
                       {"before", "2024-01-01T00:00:00Z"},
                       {"limit", 20},
                       {"min_price", 10.5},
                       {"a b/c?", "#x"}};
  const std::string target = with_query("/v1/items", query_pairs(params));
  httplib::Client client("127.0.0.1", server.port());
  client.set_url_encode(false);  // the target goes out byte for byte
  const auto answer = client.Get(target);

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const std::vector<test::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path(), "/v1/items");
  // Both numbers come back as text, and a multimap would also show a name that arrived twice.
  const std::multimap<std::string, std::string> expected = {{"keyword", "red bike & café = 1+1% ~*"},
                                                            {"before", "2024-01-01T00:00:00Z"},
                                                            {"limit", "20"},
                                                            {"min_price", "10.5"},
                                                            {"a b/c?", "#x"}};
  EXPECT_EQ(requests[0].query(), expected);
}

}  // namespace
}  // namespace kestrova
