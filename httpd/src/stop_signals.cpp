// SIGINT and SIGTERM end a server in order: an Asio signal set on a thread of its own turns the
// first one into a flag, a readable descriptor and the stop action of whoever serves.
#include <kestrova/stop_signals.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrova::httpd {

struct StopSignals::State {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
  std::atomic<bool> requested = false;
  int pipe_ends[2] = {-1, -1};  ///< written once, at the first signal

  std::mutex mutex;
  std::condition_variable stop_done;
  std::function<void()> stop;  ///< the action of the serve_until_signal() in progress
  bool stopping = false;       ///< `stop` runs; guarded by `mutex`

  std::thread thread;  ///< last: it runs `io` and stops before the members it uses

  void wait_for_signal() {
    signals.async_wait([this](const boost::system::error_code& error, int) {
      if (error) return;
      if (!requested.exchange(true) && pipe_ends[1] >= 0) (void)!::write(pipe_ends[1], "s", 1);
      run_stop();
      // Later signals are taken too, so that they change nothing.
      wait_for_signal();
    });
  }

  // On the signal thread: the stop action in place, once.
  void run_stop() {
    std::function<void()> action;
    {
      const std::lock_guard lock(mutex);
      action = std::exchange(stop, nullptr);
      stopping = static_cast<bool>(action);
    }
    if (!action) return;
    action();
    const std::lock_guard lock(mutex);
    stopping = false;
    stop_done.notify_all();
  }
};

StopSignals::StopSignals() : state_(std::make_unique<State>()) {
  std::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(state_->pipe_ends, O_CLOEXEC) != 0) state_->pipe_ends[0] = state_->pipe_ends[1] = -1;
  state_->wait_for_signal();
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

StopSignals::~StopSignals() {
  state_->io.stop();
  state_->thread.join();
  for (const int end : state_->pipe_ends) {
    if (end >= 0) ::close(end);
  }
}

bool StopSignals::serve_until_signal(const std::function<bool()>& serve, const std::function<void()>& stop) const {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stop = stop;
  }
  if (state_->requested) boost::asio::post(state_->io, [state = state_.get()] { state->run_stop(); });
  const bool result = serve();
  std::unique_lock lock(state_->mutex);
  state_->stop = nullptr;
  state_->stop_done.wait(lock, [this] { return !state_->stopping; });
  return result;
}

int StopSignals::stop_descriptor() const {
  return state_->pipe_ends[0];
}

bool StopSignals::stop_requested() const {
  return state_->requested;
}

}  // namespace kestrova::httpd
