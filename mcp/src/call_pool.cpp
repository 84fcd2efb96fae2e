// A small pool of worker threads fed through a bounded queue.
#include "call_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cassert>
#include <utility>

namespace kestrova::mcp {

// Workers take no signals: those go to the threads that wait for them, whichever mode the
// program runs in and whenever it sets up its own signal handling.
CallPool::CallPool(std::size_t workers, std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  const std::size_t count = std::max<std::size_t>(workers, 1);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

CallPool::~CallPool() {
  finish();
}

void CallPool::submit(Task task) {
  std::unique_lock lock(mutex_);
  assert(!closing_);
  has_room_.wait(lock, [this] { return tasks_.size() < capacity_; });
  tasks_.push_back(std::move(task));
  lock.unlock();
  has_task_.notify_one();
}

bool CallPool::try_submit(Task task) {
  std::unique_lock lock(mutex_);
  assert(!closing_);
  if (tasks_.size() >= capacity_) return false;
  tasks_.push_back(std::move(task));
  lock.unlock();
  has_task_.notify_one();
  return true;
}

void CallPool::finish() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  has_task_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void CallPool::work() {
  for (;;) {
    std::unique_lock lock(mutex_);
    has_task_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // closing, and nothing left to run
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    has_room_.notify_one();
    task();
  }
}

}  // namespace kestrova::mcp
