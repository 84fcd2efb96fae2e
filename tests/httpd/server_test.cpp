// The server layer against raw clients on 127.0.0.1: strict reading, caps and deadlines, the
// connection cap, answers and streams from any thread, pipelining, delays and the stop.
#include "raw_connection.hpp"

#include <kestrova/httpd.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova::httpd {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::answer_body;
using test::answer_header;
using test::answer_status;
using test::RawConnection;

/// A server running on its own thread for the length of a test.
class Running {
 public:
  // Binds on the caller's thread before run() starts on its own, so port_ is written before the
  // second thread exists and can be read without a lock. A failed bind is recorded with EXPECT,
  // because ASSERT returns from its function and cannot be used in a constructor; the port is then
  // 0.
  Running(Limits limits, Handler handler, HeadCheck check = {})
      : server_(limits, std::move(handler), std::move(check)) {
    const auto bound = server_.bind({});
    EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error());
    port_ = bound.value_or(0);
    thread_ = std::thread([this] { server_.run(); });
  }
  // Joins before the members go, since destroying a joinable std::thread ends the program.
  // Whatever a handler captures by reference should therefore be declared before the Running
  // object, so that it outlives the server's thread.
  ~Running() { stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] Server& server() { return server_; }
  // May be called by the test and again by the destructor: the second call finds the thread
  // already joined and skips the join. Once it returns, run() has ended.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// A 200 answer with `body`.
Response answer_of(std::string body) {
  Response response;
  response.body = std::move(body);
  return response;
}

/// Answers "<method> <target> <body>".
void echo(Request request, Reply reply) {
  // Both blanks are written even when the body is empty, which is why the tests expect "GET /fine
  // " with a blank at the end.
  reply.send(answer_of(request.head.method + " " + request.head.target + " " + request.body));
}

/// `count` field lines "Xn: v".
std::string field_lines(int count) {
  std::string lines;
  // The number makes each name different, so a head built from these lines can break the line cap
  // without repeating a field.
  for (int i = 0; i < count; ++i) lines += "X" + std::to_string(i) + ": v\r\n";
  return lines;
}

// Caps low enough to be passed by short literals. The time limits, the connection cap and the
// write limits keep their defaults unless a test sets them.
Limits small_limits() {
  Limits limits;
  limits.max_head_bytes = 1024;
  limits.max_header_lines = 10;
  limits.max_body_bytes = 1024;
  limits.workers = 2;
  return limits;
}

/// A one-shot signal a test can wait on with a bound.
class Flag {
 public:
  // Notifies with the lock still held, so a waiter cannot return, and perhaps destroy the Flag,
  // before notify_all is done.
  void raise() {
    const std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  // The predicate makes the order of raise() and wait() irrelevant: a flag raised earlier returns
  // true at once, and a spurious wake-up goes back to waiting. False means the bound ran out
  // first.
  bool wait(std::chrono::milliseconds bound = test::ANSWER_WAIT) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return raised_; });
  }
  // Looks without waiting, for tests that need to show that something has not happened yet.
  [[nodiscard]] bool raised() {
    const std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

TEST(HttpdStrictReading, MalformedHeadsAreRefusedAtOnceAndClosed) {
  Limits limits = small_limits();
  // Far beyond the bounded waits below: a refusal that waited for a deadline fails the test.
  limits.head_timeout = 60s;
  limits.body_timeout = 60s;
  Running server(limits, echo);
  // `request` is a std::string because one row carries a NUL byte: its literal has the s suffix,
  // without which the text would end at that byte. Several rows stop before the blank line, so the
  // refusal has to come from the faulty line itself and not from a finished head. The size rows
  // pass the caps of small_limits(): 1025 body bytes against 1024, 1100 letters in one field
  // against 1024, and 12 field lines (Host and 11 more) against 10.
  const struct {
    std::string_view name;
    std::string request;
    int status;
  } cases[] = {
      {"bare LF ending the request line", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"bare LF in a field line, head unfinished", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n", 400},
      {"bare LF blank line", "GET / HTTP/1.1\r\nHost: x\r\n\n", 400},
      {"lone CR", "GET / HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", 400},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n"s, 400},
      {"escape in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x1b[31m\r\n", 400},
      {"DEL in the target", "GET /\x7f HTTP/1.1\r\nHost: x\r\n", 400},
      {"two Content-Lengths, equal", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       400},
      {"Content-Length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 1\r\n\r\nx", 400},
      {"Content-Length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\n\r\n", 505},
      {"no version", "GET /\r\n\r\n", 400},
      {"declared body over the cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", 413},
      {"head over its size", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1100, 'a'), 431},
      {"too many field lines", "GET / HTTP/1.1\r\nHost: x\r\n" + field_lines(11) + "\r\n", 431},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host fields, equal", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\nX: y\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, because a refusal closes the one it was sent on.
    RawConnection client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request));
    const std::string answer = client.read_answer();
    EXPECT_EQ(answer_status(answer), c.status) << answer;
    EXPECT_EQ(answer_header(answer, "connection"), "close");
    EXPECT_EQ(answer_header(answer, "content-type"), "application/json");
    // Only the start of the JSON is compared, so the wording of the detail can change without
    // touching this test.
    EXPECT_TRUE(answer_body(answer).starts_with(R"({"detail":")")) << answer;
    EXPECT_TRUE(client.wait_for_close());
  }
}

TEST(HttpdStrictReading, ChunkedBodyOverTheCapIsRefusedWhileTheClientStillSends) {
  Running server(small_limits(), echo);
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // One chunk on the wire: "100" is hexadecimal for 256, so a piece takes 5 + 256 + 2 = 263 bytes
  // and carries 256 of body. Four of them fill the cap of 1024 exactly and the fifth goes over it.
  const std::string piece = "100\r\n" + std::string(256, 'a') + "\r\n";
  std::string answer;
  std::size_t sent = 0;
  // The client goes on sending until the server stops taking bytes; 64 MiB would mean it read on.
  while (sent < (std::size_t{64} << 20)) {
    // A failed send is the expected way out of the loop: the server has stopped taking bytes.
    if (!client.send(piece)) break;
    sent += piece.size();
    // Polls without waiting between sends. The refusal is picked up as soon as it is there,
    // because a later connection reset could discard bytes that were received but not yet read.
    if (answer.empty()) answer = client.read_answer(0ms);
  }
  if (answer.empty()) answer = client.read_answer();
  EXPECT_EQ(answer_status(answer), 413) << answer;
  EXPECT_EQ(answer_header(answer, "connection"), "close");
  // The bound is far above the body cap because socket buffers on both sides go on accepting bytes
  // for a while after the server has stopped reading.
  EXPECT_LT(sent, std::size_t{16} << 20) << "the server kept reading after its refusal";
  EXPECT_TRUE(client.wait_for_close());
}

// The chunks of 3 and 2 bytes are joined to "abcde", and the extension ";x=y" after the second
// size does not reach the handler.
TEST(HttpdStrictReading, ChunkedBodyWithinTheCapArrivesWhole) {
  Running server(small_limits(), echo);
  RawConnection client(server.port());
  ASSERT_TRUE(client.send(
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n"));
  const std::string answer = client.read_answer();
  EXPECT_EQ(answer_status(answer), 200);
  EXPECT_EQ(answer_body(answer), "POST /c abcde");
}

// All three limits are set to 200 ms, and the rows choose which phase is cut short. A request that
// has begun gets a 408 before the close, while a connection on which nothing was sent is closed
// without a word.
TEST(HttpdDeadlines, EachPhaseEndsAtItsDeadline) {
  Limits limits = small_limits();
  limits.head_timeout = 200ms;
  limits.body_timeout = 200ms;
  limits.idle_timeout = 200ms;
  Running server(limits, echo);
  const struct {
    std::string_view name;
    std::string request;
    int status;  ///< 0: closed without an answer
  } cases[] = {
      {"head unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", 408},
      {"body unfinished", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 408},
      {"chunked body unfinished", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 408},
      {"idle, nothing sent", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(server.port());
    ASSERT_TRUE(client.send(c.request));
    if (c.status != 0) {
      const std::string answer = client.read_answer();
      EXPECT_EQ(answer_status(answer), c.status) << answer;
    }
    EXPECT_TRUE(client.wait_for_close());
    if (c.status == 0) {
      // Nothing may be waiting here: a 408 would answer a request the client never started.
      EXPECT_EQ(client.pending(), "");
    }
  }

  // Kept alive after an answer, then idle.
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("GET /once HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(answer_status(client.read_answer()), 200);
  EXPECT_TRUE(client.wait_for_close());
  // The first answer was taken out by read_answer(), so what is left would be bytes sent at the
  // idle close, and there must be none.
  EXPECT_EQ(client.pending(), "");
}

TEST(HttpdAnswers, OneSharedBodyAnswersManyRequestsWholeOrCut) {
  // 100,003 bytes held by one shared pointer that the handler copies into each response. The "end"
  // at the tail makes a body that lost its last bytes visible.
  const auto page = std::make_shared<const std::string>(std::string(100'000, 'p') + "end");
  Running server(small_limits(), [page](Request request, Reply reply) {
    Response response;
    response.shared_body = page;
    if (request.head.path == "/cut") response.cut_at = 10;
    reply.send(std::move(response));
  });
  {
    SCOPED_TRACE("pipelined GET, HEAD and GET: each GET the whole text, HEAD its length alone");
    RawConnection client(server.port());
    ASSERT_TRUE(
        client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The reader has to be told which answer belongs to HEAD. That answer's Content-Length says
    // 100,003, yet no body follows, so a plain read would wait for those bytes or take them from
    // the next answer.
    for (const bool head_only : {false, true, false}) {
      const std::string answer = client.read_answer(test::ANSWER_WAIT, head_only);
      EXPECT_EQ(answer_status(answer), 200);
      EXPECT_EQ(answer_header(answer, "content-length"), std::to_string(page->size()));
      EXPECT_EQ(answer_body(answer), head_only ? "" : *page);
    }
  }
  {
    SCOPED_TRACE("cut_at: the head promises the whole text, ten bytes follow, then the close");
    RawConnection client(server.port());
    ASSERT_TRUE(client.send("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n"));
    // read_answer() is no use here, since the promised length is never reached. The test waits for
    // the close and then looks at whatever has arrived.
    EXPECT_TRUE(client.wait_for_close());
    EXPECT_EQ(answer_header(client.pending(), "content-length"), std::to_string(page->size()));
    EXPECT_EQ(answer_body(client.pending()), page->substr(0, 10));
  }
}

TEST(HttpdAnswers, FramingHeadAndConnectionRules) {
  Limits limits = small_limits();
  // With a cap of two, the second answer on a connection has to announce the close. Each block and
  // row below therefore opens its own connection, which starts the count again.
  limits.max_requests_per_connection = 2;
  Running server(limits, [](Request request, Reply reply) {
    if (request.head.path == "/stream") {
      Stream stream = reply.stream(200, {{"X-Method", request.head.method}});
      // This path is requested with HEAD only, so the stream is left without end(): the answer is
      // complete once its head is out, and the next request is served after it.
      stream.write("never sent to a HEAD request");
      return;
    }
    Response response = answer_of("0123456789");
    response.headers.push_back({"X-Path", request.head.path});
    if (request.head.path == "/cut") response.cut_at = 4;
    if (request.head.path == "/close") response.close = true;
    reply.send(std::move(response));
  });
  {
    SCOPED_TRACE("HEAD: the head only, with the length GET would have");
    RawConnection client(server.port());
    ASSERT_TRUE(client.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /g HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string head = client.read_answer(test::ANSWER_WAIT, true);
    EXPECT_EQ(answer_header(head, "content-length"), "10");
    EXPECT_EQ(answer_body(head), "");
    const std::string next = client.read_answer();
    EXPECT_EQ(answer_header(next, "x-path"), "/g") << "the HEAD answer carried no body";
    EXPECT_EQ(answer_body(next), "0123456789");
    EXPECT_EQ(answer_header(next, "connection"), "close") << "the second request is the last allowed";
    EXPECT_TRUE(client.wait_for_close());
  }
  {
    SCOPED_TRACE("HEAD where a stream answers GET: the stream's head alone, then the next request");
    RawConnection client(server.port());
    ASSERT_TRUE(client.send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /g HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string head = client.read_answer(test::ANSWER_WAIT, true);
    EXPECT_EQ(answer_status(head), 200) << head;
    EXPECT_EQ(answer_header(head, "transfer-encoding"), "chunked");
    // The handler put the method it saw into this field. The client sent HEAD and the field says
    // GET, so handlers are given a HEAD request as a GET and need no branch for it.
    EXPECT_EQ(answer_header(head, "x-method"), "GET");
    EXPECT_EQ(answer_header(client.read_answer(), "x-path"), "/g") << "the HEAD answer carried a body";
  }
  {
    SCOPED_TRACE("cut_at: the head promises the whole body, four bytes follow, then the close");
    RawConnection client(server.port());
    ASSERT_TRUE(client.send("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.wait_for_close());
    EXPECT_EQ(answer_header(client.pending(), "content-length"), "10");
    EXPECT_EQ(answer_body(client.pending()), "0123");
  }
  // An empty `connection` expects no Connection value in the answer. HTTP/1.1 stays open by
  // default and says nothing, while HTTP/1.0 closes by default and has to state the keep-alive it
  // grants.
  const struct {
    std::string_view name;
    std::string request;
    std::string_view connection;
    bool closes;
  } cases[] = {
      {"HTTP/1.1 stays open", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
      {"client's close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", true},
      {"handler's close", "GET /close HTTP/1.1\r\nHost: x\r\n\r\n", "close", true},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "close", true},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(server.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string answer = client.read_answer();
    EXPECT_EQ(answer_status(answer), 200);
    EXPECT_EQ(answer_header(answer, "connection"), c.connection);
    if (c.closes) {
      EXPECT_TRUE(client.wait_for_close());
    } else {
      // The connection is shown to be open by using it: a second request must be answered on the
      // same socket.
      ASSERT_TRUE(client.send("GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      EXPECT_EQ(answer_header(client.read_answer(), "x-path"), "/again");
    }
  }
}

TEST(HttpdAnswers, DroppedReplyAndThrowingHandlerAnswer500AndTheConnectionGoesOn) {
  Running server(small_limits(), [](Request request, Reply reply) {
    // Returning destroys the Reply without an answer having been sent, and the server has to fill
    // the gap with a 500, or the client would wait.
    if (request.head.path == "/drop") return;
    if (request.head.path == "/throw") throw std::runtime_error("handler fault");
    echo(std::move(request), std::move(reply));
  });
  RawConnection client(server.port());
  // Both faults and the good requests after them go over one connection, so a fault that closed it
  // or left stray bytes behind would fail the next read.
  for (const std::string_view path : {"/drop", "/throw"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(client.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = client.read_answer();
    EXPECT_EQ(answer_status(answer), 500) << answer;
    EXPECT_TRUE(answer_body(answer).starts_with(R"({"detail":")"));
    ASSERT_TRUE(client.send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(answer_body(client.read_answer()), "GET /fine ");
  }
}

TEST(HttpdAnswers, EveryContainedFaultIsReportedOnce) {
  Running server(small_limits(), [](Request request, Reply reply) {
    if (request.head.path == "/throw") throw std::runtime_error("handler fault");
    echo(std::move(request), std::move(reply));
  });
  std::mutex mutex;
  std::vector<std::string> reports;
  // The callback may run on one of the server's threads, so `reports` is guarded by a mutex here
  // and in the comparison at the end. It is registered before the client connects, so the fault
  // cannot come first.
  server.server().report_faults([&](std::string_view fault) {
    const std::lock_guard lock(mutex);
    reports.emplace_back(fault);
  });
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(answer_status(client.read_answer()), 500);
  ASSERT_TRUE(client.send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(answer_status(client.read_answer()), 200);
  // Read after the good request was answered as well, so the 1 shows that only the throw was
  // counted.
  EXPECT_EQ(server.server().faults(), 1u);
  const std::lock_guard lock(mutex);
  // The report is the place of the fault followed by the exception's what() text.
  EXPECT_EQ(reports, std::vector<std::string>{"a handler: handler fault"});
}

TEST(HttpdAnswers, PipelinedRequestsAreAnsweredInOrder) {
  Running server(small_limits(), [](Request request, Reply reply) {
    // The first answer comes last from its handler: the order is the connection's, not the workers'.
    const auto wait = request.head.path == "/1" ? 200ms : 0ms;
    // The lambda holds a copy of `reply`, which keeps the answer pending after the handler
    // returns. Without that copy the Reply would be dropped and answered with a 500.
    reply.after(wait, [reply, path = request.head.path] { reply.send(answer_of(path)); });
  });
  // All three requests go out in one send. The body "xy" runs straight into "GET /3", so only the
  // Content-Length of 2 tells where the third request begins.
  RawConnection client(server.port());
  ASSERT_TRUE(
      client.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nxyGET /3 "
                  "HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(answer_body(client.read_answer()), "/1");
  EXPECT_EQ(answer_body(client.read_answer()), "/2");
  EXPECT_EQ(answer_body(client.read_answer()), "/3");
}

TEST(HttpdAnswers, ExpectContinueOnlyOnceTheHeadCheckLetsTheRequestThrough) {
  // The check sees the head before the body has been read. A nullopt lets the request go on to the
  // handler, and a Response is sent in its place.
  Running server(small_limits(), echo, [](const RequestHead& head) -> std::optional<Response> {
    if (head.path == "/refused") return json_response(401, R"({"detail":"no"})");
    return std::nullopt;
  });
  {
    RawConnection client(server.port());
    ASSERT_TRUE(client.send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // The interim answer is read like an ordinary one without a body. The client holds back its
    // five bytes until then, so a server that waited for the body first would stall this test.
    const std::string interim = client.read_answer();
    EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
    ASSERT_TRUE(client.send("hello"));
    EXPECT_EQ(answer_body(client.read_answer()), "PUT /up hello");
  }
  {
    RawConnection client(server.port());
    ASSERT_TRUE(client.send("PUT /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    const std::string answer = client.read_answer();
    EXPECT_EQ(answer_status(answer), 401) << answer;
    // The five announced bytes were never sent, so the server cannot know whether what comes next
    // is that body or a new request. Closing settles it.
    EXPECT_EQ(answer_header(answer, "connection"), "close");
    EXPECT_TRUE(client.wait_for_close());
    // Nothing follows the 401, so no 100 Continue was sent after the refusal.
    EXPECT_EQ(client.pending(), "");
  }
}

TEST(HttpdAnswers, TheHandlerSeesTheRequestAsSent) {
  std::promise<Request> seen;
  Running server(small_limits(), [&](Request request, Reply reply) {
    // Set before the answer is sent, so the future is ready by the time the client has read the
    // 200. A second request would make set_value() throw, so the test sends just one.
    seen.set_value(request);
    reply.send(answer_of(""));
  });
  RawConnection client(server.port());
  ASSERT_TRUE(
      client.send("PATCH /a/b%20c?q=a+b&r HTTP/1.1\r\nHost: x\r\nX-Mixed:  two  words \r\nx-mixed: "
                  "2\r\nContent-Length: 2\r\n\r\nhi"));
  EXPECT_EQ(answer_status(client.read_answer()), 200);
  const Request request = seen.get_future().get();
  EXPECT_EQ(request.head.method, "PATCH");
  // The target is kept as sent: "%20" is not decoded and "+" is not turned into a blank. It is
  // only split at the "?", which belongs to neither the path nor the query.
  EXPECT_EQ(request.head.target, "/a/b%20c?q=a+b&r");
  EXPECT_EQ(request.head.path, "/a/b%20c");
  EXPECT_EQ(request.head.query, "q=a+b&r");
  // Names keep their case and order, and the repeated field stays a separate entry. Blanks around
  // a value are trimmed while those inside stay, so ":  two  words " becomes "two  words".
  const Headers expected{{"Host", "x"}, {"X-Mixed", "two  words"}, {"x-mixed", "2"}, {"Content-Length", "2"}};
  EXPECT_EQ(request.head.headers, expected);
  EXPECT_EQ(request.head.header("X-MIXED"), "two  words");
  EXPECT_TRUE(request.head.peer.starts_with("127.0.0.1:")) << request.head.peer;
  EXPECT_EQ(request.body, "hi");
}

TEST(HttpdAnswers, AnAnswerThatWouldSplitTheHeadIsReplacedBy500) {
  Running server(small_limits(), [](Request, Reply reply) {
    Response response = answer_of("x");
    // Written out as it stands, the CR LF would end this field and start a Set-Cookie field of its
    // own. The whole answer is replaced, not just the one header, hence the 500 below.
    response.headers.push_back({"X-Injected", "a\r\nSet-Cookie: stolen=1"});
    reply.send(std::move(response));
  });
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = client.read_answer();
  EXPECT_EQ(answer_status(answer), 500) << answer;
  EXPECT_EQ(answer_header(answer, "set-cookie"), "");
}

TEST(HttpdAnswers, OnCloseFiresWhenTheClientLeavesBeforeTheAnswer) {
  std::promise<Reply> held;
  Flag left;
  Running server(small_limits(), [&](Request, Reply reply) {
    // Registered before the promise is fulfilled, so the callback is in place by the time the test
    // goes on to reset the connection.
    reply.on_close([&left] { left.raise(); });
    // The copy in the promise keeps the request unanswered after the handler has returned, which
    // is the state the test needs.
    held.set_value(reply);
  });
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  const Reply reply = held.get_future().get();
  EXPECT_TRUE(reply.client_connected());
  client.reset();
  EXPECT_TRUE(left.wait());
  EXPECT_FALSE(reply.client_connected());
  // Registered after the client left: runs at once.
  Flag late;
  reply.on_close([&late] { late.raise(); });
  EXPECT_TRUE(late.wait());
  // Nothing is checked after this call. It only has to return quietly although the connection is
  // gone.
  reply.send(answer_of("nobody reads this"));
}

TEST(HttpdWriting, AClientReadingSlowerThanTheMinimumRateIsClosed) {
  Limits limits = small_limits();
  // The client below never reads, so once the socket buffers are full no bytes move and the rate
  // over a 200 ms window drops under this minimum.
  limits.min_write_rate = 1 << 20;
  limits.write_rate_window = 200ms;
  // The budget is twice the 32 MiB answer, so it cannot be the reason for the close. Only the
  // write rate is left.
  limits.max_unsent_bytes = std::size_t{64} << 20;
  Flag left;
  Running server(limits, [&](Request, Reply reply) {
    reply.on_close([&left] { left.raise(); });
    reply.send(answer_of(std::string(std::size_t{32} << 20, 'x')));
  });
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(left.wait());
}

TEST(HttpdWriting, AReaderAtTheRateGetsItsWholeAnswer) {
  Limits limits = small_limits();
  limits.min_write_rate = 1024;
  limits.write_rate_window = 200ms;
  // The same 200 ms window as in the test above but a minimum of 1024, which a client that reads
  // steadily stays above for the whole 4 MiB.
  Running server(limits, [](Request, Reply reply) { reply.send(answer_of(std::string(std::size_t{4} << 20, 'x'))); });
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(answer_body(client.read_answer()).size(), std::size_t{4} << 20);
}

// The answers of clients that do not read share one budget; what a client has read is no longer
// counted, so clients that read in turn never meet it.
TEST(HttpdWriting, UnsentAnswersShareOneBudgetAndWrittenOnesAreLetGo) {
  Limits limits = small_limits();
  // One 4 MiB answer fits into the 6 MiB and two, at 8 MiB, do not.
  limits.max_unsent_bytes = std::size_t{6} << 20;
  // A rate of 1 over a window of one hour keeps the slow-reader rule out of this test, so the
  // budget alone can close a connection.
  limits.min_write_rate = 1;
  limits.write_rate_window = 1h;
  const std::size_t size = std::size_t{4} << 20;
  Running server(limits, [&](Request, Reply reply) { reply.send(answer_of(std::string(size, 'x'))); });
  // Three readers take two answers each, 24 MiB in all through a budget of 6 MiB. That works only
  // if written bytes are given back while the connection is still open.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawConnection reader(server.port());
    ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(answer_body(reader.read_answer()).size(), size);
    // Kept alive and idle, holding nothing.
    ASSERT_TRUE(reader.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(answer_body(reader.read_answer()).size(), size);
  }
  RawConnection holder(server.port());
  ASSERT_TRUE(holder.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waits until the first bytes of this answer have arrived. The holder then has part of its
  // answer written when the newcomer comes, which makes the newcomer the one with the most unsent.
  ASSERT_TRUE(holder.wait_for("HTTP/1.1 200"));
  // The holder does not read on: a second answer would take the unsent bytes past the budget, and
  // the connection holding the most (the newcomer's, none of it written yet) is closed.
  RawConnection newcomer(server.port());
  ASSERT_TRUE(newcomer.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(newcomer.wait_for_close());
  EXPECT_EQ(newcomer.pending(), "");
  // The holder now reads on and gets its full 4 MiB: closing the newcomer has cost it nothing.
  EXPECT_EQ(answer_body(holder.read_answer()).size(), size);
}

TEST(HttpdConnections, OneRequestAtATimePipelinedRequestsWaitInTheSocket) {
  std::atomic<int> in_flight = 0;
  std::atomic<int> most = 0;
  Running server(small_limits(), [&](Request request, Reply reply) {
    const int now = ++in_flight;
    most = std::max(most.load(), now);
    // The delay keeps each request open for 50 ms after its handler has returned, so a second
    // request started meanwhile would raise `most` to 2.
    reply.after(50ms, [&in_flight, reply, path = request.head.path] {
      // Counted down before the answer is sent, because the next request may start as soon as the
      // answer is out and would otherwise be counted together with this one.
      --in_flight;
      reply.send(answer_of(path));
    });
  });
  RawConnection client(server.port());
  // Three requests and the end of the client's sending at once: the requests still queued in the
  // socket are served in turn, and the half close only ends the connection after the last.
  ASSERT_TRUE(
      client.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  client.close_send();
  for (const std::string_view path : {"/1", "/2", "/3"}) {
    EXPECT_EQ(answer_body(client.read_answer()), path);
  }
  EXPECT_TRUE(client.wait_for_close());
  EXPECT_EQ(most.load(), 1);
}

TEST(HttpdConnections, AtTheCapAWriterStuckOnAClientThatDoesNotReadMakesRoom) {
  Limits limits = small_limits();
  // With room for a single connection, the newcomer can be served only if the stuck one is given
  // up. The rate and budget settings below rule out the other reasons for closing it.
  limits.max_connections = 1;
  limits.min_write_rate = 1;
  limits.write_rate_window = 1h;
  limits.max_unsent_bytes = std::size_t{64} << 20;
  Running server(limits, [](Request request, Reply reply) {
    reply.send(answer_of(request.head.path == "/big" ? std::string(std::size_t{32} << 20, 'x') : "small"));
  });
  RawConnection stuck(server.port());
  ASSERT_TRUE(stuck.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Makes sure the server is already writing to this client before the second one connects.
  ASSERT_TRUE(stuck.wait_for("HTTP/1.1 200"));
  RawConnection newcomer(server.port());
  ASSERT_TRUE(newcomer.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = newcomer.read_answer();
  EXPECT_EQ(answer_body(answer), "small") << answer;
  EXPECT_TRUE(stuck.wait_for_close());
  // The stuck client received less than the body alone would take, so it was cut off in the middle
  // of its answer.
  EXPECT_LT(stuck.pending().size(), std::size_t{32} << 20);
}

TEST(HttpdConnections, AtTheCapTheOldestStreamEndsWithItsLastChunk) {
  Limits limits = small_limits();
  limits.max_connections = 2;
  Flag first_left;
  std::vector<Stream> streams;
  std::mutex mutex;
  Running server(limits, [&](Request request, Reply reply) {
    if (request.head.path != "/events") return echo(std::move(request), std::move(reply));
    Stream stream = reply.stream(200, {});
    {
      const std::lock_guard lock(mutex);
      // Only the first stream gets the callback. The test waits for that stream's chunk before it
      // opens the second, so the first is also the oldest.
      if (streams.empty()) stream.on_close([&first_left] { first_left.raise(); });
      // The copies keep both streams in the test's hands after their handlers have returned. The
      // vector and its mutex are declared before the server because the handler uses them by
      // reference.
      streams.push_back(stream);
    }
    stream.write("x");
  });
  RawConnection oldest(server.port());
  ASSERT_TRUE(oldest.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(oldest.wait_for("1\r\nx\r\n"));
  RawConnection younger(server.port());
  ASSERT_TRUE(younger.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(younger.wait_for("1\r\nx\r\n"));
  RawConnection newcomer(server.port());
  ASSERT_TRUE(newcomer.send("GET /me HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(answer_body(newcomer.read_answer()), "GET /me ");
  EXPECT_TRUE(oldest.wait_for_close());
  // The "0" chunk is the regular end of a chunked body, so the client sees a finished stream and
  // not a broken connection.
  EXPECT_TRUE(oldest.pending().ends_with("1\r\nx\r\n0\r\n\r\n")) << oldest.pending();
  EXPECT_TRUE(first_left.wait());
  // One free place is enough for the newcomer, so the younger stream has to survive.
  EXPECT_FALSE(younger.closed());
}

TEST(HttpdStreams, PiecesArriveChunkedAndOnCloseFiresWhenTheClientLeaves) {
  std::promise<Stream> opened;
  Flag left;
  Running server(small_limits(), [&](Request, Reply reply) {
    Stream stream = reply.stream(200, {{"Content-Type", "text/event-stream"}});
    stream.on_close([&left] { left.raise(); });
    stream.write("data: one\n\n");
    opened.set_value(stream);
  });
  auto client = std::make_unique<RawConnection>(server.port());
  ASSERT_TRUE(client->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  Stream stream = opened.get_future().get();
  // Written from the test's thread after the handler is done: a Stream stays usable outside its
  // handler and from other threads.
  EXPECT_TRUE(stream.write("data: two\n\n"));
  // Each piece travels as one chunk with its length in hexadecimal: "data: one\n\n" has 11 bytes,
  // hence "b".
  const std::string expected_tail = "b\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n";
  EXPECT_TRUE(client->wait_for(expected_tail));
  EXPECT_NE(client->pending().find("Transfer-Encoding: chunked\r\n"), std::string::npos) << client->pending();
  EXPECT_NE(client->pending().find(expected_tail), std::string::npos) << client->pending();
  // Shows that the callback has not fired yet, so the wait after the reset proves that the reset
  // caused it.
  EXPECT_FALSE(left.raised());
  client->reset();
  EXPECT_TRUE(left.wait());
  EXPECT_FALSE(stream.open());
  // After the client has left, a write reports false and does not throw, which is how a producer
  // learns to stop.
  EXPECT_FALSE(stream.write("data: late\n\n"));
}

TEST(HttpdStreams, StreamEndsAndTheConnectionServesTheNextRequest) {
  Running server(small_limits(), [](Request request, Reply reply) {
    if (request.head.path != "/events") return echo(std::move(request), std::move(reply));
    Stream stream = reply.stream(200, {});
    stream.write("a");
    stream.end();
    // end() finishes the answer, so a later write has to be refused: its bytes would land in the
    // middle of the next answer on this connection.
    EXPECT_FALSE(stream.write("b"));
  });
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The body is compared with its chunk framing still on: size 1, the "a", then the closing "0"
  // chunk. The "b" must not show up.
  EXPECT_EQ(answer_body(client.read_answer()), "1\r\na\r\n0\r\n\r\n");
  EXPECT_EQ(answer_body(client.read_answer()), "GET /next ");
}

TEST(HttpdWorkers, SlowClientsAndDelaysHoldNoWorker) {
  Limits limits = small_limits();
  // With a single worker, each of the four clients below would block the "/now" request if it held
  // that worker while it waited.
  limits.workers = 1;
  limits.max_body_bytes = std::size_t{64} << 20;
  Running server(limits, [](Request request, Reply reply) {
    if (request.head.path == "/later") {
      return reply.after(1h, [reply] { reply.send(answer_of("late")); });
    }
    if (request.head.path == "/big") return reply.send(answer_of(std::string(std::size_t{32} << 20, 'x')));
    echo(std::move(request), std::move(reply));
  });
  RawConnection trickling_head(server.port());
  // The head stops in the middle of a field name, so this request never reaches a handler.
  ASSERT_TRUE(trickling_head.send("GET / HTTP/1.1\r\nHost: x\r\nHo"));
  RawConnection slow_body(server.port());
  ASSERT_TRUE(slow_body.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  RawConnection slow_reader(server.port());
  ASSERT_TRUE(slow_reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConnection delayed(server.port());
  ASSERT_TRUE(delayed.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConnection normal(server.port());
  ASSERT_TRUE(normal.send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(answer_body(normal.read_answer()), "GET /now ");
  // The delay of an hour is still running, so there is nothing to read yet.
  EXPECT_EQ(delayed.read_answer(0ms), "");
  // The slow reader leaves (its answer would otherwise hold the stop up to the write deadline).
  slow_reader.reset();
  // At the stop a pending delay runs at once: its answer is written before the server ends.
  server.stop();
  // stop() has joined the server's thread by now, so the answer was written before the server
  // ended and is read from the socket afterwards.
  EXPECT_EQ(answer_body(delayed.read_answer()), "late");
}

TEST(HttpdConnections, IdleAndTricklingConnectionsNeverLockANewClientOut) {
  // Starts from the default limits instead of small_limits(), so the time limits here are the
  // defaults and only the connection cap is set.
  Limits limits;
  limits.max_connections = 256;
  Running server(limits, echo);
  std::vector<std::unique_ptr<RawConnection>> idle;
  // 300 idle connections are already more than the cap of 256, and 70 trickling ones come on top.
  // The client at the end can get in only if the server closes others for it.
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(server.port()));
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < 70; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(server.port()));
    // The result is ignored here and in the thread below, because the server may have closed some
    // of these connections to make room.
    trickling.back()->send("G", 0ms);
  }
  // One byte a second on each trickling connection for as long as the test runs.
  std::atomic<bool> done = false;
  std::mutex mutex;
  std::condition_variable wake;
  std::thread trickle([&] {
    std::unique_lock lock(mutex);
    // The wait doubles as the one-second clock: it returns false when the second is over, and
    // another byte goes out, and true once `done` is set.
    while (!wake.wait_for(lock, 1s, [&] { return done.load(); })) {
      for (const auto& connection : trickling) connection->send("E", 0ms);
    }
  });
  RawConnection client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /me HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = client.read_answer();
  {
    // Set under the mutex although it is atomic. Otherwise the notification could fall between the
    // thread's look at `done` and its going to sleep, and the thread would sleep out its second.
    const std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_all();
  // The thread walks through `trickling`, so it has to end before that vector is destroyed.
  trickle.join();
  EXPECT_EQ(answer_status(answer), 200) << answer;
  EXPECT_EQ(answer_body(answer), "GET /me ");
}

TEST(HttpdConnections, BusyConnectionsAtTheCapRefuseTheNewcomer503) {
  Limits limits = small_limits();
  limits.max_connections = 2;
  std::atomic<int> entered = 0;
  Flag both_busy;
  Flag release;
  Running server(limits, [&](Request request, Reply reply) {
    // Both workers of small_limits() are inside the handler once this reaches 2, so both
    // connections allowed by the cap are busy and neither can be closed as idle.
    if (++entered == 2) both_busy.raise();
    // Wakes both handlers with a single raise(), since the flag stays up. The wait is bounded, so
    // a failing test does not leave the workers stuck for good.
    release.wait();
    echo(std::move(request), std::move(reply));
  });
  RawConnection first(server.port());
  ASSERT_TRUE(first.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConnection second(server.port());
  ASSERT_TRUE(second.send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(both_busy.wait());
  RawConnection third(server.port());
  // The third client sends nothing: the refusal comes for the connection itself, before there is a
  // request.
  const std::string refusal = third.read_answer();
  EXPECT_EQ(answer_status(refusal), 503) << refusal;
  EXPECT_EQ(answer_header(refusal, "retry-after"), "1");
  EXPECT_EQ(answer_header(refusal, "connection"), "close");
  EXPECT_TRUE(third.wait_for_close());
  release.raise();
  // The requests that were under way are answered normally, so turning the third client away did
  // not disturb them.
  EXPECT_EQ(answer_body(first.read_answer()), "GET /1 ");
  EXPECT_EQ(answer_body(second.read_answer()), "GET /2 ");
}

TEST(HttpdStop, StopBeforeRunEndsRunAtOnce) {
  Server server(small_limits(), echo);
  ASSERT_TRUE(server.bind({}).has_value());
  // The stop has to be remembered until run() looks for it. If it were lost, run() would block
  // this thread and the test would hang.
  server.stop();
  server.run();
  SUCCEED() << "run() returned";
}

TEST(HttpdStop, BindingATakenPortSaysWhere) {
  Running first(small_limits(), echo);
  Server second(small_limits(), echo);
  // The port is held by `first`, so bind() has to return an error, not throw, and its text must
  // name the address and port for whoever reads it.
  const auto bound = second.bind({.host = "127.0.0.1", .port = first.port()});
  ASSERT_FALSE(bound.has_value());
  EXPECT_NE(bound.error().find("127.0.0.1:" + std::to_string(first.port())), std::string::npos) << bound.error();
}

TEST(HttpdStop, StopWithAStreamOpenEndsItAndRunReturns) {
  std::promise<Stream> opened;
  Running server(small_limits(), [&](Request, Reply reply) {
    Stream stream = reply.stream(200, {});
    stream.write("x");
    opened.set_value(stream);
  });
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  Stream stream = opened.get_future().get();
  ASSERT_TRUE(client.wait_for("1\r\nx\r\n"));
  // Returns only after run() has ended, so the checks below see the final state. A stream left
  // open must therefore not hold the stop up.
  server.stop();
  EXPECT_FALSE(stream.open());
  EXPECT_TRUE(client.wait_for_close());
  // No one called end() on this stream, yet its closing chunk is there: the stop ended it in the
  // regular way.
  EXPECT_TRUE(client.pending().ends_with("1\r\nx\r\n0\r\n\r\n")) << client.pending();
}

}  // namespace
}  // namespace kestrova::httpd
