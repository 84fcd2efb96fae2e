// Arguments checked with a JSON Schema validator, after numbers are read as the schema reads them.
#include "arguments.hpp"

#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace kestrova::mcp {
namespace {

bool asks_for_integer(const Json& schema) {
  const auto type = schema.find("type");
  if (type == schema.end()) return false;
  if (type->is_string()) return *type == "integer";
  if (type->is_array()) {
    for (const Json& name : *type) {
      if (name == "integer") return true;
    }
  }
  return false;
}

// 2^63 is the first value past the signed 64-bit range; every double below it converts exactly.
constexpr double INTEGER_LIMIT = 9223372036854775808.0;

// The argument a validation error is about: the first path step below the arguments object,
// which valijson writes as "[name]".
std::optional<std::string> argument_of(const valijson::ValidationResults::Error& error) {
  if (error.context.size() < 2) return std::nullopt;
  const std::string& step = error.context[1];
  if (step.size() < 2 || step.front() != '[' || step.back() != ']') return std::nullopt;
  return step.substr(1, step.size() - 2);
}

// A missing required argument is reported against the arguments object as a whole; its name is
// the first required one absent.
std::optional<std::string> first_missing(const Json& schema, const Json& arguments) {
  const auto required = schema.find("required");
  if (required == schema.end() || !required->is_array()) return std::nullopt;
  for (const Json& name : *required) {
    if (name.is_string() && !arguments.contains(name.get_ref<const std::string&>())) return name.get<std::string>();
  }
  return std::nullopt;
}

// An argument the schema does not list, where it lists all it takes.
std::optional<std::string> first_unlisted(const Json& schema, const Json& arguments) {
  const auto additional = schema.find("additionalProperties");
  if (additional == schema.end() || *additional != false) return std::nullopt;
  const auto properties = schema.find("properties");
  for (const auto& [name, value] : arguments.items()) {
    if (properties == schema.end() || !properties->contains(name)) return name;
  }
  return std::nullopt;
}

}  // namespace

void take_integers(const Json& schema, Json& value) {
  if (!schema.is_object()) return;
  if (value.is_number_float() && asks_for_integer(schema)) {
    const double number = value.get<double>();
    if (std::trunc(number) == number && number >= -INTEGER_LIMIT && number < INTEGER_LIMIT) {
      value = static_cast<std::int64_t>(number);
    }
    return;
  }
  if (value.is_object()) {
    const auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object()) return;
    for (auto& [name, member] : value.items()) {
      const auto property = properties->find(name);
      if (property != properties->end()) take_integers(*property, member);
    }
    return;
  }
  if (value.is_array()) {
    const auto items = schema.find("items");
    if (items == schema.end()) return;
    for (Json& element : value) take_integers(*items, element);
  }
}

struct ArgumentCheck::Compiled {
  valijson::Schema schema;
};

ArgumentCheck::ArgumentCheck(const ToolDef& def) : schema_(def.input_schema), compiled_(std::make_unique<Compiled>()) {
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  const valijson::adapters::NlohmannJsonAdapter document(schema_);
  parser.populateSchema(document, compiled_->schema);
}

ArgumentCheck::~ArgumentCheck() = default;
ArgumentCheck::ArgumentCheck(ArgumentCheck&&) noexcept = default;
ArgumentCheck& ArgumentCheck::operator=(ArgumentCheck&&) noexcept = default;

std::optional<ApiError> ArgumentCheck::check(Json& arguments) const {
  take_integers(schema_, arguments);
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  const valijson::adapters::NlohmannJsonAdapter target(arguments);
  if (validator.validate(compiled_->schema, target, &results)) return std::nullopt;

  std::optional<std::string> argument;
  valijson::ValidationResults::Error error;
  while (!argument && results.popError(error)) argument = argument_of(error);
  if (!argument) argument = first_missing(schema_, arguments);
  if (!argument) argument = first_unlisted(schema_, arguments);
  return ApiError::invalid_args("missing or invalid " + argument.value_or("arguments"));
}

}  // namespace kestrova::mcp
