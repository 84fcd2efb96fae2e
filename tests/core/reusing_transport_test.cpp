// The connection-keeping libcurl transport against the scripted server on 127.0.0.1: one
// connection for many calls, and the same redirect, credential and deadline rules as the
// one-shot transport when a connection is reused.
#include <kestrova/http.hpp>

#include "scripted_server.hpp"
#include "test_values.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

using test::ScriptedAnswer;
using test::ScriptedServer;
using test::ServerOptions;
using test::TlsFiles;

// No proxy variables: the machine's own settings must not route loopback traffic.
std::optional<std::string> no_variable(std::string_view) {
  return std::nullopt;
}

// Builds a GET-style call with a fixed token, "Agent t0k", which the redirect test looks for at
// both servers. The limit of 10 seconds is far above what a loopback answer needs; the stall test
// passes its own.
HttpRequest get(std::string url, std::uint64_t timeout_secs = 10) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"accept", "*/*"}, {"authorization", "Agent t0k"}};
  request.timeout_secs = timeout_secs;
  return request;
}

// A new fixture object is made for each test, so no test starts with a connection left warm by
// another.
class ReusingTransport : public ::testing::Test {
 protected:
  std::unique_ptr<HttpTransport> transport_ = make_reusing_curl_transport(no_variable);
};

TEST_F(ReusingTransport, KeepsOneConnectionForManyCallsWhereTheOneShotTransportOpensEach) {
  struct Case {
    std::string_view name;
    bool tls;
    bool reusing;
    std::size_t connections;
  };
  const Case cases[] = {
      {"http, reusing", false, true, 1},
      {"https, reusing", true, true, 1},
      {"http, one-shot", false, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    if (c.tls) options.tls = TlsFiles{test::TLS_DIR + "server.crt", test::TLS_DIR + "server.key"};
    // The server is created inside the loop so that its connection count starts at zero for each
    // row. Its one scripted answer serves all three calls.
    ScriptedServer server({ScriptedAnswer::json(200, R"({"ok":true})")}, options);
    const auto transport = c.reusing ? make_reusing_curl_transport(no_variable) : make_curl_transport(no_variable);
    for (int i = 0; i < 3; ++i) {
      const auto response = transport->send(get(server.url() + "/api/v1/items/" + std::to_string(i)));
      ASSERT_TRUE(response);
      EXPECT_EQ(response->body, R"({"ok":true})");
    }
    // Three calls in sequence leave a count of 1 when the connection is kept, with or without TLS,
    // and 3 when each call opens its own.
    EXPECT_EQ(server.connection_count(), c.connections);
  }
}

TEST_F(ReusingTransport, ARedirectToAnotherHostStillDropsTheCredentialsOnAWarmConnection) {
  ScriptedServer other({ScriptedAnswer::json(200, "{}")}, ServerOptions{.address = "127.0.0.2"});
  ScriptedServer first([&](const test::RecordedRequest& r) {
    return r.target == "/away" ? ScriptedAnswer::redirect(other.url() + "/landing") : ScriptedAnswer::json(200, "{}");
  });
  // The order matters: the first call opens the connection, the second is redirected over it, and
  // the third shows that the redirect neither closed it nor removed the credentials from later
  // calls.
  ASSERT_TRUE(transport_->send(get(first.url() + "/warm")));
  ASSERT_TRUE(transport_->send(get(first.url() + "/away")));
  ASSERT_TRUE(transport_->send(get(first.url() + "/again")));

  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests().back().header("authorization"), std::nullopt);
  const auto at_first = first.requests();
  ASSERT_EQ(at_first.size(), 3u);
  for (const auto& request : at_first) EXPECT_EQ(request.header("authorization"), "Agent t0k") << request.target;
  EXPECT_EQ(first.connection_count(), 1u)
      << "the redirect's own hop went elsewhere; the first host's connection stayed";
}

TEST_F(ReusingTransport, AStalledOrClosedConnectionCostsOneCallAtMost) {
  ScriptedServer server([](const test::RecordedRequest& r) {
    if (r.target == "/stall") {
      ScriptedAnswer stalled = ScriptedAnswer::json(200, "{}");
      // The response head is held back for longer than the call's limit, so the call can end only
      // by its deadline.
      stalled.head_delay = test::FOREVER;
      return stalled;
    }
    ScriptedAnswer answer = ScriptedAnswer::json(200, R"({"ok":true})");
    answer.close_after = r.target == "/close";
    return answer;
  });
  ASSERT_TRUE(transport_->send(get(server.url() + "/close")));
  // The server closed the connection after the previous answer. The transport has to notice this
  // and open another, without the caller seeing a failure.
  const auto after_close = transport_->send(get(server.url() + "/after-close"));
  ASSERT_TRUE(after_close) << "a connection the server closed is replaced, not reported";

  const auto stalled = transport_->send(get(server.url() + "/stall", 1));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), TransportFailure::Timeout);
  const auto after_stall = transport_->send(get(server.url() + "/after-stall"));
  ASSERT_TRUE(after_stall);
  // The stalled answer has the body "{}", so this check also shows that the call did not pick up
  // the late reply meant for the one before.
  EXPECT_EQ(after_stall->body, R"({"ok":true})");
}

TEST_F(ReusingTransport, ThreadsNeverShareAConnection) {
  ScriptedServer server({ScriptedAnswer::json(200, R"({"ok":true})")},
                        ServerOptions{.tls = TlsFiles{test::TLS_DIR + "server.crt", test::TLS_DIR + "server.key"}});
  constexpr int THREADS = 4;
  constexpr int CALLS = 5;
  // Each thread counts in its own element of a vector that never grows, so the threads need no
  // lock. The checks wait until after the inner block, whose end joins the threads.
  std::vector<int> successes(THREADS, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < CALLS; ++i) {
          if (transport_->send(get(server.url() + "/api/v1/items/" + std::to_string(i))))
            ++successes[static_cast<std::size_t>(t)];
        }
      });
    }
  }
  for (const int count : successes) EXPECT_EQ(count, CALLS);
  // Twenty calls may use at most four connections, one for each thread. Fewer are allowed, as
  // threads need not all overlap in time.
  EXPECT_LE(server.connection_count(), static_cast<std::size_t>(THREADS));
}

}  // namespace
}  // namespace kestrova
