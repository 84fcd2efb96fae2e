// The path and the query of a request target as the sandbox reads them: percent-decoded, the
// query split into its name and value pairs.
#pragma once

#include "validation.hpp"

#include <string>
#include <string_view>

namespace kestrova::sandbox {

/// What a '+' means in the decoded text: itself (a path) or a blank (a query).
enum class PlusSign { Kept, Blank };

/// `text` with every "%XX" (two hex digits) replaced by its byte; a '%' without two hex digits
/// after it stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text, PlusSign plus);

/// The pairs of a query ("a=1&b=x+y&flag"), in order, names and values decoded: split at '&', each
/// part at its first '=' (a part without one is a name with an empty value); empty parts skipped.
[[nodiscard]] Query query_pairs(std::string_view query);

}  // namespace kestrova::sandbox
