// Checks of request bodies and queries; each problem becomes one entry of a 422 answer.
#pragma once

#include "answer.hpp"

#include <kestrova/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::sandbox {

/// Query pairs in the order received.
using Query = std::vector<std::pair<std::string, std::string>>;

enum class Presence { Required, Optional };

/// Reads the request body as one JSON object, or the 422 that says why it is not one.
[[nodiscard]] Checked<Json> object_body(std::string_view body);

/// A signed 64-bit integer member.
[[nodiscard]] std::optional<std::int64_t> integer_field(const Json& body, std::string_view key, Presence presence,
                                                        Problems& problems);

/// A text member of at most `max_chars` characters; `min_chars` counts characters after trimming
/// blanks, so "  " is as empty as "".
[[nodiscard]] std::optional<std::string> text_field(const Json& body, std::string_view key, Presence presence,
                                                    std::size_t min_chars, std::size_t max_chars, Problems& problems);

/// A positive CNY amount with at most two decimals, in cents.
[[nodiscard]] std::optional<std::int64_t> price_field(const Json& body, std::string_view key, Presence presence,
                                                      Problems& problems);

/// One of `allowed` texts.
[[nodiscard]] std::optional<std::string> choice_field(const Json& body, std::string_view key, Presence presence,
                                                      std::initializer_list<std::string_view> allowed,
                                                      Problems& problems);

/// Every member not in `allowed` is a problem: a silently ignored field would look like success.
void reject_unknown(const Json& body, std::initializer_list<std::string_view> allowed, Problems& problems);

/// Checks attributes against a category's attribute schema ("properties" with "type" string,
/// integer, number or boolean, optional "minimum"/"maximum"/"enum"; "required";
/// "additionalProperties": false). A null schema accepts any object.
void check_attributes(const Json& schema, const Json& attributes, Problems& problems);

/// The last value given for `key` in the query.
[[nodiscard]] std::optional<std::string> query_value(const Query& query, std::string_view key);

/// Number of characters of UTF-8 text (bytes that start a character).
[[nodiscard]] std::size_t char_count(std::string_view text);

/// JSON bodies are read into a tree only up to this many values (members and elements counted);
/// larger ones are refused unread, whatever the route.
inline constexpr std::size_t MAX_JSON_VALUES = 10'000;

/// Whether the JSON text `text` may hold more than MAX_JSON_VALUES values: one pass counting the
/// commas and opening brackets outside strings (each value but the first follows one of them),
/// building nothing, whether or not the text is valid JSON.
[[nodiscard]] bool too_many_json_values(std::string_view text);

}  // namespace kestrova::sandbox
