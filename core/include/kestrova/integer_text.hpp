// The one reader of integers written as text: command-line values, port numbers, header values,
// path segments and JSON numbers all take the same exact form.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace kestrova {

/// Whether a leading '+' may stand before the digits (a command line takes "+5"; wire formats do not).
enum class PlusSign { Refused, Accepted };

/// The integer `text` writes in decimal: an optional '-' (signed types only; with
/// PlusSign::Accepted, or a '+'), then one or more digits and nothing else: no blanks, no other
/// sign, no base prefix. Leading zeros are fine. Nothing when the text is not of that form or its
/// value does not fit T.
template <std::integral T>
[[nodiscard]] std::optional<T> parse_integer(std::string_view text, PlusSign plus = PlusSign::Refused) {
  if (plus == PlusSign::Accepted && text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  T value{};
  const char* const end = text.data() + text.size();
  // from_chars reads exactly this form: a '-' for signed types only, decimal digits, range-checked.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace kestrova
