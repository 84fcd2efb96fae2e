// WorkerPool: tasks run side by side on the threads, the queue is bounded (submit waits for room,
// try_submit refuses), and finish() runs everything queued.
#include <kestrova/worker_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestrova::httpd {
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

TEST(WorkerPool, RunsAsManyTasksAtOnceAsItHasThreads) {
  constexpr std::size_t RUNNING = 4;
  Rendezvous rendezvous(RUNNING);
  std::atomic<std::size_t> met{0};
  {
    WorkerPool pool(RUNNING, 1);
    for (std::size_t i = 0; i < RUNNING; ++i) {
      pool.submit([&] {
        if (rendezvous.arrive_and_wait()) ++met;
      });
    }
  }
  EXPECT_EQ(met.load(), RUNNING);
}

TEST(WorkerPool, TrySubmitRefusesPastRunningPlusWaitingAndLeavesTheTask) {
  Rendezvous release(2);
  WorkerPool pool(1, 2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(pool.try_submit([&] {
      if (ran++ == 0) release.arrive_and_wait();
    }));
  }
  EXPECT_EQ(pool.held(), 3u);
  WorkerPool::Task refused = [&] { ran += 100; };
  EXPECT_FALSE(pool.try_submit(std::move(refused)));
  ASSERT_TRUE(refused) << "a refused task stays with the caller";
  release.arrive_and_wait();
  pool.finish();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(pool.try_submit(std::move(refused))) << "refused once finish() has begun";
}

TEST(WorkerPool, FinishRunsEveryTaskEvenWhenFarMoreThanTheQueueHolds) {
  std::atomic<std::size_t> ran{0};
  WorkerPool pool(2, 3);
  for (int i = 0; i < 200; ++i) pool.submit([&] { ++ran; });
  pool.finish();
  EXPECT_EQ(ran.load(), 200u);
  pool.finish();
  EXPECT_EQ(ran.load(), 200u);
}

}  // namespace
}  // namespace kestrova::httpd
