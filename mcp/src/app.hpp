// The whole of kestrova-mcp as a function of its arguments, environment, streams and transport.
#pragma once

#include "calls.hpp"
#include "options.hpp"
#include "session.hpp"

#include <kestrova/http.hpp>
#include <kestrova/json.hpp>
#include <kestrova/stop_signals.hpp>

#include <cstddef>
#include <istream>
#include <mutex>
#include <ostream>
#include <span>
#include <string>

namespace kestrova::mcp {

/// Tool calls that run at once, and calls that may wait for a free worker; a call beyond both is
/// answered SERVER_BUSY at once, so reading never pauses.
inline constexpr std::size_t CALL_WORKERS = 4;
inline constexpr std::size_t CALL_QUEUE_CAPACITY = 64;

/// Writes whole messages, one compact JSON line each, flushed, under one lock.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(&out) {}
  void write(const Json& message);

 private:
  std::mutex mutex_;
  std::ostream* out_;
};

/// Reads `in` line by line until its end and answers through `session`, handing tool calls and
/// cancellations to `calls`; pings and protocol errors are answered as soon as they are read. At
/// the end of input calls.end(): waiting calls are not started, running ones are answered.
void serve(std::istream& in, Session& session, Calls& calls, LineWriter& writer);

/// Runs the program: `args` as the process got them (args[0] is the program path). Help and
/// version on `out` with 0; usage errors on `err` with 64; otherwise serves `in` and answers on
/// `out` until the end of input (which a stop signal brings about when `in` is read through
/// `stop_signals`), then 0. --listen serves until `stop_signals` asks to stop (taking SIGINT and
/// SIGTERM itself when none are given).
[[nodiscard]] int run(std::span<const std::string> args, const EnvLookup& env, std::istream& in, std::ostream& out,
                      std::ostream& err, HttpTransport& transport, const httpd::StopSignals* stop_signals = nullptr);

}  // namespace kestrova::mcp
