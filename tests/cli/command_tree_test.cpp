// The command surface built from tool definitions, and parsed options turned back into arguments.
#include "command_tree.hpp"

#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrova::cli {
namespace {

using command_line::Command;
using command_line::Matches;
using command_line::Scope;
using command_line::ValueKind;

Json json_of(std::string_view text) {
  auto value = read_json(text);
  if (!value) {
    ADD_FAILURE() << value.error().describe();
    return nullptr;
  }
  return std::move(*value);
}

struct CoerceCase {
  std::string_view name;
  std::string_view text;
  std::string_view type;
  std::string_view expected;  // compact JSON
};

TEST(CoerceValue, FollowsTheTypeWordOrKeepsTheText) {
  const CoerceCase cases[] = {
      {"integer", "5", "integer", "5"},
      {"integer with plus", "+7", "integer", "7"},
      {"negative integer", "-12", "integer", "-12"},
      {"minus zero", "-0", "integer", "0"},
      {"largest int64", "9223372036854775807", "integer", "9223372036854775807"},
      {"smallest int64", "-9223372036854775808", "integer", "-9223372036854775808"},
      {"beyond int64", "9223372036854775808", "integer", "\"9223372036854775808\""},
      {"below int64", "-9223372036854775809", "integer", "\"-9223372036854775809\""},
      {"integer with fraction", "5.0", "integer", "\"5.0\""},
      {"integer with exponent", "1e3", "integer", "\"1e3\""},
      {"empty integer", "", "integer", "\"\""},
      {"sign alone", "-", "integer", "\"-\""},
      {"two signs", "+-5", "integer", "\"+-5\""},
      {"leading blank", " 5", "integer", "\" 5\""},
      {"trailing blank", "5 ", "integer", "\"5 \""},
      {"word for integer", "abc", "integer", "\"abc\""},
      {"number without fraction", "12", "number", "12.0"},
      {"negative number", "-3", "number", "-3.0"},
      {"number with plus", "+2.5", "number", "2.5"},
      {"fraction", "0.01", "number", "0.01"},
      {"trailing dot", "5.", "number", "5.0"},
      {"leading dot", ".5", "number", "0.5"},
      {"exponent", "-1e3", "number", "-1000.0"},
      {"signed exponent", "25E-1", "number", "2.5"},
      {"dot alone", ".", "number", "\".\""},
      {"exponent without digits", "5e", "number", "\"5e\""},
      {"exponent alone", "e5", "number", "\"e5\""},
      {"hexadecimal", "0x10", "number", "\"0x10\""},
      {"word for number", "abc", "number", "\"abc\""},
      {"empty number", "", "number", "\"\""},
      {"nan", "nan", "number", "null"},
      {"infinity any case", "-InFiNiTy", "number", "null"},
      {"inf", "+inf", "number", "null"},
      {"overflow", "1e999", "number", "null"},
      {"underflow", "1e-999", "number", "0.0"},
      {"nan with payload", "nan(1)", "number", "\"nan(1)\""},
      {"string keeps digits", "42", "string", "\"42\""},
      {"unknown type word", "42", "date", "\"42\""},
      {"string keeps text", "caf\xC3\xA9 \"x\"", "string", "\"caf\xC3\xA9 \\\"x\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_json(coerce_value(c.text, c.type)), c.expected);
  }
}

TEST(CoerceValue, IntegersStayIntegersAndNumbersStayFloatingPoint) {
  EXPECT_TRUE(coerce_value("5", "integer").is_number_integer());
  EXPECT_TRUE(coerce_value("5", "number").is_number_float());
}

// Parses `words` (after the program name) against the kestrova surface and builds the tool's
// arguments from the chosen subcommand, as the program does.
std::expected<Json, BadObjectOption> arguments_of(const std::vector<ToolDef>& tools, std::vector<std::string> words) {
  words.insert(words.begin(), "kestrova");
  const Command root = build_cli(tools);
  const auto matches = parse(root, words);
  if (!matches) {
    ADD_FAILURE() << matches.error().render();
    return std::unexpected(BadObjectOption{"parse failed"});
  }
  const Matches& chosen = matches->subcommand();
  if (chosen.command() == nullptr || chosen.command()->tool == nullptr) {
    ADD_FAILURE() << "no tool for " << words[1];
    return std::unexpected(BadObjectOption{"no tool"});
  }
  return args_from_matches(*chosen.command(), chosen);
}

struct ArgsCase {
  std::string_view name;
  std::vector<std::string> words;
  std::string_view expected;  // compact JSON of the arguments object
};

TEST(ArgsFromMatches, BuildsTheArgumentsOfTheRealTools) {
  const ArgsCase cases[] = {
      {"defaults only", {"search-items"}, R"({"limit":20,"sort":"newest"})"},
      {"number option", {"search-items", "--min-price", "12"}, R"({"limit":20,"min_price":12.0,"sort":"newest"})"},
      {"negative number option",
       {"search-items", "--min-price", "-3"},
       R"({"limit":20,"min_price":-3.0,"sort":"newest"})"},
      {"word for a number",
       {"search-items", "--min-price", "abc"},
       R"({"limit":20,"min_price":"abc","sort":"newest"})"},
      {"nan for a number", {"search-items", "--min-price", "nan"}, R"({"limit":20,"min_price":null,"sort":"newest"})"},
      {"given values replace defaults",
       {"search-items", "--limit", "5", "--sort", "price_desc", "--q", "red bike", "--category-id", "3"},
       R"({"category_id":3,"limit":5,"q":"red bike","sort":"price_desc"})"},
      {"empty query", {"search-items", "--q="}, R"({"limit":20,"q":"","sort":"newest"})"},
      {"integer", {"get-item", "--item-id", "5"}, R"({"item_id":5})"},
      {"integer written with a fraction", {"get-item", "--item-id", "5.0"}, R"({"item_id":"5.0"})"},
      {"integer out of range",
       {"get-item", "--item-id", "9223372036854775808"},
       R"({"item_id":"9223372036854775808"})"},
      {"empty integer", {"get-item", "--item-id", ""}, R"({"item_id":""})"},
      {"negative identifier", {"get-item", "--item-id", "-5"}, R"({"item_id":-5})"},
      {"array in command-line order",
       {"upload-image", "--paths", "b.png", "--paths", "a.png"},
       R"({"paths":["b.png","a.png"]})"},
      {"array element keeps its comma",
       {"update-item", "--item-id", "1", "--image-ids", "x,y"},
       R"({"image_ids":["x,y"],"item_id":1})"},
      {"object option",
       {"update-item", "--item-id", "1", "--structured-attributes", R"( {"storage_gb": 256, "brand": "Apple"} )"},
       R"({"item_id":1,"structured_attributes":{"brand":"Apple","storage_gb":256}})"},
      {"no parameters", {"ping"}, "{}"},
      {"defaulted quantity", {"place-order", "--item-id", "9"}, R"({"item_id":9,"quantity":1})"},
  };
  const auto tools = tool_registry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = arguments_of(tools, c.words);
    ASSERT_TRUE(args.has_value()) << args.error().message;
    EXPECT_EQ(write_json(*args), c.expected);
  }
}

struct BadObjectCase {
  std::string_view name;
  std::string text;
  std::string_view description;  // empty: the reader's own description of the fault
};

TEST(ArgsFromMatches, ObjectOptionMustHoldAJsonObject) {
  const BadObjectCase cases[] = {
      {"unquoted key", "{brand: 1}", ""},
      {"empty text", "", ""},
      {"trailing text", "{} x", ""},
      {"array", "[1, 2]", "invalid type: array, expected a JSON object at line 1 column 1"},
      {"number", "42", "invalid type: number, expected a JSON object at line 1 column 1"},
      {"string", "\"x\"", "invalid type: string, expected a JSON object at line 1 column 1"},
      {"null", "null", "invalid type: null, expected a JSON object at line 1 column 1"},
      {"after blanks and a line feed", " \n\t [ ]", "invalid type: array, expected a JSON object at line 2 column 3"},
  };
  const auto tools = tool_registry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string description(c.description);
    if (description.empty()) {
      const auto read = read_json(c.text);
      ASSERT_FALSE(read.has_value());
      description = read.error().describe();
    }
    const auto args = arguments_of(tools, {"publish-item", "--title", "t", "--description", "d", "--price", "1",
                                           "--category-id", "2", "--structured-attributes", c.text});
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().message, "--structured-attributes: must be a valid JSON object (" + description + ")");
  }
}

// A tool of our own for the schema rules no real tool exercises.
ToolDef odd_tool() {
  ToolDef tool;
  tool.name = "odd_tool";
  tool.description = "Odd.";
  tool.scope = "odd:use";
  tool.input_schema = json_of(R"({
    "type": "object",
    "properties": {
      "a_meta": {"type": "object"},
      "b_meta": {"type": "object"},
      "dry_run": {"type": "boolean", "description": "Only pretend"},
      "labels": {"type": "array", "default": ["x"]},
      "counts": {"type": "array", "items": {"type": "integer"}},
      "mode": {"type": "string", "enum": ["fast", 3, "slow"], "default": "fast"},
      "ratio": {"type": "number", "default": 0.5},
      "untyped": {"description": 7},
      "weird": {"type": ["string", "null"]},
      "level": {"type": "integer", "default": 2}
    },
    "required": ["dry_run", "labels", "level", 5, "weird"]
  })");
  tool.parameters = read_parameters(tool.input_schema);
  return tool;
}

TEST(ToolCommand, TurnsSchemaPropertiesIntoOptions) {
  const ToolDef tool = odd_tool();
  const Command command = tool_command(tool);
  EXPECT_EQ(command.tool, &tool);
  EXPECT_EQ(command.name, "odd-tool");
  EXPECT_EQ(command.about, "Odd.\n\nRequires scope: odd:use");
  EXPECT_TRUE(command.allow_negative_numbers);

  struct Expected {
    std::string_view id;
    std::string_view long_name;
    ValueKind kind;
    bool required;
    std::optional<std::string_view> default_text;
    std::vector<std::string> allowed;
    std::string_view help;
  };
  const std::vector<Expected> expected = {
      {"a_meta", "a-meta", ValueKind::Single, false, std::nullopt, {}, ""},
      {"b_meta", "b-meta", ValueKind::Single, false, std::nullopt, {}, ""},
      {"counts", "counts", ValueKind::Repeated, false, std::nullopt, {}, ""},
      {"dry_run", "dry-run", ValueKind::Flag, false, std::nullopt, {}, "Only pretend"},  // never required
      {"labels", "labels", ValueKind::Repeated, false, std::nullopt, {}, ""},  // its default keeps it optional
      {"level", "level", ValueKind::Single, false, "2", {}, ""},               // listed, but has a default
      {"mode", "mode", ValueKind::Single, false, "fast", {"fast", "slow"}, ""},
      {"ratio", "ratio", ValueKind::Single, false, "0.5", {}, ""},
      {"untyped", "untyped", ValueKind::Single, false, std::nullopt, {}, ""},
      {"weird", "weird", ValueKind::Single, true, std::nullopt, {}, ""},
  };
  ASSERT_EQ(command.options.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& o = command.options[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(o.id, e.id);
    EXPECT_EQ(o.long_name, e.long_name);
    EXPECT_EQ(o.kind, e.kind);
    EXPECT_EQ(o.required, e.required);
    EXPECT_EQ(o.default_text, e.default_text);
    EXPECT_EQ(o.allowed_values, e.allowed);
    EXPECT_EQ(o.help, e.help);
    EXPECT_EQ(o.scope, Scope::Local);
  }
}

std::expected<Json, BadObjectOption> odd_arguments(std::vector<std::string> words) {
  return arguments_of({odd_tool()}, std::move(words));
}

TEST(ArgsFromMatches, FollowsTheSchemaRulesForEveryType) {
  const ArgsCase cases[] = {
      {"absent flag and array leave no member",
       {"odd-tool", "--weird", "w"},
       R"({"level":2,"mode":"fast","ratio":0.5,"weird":"w"})"},
      {"flag gives true and typed elements",
       {"odd-tool", "--weird", "w", "--dry-run", "--counts", "3", "--counts", "x", "--labels", "7"},
       R"({"counts":[3,"x"],"dry_run":true,"labels":["7"],"level":2,"mode":"fast","ratio":0.5,"weird":"w"})"},
      {"untyped and odd types travel as text",
       {"odd-tool", "--weird", "12", "--untyped", "12", "--ratio", "-2"},
       R"({"level":2,"mode":"fast","ratio":-2.0,"untyped":"12","weird":"12"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = odd_arguments(c.words);
    ASSERT_TRUE(args.has_value()) << args.error().message;
    EXPECT_EQ(write_json(*args), c.expected);
  }
}

TEST(ArgsFromMatches, ReportsTheFirstBadObjectOptionByName) {
  const auto args = odd_arguments({"odd-tool", "--weird", "w", "--b-meta", "[]", "--a-meta", "7"});
  ASSERT_FALSE(args.has_value());
  EXPECT_EQ(args.error().message,
            "--a-meta: must be a valid JSON object (invalid type: number, expected a JSON object at line 1 column 1)");
}

TEST(ArgsFromMatches, SchemaWithoutPropertiesGivesAnEmptyObject) {
  for (const auto* text : {R"({"type":"object"})", R"({"properties":[1]})", "[]", "null"}) {
    SCOPED_TRACE(text);
    ToolDef tool;
    tool.name = "bare";
    tool.input_schema = json_of(text);
    tool.parameters = read_parameters(tool.input_schema);
    EXPECT_TRUE(tool_command(tool).options.empty());
    const auto args = arguments_of({tool}, {"bare"});
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(write_json(*args), "{}");
  }
}

TEST(BuildCli, OneSubcommandPerToolInRegistryOrderThenCatalog) {
  const auto tools = tool_registry();
  const Command root = build_cli(tools);
  EXPECT_EQ(root.name, "kestrova");
  EXPECT_EQ(root.about, "KESTROVA marketplace CLI for AI agents.");
  EXPECT_TRUE(root.subcommand_required);
  EXPECT_TRUE(root.help_when_no_args);

  std::vector<std::string> expected;
  for (const auto& tool : tools) {
    std::string name(tool.name);
    for (auto& c : name) c = c == '_' ? '-' : c;
    expected.push_back(name);
  }
  expected.push_back("catalog");
  std::vector<std::string> names;
  for (const auto& sub : root.subcommands) names.push_back(sub.name);
  EXPECT_EQ(names, expected);
  // Each tool's subcommand carries its definition, so the run never looks the tool up by name.
  ASSERT_EQ(root.subcommands.size(), tools.size() + 1);
  for (std::size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(root.subcommands[i].tool, &tools[i]) << names[i];
  EXPECT_EQ(root.subcommands.back().tool, nullptr);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "ping");
  EXPECT_EQ(root.subcommands.back().about, "Emit the full command surface as JSON (for agents).");
  EXPECT_TRUE(root.subcommands.back().options.empty());

  ASSERT_EQ(root.options.size(), 2u);
  for (const auto& [o, id, long_name] :
       {std::tuple{root.options[0], "token", "token"}, std::tuple{root.options[1], "base_url", "base-url"}}) {
    EXPECT_EQ(o.id, id);
    EXPECT_EQ(o.long_name, long_name);
    EXPECT_EQ(o.scope, Scope::Global);
    EXPECT_EQ(o.kind, ValueKind::Single);
    EXPECT_FALSE(o.required);
    EXPECT_TRUE(o.help.empty());
    EXPECT_FALSE(o.default_text.has_value());
  }
}

TEST(BuildCli, SearchItemsOptionsInNameOrderWithDefaultsAndAllowedValues) {
  const ToolDef* tool = find_tool("search_items");
  ASSERT_NE(tool, nullptr);
  const Command command = tool_command(*tool);
  std::vector<std::string> ids;
  for (const auto& o : command.options) ids.push_back(o.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"category_id", "limit", "max_price", "min_price", "q", "sort"}));
  EXPECT_EQ(command.options[1].default_text, "20");
  EXPECT_EQ(command.options[5].default_text, "newest");
  EXPECT_EQ(command.options[5].allowed_values, (std::vector<std::string>{"newest", "price_asc", "price_desc"}));
  EXPECT_TRUE(command.about.ends_with("\n\nRequires scope: items:read"));
}

}  // namespace
}  // namespace kestrova::cli
