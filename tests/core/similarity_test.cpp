// Suggestions for a mistyped name: the similarity measure and which candidate it picks.
#include <kestrova/similarity.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace kestrova {
namespace {

// Checks three functions that build on one another in purpose: a similarity measure from 0 to 1,
// the choice of the single best candidate above a mark, and a ranked list that also admits names
// sharing a word. The inputs are tool names and their misspellings, next to a few short words with
// values that can be worked out by hand.
TEST(JaroSimilarity, MatchesTheTextbookValues) {
  // All six letters match and one pair is swapped, so the value is (6/6 + 6/6 + 5/6) / 3 =
  // 0.944444.
  EXPECT_NEAR(jaro_similarity("MARTHA", "MARHTA"), 0.944444, 1e-5);
  EXPECT_NEAR(jaro_similarity("DIXON", "DICKSONX"), 0.766667, 1e-5);
  // Seven of eight letters match in order: (7/8 + 7/8 + 1) / 3 = 0.916667.
  EXPECT_NEAR(jaro_similarity("get_item", "get-item"), 0.916667, 1e-5);
  EXPECT_EQ(jaro_similarity("abc", "xyz"), 0.0);
  // The empty inputs have fixed results, since the formula would divide by a length of zero.
  EXPECT_EQ(jaro_similarity("", ""), 1.0);
  EXPECT_EQ(jaro_similarity("a", ""), 0.0);
}

TEST(MostSimilar, PicksTheClosestCandidatePastTheMark) {
  struct Case {
    std::string_view name;
    std::string_view word;
    std::vector<std::string_view> candidates;
    std::optional<std::string_view> expected;
  };
  // "get-iten" scores 0.917 against "get-item" and about 0.884 against "get-items", so the better
  // one wins although it is listed second. List order decides only between equal scores, as with
  // "abce" and "abcf" at 0.833 each.
  const Case cases[] = {
      {"a typo", "serch-items", {"get-item", "search-items"}, "search-items"},
      {"the closer of two", "get-iten", {"get-items", "get-item"}, "get-item"},
      {"equally close: the first", "abcd", {"abce", "abcf"}, "abce"},
      {"nothing alike", "xyz", {"search-items", "get-item"}, std::nullopt},
      // 0.67: alike in half the letters is below the mark.
      {"below the mark", "ab", {"ac"}, std::nullopt},
      {"no candidates", "get-item", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(most_similar(c.word, c.candidates), c.expected);
  }
}

TEST(ClosestNames, OffersTheSimilarAndThoseSharingAWordMostSimilarFirst) {
  const std::vector<std::string_view> tools = {"ping",        "search_items", "get_item",    "get_order",
                                               "get_wallet",  "publish_item", "update_item", "delist_item",
                                               "place_order", "pay_order"};
  // Four tools share the word "item" with "buy_item"; the limit of 3 leaves out delist_item.
  EXPECT_EQ(closest_names("buy_item", tools, 3),
            (std::vector<std::string_view>{"publish_item", "update_item", "get_item"}));
  EXPECT_EQ(closest_names("get_orders", tools, 3),
            (std::vector<std::string_view>{"get_order", "place_order", "pay_order"}));
  EXPECT_EQ(closest_names("search_items", tools, 1), (std::vector<std::string_view>{"search_items"}));
  // The limit is an upper bound: with nothing similar and no shared word the list stays empty.
  EXPECT_TRUE(closest_names("xyz", tools, 3).empty());
}

}  // namespace
}  // namespace kestrova
