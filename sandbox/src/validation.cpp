// Body and query checks of the sandbox.
#include "validation.hpp"

#include "money.hpp"

#include <kestrova/integer_text.hpp>

#include <algorithm>

namespace kestrova::sandbox {
namespace {

// A noted path as a 422 location: "body", then the member names and, where the value it passes
// through is an array, the element indices as numbers.
Json body_path_loc(const Json& body, const JsonPath& path) {
  Json loc = Json::array({"body"});
  // Follows the path through the body so that each step knows whether it indexes an array. It
  // turns null once a step leads nowhere, and the remaining steps are then added as plain texts.
  const Json* at = &body;
  for (const std::string& step : path) {
    if (at != nullptr && at->is_array()) {
      const auto index = kestrova::parse_integer<std::size_t>(step);
      // With an array under "items", the path items, 2, id becomes ["body", "items", 2, "id"].
      // Below an object, a member named "2" stays a text.
      loc.push_back(index ? Json(*index) : Json(step));
      at = index && *index < at->size() ? &(*at)[*index] : nullptr;
    } else {
      loc.push_back(step);
      at = at != nullptr ? find_member(*at, step) : nullptr;
    }
  }
  return loc;
}

Json body_loc(std::string_view key) {
  return Json::array({"body", std::string(key)});
}

// Returns a view into the caller's text, so it must not outlive it. Text of nothing but whitespace
// gives an empty view.
std::string_view trim_whitespace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Tells integers from other numbers, so a message can say that a number was given where an integer
// was wanted.
std::string json_type_name(const Json& v) {
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "number";
  return v.type_name();
}

// An integer must also fit a signed 64-bit value, which lets integer_field read it without
// wrapping. "number" accepts integers too, while 3.0 is no "integer". A type name not listed here
// accepts any value.
bool fits_type(const Json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "integer")
    return value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX);
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return true;
}

}  // namespace

// Turns the raw body into an object or into the first reason to refuse it. The checks run from the
// text inwards: size, syntax, number range, kind of value, repeated members.
Checked<Json> object_body(std::string_view body) {
  // Counted on the raw text, so an oversized body is refused before any values are built from it.
  if (too_many_json_values(body)) {
    return std::unexpected(invalid(Json::array({"body"}),
                                   "a JSON body may hold at most " + std::to_string(MAX_JSON_VALUES) + " values",
                                   "value_error.jsondecode.too_many_values"));
  }
  // One reading: the noting reader gives the value and what it let pass, which is refused here.
  auto parsed = read_json_noting(body);
  if (!parsed) {
    return std::unexpected(invalid(Json::array({"body"}), parsed.error().describe(), "value_error.jsondecode"));
  }
  // Refers into `parsed`, which therefore has to stay in place until the last check is done.
  const JsonReadNotes& notes = parsed->notes;
  if (!notes.out_of_range.empty()) {
    return std::unexpected(
        invalid(Json::array({"body"}), notes.out_of_range.front().position.describe(), "value_error.jsondecode"));
  }
  if (!parsed->value.is_object()) {
    return std::unexpected(invalid(Json::array({"body"}), "value is not a valid dict", "type_error.dict"));
  }
  // The reader keeps only the last value of a repeated member, so the request would mean something
  // other than what the client may have meant.
  if (!notes.repeated_keys.empty()) {
    const JsonPath& path = notes.repeated_keys.front();
    return std::unexpected(invalid(body_path_loc(parsed->value, path),
                                   "member '" + path.back() + "' is given more than once",
                                   "value_error.duplicate_member"));
  }
  return std::move(parsed->value);
}

// An empty result means either absent or refused; only `problems` tells which. Absence is noted
// when the field is required, a wrong type in either case. The other field readers follow the same
// pattern.
std::optional<std::int64_t> integer_field(const Json& body, std::string_view key, Presence presence,
                                          Problems& problems) {
  const Json* v = find_member(body, key);
  if (v == nullptr) {
    if (presence == Presence::Required) problems.add(body_loc(key), "field required", "value_error.missing");
    return std::nullopt;
  }
  if (!fits_type(*v, "integer")) {
    problems.add(body_loc(key), "value is not a valid integer", "type_error.integer");
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

std::optional<std::string> text_field(const Json& body, std::string_view key, Presence presence, std::size_t min_chars,
                                      std::size_t max_chars, Problems& problems) {
  const Json* v = find_member(body, key);
  if (v == nullptr) {
    if (presence == Presence::Required) problems.add(body_loc(key), "field required", "value_error.missing");
    return std::nullopt;
  }
  if (!v->is_string()) {
    problems.add(body_loc(key), "str type expected", "type_error.str");
    return std::nullopt;
  }
  const std::string& text = v->get_ref<const std::string&>();
  // The minimum ignores surrounding whitespace but the maximum below counts it. With a minimum of
  // 1, three spaces are refused; with a maximum of 4, " abc " is refused at 5 characters. The text
  // is returned untrimmed.
  if (char_count(trim_whitespace(text)) < min_chars) {
    problems.add(body_loc(key), "ensure this value has at least " + std::to_string(min_chars) + " characters",
                 "value_error.any_str.min_length");
    return std::nullopt;
  }
  if (char_count(text) > max_chars) {
    problems.add(body_loc(key), "ensure this value has at most " + std::to_string(max_chars) + " characters",
                 "value_error.any_str.max_length");
    return std::nullopt;
  }
  return text;
}

// Converts the amount to whole cents and turns each kind of conversion error into its own message,
// so a caller that gets a value has a positive number of cents.
std::optional<std::int64_t> price_field(const Json& body, std::string_view key, Presence presence, Problems& problems) {
  const Json* v = find_member(body, key);
  if (v == nullptr) {
    if (presence == Presence::Required) problems.add(body_loc(key), "field required", "value_error.missing");
    return std::nullopt;
  }
  const auto cents = cents_from_json(*v);
  if (!cents) {
    switch (cents.error()) {
      case MoneyError::NotANumber:
        problems.add(body_loc(key), "value is not a valid number", "type_error.number");
        break;
      case MoneyError::TooPrecise:
        problems.add(body_loc(key), "ensure that there are no more than 2 decimal places",
                     "value_error.decimal.max_places");
        break;
      case MoneyError::OutOfRange:
        problems.add(body_loc(key), "ensure this value is less than or equal to " + format_cny(MAX_CENTS),
                     "value_error.number.not_le");
        break;
    }
    return std::nullopt;
  }
  // Zero and negative amounts can pass the conversion, so they are refused separately.
  if (*cents <= 0) {
    problems.add(body_loc(key), "ensure this value is greater than 0", "value_error.number.not_gt");
    return std::nullopt;
  }
  return *cents;
}

std::optional<std::string> choice_field(const Json& body, std::string_view key, Presence presence,
                                        std::initializer_list<std::string_view> allowed, Problems& problems) {
  const Json* v = find_member(body, key);
  if (v == nullptr) {
    if (presence == Presence::Required) problems.add(body_loc(key), "field required", "value_error.missing");
    return std::nullopt;
  }
  if (v->is_string() && std::find(allowed.begin(), allowed.end(), v->get<std::string>()) != allowed.end()) {
    return v->get<std::string>();
  }
  // Reached by texts outside the list and by values that are no text at all; both get the same
  // message, with the choices written as 'a', 'b'.
  std::string permitted;
  for (const std::string_view a : allowed) permitted += (permitted.empty() ? "'" : ", '") + std::string(a) + "'";
  problems.add(body_loc(key), "value is not a valid enumeration member; permitted: " + permitted, "type_error.enum");
  return std::nullopt;
}

// Adds one problem per unknown member instead of stopping at the first, so the client sees them
// all together.
void reject_unknown(const Json& body, std::initializer_list<std::string_view> allowed, Problems& problems) {
  for (const auto& [key, value] : body.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      problems.add(body_loc(key), "extra fields not permitted", "value_error.extra");
    }
  }
}

// Applies a small part of JSON Schema: required, additionalProperties, and per property type,
// enum, minimum and maximum. Other keywords, and rules of an unexpected shape, are passed over
// without a problem.
void check_attributes(const Json& schema, const Json& attributes, Problems& problems) {
  const Json where = body_loc("structured_attributes");
  if (!attributes.is_object()) {
    problems.add(where, "value is not a valid dict", "type_error.dict");
    return;
  }
  // Without a schema object any attributes are accepted, as long as they form an object.
  if (!schema.is_object()) return;
  const Json* listed = find_member(schema, "properties");
  const Json properties = listed != nullptr && listed->is_object() ? *listed : Json::object();
  // Copies the base location for each problem, so keys do not pile up in it.
  auto at = [&](const std::string& key) {
    Json loc = where;
    loc.push_back(key);
    return loc;
  };
  if (const Json* required = find_member(schema, "required"); required != nullptr && required->is_array()) {
    for (const Json& name : *required) {
      if (name.is_string() && !attributes.contains(name.get<std::string>())) {
        problems.add(at(name.get<std::string>()), "field required", "value_error.missing");
      }
    }
  }
  const Json* additional = find_member(schema, "additionalProperties");
  // Only a literal false closes the schema. When the member is missing or is an object, unknown
  // attributes are allowed.
  const bool closed = additional != nullptr && additional->is_boolean() && !additional->get<bool>();
  for (const auto& [key, value] : attributes.items()) {
    if (!properties.contains(key)) {
      if (closed) problems.add(at(key), "extra fields not permitted", "value_error.extra");
      // An attribute without a rule has nothing further to be checked against.
      continue;
    }
    const Json& rule = properties[key];
    if (!rule.is_object()) continue;
    const Json* declared = find_member(rule, "type");
    const std::string type = declared != nullptr && declared->is_string() ? declared->get<std::string>() : "";
    if (!fits_type(value, type)) {
      problems.add(at(key), "value is not a valid " + type + " (got " + json_type_name(value) + ")",
                   "type_error." + type);
      // Later checks would compare a value of the wrong type, so each attribute stops at its first
      // problem.
      continue;
    }
    if (const Json* choices = find_member(rule, "enum");
        choices != nullptr && choices->is_array() &&
        std::find(choices->begin(), choices->end(), value) == choices->end()) {
      problems.add(at(key), "value is not a valid enumeration member; permitted: " + write_json(*choices),
                   "type_error.enum");
      continue;
    }
    if (value.is_number()) {
      // Both bounds are inclusive: with a maximum of 100, the value 100 passes and 100.5 does not.
      const double number = value.get<double>();
      if (const Json* min = find_member(rule, "minimum");
          min != nullptr && min->is_number() && number < min->get<double>()) {
        problems.add(at(key), "ensure this value is greater than or equal to " + write_json(*min),
                     "value_error.number.not_ge");
      } else if (const Json* max = find_member(rule, "maximum");
                 max != nullptr && max->is_number() && number > max->get<double>()) {
        problems.add(at(key), "ensure this value is less than or equal to " + write_json(*max),
                     "value_error.number.not_le");
      }
    }
  }
}

// The last value wins when a name is repeated: page=1 followed by page=2 gives "2". A name that is
// present with an empty value still counts as found.
std::optional<std::string> query_value(const Query& query, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [name, value] : query) {
    if (name == key) found = value;
  }
  return found;
}

// Characters, not bytes: every byte that is not a UTF-8 continuation byte starts one.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // A two-byte character such as C3 A9 counts once: C3 masks to C0 and is counted, A9 masks to
    // 80 and is not.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Estimates the number of values without parsing. It starts at 1 for the outermost value, and each
// comma or opening bracket outside a string adds one: "[1,2]" gives 3, the array and its two
// elements. An empty array or object counts as 2, so for valid JSON the estimate is never too low.
bool too_many_json_values(std::string_view text) {
  std::size_t values = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string and the commas after it are
        // not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{') {
      // Stops as soon as the limit is passed, so the rest of a long body is not scanned.
      if (++values > MAX_JSON_VALUES) return true;
    }
  }
  return false;
}

}  // namespace kestrova::sandbox
