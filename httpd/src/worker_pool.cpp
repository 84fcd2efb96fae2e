// A bounded pool of worker threads over Asio's thread pool: a count of tasks held keeps it bounded.
#include <kestrova/worker_pool.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrova::httpd {

struct WorkerPool::State {
  // The threads start with every signal blocked: signals go to the threads that wait for them,
  // whenever the program sets up its own signal handling.
  State(std::size_t running, std::size_t waiting) : capacity(std::max<std::size_t>(running, 1) + waiting) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    threads.emplace(std::max<std::size_t>(running, 1));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  std::mutex mutex;
  std::condition_variable room;
  std::size_t capacity;
  std::size_t held = 0;  ///< queued or running; guarded by `mutex`
  bool finished = false;
  std::optional<boost::asio::thread_pool> threads;

  void post(Task task) {
    boost::asio::post(*threads, [this, task = std::move(task)]() mutable {
      task();
      // Tasks contain their own faults; the count is given back whatever the task did.
      {
        const std::lock_guard lock(mutex);
        --held;
      }
      room.notify_one();
    });
  }
};

WorkerPool::WorkerPool(std::size_t running, std::size_t waiting) : state_(std::make_unique<State>(running, waiting)) {}

WorkerPool::~WorkerPool() {
  finish();
}

void WorkerPool::submit(Task task) {
  {
    std::unique_lock lock(state_->mutex);
    assert(!state_->finished);
    state_->room.wait(lock, [this] { return state_->held < state_->capacity; });
    ++state_->held;
  }
  state_->post(std::move(task));
}

bool WorkerPool::try_submit(Task&& task) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->held >= state_->capacity) return false;
    ++state_->held;
  }
  state_->post(std::move(task));
  return true;
}

std::size_t WorkerPool::held() const {
  const std::lock_guard lock(state_->mutex);
  return state_->held;
}

void WorkerPool::finish() {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->finished) return;
    state_->finished = true;
  }
  // Without a stop first, join waits until no work is left.
  state_->threads->join();
}

}  // namespace kestrova::httpd
