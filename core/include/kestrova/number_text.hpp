// The decimal number grammar shared by the option parser and the option value conversion.
#pragma once

#include <optional>
#include <string_view>

namespace kestrova {

/// Whether `text` is an optional "+" or "-" followed by decimal digits with an optional fraction
/// (at least one digit in all) and an optional exponent, or by inf, infinity or nan in any case.
[[nodiscard]] bool is_decimal_number(std::string_view text);

/// The value of a text that is_decimal_number accepts (overflow gives an infinity, underflow
/// zero); nothing for any other text.
[[nodiscard]] std::optional<double> parse_decimal_number(std::string_view text);

}  // namespace kestrova
