// Timestamps of the sandbox: milliseconds since the epoch, written and read as ISO 8601 UTC texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::sandbox {

inline constexpr std::int64_t MS_PER_DAY = 86'400'000;

/// The start of the UTC day that holds `ms`.
[[nodiscard]] constexpr std::int64_t day_start(std::int64_t ms) {
  return ms - ((ms % MS_PER_DAY) + MS_PER_DAY) % MS_PER_DAY;
}

/// The wall clock in milliseconds since 1970-01-01T00:00:00Z.
[[nodiscard]] std::int64_t now_ms();

/// "YYYY-MM-DDTHH:MM:SS.mmmZ".
[[nodiscard]] std::string format_timestamp(std::int64_t ms);

/// Reads "YYYY-MM-DDTHH:MM:SS" with an optional fraction and an optional zone ("Z", "+HH:MM",
/// "-HHMM"; none means UTC). Nothing for any other text or an impossible date.
[[nodiscard]] std::optional<std::int64_t> parse_timestamp(std::string_view text);

}  // namespace kestrova::sandbox
