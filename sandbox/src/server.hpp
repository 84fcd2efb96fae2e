// Runs the sandbox: opens the state, listens on 127.0.0.1, prints the ready line, serves until a signal.
#pragma once

#include "options.hpp"

#include <cstddef>
#include <ostream>

namespace kestrova::sandbox {

/// Requests handled at once; more wait in the queue. A delayed answer holds a timer, not a worker.
inline constexpr std::size_t WORKER_THREADS = 8;
/// Open connections; past it the one idle longest is closed for the newcomer. Room for the load
/// bench's 40 agents beside its 300 idle and 8 trickling connections, and more.
inline constexpr std::size_t MAX_CONNECTIONS = 768;

/// Runs until SIGINT or SIGTERM (then 0). Startup failures are described on `err` (status 1).
/// The ready line goes to `out`, flushed, once the port accepts connections. SIGINT and SIGTERM
/// must not be handled elsewhere in the process: they are blocked and waited for here.
[[nodiscard]] int run_sandbox(const SandboxOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kestrova::sandbox
