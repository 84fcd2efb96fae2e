// kestrova-sandbox against hostile local clients: heads ending in bare line feeds, bodies that
// trickle in, hundreds of idle and half-sent connections, bodies past the cap or of countless
// members, secrets in headers and bodies, foreign Host and Origin names, and rehearsed delays that
// outnumber the workers. Each while the real kestrova binary or a plain client is still served.
#include "sandbox_harness.hpp"

#include <kestrova/json.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

// The blank line that ends the head is appended right after extra_headers, so every header passed
// in must bring its own \r\n. Without it the head would not end where it should.
std::string request(std::string_view method, std::string_view path, std::string_view extra_headers = "",
                    std::string_view body = "") {
  std::string text =
      std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers);
  // A POST with an empty body still announces Content-Length: 0, while a GET without a body sends
  // no length at all.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

// Returns a complete header line with its \r\n, ready to be joined to other lines or passed as
// extra_headers.
std::string agent_header(const SandboxProcess& sb, std::string_view agent) {
  return "Authorization: Agent " + sb.token(agent) + "\r\n";
}

// Whether a raw answer's body is {"detail": <a text>}.
bool has_detail_text(const std::string& answer) {
  // The order matters: the parse result is tested before it is dereferenced, and detail is looked
  // up only once the body is known to be an object that has it.
  const auto body = read_json(answer_body(answer));
  return body && body->is_object() && body->contains("detail") && (*body)["detail"].is_string();
}

// Connections that each send one more byte every `interval` while the object lives: the first
// bytes of `prefix`, then filler.
class Trickle {
 public:
  // Every connection is open and has sent its prefix before the sender thread starts, so from then
  // on the filler comes from that one thread and the deque no longer changes under it.
  Trickle(int port, std::size_t count, std::string prefix, std::chrono::milliseconds interval = 500ms) {
    // A deque builds its elements in place and does not relocate them as it grows at the end, so
    // RawConnection need not be movable.
    for (std::size_t i = 0; i < count; ++i) connections_.emplace_back(port);
    for (RawConnection& c : connections_) c.send(prefix);
    sender_ = std::jthread([this, interval](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The result of send is ignored, so a connection the sandbox has closed does not stop the
        // others. The first filler byte follows the prefix at once, not after an interval.
        for (RawConnection& c : connections_) c.send("x");
        // The interval is slept in 10 ms slices, so destroying the object waits for about one
        // slice instead of up to a whole interval.
        const auto until = std::chrono::steady_clock::now() + interval;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      }
    });
  }
  [[nodiscard]] std::size_t connected() const {
    return static_cast<std::size_t>(std::ranges::count_if(connections_, &RawConnection::connected));
  }

 private:
  // Must stay declared before sender_. Members are destroyed in reverse order, so the jthread is
  // stopped and joined while the connections it writes to still exist.
  std::deque<RawConnection> connections_;
  std::jthread sender_;
};

// Waits, a tenth of a second at a time for at most 20 seconds, for `ready`.
template <class Condition>
bool eventually(Condition ready) {
  // The deadline is looked at only after a failed check, so ready runs at least once, and a slow
  // call to it is not cut short.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// An answer without an orders member counts as zero. Tests compare with a count taken beforehand
// instead of expecting a fixed number.
std::size_t order_count(const SandboxProcess& sb) {
  return sb.admin("GET", "/__sandbox/orders").value("orders", Json::array()).size();
}

TEST(SandboxHostile, HeadsEndingInBareLineFeedsAreRefusedAtOnceAndHoldNobodyUp) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  std::deque<RawConnection> bare;
  // Sixteen is twice the sandbox's eight workers. The connections stay open in the deque during
  // the wallet call, which would have to wait if such heads each held a worker.
  for (int i = 0; i < 16; ++i) {
    bare.emplace_back(sb.port());
    // agent_header ends in \r\n, so the head closes with \r\n\n. The sequence \r\n\r\n never
    // appears, and a reader waiting for it would wait until its deadline.
    ASSERT_TRUE(bare.back().send("GET /api/v1/wallet HTTP/1.1\nHost: 127.0.0.1\n" + agent_header(sb, "buyer") + "\n"));
  }
  const ProcessResult wallet = sb.as("buyer", {"get-wallet"});
  EXPECT_EQ(wallet.status, 0) << wallet.err;
  for (RawConnection& c : bare) {
    // Well within the head deadline (10 s) that such a head used to wait for.
    const std::string answer = c.read_answer(5s);
    EXPECT_EQ(answer_status(answer), 400) << answer;
    EXPECT_TRUE(has_detail_text(answer)) << answer;
  }
}

TEST(SandboxHostile, BodiesTricklingInHoldNoWorker) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // The prefix carries 1 of the 100000 announced body bytes. At one byte per 500 ms the rest would
  // take almost 14 hours, so none of these bodies completes during the test. Forty of them are
  // five times the number of workers.
  const Trickle slow(sb.port(), 40,
                     "POST /api/v1/orders HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                         agent_header(sb, "buyer") + "Content-Length: 100000\r\n\r\n{");
  ASSERT_EQ(slow.connected(), 40u);
  // The slow posts carry the buyer's token, so asking as both agents shows that neither their
  // sender nor another agent is held up.
  for (const std::string_view agent : {"buyer", "seller", "buyer", "seller"}) {
    const ProcessResult r = sb.as(agent, {"get-wallet"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(SandboxHostile, HundredsOfIdleAndHalfSentConnectionsLeaveRoomForAClient) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  std::deque<RawConnection> idle;
  // These connections send nothing and stay open until the test ends, because the deque outlives
  // every later step.
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(sb.port());
    ASSERT_TRUE(idle.back().connected());
  }
  // The filler bytes extend the value of X-Slow, so these heads never reach their blank line.
  const Trickle half_sent(sb.port(), 70, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  ASSERT_EQ(half_sent.connected(), 70u);
  // Connects after the other 370, so it has to be accepted and answered while all of them are in
  // place.
  RawConnection client(sb.port());
  ASSERT_TRUE(client.send(request("GET", "/api/v1/wallet", agent_header(sb, "buyer"))));
  const std::string answer = client.read_answer();
  EXPECT_EQ(answer_status(answer), 200) << answer;
  const ProcessResult r = sb.as("seller", {"get-wallet"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SandboxHostile, AChunkedBodyPastTheCapIsRefusedWith413) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const std::size_t before = order_count(sb);
  RawConnection c(sb.port());
  ASSERT_TRUE(c.send("POST /api/v1/orders HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                     agent_header(sb, "buyer") + "Transfer-Encoding: chunked\r\n\r\n"));
  // Chunk sizes are hexadecimal: 10000 is 65536 bytes. 128 chunks make exactly the 8388608 bytes
  // of the limit, so the 129th passes it. No closing zero chunk is sent, so the refusal cannot
  // depend on the body being complete.
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  // Nine MiB in 64 KiB chunks, or until the sandbox stops reading.
  for (int i = 0; i < 144 && c.send(chunk); ++i) {
  }
  // A failed send merely ends the loop above, since the sandbox may refuse and stop reading before
  // all chunks are out. The answer is what decides the test.
  const std::string answer = c.read_answer();
  EXPECT_EQ(answer_status(answer), 413) << answer.substr(0, 300);
  EXPECT_EQ(answer_body(answer), R"json({"detail":"Request body too large (limit 8388608 bytes)"})json");
  EXPECT_EQ(order_count(sb), before);
  EXPECT_EQ(sb.as("buyer", {"get-wallet"}).status, 0);
}

TEST(SandboxHostile, BodiesOfCountlessMembersOrPartsGetABoundedAnswerAndLogEntry) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // This small request comes first so that it becomes the oldest log entry. Finding it again as
  // log[0] shows that the big ones did not push it out.
  ASSERT_EQ(sb.as("buyer", {"get-wallet"}).status, 0);
  // members(2) gives {"item_id":5,"m0":0,"m1":0}. With 600,000 members the body is about 7.1
  // million bytes, still under the 8388608-byte limit, so it meets the 422 for too many values and
  // not a 413.
  const auto members = [](std::size_t count) {
    std::string body = R"({"item_id":5)";
    for (std::size_t i = 0; i < count; ++i) body += ",\"m" + std::to_string(i) + "\":0";
    return body + "}";
  };
  std::string form;
  // Of the three line breaks, the first ends the header line, the second ends the part's head and
  // the third belongs to the next boundary, which leaves the part empty. At 59 bytes a part the
  // form is about 4.4 million bytes, also under the body limit.
  for (int i = 0; i < 75'000; ++i) form += "--b0-b1\r\nContent-Disposition: form-data; name=\"files\"\r\n\r\n\r\n";
  form += "--b0-b1--\r\n";
  struct BigCase {
    std::string_view name;
    std::string path;
    std::string body;
    std::string content_type;
    std::string_view agent;
    std::size_t entries;  // in the 422's detail
    std::string last_msg;
  };
  // For 5,000 unknown members the 21 entries are 20 listed problems and a last one that sums up
  // the other 4,980. The other two cases stop at a single entry about the count itself.
  const BigCase cases[] = {
      {"600,000 unknown members", "/api/v1/orders", members(600'000), "application/json", "buyer", 1,
       "a JSON body may hold at most 10000 values"},
      {"5,000 unknown members", "/api/v1/orders", members(5'000), "application/json", "buyer", 21,
       "4980 more problems not listed"},
      {"75,000 empty parts", "/api/v1/images", form, "multipart/form-data; boundary=b0-b1", "seller", 1,
       "a form may have at most 100 parts"},
  };
  auto c = sb.client();
  for (const BigCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    const auto res = c.Post(bc.path, sb.agent_headers(bc.agent), bc.body, bc.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_LT(res->body.size(), 8u * 1024) << res->body.substr(0, 300);
    // An unreadable body turns into a null Json, whose detail is null too, so the array check
    // below reports it with the text received.
    const Json detail = read_json(res->body).value_or(Json())["detail"];
    ASSERT_TRUE(detail.is_array()) << res->body.substr(0, 300);
    EXPECT_EQ(detail.size(), bc.entries);
    EXPECT_EQ(detail.back()["msg"], bc.last_msg);
  }
  // Entries come oldest first: the wallet call, then the three cases in table order. Reading the
  // log adds no entry, as the summary taken next still has four.
  const Json log = sb.admin("GET", "/__sandbox/requests?limit=200")["requests"];
  ASSERT_EQ(log.size(), 4u) << "one big request evicts nothing";
  EXPECT_EQ(log[0]["path"], "/api/v1/wallet");
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["status"], 422);
    EXPECT_LT(write_json(log[i]).size(), 80u * 1024);
  }
  // log[1] is the request with 600,000 members. Its body is kept as cut text ending in "...", and
  // truncated names the member that was cut.
  EXPECT_EQ(log[1]["truncated"], Json::array({"body"}));
  EXPECT_TRUE(log[1]["body"].get<std::string>().ends_with("..."));
  const Json summary = sb.admin("GET", "/__sandbox/requests?limit=200&view=summary")["requests"];
  ASSERT_EQ(summary.size(), 4u);
  EXPECT_LT(write_json(summary).size(), 8u * 1024) << "what the dashboard polls stays small";
}

TEST(SandboxHostile, TheRequestLogMasksSecretHeadersAndBodyMembers) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  RawConnection c(sb.port());
  const std::string body =
      R"({"item_id":5,"authorization":"MISS-AUTH","passwd":"MISS-PASSWD","pin":"MISS-PIN","otp":"MISS-OTP",)"
      R"("shipping":"kept-1"})";
  ASSERT_TRUE(c.send(request("POST", "/api/v1/orders",
                             agent_header(sb, "buyer") +
                                 "Content-Type: application/json\r\nCookie: sid=MISS-COOKIE\r\n"
                                 "Proxy-Authorization: Basic MISS-PROXY\r\nX-Api-Key: MISS-KEY\r\n"
                                 "X-Session-Id: MISS-SESSION\r\nX-Refresh-Token: MISS-TOKEN\r\nX-Note: kept-2\r\n",
                             body)));
  // The answer is awaited before the log is read, so that the two do not race. The order is
  // refused, so the masking is checked on a request that placed nothing.
  EXPECT_EQ(answer_status(c.read_answer()), 422);
  const Json entry = sb.admin("GET", "/__sandbox/requests?limit=1")["requests"][0];
  // The scheme word stays and the credential after it is replaced. The log keys headers in lower
  // case, whatever case the client sent.
  EXPECT_EQ(entry["headers"]["authorization"], "Agent ***");
  EXPECT_EQ(entry["headers"]["proxy-authorization"], "Basic ***");
  EXPECT_EQ(entry["headers"]["x-note"], "kept-2");
  const std::string text = write_json(entry);
  // This control shows that the body did reach the log, so a missing secret below means it was
  // masked and not that the whole body was left out.
  EXPECT_NE(text.find("kept-1"), std::string::npos);
  // Kept in a named string because the list below holds a view into it, which would dangle if it
  // pointed into a temporary.
  const std::string token = sb.token("buyer");
  for (const std::string_view secret : {"MISS-AUTH", "MISS-PASSWD", "MISS-PIN", "MISS-OTP", "MISS-COOKIE", "MISS-PROXY",
                                        "MISS-KEY", "MISS-SESSION", "MISS-TOKEN", token.c_str()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(SandboxHostile, OnlyLoopbackHostsAndOriginsAreServed) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const std::string port = std::to_string(sb.port());
  const std::string order = R"({"item_id":5})";
  const std::string post_order = "Content-Type: application/json\r\n" + agent_header(sb, "buyer");
  // An empty origin means that no Origin header is sent.
  struct HostCase {
    std::string_view name;
    std::string host;
    std::string origin;
    int status;
  };
  // The first host would pass a mere prefix comparison with 127.0.0.1. The third case has a proper
  // Host, so its 403 can come only from the Origin.
  const HostCase cases[] = {
      {"a name that starts like a loopback address", "127.0.0.1.evil.example:" + port, "", 403},
      {"a rebound name", "rebound.example:" + port, "", 403},
      {"a page of another site", "127.0.0.1:" + port, "http://rebound.example:" + port, 403},
      {"localhost", "localhost:" + port, "", 201},
      {"the dashboard's own page", "127.0.0.1:" + port, "http://127.0.0.1:" + port, 201},
  };
  for (const HostCase& hc : cases) {
    SCOPED_TRACE(hc.name);
    // Counted anew for each case, because the orders placed by the 201 cases add up.
    const std::size_t before = order_count(sb);
    RawConnection c(sb.port());
    const std::string origin = hc.origin.empty() ? "" : "Origin: " + hc.origin + "\r\n";
    // Written out by hand because request() always sends its own Host line.
    ASSERT_TRUE(c.send("POST /api/v1/orders HTTP/1.1\r\nHost: " + hc.host + "\r\n" + origin + post_order +
                       "Content-Length: " + std::to_string(order.size()) + "\r\n\r\n" + order));
    const std::string answer = c.read_answer();
    EXPECT_EQ(answer_status(answer), hc.status) << answer;
    EXPECT_EQ(order_count(sb), before + (hc.status == 201 ? 1 : 0));
    if (hc.status == 403) {
      EXPECT_TRUE(has_detail_text(answer)) << answer;
    }
  }
}

TEST(SandboxHostile, RehearsedDelaysHoldTimersNotWorkers) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // More delayed requests than the sandbox has workers (8).
  constexpr int DELAYED = 12;
  // The fault serves twelve matching requests and then leaves the list, which is how the test can
  // tell that all of them have arrived.
  const Json fault =
      sb.admin("POST", "/__sandbox/faults",
               Json{{"method", "GET"}, {"path", "/api/v1/wallet"}, {"delay_ms", 5000}, {"times", DELAYED}});
  ASSERT_TRUE(fault.contains("id")) << write_json(fault);
  std::deque<RawConnection> delayed;
  for (int i = 0; i < DELAYED; ++i) {
    delayed.emplace_back(sb.port());
    ASSERT_TRUE(delayed.back().send(request("GET", "/api/v1/wallet", agent_header(sb, "buyer"))));
  }
  ASSERT_TRUE(eventually([&sb] { return sb.admin("GET", "/__sandbox/faults")["faults"].empty(); }))
      << "every delayed request took its fault";
  // Sent only once all twelve requests are being delayed. Its path does not match the fault, so it
  // has no delay of its own and would wait only for a free worker.
  RawConnection prompt(sb.port());
  ASSERT_TRUE(prompt.send(request("GET", "/api/v1/items/5", agent_header(sb, "buyer"))));
  EXPECT_EQ(answer_status(prompt.read_answer()), 200);
  // A zero timeout takes what has already arrived without waiting. Finding nothing shows that the
  // prompt answer overtook all twelve, so the steps since the first delayed request must fit
  // within its 5 seconds.
  for (RawConnection& c : delayed) {
    EXPECT_EQ(c.read_answer(0ms), "") << "answered before its delay passed";
  }
  for (RawConnection& c : delayed) EXPECT_EQ(answer_status(c.read_answer()), 200);
}

TEST(SandboxHostile, ADelayedOrderIsPlacedAfterItsDelayEvenWhenTheClientHasGone) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const Json fault =
      sb.admin("POST", "/__sandbox/faults", Json{{"method", "POST"}, {"path", "/api/v1/orders"}, {"delay_ms", 1500}});
  ASSERT_TRUE(fault.contains("id")) << write_json(fault);
  const std::size_t before = order_count(sb);
  {
    // The inner block closes the connection at its end. Waiting for the fault to be used up first
    // makes sure the sandbox has taken the request before the client leaves.
    RawConnection gone(sb.port());
    ASSERT_TRUE(
        gone.send(request("POST", "/api/v1/orders", "Content-Type: application/json\r\n" + agent_header(sb, "buyer"),
                          R"({"item_id":5})")));
    ASSERT_TRUE(eventually([&sb] { return sb.admin("GET", "/__sandbox/faults")["faults"].empty(); }));
  }
  // Has to run within 1500 ms of the fault being taken. The 100 ms polling above leaves most of
  // that time.
  EXPECT_EQ(order_count(sb), before) << "nothing is placed before the delay has passed";
  ASSERT_TRUE(eventually([&] { return order_count(sb) == before + 1; }));
  const Json entry = sb.admin("GET", "/__sandbox/requests?limit=1")["requests"][0];
  EXPECT_EQ(entry["status"], 201);
  // Ties the entry to the planted fault by its id. The logged latency includes the delay, hence
  // the lower bound of 1500.
  EXPECT_EQ(entry["fault"], fault["id"]);
  EXPECT_GE(entry["latency_ms"].get<std::int64_t>(), 1500);
}

}  // namespace
}  // namespace kestrova::test
