// The tool definitions as data: one constant row per tool, read by the registry to build ToolDefs.
#pragma once

#include <kestrova/tool_def.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrova::registry {

/// One tool as program constants: everything the front ends and the handlers need to know of it.
/// `schema` is the parameter schema as JSON text; the registry reads it once into the JSON value
/// of the tool's definition.
struct ToolRow {
  std::string_view name = {};
  std::string_view description = {};
  std::string_view scope = {};
  std::uint8_t tier = 0;
  Effect effect = Effect::Irreversible;
  std::string_view confirmed_by = {};
  std::span<const std::string_view> sandbox_limits = {};
  std::string_view schema = {};
  bool validates_attributes = false;
  ToolHandler handler = nullptr;
};

/// The rows of the 20 tools in registry order (ping first, deliver_credential last).
[[nodiscard]] std::span<const ToolRow> tool_catalogue();

}  // namespace kestrova::registry
