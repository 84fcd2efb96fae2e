// run(): the command line's streams and statuses, and whole sessions served to the end of input.
#include "app.hpp"

#include <kestrova/http.hpp>
#include <kestrova/json.hpp>

#include "fake_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::mcp {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view APP_INITIALIZE =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})";

// Standard output that counts its lines, and standard input that ends only once a given number
// of lines was written: a host keeps its pipe open until it has its answers, and calls still
// waiting at the end of input are not started.
class Exchange {
 public:
  Exchange(std::string input, std::size_t answers) : out_(*this), in_(*this, std::move(input)), answers_(answers) {}

  std::istream& in() { return in_stream_; }
  std::ostream& out() { return out_stream_; }
  std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  class Out : public std::streambuf {
   public:
    explicit Out(Exchange& owner) : owner_(&owner) {}

   protected:
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      const std::lock_guard lock(owner_->mutex_);
      owner_->text_ += traits_type::to_char_type(c);
      if (c == '\n') {
        ++owner_->lines_;
        owner_->written_.notify_all();
      }
      return c;
    }

   private:
    Exchange* owner_;
  };

  class In : public std::streambuf {
   public:
    In(Exchange& owner, std::string text) : owner_(&owner), text_(std::move(text)) {
      setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

   protected:
    int_type underflow() override {
      std::unique_lock lock(owner_->mutex_);
      const bool answered = owner_->written_.wait_for(lock, std::chrono::seconds(20),
                                                      [this] { return owner_->lines_ >= owner_->answers_; });
      EXPECT_TRUE(answered) << "answers so far: " << owner_->text_;
      return traits_type::eof();
    }

   private:
    Exchange* owner_;
    std::string text_;
  };

  std::mutex mutex_;
  std::condition_variable written_;
  std::string text_;
  std::size_t lines_ = 0;
  Out out_;
  In in_;
  std::size_t answers_;
  std::ostream out_stream_{&out_};
  std::istream in_stream_{&in_};
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class McpRun : public ::testing::Test {
 protected:
  /// Runs with `input`; with `answers`, the input ends only once that many lines were written.
  Outcome run_with(std::vector<std::string> options, std::string input, std::optional<std::size_t> answers = {}) {
    options.insert(options.begin(), "/opt/bin/kestrova-mcp");
    const EnvLookup lookup = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    std::ostringstream err;
    Outcome outcome;
    if (answers) {
      if (!input.ends_with('\n')) input += '\n';
      Exchange exchange(std::move(input), *answers);
      outcome.status = run(options, lookup, exchange.in(), exchange.out(), err, *transport_in_use);
      outcome.out = exchange.text();
    } else {
      std::istringstream in(std::move(input));
      std::ostringstream out;
      outcome.status = run(options, lookup, in, out, err, *transport_in_use);
      outcome.out = out.str();
    }
    outcome.err = err.str();
    return outcome;
  }

  // The answers on standard output, by their id's compact text.
  static std::map<std::string, Json> by_id(const std::string& out) {
    std::map<std::string, Json> answers;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      auto message = read_json(line);
      if (!message) {
        ADD_FAILURE() << "not JSON: " << line;
        continue;
      }
      const std::string id = write_json((*message)["id"]);
      EXPECT_FALSE(answers.contains(id)) << "answered twice: " << id;
      answers[id] = std::move(*message);
    }
    return answers;
  }

  Env env;
  test::FakeTransport transport;
  HttpTransport* transport_in_use = &transport;
};

struct StreamCase {
  std::string_view name;
  std::vector<std::string> options;
  int status;
  std::string_view out_starts;
  std::string_view err_starts;
};

TEST_F(McpRun, HelpVersionAndUsageErrorsTakeTheirStreamsAndStatuses) {
  const std::vector<StreamCase> cases = {
      {"help", {"--help"}, 0, "Serves the Tarvenna marketplace tools", ""},
      {"short_help", {"-h"}, 0, "Serves the Tarvenna marketplace tools", ""},
      {"version", {"--version"}, 0, "kestrova-mcp 0.1.0 (libcurl ", ""},
      {"short_version_before_a_bad_option", {"-V", "--bogus"}, 0, "kestrova-mcp 0.1.0 (libcurl ", ""},
      {"unknown_option",
       {"--port", "9"},
       64,
       "",
       "error: unexpected argument '--port' found\n\nUsage: kestrova-mcp [OPTIONS]\n\nFor more information, try "
       "'--help'.\n"},
      {"missing_value", {"--token"}, 64, "", "error: a value is required for '--token <TOKEN>'"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_with(c.options, std::string(APP_INITIALIZE) + "\n");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(outcome.out.starts_with(c.out_starts)) << outcome.out;
    EXPECT_TRUE(outcome.err.starts_with(c.err_starts)) << outcome.err;
    if (c.out_starts.empty()) {
      EXPECT_EQ(outcome.out, "");
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(outcome.err, "");
    }
  }
  EXPECT_EQ(transport.request_count(), 0u);
}

TEST_F(McpRun, CallsTheServiceWithTheEnvironmentsTokenAndBaseUrlAndNeverShowsTheToken) {
  env = {{"TARVENNA_AGENT_TOKEN", "sekrit-token-77"}, {"TARVENNA_BASE_URL", "http://market.test/api"}};
  transport.answer(200, R"({"order_id":42,"state":"paid"})");
  transport.answer(401, R"({"detail":"sekrit-token-77 is not valid"})");
  const Outcome outcome = run_with(
      {},
      std::string(APP_INITIALIZE) + "\n" +
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_order","arguments":{"order_id":42}}})" +
          "\n" +
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_order","arguments":{"order_id":43}}})",
      3);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out.find("sekrit"), std::string::npos) << outcome.out;

  const auto answers = by_id(outcome.out);
  ASSERT_EQ(answers.size(), 3u) << outcome.out;
  const std::vector<HttpRequest> sent = transport.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(find_header(sent[0].headers, "authorization"), "Agent sekrit-token-77");
  // The two calls may reach the transport in either order; each answer follows its own request.
  const bool in_order = sent[0].url == "http://market.test/api/v1/orders/42";
  EXPECT_EQ(sent[in_order ? 1 : 0].url, "http://market.test/api/v1/orders/43");
  const std::string ok_id = in_order ? "1" : "2";
  const std::string refused_id = in_order ? "2" : "1";
  EXPECT_EQ(write_json(answers.at(ok_id)["result"]["structuredContent"]), R"({"order_id":42,"state":"paid"})");
  EXPECT_EQ(write_json(answers.at(refused_id)["result"]["structuredContent"]),
            R"({"error":"UNAUTHORIZED","message":"Agent token invalid or expired"})");
}

// A token variable that cannot be read is no missing token: the server does not start, and no call
// goes out without the credentials the agent meant to give.
TEST_F(McpRun, ATokenThatIsNotUtf8StopsTheServerBeforeAnyCall) {
  env = {{"TARVENNA_AGENT_TOKEN", "bad\xC3\x28"}, {"TARVENNA_BASE_URL", "http://market.test/api"}};
  transport.answer(200, R"({"balance":1})");
  const Outcome outcome =
      run_with({}, std::string(APP_INITIALIZE) + "\n" +
                       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_wallet"}})");
  EXPECT_EQ(outcome.status, 64);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "error: TARVENNA_AGENT_TOKEN is set but its value is not valid UTF-8\n\n"
            "Usage: kestrova-mcp [OPTIONS]\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(transport.request_count(), 0u);
}

// A call read while a worker is free runs, however soon the input ends after it and however late
// the worker's thread wakes: whether it runs is decided when it is read. The race is run many
// times, with and without a list before it.
TEST_F(McpRun, ACallReadWithAWorkerFreeRunsEvenWhenTheInputEndsRightAfterIt) {
  env = {{"TARVENNA_BASE_URL", "http://market.test/api"}};
  transport.answer_always(HttpResponse{200, {}, R"({"balance":"1.00"})"});
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_wallet"}})";
  const std::string list = R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})";
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::string input = std::string(APP_INITIALIZE) + "\n" + (round % 2 == 0 ? list + "\n" : "") + call + "\n";
    const Outcome outcome = run_with({}, input);
    const auto answers = by_id(outcome.out);
    ASSERT_TRUE(answers.contains("1")) << outcome.out;
    const Json& answer = answers.at("1");
    ASSERT_TRUE(answer.contains("result")) << write_json(answer);
    ASSERT_EQ(answer["result"]["isError"], false) << write_json(answer);
  }
  EXPECT_EQ(transport.request_count(), 200u);
}

// The reader never waits for a worker: calls beyond the workers and the queue are answered busy
// at once, and every call is answered exactly once, by its result or by that refusal.
TEST_F(McpRun, AnswersEveryCallOfAFloodExactlyOnce) {
  constexpr int CALLS = 1000;
  std::string input = std::string(APP_INITIALIZE) + "\n";
  for (int i = 1; i <= CALLS; ++i) {
    transport.answer(200, R"({"ok":true})");
    input += R"({"jsonrpc":"2.0","id":"call-)" + std::to_string(i) +
             R"(","method":"tools/call","params":{"name":"list_categories"}})" + "\n";
  }
  const Outcome outcome = run_with({"--base-url", "http://market.test/api"}, input, CALLS + 1);
  EXPECT_EQ(outcome.status, 0);
  const auto answers = by_id(outcome.out);
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(CALLS) + 1);
  std::size_t results = 0;
  for (int i = 1; i <= CALLS; ++i) {
    const std::string id = "\"call-" + std::to_string(i) + "\"";
    ASSERT_TRUE(answers.contains(id)) << id;
    const Json& answer = answers.at(id);
    if (answer.contains("result")) {
      EXPECT_EQ(answer["result"]["isError"], false);
      ++results;
    } else {
      EXPECT_EQ(answer["error"]["code"], SERVER_BUSY) << write_json(answer);
    }
  }
  EXPECT_GE(results, CALL_WORKERS + CALL_QUEUE_CAPACITY);
  EXPECT_EQ(transport.request_count(), results);
}

// A transport that throws on its first request, as a fault deep inside one call would.
class FaultyOnce final : public HttpTransport {
 public:
  explicit FaultyOnce(HttpTransport& inner) : inner_(&inner) {}
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    {
      const std::lock_guard lock(mutex_);
      if (!faulted_) {
        faulted_ = true;
        throw std::runtime_error("fault inside a call");
      }
    }
    return inner_->send(request);
  }

 private:
  HttpTransport* inner_;
  std::mutex mutex_;
  bool faulted_ = false;
};

TEST_F(McpRun, AFaultInsideOneCallAnswersThatCallAndTheServerGoesOn) {
  FaultyOnce faulty(transport);
  transport_in_use = &faulty;
  transport.answer(200, R"({"balance":"1.00"})");
  const std::string calls = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_wallet"}})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_wallet"}})"
                            "\n";
  const Outcome outcome = run_with({}, std::string(APP_INITIALIZE) + "\n" + calls, 3);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.err.find("fault inside a call"), std::string::npos) << outcome.err;
  const auto answers = by_id(outcome.out);
  ASSERT_TRUE(answers.contains("1") && answers.contains("2")) << outcome.out;
  // Whichever call reached the transport first met the fault; the other went on as usual.
  const bool first_faulted = answers.at("1").contains("error");
  EXPECT_EQ(answers.at(first_faulted ? "1" : "2")["error"]["code"], INTERNAL_ERROR);
  EXPECT_EQ(write_json(answers.at(first_faulted ? "2" : "1")["result"]["structuredContent"]), R"({"balance":"1.00"})");
}

}  // namespace
}  // namespace kestrova::mcp
