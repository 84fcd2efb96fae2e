// A count of the requests a test server has taken, for a test to wait on without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestrova::test {

class Arrivals {
 public:
  /// Counts one more arrival and wakes whoever waits.
  void arrive() {
    const std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  /// True once `count` arrivals have been counted; false when `bound` passes first.
  bool wait_for(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

}  // namespace kestrova::test
