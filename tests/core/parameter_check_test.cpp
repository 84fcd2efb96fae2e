// The argument check: which faults each rule set finds, and the exact words of each.
#include <kestrova/parameter_check.hpp>

#include "test_values.hpp"

#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
namespace {

// Each test runs JSON arguments through check_arguments with ArgumentRules::Schema against the
// parameters of a registered tool and compares the fault texts word for word. The helper details
// reduces the faults to their texts and keeps their order, so a change of order fails a test just
// as a change of wording does. The check can also rewrite the arguments it is given, which one
// test reads back as JSON. faults_error then joins the faults into a single message, whose length
// is bounded by FAULTS_LISTED.
std::vector<std::string> details(const std::vector<ArgumentFault>& faults) {
  std::vector<std::string> texts;
  for (const ArgumentFault& fault : faults) texts.push_back(fault.detail);
  return texts;
}

// The name has to be one that find_tool knows, because the result is reached through the pointer
// it returns. The expected texts in the tables quote limits, defaults of wording and argument
// names of these definitions, so editing a tool's parameters can change what a case must expect.
const ToolParameters& parameters_of(std::string_view tool) {
  const ToolDef* def = find_tool(tool);
  EXPECT_TRUE(def) << tool;
  return def->parameters;
}

// One call and the fault texts it must give, in order; an empty expected list means the arguments
// conform.
struct SchemaCase {
  std::string_view name;
  std::string_view tool;
  std::string_view arguments;
  std::vector<std::string> expected;
};

// Faults come out ordered by argument name, not by their place in the JSON: the case with several
// at once gives sort, limit, query and category_id, and expects category_id, limit, query, sort. A
// value of the wrong type is reported for its type alone, while one of the right type is then held
// to its range or its allowed values.
TEST(CheckArguments, SchemaRulesNameWhatWasExpectedAndWhatCame) {
  // 18446744073709551615 is an integer, but larger than the signed 64-bit maximum
  // 9223372036854775807, so its text names that bound and not a wrong type. A misspelt required
  // argument gives two faults, since itemId is unexpected and item_id is still missing.
  const std::vector<SchemaCase> cases = {
      {"conforming", "place_order", R"({"item_id":4,"quantity":2})", {}},
      {"string for an integer",
       "get_item",
       R"({"item_id":"15"})",
       {R"(item_id: expected an integer, got the string "15")"}},
      {"fraction for an integer",
       "get_item",
       R"({"item_id":15.5})",
       {"item_id: expected an integer, got the number 15.5"}},
      {"object for an integer", "get_item", R"({"item_id":{}})", {"item_id: expected an integer, got an object"}},
      {"null for a string",
       "send_message",
       R"({"conversation_id":1,"content":null})",
       {"content: expected a string, got null"}},
      {"boolean for an array", "upload_image", R"({"paths":true})", {"paths: expected an array of strings, got true"}},
      {"element of an array",
       "upload_image",
       R"({"paths":["a.png",3]})",
       {"paths[1]: expected a string, got the number 3"}},
      {"integer beyond 64 bits",
       "get_order",
       R"({"order_id":18446744073709551615})",
       {"order_id: expected an integer at most 9223372036854775807, got the number 18446744073709551615"}},
      {"above the maximum",
       "search_items",
       R"({"limit":500})",
       {"limit: expected an integer at most 100, got the number 500"}},
      {"below the minimum",
       "place_order",
       R"({"item_id":4,"quantity":0})",
       {"quantity: expected an integer at least 1, got the number 0"}},
      {"below a fractional minimum",
       "wallet_withdraw",
       R"({"amount":0.001})",
       {"amount: expected a number at least 0.01, got the number 0.001"}},
      {"not an allowed value",
       "search_items",
       R"({"sort":"cheapest"})",
       {R"(sort: expected one of "newest", "price_asc" or "price_desc", got the string "cheapest")"}},
      {"missing", "pay_order", "{}", {"missing required argument 'order_id' (an integer)"}},
      {"unknown with a near name",
       "search_items",
       R"({"query":"phone"})",
       {"unexpected argument 'query'; did you mean 'q'?"}},
      {"unknown with nothing near",
       "place_order",
       R"({"item_id":4,"coupon":"X"})",
       {"unexpected argument 'coupon'; the arguments are item_id and quantity"}},
      {"unknown on a tool without arguments",
       "ping",
       R"({"verbose":true})",
       {"unexpected argument 'verbose'; this tool takes no arguments"}},
      {"several at once, by name",
       "search_items",
       R"({"sort":1,"limit":"ten","query":"x","category_id":2.5})",
       {"category_id: expected an integer, got the number 2.5", R"(limit: expected an integer, got the string "ten")",
        "unexpected argument 'query'; did you mean 'q'?", "sort: expected a string, got the number 1"}},
      {"a misspelt required argument",
       "get_item",
       R"({"itemId":15})",
       {"unexpected argument 'itemId'; did you mean 'item_id'?", "missing required argument 'item_id' (an integer)"}},
  };
  for (const SchemaCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed afresh for each case and not const, because the check may change the value in place.
    Json arguments = test::json_of(c.arguments);
    EXPECT_EQ(details(check_arguments(parameters_of(c.tool), arguments, ArgumentRules::Schema)), c.expected);
  }
}

// The repeats are passed as paths beside the arguments, since the parsed object holds one value
// for a name. They are sorted in with the other faults, here credential, note, quantity. The
// argument quantity gets one fault, for the repeat, and none for its value 500.
TEST(CheckArguments, RepeatedMembersAreFaultsOfTheirOwn) {
  Json arguments = test::json_of(R"({"item_id":4,"quantity":500,"note":1})");
  // A path of one step is worded as an argument, while a longer one is joined with dots and stands
  // without that word, as in 'credential.api_key'.
  const std::vector<JsonPath> repeated = {{"quantity"}, {"credential", "api_key"}};
  const std::vector<ArgumentFault> faults =
      check_arguments(parameters_of("place_order"), arguments, ArgumentRules::Schema, repeated);
  EXPECT_EQ(details(faults), (std::vector<std::string>{"'credential.api_key' given more than once",
                                                       "unexpected argument 'note'; the arguments are item_id and "
                                                       "quantity",
                                                       "argument 'quantity' given more than once"}));
  // Index 2 is quantity because of the order by name.
  EXPECT_EQ(faults[2].kind, FaultKind::Repeated);
  EXPECT_EQ(faults[2].argument, "quantity");
  EXPECT_EQ(faults_error(faults).message(),
            "Invalid arguments: 'credential.api_key' given more than once; unexpected argument 'note'; the arguments "
            "are item_id and quantity; argument 'quantity' given more than once");
}

// 32.0 is the integer 32, in place, so the handler reads an integer; 32.5 stays what it is.
TEST(CheckArguments, AWholeNumberWhereAnIntegerIsExpectedBecomesOne) {
  Json arguments = test::json_of(R"({"item_id":32.0,"quantity":2e0})");
  EXPECT_TRUE(check_arguments(parameters_of("place_order"), arguments, ArgumentRules::Schema).empty());
  EXPECT_EQ(write_json(arguments), R"({"item_id":32,"quantity":2})");
  Json prices = test::json_of(R"({"max_price":12.0})");
  // max_price takes any number, so 12.0 conforms as it is and keeps its fraction when written
  // back.
  EXPECT_TRUE(check_arguments(parameters_of("search_items"), prices, ArgumentRules::Schema).empty());
  EXPECT_EQ(write_json(prices), R"({"max_price":12.0})");
}

TEST(CheckArguments, ALongStringIsShownCutAtACharacterBoundary) {
  // The string has 58 + 2 + 2 = 62 bytes, as each of the two last characters takes two bytes in
  // UTF-8. The text shown keeps 60 of them: the first such character whole, the second left out
  // whole, then the dots.
  Json arguments = Json::object({{"item_id", std::string(58, 'x') + "\xC3\xA9\xC3\xA9"}});
  EXPECT_EQ(details(check_arguments(parameters_of("get_item"), arguments, ArgumentRules::Schema)),
            (std::vector<std::string>{"item_id: expected an integer, got the string \"" + std::string(58, 'x') +
                                      "\xC3\xA9...\""}));
}

// An answer about a call stays a few KiB whatever the call: names are cut, and past twenty faults
// the rest are counted.
TEST(CheckArguments, AnswersStaySmallWhateverTheCall) {
  Json arguments = Json::object({{"item_id", 4}});
  // Counting from 10000 gives every name five digits, so order by name is also order by number and
  // unknown_10000 comes first.
  for (int i = 0; i < 5000; ++i) arguments["unknown_" + std::to_string(10000 + i) + std::string(100, 'x')] = i;
  std::vector<JsonPath> repeated;
  // The same path 5000 times gives 5000 faults, as repeats are not merged. The name sorts after
  // every unknown_ name, so these faults fill the end of the list.
  for (int i = 0; i < 5000; ++i) repeated.push_back({"zzz_twice"});
  const std::vector<ArgumentFault> faults =
      check_arguments(parameters_of("place_order"), arguments, ArgumentRules::Schema, repeated);
  ASSERT_EQ(faults.size(), 10000u);
  // The cut name keeps 60 characters: the 13 of unknown_10000 and 47 of the 100 that follow.
  EXPECT_EQ(faults[0].detail, "unexpected argument 'unknown_10000" + std::string(47, 'x') +
                                  "...'; the arguments are item_id and quantity");
  const std::string message = faults_error(faults).message();
  EXPECT_LT(message.size(), 4096u);
  // Twenty of the 10000 faults are listed, which leaves 9980 to be counted.
  EXPECT_TRUE(message.ends_with("; 9980 more faults not listed")) << message.substr(message.size() - 100);

  // One past the limit checks the singular wording of the tail; exactly at the limit, below, there
  // must be no tail.
  const std::vector<ArgumentFault> one_more(FAULTS_LISTED + 1, faults.back());
  EXPECT_TRUE(faults_error(one_more).message().ends_with("given more than once; 1 more fault not listed"));
  const std::vector<ArgumentFault> exactly(FAULTS_LISTED, faults.back());
  EXPECT_TRUE(faults_error(exactly).message().ends_with("given more than once"));
}

}  // namespace
}  // namespace kestrova
