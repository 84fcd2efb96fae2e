// A bounded pool of worker threads: a few tasks run at once, a bounded number wait, so that a
// flood of work never grows memory. Shared by a server's handlers and a program's own work.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace kestrova::httpd {

/// Runs submitted tasks on `running` threads, each as soon as a thread is free, with at most
/// `waiting` more queued. Every member may be called from any thread; once finish() has begun,
/// submit() must not be called and try_submit() refuses. The threads take no signals.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  /// Starts `running` threads (at least one); room for `waiting` queued tasks.
  WorkerPool(std::size_t running, std::size_t waiting);
  /// finish().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `task`, waiting for room first. Never call it from a task of this pool when every
  /// thread could be doing the same: size `waiting` for the work that may queue at once.
  void submit(Task task);
  /// Queues `task` when there is room (true); otherwise false at once, `task` left as it was.
  [[nodiscard]] bool try_submit(Task&& task);
  /// Tasks queued or running.
  [[nodiscard]] std::size_t held() const;
  /// Runs every task submitted so far to its end, then stops the threads. Idempotent.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova::httpd
