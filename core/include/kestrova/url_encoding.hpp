// application/x-www-form-urlencoded query strings.
#pragma once

#include <kestrova/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

/// One name or value: ASCII letters and digits and * - . _ stay, a blank becomes '+', every other
/// byte becomes %XX (upper-case hex).
[[nodiscard]] std::string form_urlencode(std::string_view text);

/// One pair per member of `params` in key order: a string's text without quotes, any other value's
/// compact JSON text. A non-object gives no pairs.
[[nodiscard]] QueryPairs query_pairs(const Json& params);

/// `url` followed by "?" and the encoded pairs joined by "&"; `url` unchanged when there are none.
[[nodiscard]] std::string with_query(std::string url, const QueryPairs& pairs);

}  // namespace kestrova
