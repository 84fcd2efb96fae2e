// Reading a tool's input schema once into the parameter view every consumer shares.
#include <kestrova/tool_parameters.hpp>

#include <algorithm>
#include <utility>

namespace kestrova {
namespace {

// Turns a JSON schema into a ToolParameters value whose lookups need no more JSON walking.
// read_parameters takes the required names first, because parameter_of checks each property
// against them, then whether the list is closed, then the properties. Members that are absent or
// of the wrong kind fall back to a default or are skipped; they raise no error.
std::string text_or(const Json* value, std::string fallback) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

// Keeps the JSON value itself, so an integer bound such as 100 stays an integer and 0.01 a double.
std::optional<Json> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return *value;
}

// A missing type reads as "string", and element_type does so too when the schema has no items, so
// "string" there does not prove that the parameter is an array.
Parameter parameter_of(const std::string& name, const Json& schema, const std::vector<std::string>& required) {
  Parameter parameter;
  parameter.name = name;
  parameter.type = text_or(find_member(schema, "type"), "string");
  const Json* items = find_member(schema, "items");
  parameter.element_type = text_or(items != nullptr ? find_member(*items, "type") : nullptr, "string");
  parameter.description = text_or(find_member(schema, "description"), "");
  parameter.listed_required = std::ranges::find(required, name) != required.end();
  if (const Json* allowed = find_member(schema, "enum"); allowed != nullptr && allowed->is_array()) {
    for (const Json& value : *allowed) {
      if (value.is_string()) parameter.allowed.push_back(value.get<std::string>());
    }
  }
  // Taken whatever its JSON kind, without a check against type, enum or bounds.
  if (const Json* fallback = find_member(schema, "default")) parameter.default_value = *fallback;
  parameter.minimum = number(find_member(schema, "minimum"));
  parameter.maximum = number(find_member(schema, "maximum"));
  return parameter;
}

}  // namespace

// The pointer leads into the parameters vector, so it holds only while that vector lives and is
// not changed. An unknown name gives null.
const Parameter* ToolParameters::find(std::string_view name) const {
  const auto found = std::ranges::find(parameters, name, &Parameter::name);
  return found == parameters.end() ? nullptr : &*found;
}

ToolParameters read_parameters(const Json& schema) {
  ToolParameters read;
  if (const Json* required = find_member(schema, "required"); required != nullptr && required->is_array()) {
    for (const Json& name : *required) {
      if (name.is_string()) read.required.push_back(name.get<std::string>());
    }
  }
  const Json* additional = find_member(schema, "additionalProperties");
  // Closed only on a literal false; an absent member, true or a nested schema leaves the list
  // open.
  read.closed = additional != nullptr && additional->is_boolean() && !additional->get<bool>();
  const Json* properties = find_member(schema, "properties");
  // The required names and the closed flag are already set here, so a schema without properties
  // still carries both.
  if (properties == nullptr || !properties->is_object()) return read;
  for (const auto& [name, parameter] : properties->items()) {
    read.parameters.push_back(parameter_of(name, parameter, read.required));
  }
  return read;
}

}  // namespace kestrova
