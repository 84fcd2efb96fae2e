// Money as integer cents: reading JSON numbers and query texts, writing CNY amounts.
#pragma once

#include <kestrova/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::sandbox {

/// The largest amount the sandbox handles: 100 million CNY, far from any overflow of sums.
inline constexpr std::int64_t MAX_CENTS = 10'000'000'000;

enum class MoneyError {
  NotANumber,  ///< not a JSON number (or not a finite one)
  TooPrecise,  ///< more than two decimal places
  OutOfRange,  ///< beyond MAX_CENTS either way
};

/// Reads a CNY amount given as a JSON number (integer or floating point) into cents.
[[nodiscard]] std::expected<std::int64_t, MoneyError> cents_from_json(const Json& value);

/// Reads a decimal number written in a query string ("10", "10.5", "-3", "1e2"); nothing when the
/// text is not wholly a finite number.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

/// Reads a whole decimal number (optional "-", digits) that fits 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_integer(std::string_view text);

/// Cents as a JSON-friendly CNY number (1250 gives 12.5).
[[nodiscard]] double cny(std::int64_t cents);

/// An agent's limit in cents as JSON: the number, or null for no limit.
[[nodiscard]] inline Json limit_json(const std::optional<std::int64_t>& cents) {
  return cents ? Json(*cents) : Json(nullptr);
}

/// Cents as a fixed two-decimal text ("12.50", "-0.05").
[[nodiscard]] std::string format_cny(std::int64_t cents);

}  // namespace kestrova::sandbox
