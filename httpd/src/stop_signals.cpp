// SIGINT and SIGTERM end a server in order: blocked in every thread, awaited by one.
#include <kestrova/httpd.hpp>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace kestrova::httpd {

struct StopSignals::State {
  sigset_t signals{};
};

StopSignals::StopSignals() : state_(std::make_unique<State>()) {
  sigemptyset(&state_->signals);
  sigaddset(&state_->signals, SIGINT);
  sigaddset(&state_->signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

StopSignals::~StopSignals() = default;

bool StopSignals::serve_until_signal(const std::function<bool()>& serve, const std::function<void()>& stop) const {
  std::atomic<bool> served = false;
  std::thread waiter([this, &served, &stop] {
    int received = 0;
    sigwait(&state_->signals, &received);
    // The wake-up below, once serving ended on its own, is no request to stop.
    if (!served.load()) stop();
  });
  const bool result = serve();
  served.store(true);
  // Wakes the thread blocked in sigwait: the signal is blocked everywhere else, so it ends nothing.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return result;
}

}  // namespace kestrova::httpd
