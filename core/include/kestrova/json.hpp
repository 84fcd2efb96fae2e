// The JSON value of the whole system and the one place that reads and writes JSON text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// The JSON value: objects keep their members sorted by key in byte order (std::map), arrays keep
/// their order, integers stay integers (signed or unsigned 64-bit), floating-point numbers stay
/// floating-point. Build values freely; read and write text only through this header.
using Json = nlohmann::json;

/// Arrays and objects may nest this deep; one level more is a read error.
inline constexpr std::size_t JSON_MAX_DEPTH = 127;

/// Why a text is not one JSON value: a short wording ("expected value", "trailing characters",
/// "EOF while parsing a string", "recursion limit exceeded", ...) and the 1-based line and column
/// of the byte where the reader stopped.
struct JsonReadError {
  std::string wording;
  std::size_t line = 1;
  std::size_t column = 1;

  /// "<wording> at line L column C".
  [[nodiscard]] std::string describe() const;
};

/// How much of a text a read may let go. Lenient: a repeated key keeps its last value and an integer
/// beyond 64 bits becomes the nearest double, as answers are read. Exact: for a text that must
/// arrive as it was written (a value an agent gives, to be sent on), both are faults: "repeated
/// key" at the opening quotation mark of the key's second occurrence, and "integer out of the
/// 64-bit range" at the integer's first byte.
enum class Reading { Lenient, Exact };

/// Reads exactly one JSON value surrounded by optional white space (blank, tab, line feed,
/// carriage return). Strings must be valid UTF-8 (no byte-order mark); nesting is limited to
/// JSON_MAX_DEPTH. Integers that fit become signed (negative) or unsigned 64-bit integers; any
/// other number becomes a double. Repeated keys and integers that do not fit: see Reading.
[[nodiscard]] std::expected<Json, JsonReadError> read_json(std::string_view text, Reading reading = Reading::Lenient);

/// The member `key` of an object, matched byte for byte; null when there is none or `value` is no
/// object.
[[nodiscard]] const Json* find_member(const Json& value, std::string_view key);

/// Where a value stands in a document: the object keys and array indices (as decimal text) that
/// lead to it from the top, outermost first. The top itself is the empty path.
using JsonPath = std::vector<std::string>;

/// How many out-of-range numbers read_json_noting notes: enough to report, bounded whatever the text.
inline constexpr std::size_t JSON_OUT_OF_RANGE_NOTED = 20;

/// What read_json_noting saw and let pass.
struct JsonReadNotes {
  /// The path of every member whose key its object had already, once per key and object, in the
  /// order of the keys' second occurrences; the last step is that key.
  std::vector<JsonPath> repeated_keys;
  /// Numbers beyond the range of a double, read as null: where each of the first
  /// JSON_OUT_OF_RANGE_NOTED stands and its position ("number out of range at line L column C").
  /// The rest are read as null all the same.
  struct OutOfRange {
    JsonPath path;
    JsonReadError position;
  };
  std::vector<OutOfRange> out_of_range;
};

/// A value read by read_json_noting with what its reading noticed.
struct NotedJson {
  Json value;
  JsonReadNotes notes;
};

/// read_json for texts whose reader must still answer when a part of them cannot stand: a number
/// beyond the range of a double becomes null and is noted instead of refused, and a repeated key
/// is noted (its last value still wins). Every other fault is refused as read_json refuses it.
[[nodiscard]] std::expected<NotedJson, JsonReadError> read_json_noting(std::string_view text);

enum class Layout {
  Compact,   ///< No blanks between tokens: results, envelopes, request bodies.
  Indented,  ///< Two spaces per level, "key": value, [] and {} when empty: the catalog.
};

/// Writes a value: keys in byte order, integers without a fraction, floating-point numbers always
/// with one (12.0, 0.01), non-finite numbers as null. Strings escape '"', '\\', \b \f \n \r \t and
/// the other control characters as \u00xx (lower-case hex); '/', DEL and non-ASCII stay as they are
/// (invalid UTF-8 inside a string, which no reader here produces, becomes U+FFFD). No trailing line
/// feed.
[[nodiscard]] std::string write_json(const Json& value, Layout layout = Layout::Compact);

}  // namespace kestrova
