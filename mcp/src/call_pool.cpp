// A small pool of worker threads fed through a bounded queue.
#include "call_pool.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace kestrova::mcp {

CallPool::CallPool(std::size_t workers, std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  const std::size_t count = std::max<std::size_t>(workers, 1);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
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
