// Self-test of the scripted server with a raw socket client: recording, answers, shutdown.
#include "scripted_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <future>
#include <map>
#include <optional>
#include <string>

namespace kestrova::test {
namespace {

// How a connection ended, as the client sees it: Close is a read of zero bytes, Reset is
// ECONNRESET, and Silence covers the poll timeout and every other error, so a test that expects
// Close or Reset fails on those.
enum class Ending { Close, Reset, Silence };

// A blocking TCP client to the server, bytes in and out, nothing interpreted.
class RawClient {
 public:
  explicit RawClient(const ScriptedServer& server) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    ::inet_pton(AF_INET, server.address().c_str(), &addr.sin_addr);
    // The server listens once its constructor has returned, so one attempt is enough and no retry
    // is needed. Failure is kept in connected_ instead of thrown, which lets a test assert on it.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  // Loops because one call may take only part of the bytes. MSG_NOSIGNAL matters: without it,
  // writing to a connection the server has already dropped would raise SIGPIPE and end the whole
  // test process. A failed send returns quietly and shows up only in what the client reads
  // afterwards.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `count` bytes arrived or the server closed; at most 10 s of silence.
  std::string receive(std::size_t count) {
    std::string out;
    while (out.size() < count) {
      pollfd fd{fd_, POLLIN, 0};
      // The 10 s limit applies to each wait and starts again after every piece, so a slow answer
      // may take longer in total. On timeout or error the caller gets the bytes read so far.
      if (::poll(&fd, 1, 10'000) <= 0) break;
      char buf[4096];
      // Never reads beyond `count`, which leaves the bytes of a following answer in the socket for
      // the next call. With a count of 5000, the first read takes at most 4096 bytes.
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The cast gives the largest size_t, a count that is never reached, so reading ends only with a
  // close, an error or 10 s of silence.
  std::string receive_all() { return receive(static_cast<std::size_t>(-1)); }

  // How the server ended the connection, once everything it sent was read.
  Ending ending() {
    // Data still in the socket is read and dropped, because the end of the stream shows only after
    // it.
    while (true) {
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, 10'000) <= 0) return Ending::Silence;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return Ending::Close;
      if (n < 0) return errno == ECONNRESET ? Ending::Reset : Ending::Silence;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(ScriptedServer, RecordsRequestsAsSentAndKeepsTheConnection) {
  ScriptedServer server({ScriptedAnswer::json(201, "{}"), ScriptedAnswer::json(200, "[1]")});
  RawClient client(server);
  ASSERT_TRUE(client.connected());

  // The blanks around "v w" test trimming: the recorded header value loses them, while `raw` must
  // keep them.
  const std::string first =
      "POST /api/x?q=a+b%26 HTTP/1.1\r\nHost: h\r\nX-Mixed-Case:  v w \r\nContent-Length: 3\r\n\r\nabc";
  client.send(first);
  const std::string first_answer =
      "HTTP/1.1 201 Created\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";
  EXPECT_EQ(client.receive(first_answer.size()), first_answer);

  // Chunks of 3 and 2 bytes give "abc" and "de", and the zero chunk ends the body, so "abcde" is
  // recorded. The extension ";x=y" must not leak into it.
  const std::string second =
      "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n";
  client.send(second);
  const std::string later_answer = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 3\r\n\r\n[1]";
  EXPECT_EQ(client.receive(later_answer.size()), later_answer);
  client.send("GET /d HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receive(later_answer.size()), later_answer) << "the last answer repeats";

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/x?q=a+b%26");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].headers,
            (std::vector<HttpHeader>{{"Host", "h"}, {"X-Mixed-Case", "v w"}, {"Content-Length", "3"}}));
  EXPECT_EQ(requests[0].header("x-mixed-case"), "v w");
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_EQ(requests[0].raw, first);
  EXPECT_EQ(requests[0].local_address, "127.0.0.1");
  EXPECT_EQ(requests[1].body, "abcde");
  EXPECT_EQ(requests[1].raw, second);
  EXPECT_EQ(requests[2].target, "/d");
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(ScriptedServer, SendsFailureAnswersAsScripted) {
  // The content-length is set from the full text before the cut, so the head announces 11 bytes
  // and only the 5 of "hello" follow.
  ScriptedAnswer cut = ScriptedAnswer::sized(404, {}, "hello world");
  cut.body_cut = 5;
  ScriptedAnswer slow = ScriptedAnswer::sized(200, {}, "abc");
  slow.body_pause = std::chrono::milliseconds(1);
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    std::string expected;  // everything the client reads until the server closes
  };
  ScriptedAnswer generated;
  generated.headers = {{"content-length", "6"}};
  // Called with 0 and 3 it returns "abc", with 6 the empty piece that ends the answer, matching
  // the announced length of 6.
  generated.body_source = [](std::size_t sent) { return sent < 6 ? std::string("abc") : std::string(); };
  generated.body_pause = std::chrono::milliseconds(1);
  const Case cases[] = {
      {"verbatim bytes, then close", ScriptedAnswer::verbatim("HTTP/1.1 garbage\r\n"), "HTTP/1.1 garbage\r\n"},
      {"generated body piece by piece", generated, "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nabcabc"},
      {"body cut short, then close", cut, "HTTP/1.1 404 Not Found\r\ncontent-length: 11\r\n\r\nhello"},
      {"unframed body ends with close", ScriptedAnswer{.status = 200, .body = "xyz"}, "HTTP/1.1 200 OK\r\n\r\nxyz"},
      {"slow body arrives whole", slow, "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAnswer answer = c.answer;
    // Without this, a completely framed answer such as the slow one would leave the connection
    // open, and receive_all() would wait out its 10 s timeout.
    answer.close_after = true;
    ScriptedServer server({answer});
    RawClient client(server);
    client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.receive_all(), c.expected);
  }
}

TEST(ScriptedServer, EndsTheConnectionAsScripted) {
  ScriptedAnswer cut = ScriptedAnswer::sized(200, {}, "hello");
  cut.body_cut = 2;
  cut.after_cut = AfterCut::Reset;
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    Ending ending;
  };
  const Case cases[] = {
      {"verbatim bytes, then the orderly close", ScriptedAnswer::verbatim("x"), Ending::Close},
      {"verbatim bytes, then a reset", ScriptedAnswer::verbatim("x", AfterCut::Reset), Ending::Reset},
      {"nothing, then a reset", ScriptedAnswer::verbatim("", AfterCut::Reset), Ending::Reset},
      {"body cut short, then a reset", cut, Ending::Reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    RawClient client(server);
    client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.ending(), c.ending);
    // The request counts as recorded even when the answer sends no byte before the reset.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(ScriptedServer, GreetsWithoutReadingARequest) {
  // The vector type is spelled out because a bare {} would fit both the script and the handler
  // constructor. The client sends nothing, so the greeting cannot depend on a request.
  ScriptedServer server(std::vector<ScriptedAnswer>{}, ServerOptions{.greeting = "220 ready\r\n"});
  RawClient client(server);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.receive_all(), "220 ready\r\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(RecordedRequest, SplitsTheTargetIntoPathAndDecodedQuery) {
  struct Case {
    std::string_view name;
    std::string target;
    std::string path;
    std::multimap<std::string, std::string> query;
  };
  // Pairs must be split before decoding: "b=a+b%26c" yields "a b&c", where the decoded "&" belongs
  // to the value. Values of a repeated name are compared in order, since a multimap keeps equal
  // keys as inserted.
  const Case cases[] = {
      {"no query", "/api/v1/items", "/api/v1/items", {}},
      {"empty query", "/x?", "/x", {}},
      {"pairs decoded, repeated names kept",
       "/x?b=a+b%26c&a=1&b=%C3%A9",
       "/x",
       {{"a", "1"}, {"b", "a b&c"}, {"b", "\xC3\xA9"}}},
      {"name without a value", "/x?flag", "/x", {{"flag", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordedRequest request{.target = c.target};
    EXPECT_EQ(request.path(), c.path);
    EXPECT_EQ(request.query(), c.query);
  }
}

TEST(ScriptedServer, StopsPromptlyWhileStallingAClient) {
  // Declared outside the block so that the client outlives the server and can read how its
  // connection ended.
  std::optional<RawClient> client;
  {
    // Declared before the server, hence destroyed after it, because the handler uses it by
    // reference on a connection thread. It can be set only once, which suits the single request
    // sent here.
    std::promise<void> stalling;
    ScriptedServer server([&](const RecordedRequest&) {
      stalling.set_value();
      ScriptedAnswer stall = ScriptedAnswer::json(200, "{}");
      stall.head_delay = FOREVER;
      return stall;
    });
    client.emplace(server);
    client->send("GET / HTTP/1.1\r\n\r\n");
    // Ensures the handler has been entered before the block ends and the server is destroyed;
    // otherwise shutdown could come before the request was taken up.
    stalling.get_future().wait();
  }
  EXPECT_EQ(client->receive_all(), "") << "the stalled connection is closed when the server stops";
}

}  // namespace
}  // namespace kestrova::test
