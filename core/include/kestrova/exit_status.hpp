// Every exit status kestrova and kestrova-mcp return, decided here alone: scripts and agents
// branch on them, so a number never changes once given out.
#pragma once

namespace kestrova {

// Declared, not included: the command-line parser reads the statuses without the JSON that
// kestrova/api_error.hpp brings.
enum class ErrorKind;

/// The run did what was asked: a result, the catalog, help or the version was printed, or a
/// server ended in order.
inline constexpr int SUCCESS_STATUS = 0;

/// The exit status of a failed tool run with this kind (1 to 9).
[[nodiscard]] int exit_status(ErrorKind kind);

/// The command line could not be followed; the reason is on standard error.
inline constexpr int USAGE_STATUS = 64;
/// kestrova-mcp could not listen at the address "--listen" names.
inline constexpr int LISTEN_FAULT_STATUS = 69;
/// A fault that no input can cause (a subcommand without a tool, an escaped exception).
inline constexpr int INTERNAL_FAULT_STATUS = 70;
/// The outcome could not be written to standard output.
inline constexpr int OUTPUT_FAULT_STATUS = 74;

}  // namespace kestrova
