// Reading typed values out of a tool's arguments object, and the bodies and params built from it.
#pragma once

#include <kestrova/json.hpp>
#include <kestrova/result.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova {

/// The value of `key` when it is a JSON integer that fits int64; else InvalidArgs
/// "missing or invalid <key>".
[[nodiscard]] Result<std::int64_t> require_i64(const Json& args, std::string_view key);

/// The text of `key` when it is a JSON string (empty included); else InvalidArgs
/// "missing or invalid <key>". The view points into `args`.
[[nodiscard]] Result<std::string_view> require_str(const Json& args, std::string_view key);

/// `absent` when `key` is absent; its value when it is a JSON integer that fits int64; else
/// InvalidArgs "missing or invalid <key>" (a value given is used as given, or refused).
[[nodiscard]] Result<std::int64_t> i64_or(const Json& args, std::string_view key, std::int64_t absent);

/// The value of `key` as a double when it is any JSON number; else nothing.
[[nodiscard]] std::optional<double> opt_f64(const Json& args, std::string_view key);

/// Null never; a boolean when true; a number when not zero; a string, array or object when not empty.
[[nodiscard]] bool is_truthy(const Json& value);

/// search_items query params: "q" as "keyword", then category_id, min_price, max_price, sort and
/// limit, each copied when present and not null.
[[nodiscard]] Json search_params(const Json& args);

/// get_messages query params: limit and before, each copied when present and not null.
[[nodiscard]] Json message_params(const Json& args);

/// publish_item body: title, description (strings), price (any value, required), category_id
/// (integer), then condition, structured_attributes and image_ids when truthy. Checked in that order.
[[nodiscard]] Result<Json> publish_body(const Json& args);

/// update_item body: every member but "item_id" whose value is not null.
[[nodiscard]] Json update_body(const Json& args);

}  // namespace kestrova
