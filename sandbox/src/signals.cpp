// Blocking the stop signals and waiting for them beside the gate.
#include "signals.hpp"

#include <pthread.h>

#include <functional>
#include <thread>

namespace kestrova::sandbox {
namespace {

// Waits for SIGINT or SIGTERM and stops the gate; a stop asked before the gate runs still holds.
void stop_on_signal(const sigset_t& signals, Gate& gate) {
  int received = 0;
  sigwait(&signals, &received);
  gate.stop();
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool StopSignals::serve_until_signal(Gate& gate) const {
  std::thread waiter(stop_on_signal, std::cref(signals_), std::ref(gate));
  const bool served = gate.run();
  // Wakes the thread blocked in sigwait (the signal is blocked everywhere else); it ends no thread.
  pthread_kill(waiter.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  waiter.join();
  return served;
}

}  // namespace kestrova::sandbox
