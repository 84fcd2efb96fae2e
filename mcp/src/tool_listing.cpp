// Tool titles and behaviour hints, derived from the registry so the list never drifts from it.
#include "tool_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kestrova::mcp {
namespace {

struct EffectRow {
  std::string_view tool;
  Effect effect;
};

// The tools that write, by what a second identical call would do. reveal_credential only returns
// data, yet it is listed with the irreversible tools: it puts a plaintext secret into the agent's
// context and the service may count the reveal as taking delivery, so a host must not treat it as
// a harmless read it may run without asking.
constexpr EffectRow WRITING_TOOLS[] = {
    {"upload_image", Effect::Adds},
    {"publish_item", Effect::Adds},
    {"contact_seller", Effect::Adds},
    {"send_message", Effect::Adds},
    {"place_order", Effect::Adds},
    {"update_item", Effect::Overwrites},
    {"delist_item", Effect::Overwrites},
    {"pay_order", Effect::Irreversible},
    {"wallet_withdraw", Effect::Irreversible},
    {"reveal_credential", Effect::Irreversible},
    {"confirm_order", Effect::Irreversible},
    {"deliver_credential", Effect::Irreversible},
};

constexpr std::uint8_t HIGHEST_READING_TIER = 1;

bool is_reading_tier(const ToolDef& def) { return def.tier <= HIGHEST_READING_TIER; }

bool is_destructive(Effect effect) {
  switch (effect) {
    case Effect::Reads: return false;
    case Effect::Adds: return false;
    case Effect::Overwrites: return true;
    case Effect::Irreversible: return true;
  }
  return true;
}

bool is_idempotent(Effect effect) {
  switch (effect) {
    case Effect::Reads: return true;
    case Effect::Adds: return false;
    case Effect::Overwrites: return true;
    case Effect::Irreversible: return false;
  }
  return false;
}

}  // namespace

Effect effect_of(const ToolDef& def) {
  if (is_reading_tier(def)) return Effect::Reads;
  const auto* row = std::ranges::find(WRITING_TOOLS, def.name, &EffectRow::tool);
  return row == std::end(WRITING_TOOLS) ? Effect::Irreversible : row->effect;
}

bool is_offered(const ToolDef& def, ToolAccess access) {
  switch (access) {
    case ToolAccess::All: return true;
    case ToolAccess::ReadOnly: return is_reading_tier(def);
  }
  return false;
}

std::string tool_title(std::string_view name) {
  std::string title(name);
  std::ranges::replace(title, '_', ' ');
  if (!title.empty() && title.front() >= 'a' && title.front() <= 'z') title.front() = static_cast<char>(title.front() - 'a' + 'A');
  return title;
}

Json tool_annotations(const ToolDef& def) {
  const Effect effect = effect_of(def);
  Json hints = Json::object();
  hints["openWorldHint"] = true;
  if (effect == Effect::Reads) {
    hints["readOnlyHint"] = true;
    return hints;
  }
  hints["readOnlyHint"] = false;
  hints["destructiveHint"] = is_destructive(effect);
  hints["idempotentHint"] = is_idempotent(effect);
  return hints;
}

Json tool_entry(const ToolDef& def) {
  Json entry = Json::object();
  entry["name"] = std::string(def.name);
  entry["title"] = tool_title(def.name);
  entry["description"] = std::string(def.description);
  entry["inputSchema"] = def.input_schema;
  entry["annotations"] = tool_annotations(def);
  return entry;
}

}  // namespace kestrova::mcp
