// SIGINT and SIGTERM as a request to stop, for every kestrova server and both kestrova-mcp
// transports: taken on a thread of their own, never by the default action that ends the process.
#pragma once

#include <functional>
#include <memory>

namespace kestrova::httpd {

/// From construction to destruction, SIGINT and SIGTERM no longer end the process: the first one
/// marks a stop as requested, makes stop_descriptor() readable and runs the stop action of a
/// serve_until_signal() in progress (or of the next one); later ones change nothing. SIGPIPE is
/// ignored from construction on (a peer that leaves makes a write fail, not the process end).
/// One per process; construct it before the threads that should never see these signals start.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// Runs `serve` on the calling thread; `stop` runs once, on the signal thread, when a stop is
  /// requested while `serve` runs (at once when it already was). Returns what `serve` returned,
  /// once `stop` (if it started) has returned too.
  bool serve_until_signal(const std::function<bool()>& serve, const std::function<void()>& stop) const;

  /// A descriptor that is readable from the first signal on, for a reader waiting in poll().
  [[nodiscard]] int stop_descriptor() const;

  /// Whether a signal has asked to stop.
  [[nodiscard]] bool stop_requested() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova::httpd
