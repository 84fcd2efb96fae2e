// Calls: what happens to waiting calls at the end of input, decided without racing the workers.
#include "calls.hpp"

#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include "fake_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace kestrova::mcp {
namespace {

// Holds every request until released, then answers it from the fake; arrival is the first request.
class HeldTransport final : public HttpTransport {
 public:
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    std::call_once(first_, [this] { arrived_.set_value(); });
    if (released_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "never released";
    }
    return fake.send(request);
  }
  void wait_for_arrival() { EXPECT_EQ(arrival_.wait_for(std::chrono::seconds(20)), std::future_status::ready); }
  void release() { release_.set_value(); }

  test::FakeTransport fake;

 private:
  std::once_flag first_;
  std::promise<void> arrived_;
  std::future<void> arrival_ = arrived_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// The answers calls got, by the name of each call's reply; a second answer is a failure.
class Answers {
 public:
  Reply reply_for(const std::string& id) {
    return [this, id](const Json& message) {
      const std::lock_guard lock(mutex_);
      EXPECT_FALSE(answers_.contains(id)) << "answered twice: " << id;
      answers_[id] = message;
    };
  }
  std::map<std::string, Json> taken() {
    const std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Json> answers_;
};

ToolCall wallet_call(std::string_view id) {
  return ToolCall{Json(id), find_tool("get_wallet"), Json::object(), Version::Handshake_2025_11_25};
}

TEST(McpCalls, AtTheEndOfInputWaitingCallsAreAnsweredNotStartedAndTheRunningOneFinishes) {
  HeldTransport transport;
  transport.fake.answer(200, R"({"balance":"3.00"})");
  std::ostringstream diagnostics;
  Answers taken;
  Calls calls(transport, std::string("http://market.test/api"), "t", 1, 4, diagnostics);
  EXPECT_EQ(calls.start(wallet_call("running"), taken.reply_for("running")), std::nullopt);
  transport.wait_for_arrival();
  for (const std::string id : {"waiting-1", "waiting-2"}) {
    EXPECT_EQ(calls.start(wallet_call(id), taken.reply_for(id)), std::nullopt);
  }
  calls.stop_starting();
  transport.release();
  calls.end();

  auto answers = taken.taken();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(write_json(answers["running"]["result"]["structuredContent"]), R"({"balance":"3.00"})");
  for (const std::string id : {"waiting-1", "waiting-2"}) {
    EXPECT_EQ(answers[id]["error"]["code"], NOT_STARTED) << write_json(answers[id]);
    EXPECT_EQ(answers[id]["id"], id);
  }
  EXPECT_EQ(transport.fake.request_count(), 1u);
  EXPECT_EQ(diagnostics.str(), "");
}

// A refusal comes back from start() itself, and that call's reply is never called; an accepted
// call is answered through its reply alone.
TEST(McpCalls, RefusalsComeBackFromStartAndNeverThroughTheReply) {
  HeldTransport transport;
  transport.fake.answer_always(HttpResponse{200, {}, R"({"balance":"3.00"})"});
  std::ostringstream diagnostics;
  Answers taken;
  Calls calls(transport, std::string("http://market.test/api"), "t", 1, 1, diagnostics);
  EXPECT_EQ(calls.start(wallet_call("running"), taken.reply_for("running"), "a"), std::nullopt);
  transport.wait_for_arrival();
  EXPECT_EQ(calls.start(wallet_call("queued"), taken.reply_for("queued"), "a"), std::nullopt);

  const auto in_use = calls.start(wallet_call("running"), taken.reply_for("again"), "a");
  ASSERT_TRUE(in_use);
  EXPECT_EQ((*in_use)["error"]["code"], INVALID_REQUEST) << write_json(*in_use);
  EXPECT_EQ((*in_use)["id"], "running");
  const auto busy = calls.start(wallet_call("running"), taken.reply_for("busy"), "b");
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["error"]["code"], SERVER_BUSY) << write_json(*busy);

  transport.release();
  calls.end();
  auto answers = taken.taken();
  EXPECT_FALSE(answers.contains("again"));
  EXPECT_FALSE(answers.contains("busy"));
  EXPECT_EQ(write_json(answers["running"]["result"]["structuredContent"]), R"({"balance":"3.00"})");
  EXPECT_EQ(answers["queued"]["id"], "queued") << "answered (run or not started), through its reply";
}

// Busy means every worker runs a call and every waiting place is taken, counted the moment a call
// is accepted: a burst of workers + capacity calls, sent faster than any worker wakes, is taken
// whole, and only the next one is refused.
TEST(McpCalls, ABurstOfWorkersPlusCapacityCallsIsNeverRefused) {
  constexpr std::size_t WORKERS = 4;
  constexpr std::size_t CAPACITY = 64;
  HeldTransport transport;
  transport.fake.answer_always(HttpResponse{200, {}, R"({"balance":"3.00"})"});
  std::ostringstream diagnostics;
  Answers taken;
  httpd::WorkerPool pool(WORKERS + 2, CAPACITY);
  Calls calls(transport, std::string("http://market.test/api"), "t", pool, WORKERS, CAPACITY, diagnostics);
  for (std::size_t i = 0; i < WORKERS + CAPACITY; ++i) {
    const std::string id = "call-" + std::to_string(i);
    EXPECT_EQ(calls.start(wallet_call(id), taken.reply_for(id)), std::nullopt) << id;
  }
  const auto busy = calls.start(wallet_call("one-more"), taken.reply_for("one-more"));
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["error"]["code"], SERVER_BUSY) << write_json(*busy);
  // The pool's other threads stay free for other work while the calls wait.
  std::promise<void> other;
  pool.submit([&other] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  transport.release();
  calls.wait_until_answered();
  EXPECT_EQ(taken.taken().size(), WORKERS + CAPACITY);
  EXPECT_EQ(transport.fake.request_count(), WORKERS + CAPACITY);
  calls.end();
}

}  // namespace
}  // namespace kestrova::mcp
