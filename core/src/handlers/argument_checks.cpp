// Argument getters of the tool handlers and the params and bodies they build.
#include "argument_checks.hpp"

#include <kestrova/parameter_check.hpp>

#include <limits>
#include <string>

namespace kestrova {
namespace {

// The reader keeps non-negative integers unsigned, so one above INT64_MAX is held but does not fit.
std::optional<std::int64_t> as_i64(const Json& value) {
  // Must come before the is_number_integer test, which is true for unsigned values as well:
  // 9223372036854775808 would otherwise be converted to a negative number.
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  // Floats match neither test, so 3.0 is refused although its value is whole.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A null member is treated like an absent one, and other values are copied without a type check.
void copy_present(const Json& args, std::string_view key, std::string_view as, Json& into) {
  const Json* value = find_member(args, key);
  if (value != nullptr && !value->is_null()) into[std::string(as)] = *value;
}

}  // namespace

Result<std::int64_t> require_i64(const Json& args, std::string_view key) {
  const Json* value = find_member(args, key);
  if (value == nullptr) return std::unexpected(missing_or_invalid(key));
  const std::optional<std::int64_t> number = as_i64(*value);
  if (!number) return std::unexpected(missing_or_invalid(key));
  return *number;
}

Result<std::string_view> require_str(const Json& args, std::string_view key) {
  const Json* value = find_member(args, key);
  if (value == nullptr || !value->is_string()) return std::unexpected(missing_or_invalid(key));
  // get_ref yields the string stored in the JSON value; a view of a copy from get<std::string>()
  // would dangle on return.
  return std::string_view(value->get_ref<const std::string&>());
}

Result<std::int64_t> i64_or(const Json& args, std::string_view key, std::int64_t absent) {
  if (find_member(args, key) == nullptr) return absent;
  return require_i64(args, key);
}

// Integers are accepted too, so 5 gives 5.0. Absent and non-numeric values both give nullopt,
// which leaves the error wording to the caller.
std::optional<double> opt_f64(const Json& args, std::string_view key) {
  const Json* value = find_member(args, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    // Json::empty() is false for every string, so a string's own text is asked.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    case Json::value_t::binary: return !value.get_binary().empty();
  }
  // Every enumerator returns above; this serves only a type value outside the enumeration.
  return false;
}

Json search_params(const Json& args) {
  Json params = Json::object();
  copy_present(args, "q", "keyword", params);
  for (const std::string_view key : {"category_id", "min_price", "max_price", "sort", "limit"}) {
    copy_present(args, key, key, params);
  }
  return params;
}

Json message_params(const Json& args) {
  Json params = Json::object();
  for (const std::string_view key : {"limit", "before"}) copy_present(args, key, key, params);
  return params;
}

// The first failing check ends the build, so with both title and price missing the error names
// title. The strings are copied into the body, which therefore does not depend on `args`
// afterwards.
Result<Json> publish_body(const Json& args) {
  Json body = Json::object();
  const Result<std::string_view> title = require_str(args, "title");
  if (!title) return std::unexpected(title.error());
  body["title"] = *title;
  const Result<std::string_view> description = require_str(args, "description");
  if (!description) return std::unexpected(description.error());
  body["description"] = *description;
  const Json* price = find_member(args, "price");
  if (price == nullptr) return std::unexpected(ApiError::invalid_args("missing price"));
  body["price"] = *price;
  const Result<std::int64_t> category_id = require_i64(args, "category_id");
  if (!category_id) return std::unexpected(category_id.error());
  body["category_id"] = *category_id;
  for (const std::string_view key : {"condition", "structured_attributes", "image_ids"}) {
    const Json* value = find_member(args, key);
    // Empty or false optional fields are left out as if absent: an `image_ids` of [] is not sent.
    if (value != nullptr && is_truthy(*value)) body[std::string(key)] = *value;
  }
  return body;
}

Json update_body(const Json& args) {
  Json body = Json::object();
  // Needed because items() also walks other JSON types: an array would produce members named "0",
  // "1" and so on.
  if (!args.is_object()) return body;
  for (const auto& [key, value] : args.items()) {
    // Only null is dropped here, unlike the truthiness test in publish_body, so 0, false, "" and
    // [] reach the update.
    if (key != "item_id" && !value.is_null()) body[key] = value;
  }
  return body;
}

}  // namespace kestrova
