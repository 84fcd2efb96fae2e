// Tool titles and behaviour hints as hosts see them in tools/list.
#include "tool_listing.hpp"

#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::mcp {
namespace {

// Holds the expected effect of each registered tool in one table and checks what the listing code
// derives from it. The registry is walked and each definition is looked up by name, which ties its
// effect to whether a read-only server offers it. The other tests pin the exact JSON text of the
// hints and of a whole list entry, then the titles. Nothing is shared between tests but the
// constant table, so they can run in any order.
struct EffectCase {
  std::string_view tool;
  Effect effect;
};

// What each tool does to the marketplace; a host auto-approves on these hints, so a payment that
// reads as harmless is the fault this table exists to catch.
constexpr EffectCase EFFECTS[] = {
    {"ping", Effect::Reads},
    {"search_items", Effect::Reads},
    {"get_item", Effect::Reads},
    {"list_categories", Effect::Reads},
    {"get_order", Effect::Reads},
    {"get_wallet", Effect::Reads},
    {"list_conversations", Effect::Reads},
    {"get_messages", Effect::Reads},
    {"upload_image", Effect::Adds},
    {"publish_item", Effect::Adds},
    {"update_item", Effect::Overwrites},
    {"delist_item", Effect::Overwrites},
    {"contact_seller", Effect::Adds},
    {"send_message", Effect::Adds},
    {"place_order", Effect::Adds},
    {"pay_order", Effect::Irreversible},
    {"wallet_withdraw", Effect::Irreversible},
    {"reveal_credential", Effect::Irreversible},
    {"confirm_order", Effect::Irreversible},
    {"deliver_credential", Effect::Irreversible},
};

TEST(McpToolEffect, EveryRegistryToolHasItsEffect) {
  const std::vector<ToolDef> registry = tool_registry();
  // The loop only proves that a registered tool has a row; comparing the sizes also catches a row
  // whose tool has left the registry. A new tool fails here until it gets a row.
  ASSERT_EQ(registry.size(), std::size(EFFECTS));
  for (const ToolDef& def : registry) {
    SCOPED_TRACE(def.name);
    // The projection compares def.name with the tool member, and a miss gives the end pointer, so
    // the ASSERT must come before row is dereferenced.
    const auto* row = std::ranges::find(EFFECTS, def.name, &EffectCase::tool);
    ASSERT_NE(row, std::end(EFFECTS));
    EXPECT_EQ(def.effect, row->effect);
    // Comparing two booleans checks both directions: get_order must be offered to a read-only
    // server, and place_order must be withheld from it.
    EXPECT_EQ(is_offered(def, ToolAccess::ReadOnly), row->effect == Effect::Reads);
    EXPECT_TRUE(is_offered(def, ToolAccess::All));
  }
}

// A definition that does not say what it does gets the most careful hints, whatever its tier, and
// the read-only server does not offer it.
TEST(McpToolEffect, AToolNobodyClassifiedIsTreatedAsIrreversible) {
  for (const std::uint8_t tier : {std::uint8_t{1}, std::uint8_t{3}}) {
    // A std::uint8_t is streamed as a character, so it is widened to appear as 1 or 3 in a
    // failure.
    SCOPED_TRACE(static_cast<int>(tier));
    // The effect is left unset on purpose of the check: what is compared below is the default that
    // ToolDef itself gives.
    ToolDef unknown;
    unknown.name = "refund_everything";
    unknown.tier = tier;
    EXPECT_EQ(unknown.effect, Effect::Irreversible);
    EXPECT_EQ(write_json(tool_annotations(unknown)),
              R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false})");
    EXPECT_FALSE(is_offered(unknown, ToolAccess::ReadOnly));
  }
}

struct HintCase {
  std::string_view tool;
  std::string_view hints;
};

TEST(McpToolAnnotations, OneShapePerEffect) {
  // One tool stands for each effect: get_order reads, place_order adds, delist_item overwrites,
  // pay_order is irreversible. A reading tool carries neither destructiveHint nor idempotentHint,
  // and only overwriting counts as idempotent. The hints are compared as text, so the order of
  // members matters too.
  constexpr HintCase cases[] = {
      {"get_order", R"({"openWorldHint":true,"readOnlyHint":true})"},
      {"place_order", R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false})"},
      {"delist_item", R"({"destructiveHint":true,"idempotentHint":true,"openWorldHint":true,"readOnlyHint":false})"},
      {"pay_order", R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false})"},
  };
  for (const HintCase& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto def = find_tool(c.tool);
    ASSERT_TRUE(def);
    EXPECT_EQ(write_json(tool_annotations(*def)), c.hints);
  }
}

TEST(McpToolEntry, CarriesNameTitleDescriptionSchemaAndHints) {
  const auto def = find_tool("ping");
  ASSERT_TRUE(def);
  EXPECT_EQ(write_json(tool_entry(*def)),
            R"({"annotations":{"openWorldHint":true,"readOnlyHint":true},)"
            R"("description":"Connectivity check. Returns 'pong' and backend health status.",)"
            R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},)"
            R"("name":"ping","title":"Ping"})");
}

// Underscores become blanks and only the first letter is raised, so search_items gives "Search
// items", not "Search Items". An empty name has no first letter to raise and must stay empty.
TEST(McpToolTitle, ReadsTheNameAsWords) {
  EXPECT_EQ(tool_title("search_items"), "Search items");
  EXPECT_EQ(tool_title("reveal_credential"), "Reveal credential");
  EXPECT_EQ(tool_title("ping"), "Ping");
  EXPECT_EQ(tool_title(""), "");
}

}  // namespace
}  // namespace kestrova::mcp
