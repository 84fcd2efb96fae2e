// The tool definitions as data: one constant row per tool, read by the registry to build ToolDefs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrova::registry {

/// One tool as program constants. `schema` is the parameter schema as JSON text; the registry
/// reads it into a fresh JSON value for every definition it hands out.
struct ToolRow {
  std::string_view name = {};
  std::string_view description = {};
  std::string_view scope = {};
  std::uint8_t tier = 0;
  std::span<const std::string_view> sandbox_limits = {};
  std::string_view schema = {};
  bool validates_attributes = false;
};

/// The rows of the 20 tools in registry order (ping first, deliver_credential last).
[[nodiscard]] std::span<const ToolRow> tool_catalogue();

}  // namespace kestrova::registry
