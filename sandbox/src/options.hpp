// The sandbox's command line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::sandbox {

inline constexpr std::int64_t DEFAULT_RATE_LIMIT = 600;

struct SandboxOptions {
  int port = 0;                                  ///< 0: a free port chosen by the system
  std::string db_path;                           ///< empty: in memory
  std::string seed_path;                         ///< empty: the seed built into the program
  std::int64_t rate_limit = DEFAULT_RATE_LIMIT;  ///< requests per minute per token; 0: unlimited
  std::int64_t latency_ms = 0;                   ///< added before every marketplace answer
};

/// Reads the arguments (without the program name). Nothing when help was asked for; a message for
/// a usage error.
[[nodiscard]] std::expected<std::optional<SandboxOptions>, std::string> parse_options(
    std::span<const std::string_view> args);

/// The help text, ending with a line feed.
[[nodiscard]] std::string usage_text();

}  // namespace kestrova::sandbox
