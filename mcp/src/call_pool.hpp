// A small pool of worker threads fed through a bounded queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::mcp {

/// Runs submitted tasks on a fixed number of threads, several at once, each as soon as a thread
/// is free. At most `capacity` tasks wait: `submit` blocks while the queue is full, `try_submit`
/// refuses, so a flood of work never grows memory.
class CallPool {
 public:
  using Task = std::function<void()>;

  /// Starts `workers` threads (at least one); `capacity` is at least one.
  CallPool(std::size_t workers, std::size_t capacity);
  /// finish().
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  /// Queues a task, waiting for room first. Must not be called after finish().
  void submit(Task task);

  /// Queues a task when there is room and returns true; otherwise returns false at once and
  /// `task` is destroyed unrun. Must not be called after finish().
  [[nodiscard]] bool try_submit(Task task);

  /// Runs every task submitted so far to its end, then stops the threads. Idempotent.
  void finish();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable has_task_;
  std::condition_variable has_room_;
  std::deque<Task> tasks_;
  std::size_t capacity_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrova::mcp
