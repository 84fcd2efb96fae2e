// Reading the few keywords of a tool's input schema that the command surface and the catalog use.
#include "tool_schema.hpp"

namespace kestrova::cli {
namespace {

std::string string_member_or(const Json& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

}  // namespace

const Json* schema_properties(const Json& schema) {
  if (!schema.is_object()) return nullptr;
  const auto it = schema.find("properties");
  if (it == schema.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::vector<std::string> schema_required(const Json& schema) {
  std::vector<std::string> names;
  if (!schema.is_object()) return names;
  const auto it = schema.find("required");
  if (it == schema.end() || !it->is_array()) return names;
  for (const auto& name : *it) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

std::string parameter_type(const Json& parameter) {
  return string_member_or(parameter, "type", "string");
}

std::string element_type(const Json& parameter) {
  if (!parameter.is_object()) return "string";
  const auto items = parameter.find("items");
  if (items == parameter.end()) return "string";
  return string_member_or(*items, "type", "string");
}

}  // namespace kestrova::cli
