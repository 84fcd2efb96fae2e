// The tool registry: the 20 definitions agents see, their schemas and effects, and the lookup by
// exact name.
#include <kestrova/tool_def.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
namespace {

using Names = std::vector<std::string_view>;

// Copies the views into a vector of strings, because std::span has no comparison of its own and
// the tests compare these lists in order.
std::vector<std::string> to_strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

// Returns the names in the order the JSON object enumerates them, which is alphabetical and not
// the order a tool's author would list them in. A schema without "properties" makes at() throw and
// so fails the calling test.
std::vector<std::string> property_names(const Json& schema) {
  std::vector<std::string> names;
  for (const auto& [name, _] : schema.at("properties").items()) names.push_back(name);
  return names;
}

// What a tool's schema says beyond its parameters' own schemas, plus the record's other fields.
struct ToolCase {
  std::string_view name;
  std::string_view scope;
  std::uint8_t tier;
  Names properties;  // in enumeration order
  Names required;    // empty: no "required" member at all
  Names limits;
};

// The rows follow the registry's own order, since one test compares the two by position; a tool
// added to the registry needs its row at the same place. Properties are alphabetical, but required
// names keep the order the schema lists them in: publish_item starts its properties with
// category_id and its required names with title.
const ToolCase TOOL_CASES[] = {
    {"ping", "items:read", 0, {}, {}, {}},
    {"search_items", "items:read", 1, {"category_id", "limit", "max_price", "min_price", "q", "sort"}, {}, {}},
    {"get_item", "items:read", 1, {"item_id"}, {"item_id"}, {}},
    {"list_categories", "items:read", 1, {}, {}, {}},
    {"get_order", "orders:read", 1, {"order_id"}, {"order_id"}, {}},
    {"get_wallet", "payment:spend", 1, {}, {}, {}},
    {"list_conversations", "messages:read", 1, {}, {}, {}},
    {"get_messages", "messages:read", 1, {"before", "conversation_id", "limit"}, {"conversation_id"}, {}},
    {"upload_image", "items:publish", 3, {"paths"}, {"paths"}, {}},
    {"publish_item",
     "items:publish",
     3,
     {"category_id", "condition", "description", "image_ids", "price", "structured_attributes", "title"},
     {"title", "description", "price", "category_id"},
     {}},
    {"update_item",
     "items:edit",
     3,
     {"condition", "description", "image_ids", "item_id", "price", "structured_attributes", "title"},
     {"item_id"},
     {}},
    {"delist_item", "items:edit", 3, {"item_id"}, {"item_id"}, {}},
    {"contact_seller", "messages:send", 2, {"item_id", "message"}, {"item_id", "message"}, {}},
    {"send_message", "messages:send", 2, {"content", "conversation_id"}, {"conversation_id", "content"}, {}},
    {"place_order", "orders:create", 4, {"item_id", "quantity"}, {"item_id"}, {}},
    {"pay_order", "payment:spend", 4, {"order_id"}, {"order_id"}, {"per_tx_limit", "balance_limit"}},
    {"wallet_withdraw", "payment:withdraw", 4, {"amount"}, {"amount"}, {"per_tx_limit", "daily_spend"}},
    {"reveal_credential", "delivery:read", 4, {"order_id"}, {"order_id"}, {}},
    {"confirm_order", "orders:create", 4, {"order_id"}, {"order_id"}, {}},
    {"deliver_credential", "delivery:write", 4, {"credential", "order_id"}, {"order_id", "credential"}, {}},
};

TEST(ToolRegistry, HoldsTheTwentyToolsInTheirFixedOrder) {
  const auto tools = tool_registry();
  // The sizes must match before the loop, which uses one index for both lists.
  ASSERT_EQ(tools.size(), std::size(TOOL_CASES));
  // Duplicates are counted separately because a lookup by name could reach only one of two tools
  // with the same name.
  std::set<std::string_view> distinct;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, TOOL_CASES[i].name) << "position " << i;
    distinct.insert(tools[i].name);
  }
  EXPECT_EQ(distinct.size(), tools.size());
}

// Commands and calls point at these definitions, so every call must give the very same ones.
TEST(ToolRegistry, EveryCallGivesTheSameDefinitions) {
  // Equal addresses show that both calls return a reference to one object.
  EXPECT_EQ(&tool_registry(), &tool_registry());
  // Plain auto drops the reference, so these are two copies, and the loop compares them field by
  // field.
  const auto first = tool_registry();
  const auto second = tool_registry();
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(first[i].name);
    EXPECT_EQ(first[i].name, second[i].name);
    EXPECT_EQ(first[i].description, second[i].description);
    EXPECT_EQ(first[i].scope, second[i].scope);
    EXPECT_EQ(first[i].tier, second[i].tier);
    EXPECT_EQ(first[i].input_schema, second[i].input_schema);
    EXPECT_EQ(to_strings(first[i].sandbox_limits), to_strings(second[i].sandbox_limits));
    EXPECT_EQ(first[i].validates_attributes, second[i].validates_attributes);
    EXPECT_EQ(first[i].effect, second[i].effect);
    EXPECT_EQ(first[i].handler, second[i].handler);
  }
}

// The tier says what a tool may touch and the effect what a call does; they must agree on the
// tools that change nothing, which the read-only MCP server offers and the catalog shows as tiers.
TEST(ToolRegistry, ToolsThatOnlyReadAreExactlyTiersZeroAndOne) {
  for (const auto& tool : tool_registry()) {
    SCOPED_TRACE(tool.name);
    // Comparing the two conditions for equality tests both directions: a tool of tier 0 or 1 that
    // changes something fails, and so does a higher tier marked as reading. reveal_credential has
    // tier 4, so it may not count as a reading tool even though its result is information.
    EXPECT_EQ(tool.effect == Effect::Reads, tool.tier <= 1);
    EXPECT_NE(tool.handler, nullptr);
  }
}

// GoogleTest finds this function through the namespace of ToolCase and uses it to print the
// parameter; without it, a failing case would be shown as raw bytes.
void PrintTo(const ToolCase& c, std::ostream* out) {
  *out << c.name;
}

// Turns each row into a test of its own, so a failed assertion for one tool does not keep the
// others from being checked.
class ToolContents : public testing::TestWithParam<ToolCase> {};

TEST_P(ToolContents, MatchesItsRow) {
  const ToolCase& c = GetParam();
  const auto tool = find_tool(c.name);
  // find_tool() gives a null pointer for an unknown name, so this has to stop the test before the
  // fields are read.
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->name, c.name);
  EXPECT_EQ(tool->scope, c.scope);
  EXPECT_EQ(tool->tier, c.tier);
  EXPECT_EQ(property_names(tool->input_schema), std::vector<std::string>(c.properties.begin(), c.properties.end()));
  // A tool without mandatory arguments leaves the member out altogether; an empty array would fail
  // here.
  if (c.required.empty()) {
    EXPECT_FALSE(tool->input_schema.contains("required")) << write_json(tool->input_schema);
  } else {
    EXPECT_EQ(tool->input_schema.at("required"), Json(std::vector<std::string>(c.required.begin(), c.required.end())));
  }
  EXPECT_EQ(to_strings(tool->sandbox_limits), std::vector<std::string>(c.limits.begin(), c.limits.end()));
  // publish_item is the one tool with this mark. update_item takes structured_attributes as well,
  // but must not carry it.
  EXPECT_EQ(tool->validates_attributes, c.name == "publish_item");
}

INSTANTIATE_TEST_SUITE_P(EachTool, ToolContents, testing::ValuesIn(TOOL_CASES),
                         [](const testing::TestParamInfo<ToolCase>& param_info) {
                           // Test names may hold letters, digits and underscores and must be
                           // unique, which tool names in lower snake case satisfy as they are.
                           return std::string(param_info.param.name);
                         });

// Agents read these texts; the em dash must be U+2014 and the quotes plain apostrophes.
TEST(ToolRegistry, DescriptionsAreExact) {
  struct Case {
    std::string_view name;
    std::string_view description;
  };
  // The em dash is written as its three UTF-8 bytes, which makes the expected text independent of
  // the source file's encoding. A hex escape takes in all hex digits that follow it, so the blank
  // after \x94 is needed to end it: a letter from a to f in its place would become part of the
  // number.
  const Case cases[] = {
      {"ping", "Connectivity check. Returns 'pong' and backend health status."},
      {"search_items",
       "Search items listed on Tarvenna. Supports keyword + category + price range filtering. Results include "
       "trust_score (may be null until computed) \xE2\x80\x94 when present, prefer items with a higher trust_score."},
      {"delist_item",
       "Delist (take down) one of your own item listings. The item is set to 'delisted' and removed from search. "
       "Only the seller who owns it can do this."},
      {"reveal_credential",
       "Reveal (decrypt) the digital credential the seller delivered for a purchased order. Only the buyer can call "
       "this, and only after the order is delivered (shipped/completed). Returns the plaintext credential "
       "\xE2\x80\x94 handle it securely."},
      {"get_wallet", "Get the current user's wallet balance and recent transactions."},
      {"publish_item",
       "Publish a new item listing on Tarvenna. For categories with schema support, structured_attributes will be "
       "validated against the category schema (Helmora-assisted)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tool = find_tool(c.name);
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->description, c.description);
  }
}

TEST(ToolRegistry, PingSchemaIsClosedAndEmpty) {
  const auto ping = find_tool("ping");
  ASSERT_TRUE(ping);
  // A tool without arguments still has a "properties" object, and additionalProperties is false,
  // so a call that passes an argument does not fit the schema.
  EXPECT_EQ(write_json(ping->input_schema), R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

// The exact schema of single parameters where tools differ or where number kinds show.
TEST(ToolRegistry, ParameterSchemasAreExact) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string_view parameter;
    std::string_view schema;
  };
  // The comparison is on written text, so the members stand in alphabetical order and the kind of
  // number shows: an integer default is 20, not 20.0. Some rows use the raw string delimiter j
  // because their text contains a closing parenthesis followed by a quote, as in "(CNY)", which
  // would end a plain raw string early. Backslashes inside the raw strings are part of the JSON
  // and escape its inner quotes.
  const Case cases[] = {
      {"search limit", "search_items", "limit", R"({"default":20,"maximum":100,"type":"integer"})"},
      {"messages limit", "get_messages", "limit", R"({"default":50,"maximum":200,"type":"integer"})"},
      {"sort has enum and default", "search_items", "sort",
       R"({"default":"newest","enum":["newest","price_asc","price_desc"],"type":"string"})"},
      {"price filter", "search_items", "max_price", R"j({"description":"Maximum price (CNY)","type":"number"})j"},
      {"condition has no default", "publish_item", "condition",
       R"({"enum":["new","almost_new","used"],"type":"string"})"},
      {"quantity", "place_order", "quantity", R"({"default":1,"minimum":1,"type":"integer"})"},
      {"amount minimum is a double", "wallet_withdraw", "amount",
       R"j({"description":"Amount to withdraw (CNY)","minimum":0.01,"type":"number"})j"},
      {"paths", "upload_image", "paths",
       R"({"description":"Local image file paths to upload","items":{"type":"string"},"type":"array"})"},
      {"publish image ids", "publish_item", "image_ids",
       R"({"description":"Image ids from upload_image","items":{"type":"string"},"type":"array"})"},
      {"update image ids", "update_item", "image_ids",
       R"({"description":"Image ids from upload_image","items":{"type":"string"},"type":"array"})"},
      {"attributes with quotes", "publish_item", "structured_attributes",
       R"j({"description":"Category-specific attributes (e.g. {\"brand\": \"Apple\", \"storage_gb\": 256})","type":"object"})j"},
      {"credential with quotes", "deliver_credential", "credential",
       R"({"description":"Credential payload, e.g. {\"api_key\": \"...\"}","type":"object"})"},
      {"update title undescribed", "update_item", "title", R"({"type":"string"})"},
      {"update description undescribed", "update_item", "description", R"({"type":"string"})"},
      {"update price undescribed", "update_item", "price", R"({"type":"number"})"},
      {"update attributes undescribed", "update_item", "structured_attributes", R"({"type":"object"})"},
      {"get item id", "get_item", "item_id", R"({"description":"Item ID","type":"integer"})"},
      {"update item id", "update_item", "item_id", R"({"description":"Item ID to update","type":"integer"})"},
      {"delist item id", "delist_item", "item_id", R"({"description":"Item ID to delist","type":"integer"})"},
      {"contact item id", "contact_seller", "item_id",
       R"({"description":"ID of the item whose seller to contact","type":"integer"})"},
      {"order item id", "place_order", "item_id", R"({"description":"Item ID to order","type":"integer"})"},
      {"pay order id", "pay_order", "order_id", R"({"description":"Order ID to pay","type":"integer"})"},
      {"cursor", "get_messages", "before", R"({"description":"ISO timestamp cursor for pagination","type":"string"})"},
      {"search keywords", "search_items", "q", R"({"description":"Search keywords","type":"string"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tool = find_tool(c.tool);
    ASSERT_TRUE(tool);
    const auto& properties = tool->input_schema.at("properties");
    // The parameter is checked first so that a missing one is reported as such and at() below does
    // not throw.
    ASSERT_TRUE(properties.contains(c.parameter));
    EXPECT_EQ(write_json(properties.at(std::string(c.parameter))), c.schema);
  }
}

// Accepts the letters a to z and the underscore; digits, capitals and hyphens fail. The empty name
// needs its own check, because all_of is true for an empty range.
bool is_lower_snake(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; });
}

// Rules every schema obeys, so a slip in any row of the catalogue shows here.
TEST(ToolRegistry, EverySchemaFollowsTheShapeRules) {
  // The types a parameter may have. Any other, such as "boolean", fails until it is added here.
  const std::set<std::string> types = {"string", "integer", "number", "array", "object"};
  for (const auto& tool : tool_registry()) {
    SCOPED_TRACE(tool.name);
    EXPECT_TRUE(is_lower_snake(tool.name));
    const Json& schema = tool.input_schema;
    ASSERT_TRUE(schema.is_object());
    EXPECT_EQ(schema.at("type"), "object");
    ASSERT_TRUE(schema.at("properties").is_object());
    // Every list of arguments is closed: an argument a tool does not take is refused, not dropped.
    EXPECT_EQ(schema.value("additionalProperties", Json()), false);
    // The parsed view must agree with the schema text on this. In the check before it, a missing
    // member is read as null, which differs from false, so leaving it out fails as well.
    EXPECT_TRUE(tool.parameters.closed);
    // "required" is either absent or a non-empty array whose entries all name existing properties;
    // a misspelt entry would demand an argument that the closed schema refuses.
    if (schema.contains("required")) {
      ASSERT_TRUE(schema.at("required").is_array());
      EXPECT_FALSE(schema.at("required").empty());
      for (const auto& name : schema.at("required")) {
        EXPECT_TRUE(name.is_string() && schema.at("properties").contains(name.get<std::string>())) << name;
      }
    }
    for (const auto& [name, parameter] : schema.at("properties").items()) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(is_lower_snake(name));
      const auto type = parameter.at("type").get<std::string>();
      EXPECT_TRUE(types.contains(type));
      // Equality covers both directions: an array must describe its elements, and no other type
      // may have "items".
      EXPECT_EQ(parameter.contains("items"), type == "array");
      if (type == "array") {
        EXPECT_EQ(parameter.at("items"), Json({{"type", "string"}}));
      }
      // The allowed values are texts, so an enum on a number or an array is an error.
      if (parameter.contains("enum")) {
        EXPECT_EQ(type, "string");
      }
      // Bounds and defaults have the number kind of their parameter: 1, 20 and 100 stay integers.
      for (const char* member : {"default", "minimum", "maximum"}) {
        if (!parameter.contains(member)) continue;
        const Json& value = parameter.at(member);
        // A bound of 1 fits an integer parameter but not a number one, which needs a
        // floating-point value such as 0.01. Arrays and objects match none of the three clauses,
        // so a default on one of them fails.
        const bool kind_matches = (type == "integer" && value.is_number_integer()) ||
                                  (type == "number" && value.is_number_float()) ||
                                  (type == "string" && value.is_string());
        EXPECT_TRUE(kind_matches) << member << " " << write_json(value);
      }
    }
  }
}

// The parameter view is the schema read once: names in order, types, required marks, allowed
// values, defaults and bounds with their number kinds.
TEST(ToolRegistry, TheParameterViewIsTheSchemaReadOnce) {
  const ToolDef* search = find_tool("search_items");
  ASSERT_TRUE(search);
  std::vector<std::string> names;
  // The view lists parameters in the same order as the schema's properties, alphabetical and not
  // by importance.
  for (const Parameter& parameter : search->parameters.parameters) names.push_back(parameter.name);
  EXPECT_EQ(names, (std::vector<std::string>{"category_id", "limit", "max_price", "min_price", "q", "sort"}));
  const Parameter* limit = search->parameters.find("limit");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->type, "integer");
  // The written form shows the kind along with the value: a default held as floating point would
  // not be written as "20".
  EXPECT_EQ(write_json(*limit->default_value), "20");
  EXPECT_EQ(write_json(*limit->maximum), "100");
  // This asks whether a minimum exists, not whether it is zero; the schema of limit gives a
  // maximum alone.
  EXPECT_FALSE(limit->minimum);
  EXPECT_FALSE(limit->listed_required);
  // Allowed values keep the order of the schema's enum.
  EXPECT_EQ(search->parameters.find("sort")->allowed, (std::vector<std::string>{"newest", "price_asc", "price_desc"}));
  EXPECT_EQ(search->parameters.find("q")->description, "Search keywords");

  const ToolDef* publish = find_tool("publish_item");
  ASSERT_TRUE(publish);
  // The required names keep their listed order, while the parameters themselves are alphabetical.
  // The next check reads the same fact from the single parameter, and the two have to agree.
  EXPECT_EQ(publish->parameters.required, (std::vector<std::string>{"title", "description", "price", "category_id"}));
  EXPECT_TRUE(publish->parameters.find("price")->listed_required);
  // The element type comes from the "items" member of the array's schema.
  EXPECT_EQ(publish->parameters.find("image_ids")->element_type, "string");
  EXPECT_EQ(write_json(*find_tool("wallet_withdraw")->parameters.find("amount")->minimum), "0.01");
  EXPECT_TRUE(find_tool("ping")->parameters.parameters.empty());
}

// A tool that changes something names the reading tool that shows whether a call took effect,
// where one does; a reading tool names none.
TEST(ToolRegistry, ChangingToolsNameTheReadingToolThatConfirmsThem) {
  for (const auto& tool : tool_registry()) {
    SCOPED_TRACE(tool.name);
    if (tool.effect == Effect::Reads) {
      EXPECT_EQ(tool.confirmed_by, "");
      continue;
    }
    // These two change something but have no reader to name, so they are listed here. A new tool
    // of this kind has to be added, or the lookup below fails for it.
    if (tool.name == "place_order" || tool.name == "upload_image") {
      EXPECT_EQ(tool.confirmed_by, "");  // no reading tool lists orders or images
      continue;
    }
    // Looking the name up catches a misspelt reader, and also an empty one, since find_tool()
    // matches no tool for the empty string.
    const ToolDef* reader = find_tool(tool.confirmed_by);
    ASSERT_TRUE(reader) << tool.confirmed_by;
    // The confirming tool must itself change nothing, so that checking on a call has no effect of
    // its own.
    EXPECT_EQ(reader->effect, Effect::Reads);
  }
  // The loop accepts any reading tool, so two pairs are pinned by name: a payment shows in its
  // order and a withdrawal in the wallet.
  EXPECT_EQ(find_tool("pay_order")->confirmed_by, "get_order");
  EXPECT_EQ(find_tool("wallet_withdraw")->confirmed_by, "get_wallet");
}

TEST(ToolLookup, FindsEveryRegisteredNameWithItsFullDefinition) {
  // The loop variable has to be a reference: the address compared below must be that of the
  // registry's element, not of a local copy.
  for (const auto& tool : tool_registry()) {
    SCOPED_TRACE(tool.name);
    const ToolDef* found = find_tool(tool.name);
    ASSERT_TRUE(found);
    // The lookup returns a pointer into the registry itself, so the same tool is the same address
    // wherever it is looked up.
    EXPECT_EQ(found, &tool);
    EXPECT_EQ(found->name, tool.name);
    EXPECT_EQ(found->description, tool.description);
    EXPECT_EQ(found->input_schema, tool.input_schema);
  }
}

TEST(ToolLookup, MatchesWholeNamesByteForByte) {
  struct Case {
    std::string_view name;
    std::string_view query;
  };
  // Nothing is trimmed, folded to lower case or changed from hyphen to underscore before the
  // comparison, and neither a prefix nor a longer name matches. The row with the NUL gives its
  // length of 5, because a view made from the literal alone would end at the NUL and be "ping",
  // which is found.
  const Case cases[] = {
      {"subcommand name", "search-items"},
      {"upper case", "PING"},
      {"trailing blank", "ping "},
      {"leading blank", " ping"},
      {"empty", ""},
      {"prefix", "pin"},
      {"longer", "pings"},
      {"embedded NUL", std::string_view("ping\0", 5)},
      {"upper case tool", "GET_ITEM"},
      {"subcommand spelling", "get-item"},
      {"leading blank tool", " get_item"},
      {"trailing blank tool", "get_item "},
      {"the catalog subcommand", "catalog"},
      {"plural of a tool", "upload_images"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_tool(c.query), nullptr);
  }
}

}  // namespace
}  // namespace kestrova
