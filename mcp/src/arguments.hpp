// A tool call's arguments checked against the tool's published input schema.
#pragma once

#include <kestrova/api_error.hpp>
#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include <memory>
#include <optional>

namespace kestrova::mcp {

/// The input schema of one tool, compiled once. Hosts see the schema in tools/list, so what it
/// allows is what a call may carry, and nothing it refuses reaches the handler.
class ArgumentCheck {
 public:
  explicit ArgumentCheck(const ToolDef& def);
  ~ArgumentCheck();
  ArgumentCheck(ArgumentCheck&&) noexcept;
  ArgumentCheck& operator=(ArgumentCheck&&) noexcept;

  /// Takes `arguments` (an object) as the schema reads them, then checks them. A number with no
  /// fraction where the schema asks for an integer is one ({"item_id": 32.0} is 32) and becomes
  /// an integer in place, so handlers read it as one. Nothing when the arguments conform; else
  /// InvalidArgs "missing or invalid <argument>", naming the first argument at fault.
  [[nodiscard]] std::optional<ApiError> check(Json& arguments) const;

 private:
  struct Compiled;
  Json schema_;
  std::unique_ptr<Compiled> compiled_;
};

/// Rewrites, inside `value`, every number without a fraction that sits where `schema` (properties
/// and items, followed as deep as they go) asks for an integer and fits a 64-bit integer.
void take_integers(const Json& schema, Json& value);

}  // namespace kestrova::mcp
