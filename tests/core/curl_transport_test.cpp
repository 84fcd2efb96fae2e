// The libcurl transport against the scripted server on 127.0.0.1: exact bytes on the wire,
// deadlines, broken answers, redirects, proxies from the environment and TLS verification.
#include <kestrova/environment.hpp>
#include <kestrova/http.hpp>

#include "process.hpp"
#include "proxy_environment.hpp"
#include "scripted_server.hpp"
#include "temp_dir.hpp"
#include "test_name_server.hpp"
#include "test_values.hpp"
#include "transport_printers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova {

namespace {

using test::AfterCut;
using test::ProxyEnvironment;
using test::RecordedRequest;
using test::ScriptedAnswer;
using test::ScriptedServer;
using test::ServerOptions;
using test::TlsFiles;
using Headers = std::vector<HttpHeader>;

// Options for a server that speaks TLS with the named certificate. The same server.key goes with
// each certificate, so a new certificate file has to be issued for that key.
ServerOptions tls_server(const std::string& certificate, std::string address = "127.0.0.1") {
  return {std::move(address), TlsFiles{test::TLS_DIR + certificate, test::TLS_DIR + "server.key"}};
}

// An environment of the given variables only, for the transport's lookup.
EnvLookup lookup(const std::map<std::string, std::string>& variables) {
  // The map is captured by copy because the lookup outlives its argument: the fixture passes a
  // temporary that is gone once the transport has been made. A name that is missing gives nullopt,
  // which differs from a variable set to an empty string.
  return [variables](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// The request most tests start from. The content type is set only together with a body, so a
// bodiless request can be checked for sending none. The timeout keeps its default unless a test
// shortens it.
HttpRequest make_request(HttpMethod method, std::string url, std::optional<std::string> body = std::nullopt) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  // The tests expect these two headers on the wire in this order and spelling, and the redirect
  // tests look for this authorization value again at the landing place.
  request.headers = {{"accept", "*/*"}, {"authorization", "Agent t0k"}};
  if (body) {
    request.body = std::move(body);
    request.content_type = "application/json";
  }
  return request;
}

// gtest builds a new fixture object for each test, so tests do not share a transport, but the rows
// of a table inside one test do, unless the test makes its own.
class CurlTransport : public ::testing::Test {
 protected:
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) { return transport_->send(request); }

  // No proxy variables: the machine's own settings must not route loopback traffic.
  std::unique_ptr<HttpTransport> transport_ = make_curl_transport(lookup({}));
};

TEST_F(CurlTransport, SendsExactlyTheRequestsHeadersAndFraming) {
  const std::string big(2 * 1024 * 1024, 'x');  // large enough for libcurl to want "Expect: 100-continue"
  struct Case {
    std::string_view name;
    HttpMethod method;
    std::optional<std::string> body;
    std::string_view request_line;
    Headers after_host;  // every header after "Host", in order
  };
  // A POST without a body still announces a length of 0, while GET and DELETE announce none. The
  // large body expects the same headers as the small one, so an added "Expect" header would fail
  // its row.
  const Case cases[] = {
      {"GET",
       HttpMethod::Get,
       std::nullopt,
       "GET /api/v1/items?q=red+bike&max_price=3 HTTP/1.1",
       {{"accept", "*/*"}, {"authorization", "Agent t0k"}}},
      {"POST with a body",
       HttpMethod::Post,
       R"({"a":1})",
       "POST /api/v1/items?q=red+bike&max_price=3 HTTP/1.1",
       {{"accept", "*/*"},
        {"authorization", "Agent t0k"},
        {"content-type", "application/json"},
        {"Content-Length", "7"}}},
      {"POST without a body",
       HttpMethod::Post,
       std::nullopt,
       "POST /api/v1/items?q=red+bike&max_price=3 HTTP/1.1",
       {{"accept", "*/*"}, {"authorization", "Agent t0k"}, {"Content-Length", "0"}}},
      {"POST with a large body",
       HttpMethod::Post,
       big,
       "POST /api/v1/items?q=red+bike&max_price=3 HTTP/1.1",
       {{"accept", "*/*"},
        {"authorization", "Agent t0k"},
        {"content-type", "application/json"},
        {"Content-Length", std::to_string(big.size())}}},
      {"PUT with a body",
       HttpMethod::Put,
       R"({"b":2})",
       "PUT /api/v1/items?q=red+bike&max_price=3 HTTP/1.1",
       {{"accept", "*/*"},
        {"authorization", "Agent t0k"},
        {"content-type", "application/json"},
        {"Content-Length", "7"}}},
      {"DELETE",
       HttpMethod::Delete,
       std::nullopt,
       "DELETE /api/v1/items?q=red+bike&max_price=3 HTTP/1.1",
       {{"accept", "*/*"}, {"authorization", "Agent t0k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so the requests it recorded belong to this row alone.
    ScriptedServer server(
        {ScriptedAnswer::sized(201, {{"x-request-id", "7"}, {"content-type", "application/json"}}, "{}")});
    const auto response = send(make_request(c.method, server.url() + "/api/v1/items?q=red+bike&max_price=3", c.body));
    ASSERT_TRUE(response) << testing::PrintToString(response.error());
    EXPECT_EQ(response->status, 201);
    // The two scripted headers come back in order, followed by the length of the two-byte body
    // "{}".
    EXPECT_EQ(response->headers,
              (Headers{{"x-request-id", "7"}, {"content-type", "application/json"}, {"content-length", "2"}}));
    EXPECT_EQ(response->body, "{}");

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    const RecordedRequest& r = received[0];
    EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), c.request_line);
    // The port is known only once the server runs, so Host is put in front of the row's headers
    // here. Comparing the whole list also catches headers that libcurl might add by itself, which
    // a search for single names would miss.
    Headers expected{{"Host", "127.0.0.1:" + std::to_string(server.port())}};
    expected.insert(expected.end(), c.after_host.begin(), c.after_host.end());
    EXPECT_EQ(r.headers, expected);
    // A row without a body must arrive with an empty one.
    EXPECT_EQ(r.body, c.body.value_or(""));
  }
}

TEST_F(CurlTransport, OffersOnlyHttp11OverTls) {
  ScriptedServer server({ScriptedAnswer::json(200, "[]")}, tls_server("server.crt"));
  const auto response = send(make_request(HttpMethod::Get, server.url() + "/api/health"));
  ASSERT_TRUE(response) << testing::PrintToString(response.error());
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  // The ALPN offer is made in the TLS handshake, before a request exists. With "http/1.1" as the
  // whole offer, a server cannot pick HTTP/2.
  EXPECT_EQ(received[0].alpn_offered, "http/1.1");
  EXPECT_EQ(received[0].version, "HTTP/1.1");
}

TEST_F(CurlTransport, VerifiesCertificatesAgainstTheBuiltInRootsAndTheHostName) {
  struct Case {
    std::string_view name;
    std::string certificate;
    std::string host;
    // Nothing means that the call must succeed.
    std::optional<TransportFailure> failure;
  };
  const Case cases[] = {
      {"signed by a trusted root, by address", "server.crt", "127.0.0.1", std::nullopt},
      {"signed by a trusted root, by name", "server.crt", "localhost", std::nullopt},
      {"self-signed", "self_signed.crt", "127.0.0.1", TransportFailure::Tls},
      {"expired", "expired.crt", "127.0.0.1", TransportFailure::Tls},
      {"issued for another host", "wrong_host.crt", "127.0.0.1", TransportFailure::Tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({ScriptedAnswer::json(200, R"({"id":1})")}, tls_server(c.certificate));
    // The URL is built from the row's host instead of server.url(), so that "localhost" is what
    // the certificate is checked against while the connection still ends at the same listener.
    const auto response = send(
        make_request(HttpMethod::Get, "https://" + c.host + ":" + std::to_string(server.port()) + "/api/v1/items/1"));
    if (c.failure) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error(), *c.failure);
      EXPECT_TRUE(server.requests().empty()) << "no request may leave before the certificate is accepted";
    } else {
      ASSERT_TRUE(response) << testing::PrintToString(response.error());
      EXPECT_EQ(response->body, R"({"id":1})");
    }
  }
}

TEST_F(CurlTransport, OneDeadlineCoversTheHeadAndTheWholeBody) {
  ScriptedAnswer no_head = ScriptedAnswer::json(200, "{}");
  no_head.head_delay = test::FOREVER;
  ScriptedAnswer stalled_error_body = ScriptedAnswer::json(404, R"({"detail":"Item not found"})");
  // The 404 status has arrived by the time the body stalls. The call must still end as a Timeout
  // and not as a 404 with part of its body.
  stalled_error_body.body_cut = 3;
  stalled_error_body.after_cut = AfterCut::Stall;
  // Bytes keep coming, but the whole body takes longer than the deadline.
  ScriptedAnswer trickle = ScriptedAnswer::json(200, R"({"a":"0123456789"})");
  // More than ten pauses of 100 ms are needed to pass the 1-second deadline set below. The body
  // has 18 bytes, enough for that with a pause after each; a body of a few bytes would finish in
  // time and the row would fail.
  trickle.body_pause = std::chrono::milliseconds(100);
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
  };
  const Case cases[] = {
      {"the head never comes", no_head},
      {"an error body stalls", stalled_error_body},
      {"the body trickles past the deadline", trickle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    HttpRequest request = make_request(HttpMethod::Get, server.url() + "/api/v1/items/1");
    // One second keeps the three rows short, as each of them waits for its full deadline.
    request.timeout_secs = 1;
    const auto response = send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), TransportFailure::Timeout);
  }
}

TEST_F(CurlTransport, BrokenAnswersAreFailuresWhateverTheStatus) {
  // An answer that announces its full length of 27 bytes but stops after 4. Run with 200 and 404,
  // it shows that a cut error body is not passed on as an ordinary error response.
  const auto cut = [](std::uint16_t status) {
    ScriptedAnswer answer = ScriptedAnswer::json(status, R"({"detail":"Item not found"})");
    answer.body_cut = 4;
    return answer;
  };
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    TransportFailure failure;
  };
  // The rows with two lengths send 13 bytes, "{}" and 11 spaces, which would satisfy either 2 or
  // 13. The failure must therefore come from the contradiction and not from a body that is too
  // short. In the redirect row the contradiction must end the call before /x is asked for.
  const Case cases[] = {
      {"closed mid-body after 200", cut(200), TransportFailure::BrokenResponse},
      {"closed mid-body after 404", cut(404), TransportFailure::BrokenResponse},
      {"no status line", ScriptedAnswer::verbatim("garbage\r\n\r\n"), TransportFailure::BrokenResponse},
      {"closed before any answer", ScriptedAnswer::verbatim(""), TransportFailure::BrokenResponse},
      {"two different lengths",
       ScriptedAnswer::verbatim("HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-length: 13\r\n\r\n{}           "),
       TransportFailure::BrokenResponse},
      {"a list of two lengths",
       ScriptedAnswer::verbatim("HTTP/1.1 200 OK\r\ncontent-length: 2, 13\r\n\r\n{}           "),
       TransportFailure::BrokenResponse},
      {"a redirect with two lengths",
       ScriptedAnswer::verbatim("HTTP/1.1 302 Found\r\nlocation: /x\r\ncontent-length: 0\r\ncontent-length: 1\r\n\r\n"),
       TransportFailure::BrokenResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    const auto response = send(make_request(HttpMethod::Get, server.url() + "/api/v1/items/1"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.failure);
  }
}

TEST(RequestMayHaveArrived, OnlyFailuresBeforeAnyByteLeftSayNo) {
  // False means that repeating the request cannot make it happen twice. A TLS failure qualifies
  // because the request is sent only after the handshake. Both redirect failures answer true,
  // since a server had already answered an earlier request, and so does Other, where the cause is
  // not known.
  const std::pair<TransportFailure, bool> cases[] = {
      {TransportFailure::BadUrl, false},
      {TransportFailure::Connect, false},
      {TransportFailure::Tls, false},
      {TransportFailure::Timeout, true},
      {TransportFailure::TooManyRedirects, true},
      {TransportFailure::UnsafeRedirect, true},
      {TransportFailure::BrokenResponse, true},
      {TransportFailure::Other, true},
  };
  for (const auto& [failure, arrived] : cases) {
    SCOPED_TRACE(testing::PrintToString(failure));
    EXPECT_EQ(request_may_have_arrived(failure), arrived);
  }
}

// A port on 127.0.0.1 that completes TCP handshakes (the kernel's backlog) but where nothing ever
// accepts, reads or answers: a TLS handshake there waits for ever.
class SilentListener {
 public:
  // The zeroed address leaves the port at 0, which makes the kernel choose a free one; getsockname
  // then reads the choice back. The steps in the condition run from left to right and stop at the
  // first failure, so listen follows a successful bind.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no listening socket");
    // The kernel reports the port in network byte order; port() hands it out in host order, ready
    // for a URL.
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Whether a failed request may have reached the server, as a caller that must not repeat a payment
// needs to know it: "no" only when no byte of the request left.
TEST_F(CurlTransport, TellsWhetherAFailedRequestMayHaveArrived) {
  ScriptedAnswer held = ScriptedAnswer::json(200, "{}");
  held.head_delay = test::FOREVER;
  ScriptedServer reads_then_closes({ScriptedAnswer::verbatim("")});
  ScriptedServer reads_then_resets({ScriptedAnswer::verbatim("", AfterCut::Reset)});
  ScriptedServer reads_then_waits({held});
  // Nothing is expected to listen on port 1, so the second hop is refused after the first server
  // has already read the POST.
  ScriptedServer redirects_to_nowhere({ScriptedAnswer::redirect("http://127.0.0.1:1/landing")});
  const SilentListener silent;
  struct Case {
    std::string_view name;
    std::string url;
    TransportFailure failure;
    std::size_t received;  // requests the server recorded
    const ScriptedServer* server;
  };
  // Two rows turn on what was sent and not on what ended the call. The unanswered handshake runs
  // into the deadline but must be Connect, because no request byte left. The refused port after a
  // redirect must be Other, because Connect would deny a POST that the first server did receive.
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:1/api/v1/orders/1/pay", TransportFailure::Connect, 0, nullptr},
      {"TLS handshake never answered", "https://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1/orders/1/pay",
       TransportFailure::Connect, 0, nullptr},
      {"read, then closed", reads_then_closes.url() + "/api/v1/orders/1/pay", TransportFailure::BrokenResponse, 1,
       &reads_then_closes},
      {"read, then reset", reads_then_resets.url() + "/api/v1/orders/1/pay", TransportFailure::BrokenResponse, 1,
       &reads_then_resets},
      {"read, then the deadline", reads_then_waits.url() + "/api/v1/orders/1/pay", TransportFailure::Timeout, 1,
       &reads_then_waits},
      {"read, then redirected to a refused port", redirects_to_nowhere.url() + "/api/v1/orders/1/pay",
       TransportFailure::Other, 1, &redirects_to_nowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = make_request(HttpMethod::Post, c.url, R"({"a":1})");
    // Needed by the silent listener and the held answer, neither of which ends the call by itself.
    request.timeout_secs = 1;
    const auto response = send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.failure);
    // Ties the answer to the evidence: one recorded request must give true and none must give
    // false.
    EXPECT_EQ(request_may_have_arrived(response.error()), c.received > 0);
    // The first two rows have no scripted server to ask, so their count of 0 rests on the failure
    // alone.
    if (c.server != nullptr) {
      EXPECT_EQ(c.server->requests().size(), c.received);
    }
  }
}

// The content of the file at `path` as a body piece, as it is now.
FileContent opened(const std::filesystem::path& path) {
  // The identity is read through an open descriptor, but the result carries just the path and that
  // identity. A later change to the file can therefore be noticed when the body is sent.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  const OpenFile file(fd);
  const std::optional<FileIdentity> identity = file_identity(fd);
  if (!identity) throw std::runtime_error("cannot look at " + path.string());
  return FileContent{path.string(), *identity};
}

// A streamed body goes out as its pieces in order, with its length announced, the files read
// while it is sent; a 307 sends it again whole. A file that changed size since it was seen stops
// the exchange before the body is complete: the server never gets a whole request with other bytes.
TEST_F(CurlTransport, StreamsABodyFromFilesAndStopsAtOneThatChangedSize) {
  const test::TempDir dir;
  std::string content;
  // Counting numbers, "0,1,2,", until at least 3 MiB are reached. As the text does not repeat a
  // short pattern, blocks that are lost, doubled or swapped change the result.
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) content += std::to_string(i) + ",";
  const std::filesystem::path file = dir.write("big.bin", content);
  // The file's identity is fixed here, while it still has its first content. The second half of
  // the test relies on this object staying as it is while the file changes.
  const StreamedBody body{{std::string("head:"), opened(file), std::string(":tail")}};
  const std::string expected = "head:" + content + ":tail";

  ScriptedServer server({ScriptedAnswer::redirect("/landing", 307), ScriptedAnswer::json(200, "{}")});
  HttpRequest request = make_request(HttpMethod::Post, server.url() + "/api/v1/images");
  request.streamed_body = body;
  request.content_type = "application/octet-stream";
  const auto response = send(request);
  ASSERT_TRUE(response) << testing::PrintToString(response.error());
  const auto received = server.requests();
  // One request answered with 307 and one at /landing. Both must carry all the pieces, so the file
  // has to be read from its start again for the second.
  ASSERT_EQ(received.size(), 2u);
  for (const RecordedRequest& r : received) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.body.size(), expected.size());
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two bodies of 3 MiB,
    // which EXPECT_EQ would do. The size check above it gives the readable hint.
    EXPECT_TRUE(r.body == expected);
  }

  for (const std::string_view change : {"grown", "shrunk"}) {
    SCOPED_TRACE(change);
    // Each change is made from the original content: four bytes more, then half of it. The request
    // still holds the identity taken before, so the size it announces no longer fits the file.
    dir.write("big.bin", change == "grown" ? content + "more" : content.substr(0, content.size() / 2));
    ScriptedServer fresh({ScriptedAnswer::json(200, "{}")});
    // Only the URL is renewed; reusing the request is what keeps the outdated identity in play.
    request.url = fresh.url() + "/api/v1/images";
    const auto refused = send(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TransportFailure::Other);
    EXPECT_TRUE(fresh.requests().empty()) << "no whole request arrived";
  }
}

TEST_F(CurlTransport, FollowsTenRedirectsButNotEleven) {
  struct Case {
    std::string_view name;
    int redirects;
    std::optional<TransportFailure> failure;
  };
  const Case cases[] = {
      {"ten", 10, std::nullopt},
      {"eleven", 11, TransportFailure::TooManyRedirects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hop number is taken from the end of the target: "/hop/3" gives 3 and is sent on to
    // "/hop/4" while 3 is below the row's limit. The final answer reports the hop it was reached
    // at.
    ScriptedServer server([&](const RecordedRequest& r) {
      const int hop = std::stoi(r.target.substr(r.target.rfind('/') + 1));
      if (hop < c.redirects) return ScriptedAnswer::redirect("/hop/" + std::to_string(hop + 1));
      return ScriptedAnswer::json(200, R"({"hops":)" + std::to_string(hop) + "}");
    });
    const auto response = send(make_request(HttpMethod::Get, server.url() + "/hop/0"));
    if (c.failure) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error(), *c.failure);
      // Both rows end with 11 requests. With ten redirects, hops 0 to 9 redirect and hop 10
      // answers. With eleven, hop 10 redirects as well, and that eleventh redirect must not be
      // followed to hop 11.
      EXPECT_EQ(server.requests().size(), 11u);
    } else {
      ASSERT_TRUE(response) << testing::PrintToString(response.error());
      EXPECT_EQ(response->body, R"({"hops":10})");
      EXPECT_EQ(server.requests().size(), 11u);
    }
  }
}

TEST_F(CurlTransport, ReturnsOnlyTheFinalResponseOfARedirect) {
  // The retry-after sits on the 302 alone. If the headers of both hops were collected into one
  // list, a caller would take those 30 seconds for part of the 429.
  ScriptedServer server({ScriptedAnswer::sized(302, {{"location", "/later"}, {"retry-after", "30"}}, "moved"),
                         ScriptedAnswer::json(429, R"({"detail":"slow down"})")});
  const auto response = send(make_request(HttpMethod::Get, server.url() + "/api/v1/items"));
  ASSERT_TRUE(response) << testing::PrintToString(response.error());
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(find_header(response->headers, "retry-after"), std::nullopt);
  // The content length is that of the second body, 22 bytes, and not that of "moved".
  EXPECT_EQ(response->headers, (Headers{{"content-type", "application/json"}, {"content-length", "22"}}));
  EXPECT_EQ(response->body, R"({"detail":"slow down"})");
}

// 303 turns every method into a bodiless GET, 301 and 302 do so for POST only; every other hop
// repeats the request whole. A PUT must never arrive without the body it was sent with.
TEST_F(CurlTransport, RedirectsKeepOrDropTheMethodAndBodyTogether) {
  struct Case {
    std::string_view name;
    HttpMethod method;
    std::uint16_t status;
    std::string_view landed_method;  // with the body and its content type unless "GET"
  };
  const Case cases[] = {
      {"POST 301", HttpMethod::Post, 301, "GET"},     {"POST 302", HttpMethod::Post, 302, "GET"},
      {"POST 303", HttpMethod::Post, 303, "GET"},     {"POST 307", HttpMethod::Post, 307, "POST"},
      {"POST 308", HttpMethod::Post, 308, "POST"},    {"PUT 301", HttpMethod::Put, 301, "PUT"},
      {"PUT 302", HttpMethod::Put, 302, "PUT"},       {"PUT 303", HttpMethod::Put, 303, "GET"},
      {"PUT 307", HttpMethod::Put, 307, "PUT"},       {"DELETE 302", HttpMethod::Delete, 302, "DELETE"},
      {"DELETE 303", HttpMethod::Delete, 303, "GET"}, {"GET 303", HttpMethod::Get, 303, "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({ScriptedAnswer::redirect("/landing", c.status), ScriptedAnswer::json(200, "{}")});
    // GET and DELETE start without a body, as the API calls in this file do, so their rows test
    // the method alone.
    const std::optional<std::string> body = c.method == HttpMethod::Get || c.method == HttpMethod::Delete
                                                ? std::nullopt
                                                : std::optional<std::string>(R"({"title":"x"})");
    const auto response = send(make_request(c.method, server.url() + "/api/v1/items/3", body));
    ASSERT_TRUE(response) << testing::PrintToString(response.error());
    EXPECT_EQ(response->status, 200);

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    const RecordedRequest& landed = received[1];
    EXPECT_EQ(landed.method, c.landed_method);
    EXPECT_EQ(landed.target, "/landing");
    EXPECT_EQ(landed.header("authorization"), "Agent t0k");
    // Both conditions are needed. "DELETE 302" lands as DELETE, yet had no body to keep, while
    // "PUT 303" had one and loses it by becoming a GET.
    const bool keeps_body = c.landed_method != "GET" && body.has_value();
    EXPECT_EQ(landed.body, keeps_body ? *body : "");
    EXPECT_EQ(landed.header("content-type"),
              keeps_body ? std::optional<std::string>("application/json") : std::nullopt);
    // A dropped body must take its length and type along. A GET still announcing 13 bytes would
    // leave the server waiting for them.
    EXPECT_EQ(landed.header("content-length"),
              keeps_body ? std::optional<std::string>(std::to_string(body->size())) : std::nullopt);
  }
}

TEST_F(CurlTransport, KeepsAuthorizationToTheFirstHostOnly) {
  ScriptedServer other_host({ScriptedAnswer::json(200, "{}")}, ServerOptions{.address = "127.0.0.2"});
  struct Case {
    std::string_view name;
    std::string location;
    bool other;
  };
  const Case cases[] = {
      {"same host", "/landing", false},
      {"another host", other_host.url() + "/landing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer first({ScriptedAnswer::redirect(c.location), ScriptedAnswer::json(200, "{}")});
    const auto response = send(make_request(HttpMethod::Get, first.url() + "/api/v1/orders/1"));
    ASSERT_TRUE(response) << testing::PrintToString(response.error());
    // The last recorded request is the landing one on either server: the second on the first
    // server, or the one that reached the other host.
    const auto landed = (c.other ? other_host : first).requests().back();
    EXPECT_EQ(landed.target, "/landing");
    EXPECT_EQ(landed.header("accept"), "*/*");
    // Accept travels to both places, so the missing authorization is a choice about that header
    // and not a loss of all the headers.
    EXPECT_EQ(landed.header("authorization"), c.other ? std::nullopt : std::optional<std::string>("Agent t0k"));
  }
}

// A body (a credential being delivered, say) goes only to the scheme, host and port it was sent
// to; a redirect that drops the body may still lead elsewhere.
TEST_F(CurlTransport, NeverCarriesABodyToAnotherOrigin) {
  ScriptedServer other_host({ScriptedAnswer::json(200, "{}")}, ServerOptions{.address = "127.0.0.2"});
  // Same address as the first server but another port, which is enough to make it another origin.
  ScriptedServer other_port({ScriptedAnswer::json(200, "{}")});
  const std::string body = R"({"credential":{"password":"hunter2"}})";
  struct Case {
    std::string_view name;
    HttpMethod method;
    std::uint16_t status;
    std::string location;                           // "{self}" stands for the first server's own URL
    std::optional<std::string_view> landed_method;  // nothing: refused, nothing sent after the first request
  };
  const Case cases[] = {
      {"POST 307 to another host", HttpMethod::Post, 307, other_host.url() + "/landing", std::nullopt},
      {"POST 308 to another port", HttpMethod::Post, 308, other_port.url() + "/landing", std::nullopt},
      {"PUT 301 to another host", HttpMethod::Put, 301, other_host.url() + "/landing", std::nullopt},
      {"POST 307 to another scheme", HttpMethod::Post, 307, "https://127.0.0.1:{port}/landing", std::nullopt},
      {"POST 307 to the same origin spelt out", HttpMethod::Post, 307, "{self}/landing", "POST"},
      {"POST 302 to another host drops the body", HttpMethod::Post, 302, other_host.url() + "/landing", "GET"},
      {"POST 303 to another host drops the body", HttpMethod::Post, 303, other_host.url() + "/landing", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two servers live through all the rows and their counts add up, so a refused row is
    // judged by the difference and not by zero.
    const std::size_t before = other_host.requests().size() + other_port.requests().size();
    // The handler needs the port of the very server it is handed to, which is known only after
    // construction, so it reads this variable when called. It is atomic because the server may
    // call the handler on another thread, and declared first so that it outlives the server.
    std::atomic<std::uint16_t> self_port{0};
    ScriptedServer first([&](const RecordedRequest& r) {
      if (r.target == "/landing") return ScriptedAnswer::json(200, "{}");
      std::string location = c.location;
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"{self}", "http://127.0.0.1:{port}"},
            std::pair<std::string, std::string>{"{port}", std::to_string(self_port.load())}}) {
        if (const auto at = location.find(key); at != std::string::npos) location.replace(at, key.size(), value);
      }
      return ScriptedAnswer::redirect(location, c.status);
    });
    // Has to come before the send, or the redirect would name port 0.
    self_port = first.port();
    const auto response = send(make_request(c.method, first.url() + "/api/v1/orders/9/deliver", body));
    const auto elsewhere = other_host.requests().size() + other_port.requests().size();
    if (!c.landed_method) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error(), TransportFailure::UnsafeRedirect);
      EXPECT_EQ(first.requests().size(), 1u);
      // The first server saw its one request, and neither of the others gained any.
      EXPECT_EQ(elsewhere, before);
      continue;
    }
    ASSERT_TRUE(response) << testing::PrintToString(response.error());
    EXPECT_EQ(response->status, 200);
    const bool same_origin = c.location.starts_with("{self}");
    // The rows that land elsewhere all point at other_host, so other_port is never the place to
    // look.
    const RecordedRequest landed = same_origin ? first.requests().back() : other_host.requests().back();
    EXPECT_EQ(landed.target, "/landing");
    EXPECT_EQ(landed.method, *c.landed_method);
    // The same origin gets the body unchanged. At the other host the request has become a GET,
    // without body or authorization.
    EXPECT_EQ(landed.body, same_origin ? body : "");
    EXPECT_EQ(landed.header("authorization"), same_origin ? std::optional<std::string>("Agent t0k") : std::nullopt);
  }
}

TEST_F(CurlTransport, RefusesBadUrlsWithoutTraffic) {
  ScriptedServer server({ScriptedAnswer::json(200, "{}")});
  // A live address on purpose: if the transport assumed http for a URL without a scheme, as
  // libcurl does by default, the call would succeed and be noticed.
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string_view name;
    std::string url;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no scheme", authority + "/api/health"},
      {"ftp", "ftp://" + authority + "/api/health"},
      {"file", "file:///etc/hostname"},
      {"no host", "http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = send(make_request(HttpMethod::Get, c.url));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), TransportFailure::BadUrl);
  }
  // Counts connections rather than requests, so that even connecting and sending nothing fails the
  // test.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(CurlTransport, TakesProxiesFromTheEnvironment) {
  ScriptedServer origin({ScriptedAnswer::json(200, R"({"from":"origin"})")}, ServerOptions{.address = "127.0.0.2"});
  ScriptedServer proxy({ScriptedAnswer::json(200, R"({"from":"proxy"})")});
  const std::string closed = "http://127.0.0.1:1";  // nothing listens there
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> variables;
    bool via_proxy;
  };
  // In the second row HTTP_PROXY leads to a closed port, so the call succeeds only if the
  // lower-case name is preferred.
  const Case cases[] = {
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, true},
      {"lower-case http_proxy before HTTP_PROXY", {{"http_proxy", proxy.url()}, {"HTTP_PROXY", closed}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, true},
      {"HTTP_PROXY with the host in NO_PROXY", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.2"}}, false},
      {"HTTP_PROXY with the host in no_proxy",
       {{"HTTP_PROXY", proxy.url()}, {"no_proxy", "localhost,127.0.0.2"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because the lookup is handed over when the transport is made.
    const auto transport = make_curl_transport(lookup(c.variables));
    const std::size_t origin_before = origin.requests().size();
    const std::size_t proxy_before = proxy.requests().size();
    const auto response = transport->send(make_request(HttpMethod::Get, origin.url() + "/api/v1/items"));
    ASSERT_TRUE(response) << testing::PrintToString(response.error());
    EXPECT_EQ(response->body, c.via_proxy ? R"({"from":"proxy"})" : R"({"from":"origin"})");
    if (c.via_proxy) {
      ASSERT_EQ(proxy.requests().size(), proxy_before + 1);
      // A proxy is given the whole URL as the target, since the path alone would not tell it which
      // server to ask.
      EXPECT_EQ(proxy.requests().back().target, origin.url() + "/api/v1/items") << "absolute form to a proxy";
    } else {
      EXPECT_EQ(origin.requests().size(), origin_before + 1);
    }
  }
}

// Given a lookup, the transport reads proxies through it alone: libcurl must not read the
// process's variables behind its back. Given none, it reads the process environment.
TEST_F(CurlTransport, ReadsProxiesOnlyFromItsEnvironment) {
  ScriptedServer origin({ScriptedAnswer::json(200, R"({"from":"origin"})")}, ServerOptions{.address = "127.0.0.2"});
  ScriptedServer proxy({ScriptedAnswer::json(200, R"({"from":"proxy"})")});
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> process_variables;
    std::optional<std::map<std::string, std::string>> given;  // nothing: the process environment
    bool via_proxy;
  };
  // The NO_PROXY row would reach the origin if the process variable leaked in, so arriving at the
  // proxy proves that it was ignored. The last row needs the transport's own reading, because
  // libcurl by itself takes http_proxy in lower case only.
  const Case cases[] = {
      {"process http_proxy, empty lookup", {{"http_proxy", proxy.url()}}, std::map<std::string, std::string>{}, false},
      {"process ALL_PROXY, empty lookup", {{"ALL_PROXY", proxy.url()}}, std::map<std::string, std::string>{}, false},
      {"process NO_PROXY, lookup with a proxy",
       {{"NO_PROXY", "127.0.0.2"}},
       std::map<std::string, std::string>{{"http_proxy", proxy.url()}},
       true},
      {"process http_proxy, no lookup", {{"http_proxy", proxy.url()}}, std::nullopt, true},
      {"process HTTP_PROXY, no lookup", {{"HTTP_PROXY", proxy.url()}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the transport is made and alive until after the send, so the variables are in
    // place at both moments.
    ProxyEnvironment environment;
    for (const auto& [name, value] : c.process_variables) environment.set(name, value);
    const auto transport = c.given ? make_curl_transport(lookup(*c.given)) : make_curl_transport();
    const std::size_t proxy_before = proxy.requests().size();
    const auto response = transport->send(make_request(HttpMethod::Get, origin.url() + "/api/v1/items"));
    ASSERT_TRUE(response) << testing::PrintToString(response.error());
    EXPECT_EQ(response->body, c.via_proxy ? R"({"from":"proxy"})" : R"({"from":"origin"})");
    EXPECT_EQ(proxy.requests().size(), proxy_before + (c.via_proxy ? 1u : 0u));
  }
}

TEST_F(CurlTransport, ServesSeveralThreadsAtOnce) {
  ScriptedServer server({ScriptedAnswer::json(200, R"({"ok":true})")}, tls_server("server.crt"));
  constexpr int THREADS = 6;
  // Sized in advance, so each thread writes to its own element and no lock is needed. The slots
  // start as failures, so one that was never written fails the checks below.
  std::vector<std::expected<HttpResponse, TransportFailure>> results(THREADS, std::unexpected(TransportFailure::Other));
  {
    // The inner block joins the threads: each jthread waits for its thread when the vector is
    // destroyed. Without it, the results would be read while they are still being written.
    std::vector<std::jthread> threads;
    for (int i = 0; i < THREADS; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        results[static_cast<std::size_t>(i)] =
            transport_->send(make_request(HttpMethod::Get, server.url() + "/api/v1/items/" + std::to_string(i)));
      });
    }
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result) << testing::PrintToString(result.error());
    EXPECT_EQ(result->body, R"({"ok":true})");
  }
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(THREADS));
}

// Name servers that never answer, however long the resolver would wait for them (three tries of 30
// seconds here): the call ends at its deadline all the same, without waiting for the resolver
// afterwards, and as a call that surely sent nothing. The transport runs in a process of its own
// whose resolver asks the test's name server alone.
TEST(CurlTransportResolver, SilentNameServersEndTheCallAtItsDeadline) {
  if (!test::TestNameServer::available()) GTEST_SKIP() << "needs root for port 53 and a private mount namespace";
  // start_answering is not called in this test, which is what keeps the name server silent.
  test::TestNameServer names("127.53.0.1");
  const test::TempDir dir;
  // The probe gets a URL and a deadline of 1 second. Port 9 is never contacted, as the host name
  // does not resolve.
  const test::Command probe =
      test::with_resolv_conf(names.write_resolv_conf(dir.path(), "timeout:30 attempts:3"), TRANSPORT_PROBE,
                             {"http://" + std::string(test::TEST_HOST_NAME) + ":9/api/health", "1"});

  const auto started = std::chrono::steady_clock::now();
  // The limit of 120 seconds lies above the resolver's 90. A probe that waited for the resolver
  // would therefore still finish and be caught by the time check below.
  const test::ProcessResult result = test::run_process(probe.program, probe.args, {}, {}, std::chrono::seconds(120));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.out, "not sent\n") << result.err;
  EXPECT_EQ(result.status, 1);
  // Without this check, a lookup that failed at once for some other reason could pass for a
  // deadline that was kept. The number of tries is left open.
  EXPECT_GE(names.queries(), 1u) << "the resolver asked the test's name server";
  // The 1-second deadline and the start of a sanitizer build, far from the resolver's 90 seconds.
  EXPECT_LT(took, std::chrono::seconds(6));
}

// The same name server, answering: the probe reaches the scripted server by the test host name.
TEST(CurlTransportResolver, TheTestNameServerAnswersForTheTestHost) {
  if (!test::TestNameServer::available()) GTEST_SKIP() << "needs root for port 53 and a private mount namespace";
  test::TestNameServer names("127.53.0.2");
  // Switched on before the probe starts, so that its first query is already answered.
  names.start_answering();
  ScriptedServer server({ScriptedAnswer::json(200, "{}")});
  const test::TempDir dir;
  // The scripted server's real port is used this time, with a deadline of 10 seconds, which leaves
  // room for the lookup and the exchange.
  const test::Command probe = test::with_resolv_conf(
      names.write_resolv_conf(dir.path()), TRANSPORT_PROBE,
      {"http://" + std::string(test::TEST_HOST_NAME) + ":" + std::to_string(server.port()) + "/api/health", "10"});

  const test::ProcessResult result = test::run_process(probe.program, probe.args, {}, {}, std::chrono::seconds(60));

  EXPECT_EQ(result.out, "status 200\n") << result.err;
  // The status line shows what the probe saw; this shows that it was this server that answered.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kestrova
