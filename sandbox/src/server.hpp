// Runs the sandbox: opens the state, listens on 127.0.0.1, prints the ready line, serves until a signal.
#pragma once

#include "options.hpp"

#include <ostream>
#include <string_view>

namespace kestrova::sandbox {

/// The largest request body accepted; beyond it the answer is 413.
inline constexpr std::size_t MAX_BODY_BYTES = 8 * 1024 * 1024;
/// Requests served at once; more wait in the queue.
inline constexpr std::size_t WORKER_THREADS = 8;
/// Requests kept for GET /__sandbox/requests.
inline constexpr std::size_t REQUEST_LOG_CAPACITY = 200;

/// Runs until SIGINT or SIGTERM (then 0). Startup failures are described on `err` (status 1).
/// The ready line goes to `out`, flushed, once the port accepts connections. SIGINT and SIGTERM
/// must not be handled elsewhere in the process: they are blocked and waited for here.
[[nodiscard]] int run_sandbox(const SandboxOptions& options, std::ostream& out, std::ostream& err);

/// The seed built into the program (sandbox/seed/seed.json at build time).
[[nodiscard]] std::string_view embedded_seed();

}  // namespace kestrova::sandbox
