// The check of a call's arguments against its tool's parameters, with faults worded so that one
// reading is enough to correct the call.
#include <kestrova/parameter_check.hpp>

#include <kestrova/similarity.hpp>
#include <kestrova/utf8.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace kestrova {
namespace {

// A string value or an argument's name is echoed up to this many bytes: enough to recognise it,
// not a flood.
constexpr std::size_t SHOWN_BYTES = 60;

// 2^63 is the first value past the signed 64-bit range; every double below it converts exactly.
constexpr double INTEGER_LIMIT = 9223372036854775808.0;

std::string in_quotes(std::string_view name) {
  return "'" + cut_utf8(name, SHOWN_BYTES) + "'";
}

// "a string", "an integer", "an array of strings".
std::string type_phrase(std::string_view type, std::string_view element) {
  if (type == "integer") return "an integer";
  if (type == "object") return "an object";
  if (type == "array") return "an array of " + std::string(element) + "s";
  return "a " + std::string(type);
}

// A string shown as JSON text, cut at a character boundary when long.
std::string shown_string(const std::string& text) {
  return write_json(Json(cut_utf8(text, SHOWN_BYTES)));
}

// What came, in words: "the string \"15\"", "the number 15.5", "an object", "null".
std::string got_phrase(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "the number " + write_json(value);
    case Json::value_t::string: return "the string " + shown_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  return "a value";
}

bool fits_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

// A type word the check does not know admits any value.
bool has_type(const Json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "null") return value.is_null();
  return true;
}

// JSON Schema's integer is a number without a fraction, so 32.0 is the integer 32; it is held as
// one from here on.
void take_integer(Json& value, std::string_view type) {
  if (type != "integer" || !value.is_number_float()) return;
  const double number = value.get<double>();
  if (std::trunc(number) == number && number >= -INTEGER_LIMIT && number < INTEGER_LIMIT) {
    value = static_cast<std::int64_t>(number);
  }
}

// long double holds every 64-bit integer exactly, so integers compare exactly with integer bounds.
long double number_of(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<long double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<long double>(value.get<std::int64_t>());
  return static_cast<long double>(value.get<double>());
}

std::string bounds_phrase(const std::optional<Json>& minimum, const std::optional<Json>& maximum) {
  if (minimum && maximum) return "from " + write_json(*minimum) + " to " + write_json(*maximum);
  if (minimum) return "at least " + write_json(*minimum);
  return "at most " + write_json(*maximum);
}

std::string listed(std::span<const std::string> items, std::string_view last, bool quote) {
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += i + 1 == items.size() ? last : std::string_view(", ");
    list += quote ? write_json(Json(items[i])) : items[i];
  }
  return list;
}

class Checker {
 public:
  explicit Checker(const ToolParameters& parameters) : parameters_(&parameters) {
    for (const Parameter& parameter : parameters.parameters) known_.push_back(parameter.name);
  }

  void check_value(const Parameter& parameter, Json& value) {
    take_integer(value, parameter.type);
    if (!has_type(value, parameter.type)) {
      add(FaultKind::WrongType, parameter.name,
          parameter.name + ": expected " + type_phrase(parameter.type, parameter.element_type) + ", got " +
              got_phrase(value));
      return;
    }
    if (parameter.type == "integer" && !fits_i64(value)) {
      add(FaultKind::OutOfBounds, parameter.name,
          parameter.name + ": expected an integer at most " + std::to_string(std::numeric_limits<std::int64_t>::max()) +
              ", got " + got_phrase(value));
      return;
    }
    if (parameter.type == "array") check_elements(parameter, value);
    if (value.is_string() && !parameter.allowed.empty()) check_allowed(parameter, value.get_ref<const std::string&>());
    if (value.is_number()) check_bounds(parameter, value);
  }

  void check_missing(const Json& arguments) {
    for (const std::string& name : parameters_->required) {
      if (arguments.contains(name)) continue;
      const Parameter* parameter = parameters_->find(name);
      const std::string type = parameter != nullptr ? parameter->type : "string";
      const std::string element = parameter != nullptr ? parameter->element_type : "string";
      add(FaultKind::Missing, name,
          "missing required argument " + in_quotes(name) + " (" + type_phrase(type, element) + ")");
    }
  }

  void check_unknown(const std::string& name) {
    std::string detail = "unexpected argument " + in_quotes(name);
    if (const auto similar = most_similar(name, known_)) {
      detail += "; did you mean " + in_quotes(*similar) + "?";
    } else if (known_.empty()) {
      detail += "; this tool takes no arguments";
    } else if (known_.size() == 1) {
      detail += "; the only argument is " + std::string(known_.front());
    } else {
      std::vector<std::string> names(known_.begin(), known_.end());
      detail += "; the arguments are " + listed(names, " and ", false);
    }
    add(FaultKind::Unknown, name, std::move(detail));
  }

  void repeated(const JsonPath& path) {
    std::string shown;
    for (const std::string& step : path) {
      if (!shown.empty()) shown += '.';
      shown += step;
    }
    const std::string what = path.size() == 1 ? "argument " + in_quotes(shown) : in_quotes(shown);
    add(FaultKind::Repeated, path.front(), what + " given more than once");
  }

  std::vector<ArgumentFault> take() && {
    std::ranges::stable_sort(faults_, {}, &ArgumentFault::argument);
    return std::move(faults_);
  }

 private:
  void add(FaultKind kind, std::string argument, std::string detail) {
    faults_.push_back(ArgumentFault{kind, std::move(argument), std::move(detail)});
  }

  void check_elements(const Parameter& parameter, Json& array) {
    for (std::size_t i = 0; i < array.size(); ++i) {
      Json& element = array[i];
      take_integer(element, parameter.element_type);
      if (has_type(element, parameter.element_type)) continue;
      add(FaultKind::WrongType, parameter.name,
          parameter.name + "[" + std::to_string(i) + "]: expected " + type_phrase(parameter.element_type, "string") +
              ", got " + got_phrase(element));
    }
  }

  void check_allowed(const Parameter& parameter, const std::string& text) {
    if (std::ranges::find(parameter.allowed, text) != parameter.allowed.end()) return;
    // Every allowed value is listed, so none is singled out: a near spelling may mean another.
    add(FaultKind::NotAllowed, parameter.name,
        parameter.name + ": expected one of " + listed(parameter.allowed, " or ", true) + ", got " +
            got_phrase(Json(text)));
  }

  void check_bounds(const Parameter& parameter, const Json& value) {
    const long double number = number_of(value);
    const bool below = parameter.minimum && number < number_of(*parameter.minimum);
    const bool above = parameter.maximum && number > number_of(*parameter.maximum);
    if (!below && !above) return;
    add(FaultKind::OutOfBounds, parameter.name,
        parameter.name + ": expected " + type_phrase(parameter.type, parameter.element_type) + " " +
            bounds_phrase(parameter.minimum, parameter.maximum) + ", got " + got_phrase(value));
  }

  const ToolParameters* parameters_;
  std::vector<std::string_view> known_;
  std::vector<ArgumentFault> faults_;
};

}  // namespace

std::vector<ArgumentFault> check_arguments(const ToolParameters& parameters, Json& arguments, ArgumentRules,
                                           std::span<const JsonPath> repeated) {
  Checker checker(parameters);
  if (!arguments.is_object()) return std::move(checker).take();
  // A member given twice is reported as that alone: which of its values was meant is the question.
  // A set, since a hostile call may repeat and add members by the hundred thousand.
  std::unordered_set<std::string_view> twice;
  for (const JsonPath& path : repeated) {
    if (path.empty()) continue;
    checker.repeated(path);
    twice.insert(path.front());
  }
  checker.check_missing(arguments);
  for (auto& [name, value] : arguments.items()) {
    if (twice.contains(name)) continue;
    if (const Parameter* parameter = parameters.find(name)) {
      checker.check_value(*parameter, value);
    } else if (parameters.closed) {
      checker.check_unknown(name);
    }
  }
  return std::move(checker).take();
}

ApiError faults_error(std::span<const ArgumentFault> faults) {
  std::string detail;
  for (const ArgumentFault& fault : faults.first(std::min(faults.size(), FAULTS_LISTED))) {
    if (!detail.empty()) detail += "; ";
    detail += fault.detail;
  }
  if (faults.size() > FAULTS_LISTED) {
    const std::size_t left_out = faults.size() - FAULTS_LISTED;
    detail += "; " + std::to_string(left_out) + (left_out == 1 ? " more fault" : " more faults") + " not listed";
  }
  return ApiError::invalid_args(detail);
}

ApiError missing_or_invalid(std::string_view argument) {
  return ApiError::invalid_args("missing or invalid " + std::string(argument));
}

}  // namespace kestrova
