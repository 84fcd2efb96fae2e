// Hostile and broken servers against the built program: whatever a server does, a tool run ends
// within its time limit with the platform-error envelope, nothing on standard output, and the
// agent's token in none of its output. One case runs the program's code in this process instead,
// with a shorter deadline, so that only one of them waits out the full 10 seconds.
#include "app.hpp"
#include "process.hpp"
#include "proxy_environment.hpp"
#include "scripted_server.hpp"
#include "temp_dir.hpp"
#include "test_name_server.hpp"
#include "test_values.hpp"

#include <kestrova/environment.hpp>
#include <kestrova/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

// Distinctive enough that any echo of it, whole, is a leak. The servers below put it into
// everything they send back, so a program that printed what it received would show it.
constexpr std::string_view HOSTILE_TOKEN = "hostile-test-token-Zq81vK4e";
// The program's 10-second request limit plus room for a loaded machine and a sanitizer build. A
// run still going by then is killed, and its status fails the case.
constexpr std::chrono::seconds RUN_LIMIT{30};

std::string with_token(std::string_view before, std::string_view after = {}) {
  return std::string(before) + std::string(HOSTILE_TOKEN) + std::string(after);
}

// The real curl transport with the deadline of the transport tests in place of the program's own.
class ShortDeadline final : public HttpTransport {
 public:
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    HttpRequest shortened = request;
    shortened.timeout_secs = 1;
    return inner_->send(shortened);
  }

 private:
  std::unique_ptr<HttpTransport> inner_ = make_curl_transport();
};

// The program's run as its main() makes it, in this process, with `env` as its whole environment.
ProcessResult run_in_process(const std::vector<std::string>& args, const ChildEnv& env) {
  std::vector<std::string> words = {"kestrova"};
  words.insert(words.end(), args.begin(), args.end());
  const EnvLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.set.find(std::string(name));
    if (it == env.set.end()) return std::nullopt;
    return it->second;
  };
  const ProxyEnvironment no_proxies;
  ShortDeadline transport;
  std::ostringstream out;
  std::ostringstream err;
  ProcessResult result;
  result.status = cli::run(words, lookup, out, err, transport);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// Which program runs a case: the shipped binary, the binary that also trusts the test CA, or the
// program's own run in this process with the 1-second deadline of the transport tests.
enum class Build { Shipped, TestCa, InProcess };

struct HostileCase {
  std::string name;
  Build build;
  std::function<std::unique_ptr<ScriptedServer>()> start;
  std::size_t requests;  ///< how many requests the server must have received: 0 when the token never left
  std::string scheme{};  ///< replaces the scheme of the server's URL when set
};

// Test listings show the case by its name, not as bytes.
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

std::function<std::unique_ptr<ScriptedServer>()> scripted(std::vector<ScriptedAnswer> script) {
  return [script] { return std::make_unique<ScriptedServer>(script); };
}

std::function<std::unique_ptr<ScriptedServer>()> tls_scripted(std::string certificate) {
  return [certificate] {
    return std::make_unique<ScriptedServer>(
        std::vector<ScriptedAnswer>{ScriptedAnswer::json(200, with_token("{\"token\":\"", "\"}"))},
        ServerOptions{"127.0.0.1", TlsFiles{test::TLS_DIR + certificate, test::TLS_DIR + "server.key"}});
  };
}

// A server that speaks first: `bytes` as soon as a connection is accepted, without reading.
std::function<std::unique_ptr<ScriptedServer>()> greeting(std::string bytes) {
  return [bytes] {
    return std::make_unique<ScriptedServer>(std::vector<ScriptedAnswer>{}, ServerOptions{.greeting = bytes});
  };
}

// A successful JSON answer whose body holds `bytes` inside a string: bytes no JSON reader may accept.
ScriptedAnswer json_200_with(std::string_view bytes) {
  return ScriptedAnswer::json(200, with_token("{\"title\":\"", std::string(bytes) + "\"}"));
}

ScriptedAnswer cut_after(ScriptedAnswer answer, std::size_t bytes) {
  answer.body_cut = bytes;
  return answer;
}

// A 1xx interim answer with nothing after it: `after` decides between silence and a close.
ScriptedAnswer continue_then(AfterCut after) {
  ScriptedAnswer answer;
  answer.status = 100;
  answer.body_cut = 0;
  answer.after_cut = after;
  return answer;
}

// `count` headers of about 50 bytes each, every one carrying the token: 10,000 of them make a head
// of about half a megabyte, more than any client should buffer for a head.
std::string many_headers(std::size_t count) {
  std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n";
  for (std::size_t i = 0; i < count; ++i)
    head += "x-hostile-" + std::to_string(i) + ": " + with_token("", "-padding") + "\r\n";
  return head + "content-length: 2\r\n\r\n{}";
}

// What a plain HTTP server says to the bytes of a TLS handshake, without waiting for a request.
std::string plain_answer() {
  return with_token("HTTP/1.1 400 Bad Request\r\ncontent-length: " + std::to_string(HOSTILE_TOKEN.size()) + "\r\n\r\n");
}

// A 200 that announces a JSON body of `total` bytes and sends it in pieces made by `piece`.
ScriptedAnswer huge_body(std::size_t total, std::function<std::string(std::size_t sent)> piece) {
  ScriptedAnswer answer;
  answer.headers = {{"content-type", "application/json"}, {"content-length", std::to_string(total)}};
  answer.body_source = [total, piece = std::move(piece)](std::size_t sent) {
    return sent < total ? piece(sent) : std::string();
  };
  return answer;
}

// Announces 200 MB and sends it at about 3 MB/s: the whole body would take a minute, so only the
// request's time limit can end the run.
ScriptedAnswer slow_huge_body() {
  constexpr std::size_t PIECE = 64u << 10;
  std::string piece;
  while (piece.size() < PIECE) piece += with_token("", " ");
  piece.resize(PIECE);
  piece.front() = '"';
  ScriptedAnswer answer = huge_body(200u << 20, [piece](std::size_t) { return piece; });
  answer.body_pause = 20ms;
  return answer;
}

// Streams a 1 GB JSON string as fast as loopback carries it. Read whole, it would be a valid
// result; the client must stop at its body limit long before the deadline instead of growing its
// memory until the system kills it.
ScriptedAnswer fast_huge_body() {
  constexpr std::size_t TOTAL = std::size_t{1} << 30;
  constexpr std::size_t PIECE = 1u << 20;
  return huge_body(TOTAL, [](std::size_t sent) {
    std::string piece(PIECE, 'a');
    if (sent == 0) piece.front() = '"';
    if (sent + PIECE == TOTAL) piece.back() = '"';
    return piece;
  });
}

std::vector<HostileCase> hostile_cases() {
  const std::string chunked_cut = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n";
  return {
      // Deadlines: the only case that takes the program's full 10 seconds, and one that ends at
      // the transport tests' 1-second deadline in this process.
      {"SlowHugeBodyCutByTheDeadline", Build::Shipped, scripted({slow_huge_body()}), 1},
      {"ContinueThenSilence", Build::InProcess, scripted({continue_then(AfterCut::Stall)}), 1},
      {"FastHugeBodyCutByTheBodyLimit", Build::Shipped, scripted({fast_huge_body()}), 1},
      // Connections that end too early.
      {"ContinueThenClose", Build::Shipped, scripted({continue_then(AfterCut::Close)}), 1},
      {"ClosedWithoutAnswer", Build::Shipped, scripted({ScriptedAnswer::verbatim("")}), 1},
      {"ClosedMidBody", Build::Shipped, scripted({cut_after(json_200_with("x"), 10)}), 1},
      {"ErrorStatusClosedMidBody", Build::Shipped,
       scripted({cut_after(ScriptedAnswer::json(404, with_token("{\"detail\":\"", "\"}")), 5)}), 1},
      {"ChunkedBodyClosedBeforeTheLastChunk", Build::Shipped, scripted({ScriptedAnswer::verbatim(chunked_cut)}), 1},
      {"ResetAfterTheRequest", Build::Shipped, scripted({ScriptedAnswer::verbatim("", AfterCut::Reset)}), 1},
      {"ResetMidHead", Build::Shipped,
       scripted({ScriptedAnswer::verbatim(with_token("HTTP/1.1 200 OK\r\nx-echo: ", "\r\ncontent-"), AfterCut::Reset)}),
       1},
      {"ResetMidBody", Build::Shipped,
       scripted({ScriptedAnswer::verbatim(with_token("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n{\"token\":\""),
                                          AfterCut::Reset)}),
       1},
      // Heads that are not HTTP.
      {"StatusLineOfAnotherProtocol", Build::Shipped,
       scripted({ScriptedAnswer::verbatim(with_token("220 ready ", "\r\n\r\n{}"))}), 1},
      {"StatusCodeNotNumeric", Build::Shipped,
       scripted({ScriptedAnswer::verbatim(with_token("HTTP/1.1 2x0 ", "\r\ncontent-length: 2\r\n\r\n{}"))}), 1},
      {"StatusCodeOfTwoDigits", Build::Shipped,
       scripted({ScriptedAnswer::verbatim(with_token("HTTP/1.1 20 ", "\r\ncontent-length: 2\r\n\r\n{}"))}), 1},
      {"BodyWithoutStatusLine", Build::Shipped,
       scripted({ScriptedAnswer::verbatim(with_token("{\"token\":\"", "\"}"))}), 1},
      {"TenThousandHeadersPastTheHeadLimit", Build::Shipped, scripted({ScriptedAnswer::verbatim(many_headers(10'000))}),
       1},
      // Two lengths: the body is valid JSON by either, and by neither can it be trusted.
      {"TwoDifferentContentLengths", Build::Shipped,
       scripted({ScriptedAnswer::verbatim(
           "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\ncontent-length: 13\r\n\r\n"
           "{}           ")}),
       1},
      {"ContentLengthListOfTwoValues", Build::Shipped,
       scripted({ScriptedAnswer::verbatim(
           "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 13, 2\r\n\r\n{}           ")}),
       1},
      // Successful answers whose body is not valid JSON text.
      {"InvalidUtf8ByteFF", Build::Shipped, scripted({json_200_with("\xff")}), 1},
      {"InvalidUtf8LoneContinuationByte", Build::Shipped, scripted({json_200_with("\x80")}), 1},
      {"InvalidUtf8TruncatedSequence", Build::Shipped, scripted({json_200_with("\xc3")}), 1},
      {"InvalidUtf8OverlongSlash", Build::Shipped, scripted({json_200_with("\xc0\xaf")}), 1},
      {"InvalidUtf8EncodedSurrogate", Build::Shipped, scripted({json_200_with("\xed\xa0\x80")}), 1},
      {"NulInsideString", Build::Shipped, scripted({json_200_with(std::string_view("a\0b", 3))}), 1},
      {"NulAfterTheDocument", Build::Shipped,
       scripted({ScriptedAnswer::json(200, std::string(with_token("{\"t\":\"", "\"}")) + std::string(1, '\0'))}), 1},
      // Redirects that never end: the first request and the ten redirects followed, then failure.
      {"RedirectToItself", Build::Shipped, scripted({ScriptedAnswer::redirect("/api/v1/items/1")}), 11},
      {"RedirectsInACircle", Build::Shipped,
       scripted({ScriptedAnswer::redirect("/elsewhere"), ScriptedAnswer::redirect("/api/v1/items/1"),
                 ScriptedAnswer::redirect("/elsewhere"), ScriptedAnswer::redirect("/api/v1/items/1"),
                 ScriptedAnswer::redirect("/elsewhere")}),
       11},
      // Certificates the program must refuse before the request, and so the token, leaves.
      {"ExpiredCertificate", Build::TestCa, tls_scripted("expired.crt"), 0},
      {"CertificateForAnotherHost", Build::TestCa, tls_scripted("wrong_host.crt"), 0},
      {"SelfSignedCertificate", Build::TestCa, tls_scripted("self_signed.crt"), 0},
      {"HostOnlyInTheCommonName", Build::TestCa, tls_scripted("no_san.crt"), 0},
      {"HttpsUrlAtPlainServer", Build::Shipped, greeting(plain_answer()), 0, "https"},
      {"HttpUrlAtTlsServer", Build::TestCa, tls_scripted("server.crt"), 0, "http"},
  };
}

class HostileServer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServer, EndsWithThePlatformErrorAndKeepsTheTokenOut) {
  const HostileCase& c = GetParam();
  const auto peer = c.start();
  std::string url = peer->url() + "/api";
  if (!c.scheme.empty()) url = c.scheme + url.substr(url.find(':'));
  const ChildEnv env{{{"TARVENNA_AGENT_TOKEN", std::string(HOSTILE_TOKEN)}, {"TARVENNA_BASE_URL", url}}, {}};
  const std::vector<std::string> args = {"get-item", "--item-id", "1"};

  const ProcessResult result = c.build == Build::InProcess ? run_in_process(args, env)
                               : c.build == Build::Shipped
                                   ? run_process(KESTROVA_BINARY, args, env, {}, RUN_LIMIT)
                                   : run_process(KESTROVA_TESTCA_BINARY, args, env, {}, RUN_LIMIT);

  EXPECT_EQ(result.err, test::PLATFORM_ERROR);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 8);
  EXPECT_EQ(result.out.find(HOSTILE_TOKEN), std::string::npos);
  EXPECT_EQ(result.err.find(HOSTILE_TOKEN), std::string::npos);
  EXPECT_EQ(peer->requests().size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileServer, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& param) { return param.param.name; });

// A chunked answer whose body `chunks` (framing included) ends with the last chunk, followed by
// `trailers` until the client hangs up when `endless`, else once and a blank line.
ScriptedAnswer chunked_with_trailers(std::uint16_t status, std::string chunks, std::string trailers,
                                     bool endless = false) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers = {{"content-type", "application/json"}, {"transfer-encoding", "chunked"}};
  if (!endless) {
    answer.raw = "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: application/json\r\n" +
                 "transfer-encoding: chunked\r\n\r\n" + chunks + "0\r\n" + trailers + "\r\n";
    return answer;
  }
  std::string many;
  while (many.size() < (64u << 10)) many += trailers;
  answer.body_source = [chunks = chunks + "0\r\n", many](std::size_t sent) { return sent == 0 ? chunks : many; };
  return answer;
}

// `status` with `lines` as the head between the status line and the blank line, then `body`.
ScriptedAnswer head_of(std::string_view status_line, std::string_view lines, std::string_view body) {
  return ScriptedAnswer::verbatim(std::string(status_line) + "\r\n" + std::string(lines) + "\r\n" + std::string(body));
}

struct HostileHeadCase {
  std::string name;
  ScriptedAnswer answer;
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const HostileHeadCase& c, std::ostream* os) {
  *os << c.name;
}

// Heads and trailers that try to pass for something else: whatever they hold, a complete answer is
// read as what its own head says (a line that looks like a status line, with a colon so that every
// libcurl takes it for a header line, is no new response), a head or trailers without end are refused long before the
// deadline, and a length that is no plain number makes the answer broken.
std::vector<HostileHeadCase> hostile_head_cases() {
  const std::string ok = "{\"id\":1}\n";
  const std::string rate_limited = "{\"error\":\"RATE_LIMITED\",\"message\":\"Rate limited. Retry after 7 seconds\"}\n";
  const std::string json = "content-type: application/json\r\n";
  return {
      {"EndlessTrailers", chunked_with_trailers(200, "8\r\n{\"id\":1}\r\n", "x-trailer: y\r\n", true), 8, "",
       std::string(test::PLATFORM_ERROR)},
      {"EndlessLongTrailerLines",
       chunked_with_trailers(200, "8\r\n{\"id\":1}\r\n", "x-trailer: " + std::string(8000, 'y') + "\r\n", true), 8, "",
       std::string(test::PLATFORM_ERROR)},
      {"StatusLineAsATrailer", chunked_with_trailers(200, "8\r\n{\"id\":1}\r\n", "HTTP/1.1 500 Note: x\r\n"), 0, ok,
       ""},
      {"StatusLineBetweenTwoLengths",
       head_of("HTTP/1.1 200 OK", json + "content-length: 8\r\nHTTP/1.1 200 Note: x\r\ncontent-length: 19\r\n",
               "{\"id\":1}           "),
       8, "", std::string(test::PLATFORM_ERROR)},
      {"StatusLineAfterRetryAfter",
       head_of("HTTP/1.1 429 Too Many Requests", "retry-after: 7\r\nHTTP/1.1 429 Note: x\r\ncontent-length: 0\r\n", ""),
       6, "", rate_limited},
      {"LengthWithLetters", head_of("HTTP/1.1 200 OK", json + "content-length: 8abc\r\n", "{\"id\":1}"), 8, "",
       std::string(test::PLATFORM_ERROR)},
      {"LengthWithAPlusSign", head_of("HTTP/1.1 200 OK", json + "content-length: +8\r\n", "{\"id\":1}"), 8, "",
       std::string(test::PLATFORM_ERROR)},
      {"LengthOfTwentyNines",
       head_of("HTTP/1.1 200 OK", json + "content-length: 99999999999999999999\r\n", "{\"id\":1}"), 8, "",
       std::string(test::PLATFORM_ERROR)},
      {"LengthWithLeadingZeros", head_of("HTTP/1.1 200 OK", json + "content-length: 0008\r\n", "{\"id\":1}"), 0, ok,
       ""},
  };
}

class HostileHead : public ::testing::TestWithParam<HostileHeadCase> {};

TEST_P(HostileHead, IsReadAsItsOwnHeadSaysOrRefused) {
  const HostileHeadCase& c = GetParam();
  ScriptedServer server({c.answer});
  const ChildEnv env{
      {{"TARVENNA_AGENT_TOKEN", std::string(HOSTILE_TOKEN)}, {"TARVENNA_BASE_URL", server.url() + "/api"}}, {}};

  const auto started = std::chrono::steady_clock::now();
  const ProcessResult result = run_process(KESTROVA_BINARY, {"get-item", "--item-id", "1"}, env, {}, RUN_LIMIT);

  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  // Refused as soon as a limit is passed, not cut by the 10-second deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileHead, ::testing::ValuesIn(hostile_head_cases()),
                         [](const ::testing::TestParamInfo<HostileHeadCase>& param) { return param.param.name; });

// A redirect to another host must not carry a request body there: a delivered credential stays
// home and the run ends in the platform error. A call without a body still follows, without the
// token.
TEST(RedirectToAnotherHost, KeepsTheBodyHomeAndLetsBodilessCallsFollow) {
  constexpr std::string_view PASSWORD = "hunter2-Kx9";
  ScriptedServer elsewhere({ScriptedAnswer::json(200, R"({"id":1})")}, ServerOptions{.address = "127.0.0.2"});
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::uint16_t status;
    int exit_status;
    std::string out;
    std::string err;
    std::size_t connections_elsewhere;  // in total, after this case
  };
  const std::vector<std::string> deliver = {"deliver-credential", "--order-id", "42", "--credential",
                                            "{\"password\":\"" + std::string(PASSWORD) + "\"}"};
  const Case cases[] = {
      {"body with 307", deliver, 307, 8, "", std::string(test::PLATFORM_ERROR), 0},
      {"body with 308", deliver, 308, 8, "", std::string(test::PLATFORM_ERROR), 0},
      {"no body with 307", {"get-item", "--item-id", "1"}, 307, 0, "{\"id\":1}\n", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer first({ScriptedAnswer::redirect(elsewhere.url() + "/landing", c.status)});
    const ChildEnv env{
        {{"TARVENNA_AGENT_TOKEN", std::string(HOSTILE_TOKEN)}, {"TARVENNA_BASE_URL", first.url() + "/api"}}, {}};
    const ProcessResult result = run_process(KESTROVA_BINARY, c.args, env, {}, RUN_LIMIT);
    EXPECT_EQ(result.status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(elsewhere.connection_count(), c.connections_elsewhere);
  }
  for (const RecordedRequest& request : elsewhere.requests()) {
    EXPECT_EQ(request.raw.find(PASSWORD), std::string::npos);
    EXPECT_EQ(request.header("authorization"), std::nullopt);
  }
}

// Not hostile, only unusual: a flood of small headers that stays under libcurl's head limits
// (300 KiB in all; and, since curl 8.14 as Debian 13 ships it, 5,000 lines) is still an answer,
// and its body is the result.
TEST(ManyHeaders, ThousandsOfSmallHeadersStillGiveTheResult) {
  std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n";
  for (int i = 0; i < 4'900; ++i) head += "x-" + std::to_string(i) + ": v\r\n";
  ScriptedServer server({ScriptedAnswer::verbatim(head + "content-length: 8\r\n\r\n{\"id\":1}")});
  const ChildEnv env{
      {{"TARVENNA_AGENT_TOKEN", std::string(HOSTILE_TOKEN)}, {"TARVENNA_BASE_URL", server.url() + "/api"}}, {}};

  const ProcessResult result = run_process(KESTROVA_BINARY, {"get-item", "--item-id", "1"}, env, {}, RUN_LIMIT);

  EXPECT_EQ(result.out, "{\"id\":1}\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// One kestrova-mcp over standard input and output, from the handshake on.
class McpChild {
 public:
  McpChild(const std::string& program, const std::vector<std::string>& args, const ChildEnv& env)
      : child_(program, args, env) {
    send(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25",)"
         R"("capabilities":{},"clientInfo":{"name":"hostile","version":"1"}}})");
    EXPECT_TRUE(child_.read_line(std::chrono::seconds(20)).has_value()) << child_.error_output();
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  void send(std::string_view line) { child_.write(std::string(line) + "\n"); }
  void call(std::string_view id, std::string_view tool, std::string_view arguments) {
    send(R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}");
  }
  void cancel(std::string_view id) {
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::string(id) + "}}");
  }
  /// The structured result of the next answer, or null (and a failure) when none came within `limit`.
  Json next_result(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::optional<std::string> line = child_.read_line(limit);
    if (!line) {
      ADD_FAILURE() << "no answer in time; stderr: " << child_.error_output();
      return Json();
    }
    const Json answer = test::json_of(*line);
    return answer.contains("result") ? answer["result"].value("structuredContent", Json()) : answer;
  }
  int finish() {
    child_.close_input();
    return child_.wait(std::chrono::seconds(30));
  }

 private:
  Child child_;
};

ChildEnv agent_env(const std::string& base_url, std::map<std::string, std::string> more = {}) {
  more["TARVENNA_AGENT_TOKEN"] = std::string(HOSTILE_TOKEN);
  more["TARVENNA_BASE_URL"] = base_url;
  return ChildEnv{std::move(more), {}};
}

// A proxy that refuses to open the tunnel (asks for credentials, or sends the client elsewhere)
// has seen only the CONNECT: the call surely did not reach the marketplace, and says so.
TEST(ProxyRefusingConnect, TheCallWasNotSent) {
  for (const int refusal : {407, 302}) {
    SCOPED_TRACE(refusal);
    ScriptedAnswer answer = refusal == 407
                                ? ScriptedAnswer::sized(407, {{"proxy-authenticate", "Basic realm=\"proxy\""}}, "")
                                : ScriptedAnswer::redirect("https://127.0.0.2:1/elsewhere");
    answer.close_after = true;
    ScriptedServer proxy({answer});
    McpChild mcp(KESTROVA_MCP_BINARY, {}, agent_env("https://127.0.0.1:1/api", {{"HTTPS_PROXY", proxy.url()}}));

    mcp.call("1", "pay_order", R"({"order_id":7})");
    const Json result = mcp.next_result();

    EXPECT_EQ(result.value("error", ""), "SERVER_ERROR") << write_json(result);
    EXPECT_EQ(result.value("outcome", ""), "not_sent") << write_json(result);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests().front().method, "CONNECT");
    EXPECT_EQ(mcp.finish(), 0);
  }
}

// The 4xx refusals that have no error kind of their own keep the specified envelope on the
// command line; over MCP the result also carries the status and the marketplace's detail, and a
// refusal of the request as it stands does not tell the agent to retry later.
TEST(RefusalsWithoutAKind, KeepTheEnvelopeAndTellMcpWhy) {
  struct Case {
    std::uint16_t status;
    bool retry_can_help;
  };
  const Case cases[] = {{400, false}, {405, false}, {409, false}, {410, false},
                        {413, false}, {414, false}, {431, false}, {408, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer server({ScriptedAnswer::json(c.status, R"({"detail":{"error":"why","n":1}})")});
    const ChildEnv env = agent_env(server.url() + "/api");

    const ProcessResult cli = run_process(KESTROVA_BINARY, {"pay-order", "--order-id", "7"}, env, {}, RUN_LIMIT);
    EXPECT_EQ(cli.err, test::PLATFORM_ERROR);
    EXPECT_EQ(cli.status, 8);

    McpChild mcp(KESTROVA_MCP_BINARY, {}, env);
    mcp.call("1", "pay_order", R"({"order_id":7})");
    Json expected = test::json_of(R"({"error":"SERVER_ERROR","detail":{"error":"why","n":1}})");
    expected["http_status"] = c.status;
    if (c.retry_can_help) {
      expected["message"] = "Platform error. Please retry later";
    } else {
      expected["message"] =
          "Platform error: the marketplace refused this request (HTTP " + std::to_string(c.status) + ")";
      expected["advice"] = "Repeating this call unchanged cannot help: the marketplace refuses it as it stands.";
    }
    EXPECT_EQ(mcp.next_result(), expected);
    EXPECT_EQ(mcp.finish(), 0);
  }
}

// Calls cancelled while their host name is still being resolved give their workers back at once:
// the resolver is left to give up on its own, and the next call runs at once (here with the name
// server answering by then) instead of waiting for the resolver's 30 seconds.
TEST(SilentNameServers, CancelledCallsDoNotHoldTheirWorkers) {
  if (!test::TestNameServer::available()) GTEST_SKIP() << "needs root for port 53 and a private mount namespace";
  test::TestNameServer names("127.53.0.3");
  ScriptedServer server({ScriptedAnswer::json(200, R"({"id":5})")});
  const test::TempDir dir;
  const test::Command mcp_command =
      test::with_resolv_conf(names.write_resolv_conf(dir.path(), "timeout:30 attempts:1"), KESTROVA_MCP_BINARY, {});
  McpChild mcp(mcp_command.program, mcp_command.args,
               agent_env("http://" + std::string(test::TEST_HOST_NAME) + ":" + std::to_string(server.port()) + "/api"));

  constexpr int WORKERS = 4;
  for (int id = 1; id <= WORKERS; ++id) mcp.call(std::to_string(id), "get_item", R"({"item_id":1})");
  // Every worker is resolving once each lookup has asked the name server.
  ASSERT_TRUE(names.wait_for_queries(WORKERS, std::chrono::seconds(20)));
  for (int id = 1; id <= WORKERS; ++id) mcp.cancel(std::to_string(id));
  names.start_answering();

  mcp.call("5", "get_item", R"({"item_id":5})");
  EXPECT_EQ(mcp.next_result(std::chrono::seconds(8)), test::json_of(R"({"id":5})"));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
}  // namespace kestrova::test
