// The one check of a tool call's arguments against the tool's parameters, made before any request
// by both front ends.
#pragma once

#include <kestrova/api_error.hpp>
#include <kestrova/json.hpp>
#include <kestrova/tool_parameters.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// How much of the parameters a front end has the check apply.
enum class ArgumentRules {
  /// Everything the schema states (types, allowed values, bounds, required arguments, no
  /// argument it does not name) and no argument given twice: for callers that send a whole
  /// arguments object (kestrova-mcp). The command line applies none of it: its parser already
  /// applies names, required marks and allowed values, and a value that fits no type travels as
  /// text for the handler or the marketplace to judge.
  Schema,
};

/// What one fault is about.
enum class FaultKind { Missing, WrongType, NotAllowed, OutOfBounds, Unknown, Repeated };

/// One thing wrong with a call's arguments.
struct ArgumentFault {
  FaultKind kind = FaultKind::WrongType;
  std::string argument;  ///< the argument's name, as the call spelt it
  /// Complete, and naming what was expected and what came: "item_id: expected an integer, got the
  /// string \"15\"", "unexpected argument 'query'; did you mean 'q'?".
  std::string detail;
  friend bool operator==(const ArgumentFault&, const ArgumentFault&) = default;
};

/// Checks `arguments`, an object, under `rules`, and returns every fault, ordered by argument name.
/// A number without a fraction where an integer is expected is one ({"item_id": 32.0} is 32): it
/// becomes an integer in place, so the handler reads it as one. `repeated` names the members the
/// arguments' text gave more than once, as paths below the arguments object (read_json_noting
/// finds them); each is a fault under ArgumentRules::Schema.
[[nodiscard]] std::vector<ArgumentFault> check_arguments(const ToolParameters& parameters, Json& arguments,
                                                         ArgumentRules rules, std::span<const JsonPath> repeated = {});

/// The most faults an answer lists; the rest are counted, so that an answer about a call stays a
/// few KiB whatever the call.
inline constexpr std::size_t FAULTS_LISTED = 20;

/// InvalidArgs "Invalid arguments: " followed by the details of the first FAULTS_LISTED of `faults`
/// (not empty), joined by "; ", and then, if there are more, "N more faults not listed".
[[nodiscard]] ApiError faults_error(std::span<const ArgumentFault> faults);

/// InvalidArgs "Invalid arguments: missing or invalid <argument>": the dispatch's word for an
/// argument it cannot use.
[[nodiscard]] ApiError missing_or_invalid(std::string_view argument);

}  // namespace kestrova
