// The sandbox's command line.
#pragma once

#include <kestrova/command_line.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kestrova::sandbox {

inline constexpr std::int64_t DEFAULT_RATE_LIMIT = 600;

struct SandboxOptions {
  int port = 0;                                  ///< 0: a free port chosen by the system
  std::string db_path;                           ///< empty: in memory
  std::string seed_path;                         ///< empty: the seed built into the program
  std::int64_t rate_limit = DEFAULT_RATE_LIMIT;  ///< requests per minute per token; 0: unlimited
  std::int64_t latency_ms = 0;                   ///< added before every marketplace answer
};

/// Reads `args` (args[0] is the program path) with the shared command-line parser: the options to
/// serve with, or the parser's report to print instead (help asked for, or a usage error: a number
/// out of its range, an empty path).
[[nodiscard]] std::expected<SandboxOptions, command_line::ParseStop> parse_options(std::span<const std::string> args);

}  // namespace kestrova::sandbox
