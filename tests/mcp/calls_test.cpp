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
#include <sstream>
#include <string>

namespace kestrova::mcp {
namespace {

// Holds every request until released, then answers it from the fake.
class HeldTransport final : public HttpTransport {
 public:
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    arrived_.set_value();
    if (released_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "never released";
    }
    return fake.send(request);
  }
  void wait_for_arrival() { EXPECT_EQ(arrival_.wait_for(std::chrono::seconds(20)), std::future_status::ready); }
  void release() { release_.set_value(); }

  test::FakeTransport fake;

 private:
  std::promise<void> arrived_;
  std::future<void> arrival_ = arrived_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(McpCalls, AtTheEndOfInputWaitingCallsAreAnsweredNotStartedAndTheRunningOneFinishes) {
  HeldTransport transport;
  transport.fake.answer(200, R"({"balance":"3.00"})");
  std::ostringstream diagnostics;
  std::mutex mutex;
  std::map<std::string, Json> answers;
  const auto reply_for = [&](const std::string& id) {
    return [&, id](const Json& message) {
      const std::lock_guard lock(mutex);
      EXPECT_FALSE(answers.contains(id)) << "answered twice: " << id;
      answers[id] = message;
    };
  };
  Calls calls(transport, std::string("http://market.test/api"), "t", 1, 4, diagnostics);
  calls.start(ToolCall{Json("running"), find_tool("get_wallet"), Json::object(), Version::Handshake_2025_11_25},
              reply_for("running"));
  transport.wait_for_arrival();
  for (const std::string id : {"waiting-1", "waiting-2"}) {
    calls.start(ToolCall{Json(id), find_tool("get_wallet"), Json::object(), Version::Handshake_2025_11_25},
                reply_for(id));
  }
  calls.stop_starting();
  transport.release();
  calls.end();

  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(write_json(answers["running"]["result"]["structuredContent"]), R"({"balance":"3.00"})");
  for (const std::string id : {"waiting-1", "waiting-2"}) {
    EXPECT_EQ(answers[id]["error"]["code"], NOT_STARTED) << write_json(answers[id]);
    EXPECT_EQ(answers[id]["id"], id);
  }
  EXPECT_EQ(transport.fake.request_count(), 1u);
  EXPECT_EQ(diagnostics.str(), "");
}

}  // namespace
}  // namespace kestrova::mcp
