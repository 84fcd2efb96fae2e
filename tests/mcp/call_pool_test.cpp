// CallPool: tasks run side by side on the workers, and finish() runs everything queued.
#include "call_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestrova::mcp {
namespace {

// Counts arrivals; each arrival waits until `expected` have arrived or the bound passes.
class Rendezvous {
 public:
  explicit Rendezvous(std::size_t expected) : expected_(expected) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_.notify_all();
    return all_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  std::size_t expected_;
  std::size_t arrived_ = 0;
};

TEST(McpCallPool, RunsAsManyTasksAtOnceAsItHasWorkers) {
  constexpr std::size_t WORKERS = 4;
  Rendezvous rendezvous(WORKERS);
  std::atomic<std::size_t> met{0};
  {
    CallPool pool(WORKERS, 1);
    for (std::size_t i = 0; i < WORKERS; ++i) {
      pool.submit([&] {
        if (rendezvous.arrive_and_wait()) ++met;
      });
    }
  }
  EXPECT_EQ(met.load(), WORKERS);
}

TEST(McpCallPool, FinishRunsEveryTaskEvenWhenFarMoreThanTheQueueHolds) {
  std::atomic<std::size_t> ran{0};
  CallPool pool(2, 3);
  for (int i = 0; i < 200; ++i) pool.submit([&] { ++ran; });
  pool.finish();
  EXPECT_EQ(ran.load(), 200u);
  pool.finish();
  EXPECT_EQ(ran.load(), 200u);
}

}  // namespace
}  // namespace kestrova::mcp
