// SIGINT and SIGTERM as the sandbox's stop request: blocked in every thread, waited for by one.
#pragma once

#include "gate.hpp"

#include <csignal>

namespace kestrova::sandbox {

/// SIGINT and SIGTERM must not be handled elsewhere in the process: they are blocked and waited for here.
class StopSignals {
 public:
  /// Blocks SIGINT and SIGTERM in the calling thread, so every thread started afterwards inherits the
  /// mask and only the waiting thread sees them, and ignores SIGPIPE. Construct before any thread starts.
  StopSignals();

  /// Runs `gate` until one of the signals stops it (or it fails); what Gate::run returned.
  [[nodiscard]] bool serve_until_signal(Gate& gate) const;

 private:
  sigset_t signals_{};
};

}  // namespace kestrova::sandbox
