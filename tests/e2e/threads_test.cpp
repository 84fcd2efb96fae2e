// A tool run makes its one request on the main thread alone: while the server holds the answer
// back, the running program has exactly one task, over HTTP and over HTTPS.
#include "process.hpp"
#include "scripted_server.hpp"
#include "test_values.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::test {
namespace {

// Lets the server's handler tell the test that a request arrived, then hold its answer until the
// test releases it.
class HeldAnswer {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  [[nodiscard]] bool wait_for_arrival(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return arrived_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

// Releases the held answer when the test ends, whatever happened: the server's destructor waits
// for its connection threads, and one of them may still be holding.
struct ReleaseAtExit {
  HeldAnswer& held;
  ~ReleaseAtExit() { held.release(); }
};

std::size_t task_count(int pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks), {}));
}

struct ThreadCase {
  std::string_view name;
  std::string binary;
  std::optional<TlsFiles> tls;
};

TEST(ToolRunThreads, OneTaskWhileTheRequestIsInFlight) {
  const ThreadCase cases[] = {
      {"http", KESTROVA_BINARY, std::nullopt},
      {"https", KESTROVA_TESTCA_BINARY, TlsFiles{test::TLS_DIR + "server.crt", test::TLS_DIR + "server.key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldAnswer held;
    ScriptedServer server(
        [&held](const RecordedRequest&) {
          held.arrive_and_wait();
          return ScriptedAnswer::json(200, R"({"id":1})");
        },
        ServerOptions{"127.0.0.1", c.tls});
    const ReleaseAtExit release_at_exit{held};
    Child child(c.binary, {"get-item", "--item-id", "1", "--base-url", server.url() + "/api", "--token", "t"});

    ASSERT_TRUE(held.wait_for_arrival(std::chrono::seconds(20)));
    EXPECT_EQ(task_count(child.pid()), 1u);

    held.release();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.rest_of_output(), "{\"id\":1}\n");
    EXPECT_EQ(child.error_output(), "");
  }
}

}  // namespace
}  // namespace kestrova::test
