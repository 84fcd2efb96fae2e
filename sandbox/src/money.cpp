// Money as integer cents.
#include "money.hpp"

#include <kestrova/integer_text.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kestrova::sandbox {

// Converts between JSON numbers, query texts and integer cents, refusing input that is not exact
// or in range.
std::expected<std::int64_t, MoneyError> cents_from_json(const Json& value) {
  if (value.is_number_integer()) {
    // Unsigned values above the signed range and anything past the cap are out of range alike.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(MAX_CENTS / 100)) {
      return std::unexpected(MoneyError::OutOfRange);
    }
    // Unsigned values are already capped here; otherwise 18446744073709551615 would read as -1 and
    // pass.
    const std::int64_t whole = value.get<std::int64_t>();
    if (whole > MAX_CENTS / 100 || whole < -MAX_CENTS / 100) return std::unexpected(MoneyError::OutOfRange);
    return whole * 100;
  }
  if (!value.is_number_float()) return std::unexpected(MoneyError::NotANumber);
  const double amount = value.get<double>();
  // NaN would slip through the comparisons below, since each is false for it.
  if (!std::isfinite(amount)) return std::unexpected(MoneyError::NotANumber);
  const double scaled = amount * 100.0;
  if (std::fabs(scaled) > static_cast<double>(MAX_CENTS)) return std::unexpected(MoneyError::OutOfRange);
  // 0.295 scales to about 29.5 and rounds to 30, half a cent away, so it is refused.
  const double rounded = std::round(scaled);
  // 0.29 * 100 is 28.999999999999996: accept what is a whole cent up to binary noise.
  if (std::fabs(scaled - rounded) > 1e-6) return std::unexpected(MoneyError::TooPrecise);
  return static_cast<std::int64_t>(rounded);
}

std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Parsing stops at the first unfit character, so "10x" fails the end test; "inf" parses but is
  // not finite.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  // Unqualified, the name would find this function itself.
  return kestrova::parse_integer<std::int64_t>(text);
}

double cny(std::int64_t cents) {
  return static_cast<double>(cents) / 100.0;
}

std::string format_cny(std::int64_t cents) {
  // Negating as unsigned avoids overflow at the lowest value. For -5, the magnitude 5 is padded to
  // "05", giving "-0.05".
  const std::uint64_t magnitude = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::string fraction = std::to_string(magnitude % 100);
  if (fraction.size() < 2) fraction.insert(0, "0");
  return (cents < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." + fraction;
}

}  // namespace kestrova::sandbox
