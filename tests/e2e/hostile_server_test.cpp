// Hostile and broken servers against the built program: whatever a server does, a tool run ends
// within its time limit with the platform-error envelope, nothing on standard output, and the
// agent's token in none of its output.
#include "process.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

const std::string TLS_DIR = KESTROVA_SOURCE_DIR "/tests/support/tls/";

// Distinctive enough that any echo of it, whole, is a leak. The servers below put it into
// everything they send back, so a program that printed what it received would show it.
constexpr std::string_view TOKEN = "hostile-test-token-Zq81vK4e";
constexpr std::string_view PLATFORM_ERROR =
    "{\"error\":\"SERVER_ERROR\",\"message\":\"Platform error. Please retry later\"}\n";
// The program's 10-second request limit plus room for a loaded machine and a sanitizer build. A
// run still going by then is killed, and its status fails the case.
constexpr std::chrono::seconds RUN_LIMIT{30};

std::string with_token(std::string_view before, std::string_view after = {}) {
  return std::string(before) + std::string(TOKEN) + std::string(after);
}

// One accepted connection of the raw server: non-blocking, and every wait also ends when the
// server stops.
class RawConnection {
 public:
  RawConnection(int fd, int wake_fd, std::atomic<std::size_t>& heads_read)
      : fd_(fd), wake_fd_(wake_fd), heads_read_(heads_read) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Reads up to the end of the request head. False when the client went away first.
  bool read_head() {
    std::string received;
    char chunk[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        received.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_for(POLLIN)) return false;
    }
    ++heads_read_;
    return true;
  }

  // Writes all of `data`. False when the client went away or the server is stopping.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_for(POLLOUT)) return false;
    }
    return true;
  }

  // Waits `duration`. False when the client hung up or the server is stopping first.
  bool pause(std::chrono::milliseconds duration) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLRDHUP, 0}};
    while (true) {
      const int ready = ::poll(fds, 2, static_cast<int>(duration.count()));
      if (ready < 0 && errno == EINTR) continue;
      return ready == 0;
    }
  }

  // Drops the connection with a TCP reset instead of the orderly FIN.
  void reset() {
    const linger abort_on_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool wait_for(short events) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, events, 0}};
    while (true) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[0].revents != 0) return false;
      if ((fds[1].revents & events) != 0) return true;
      if (fds[1].revents != 0) return false;
    }
  }

  int fd_;
  int wake_fd_;
  std::atomic<std::size_t>& heads_read_;
};

// A raw-socket server for the failures the scripted server does not make: a reset connection and
// an endless body produced while it is sent. Listens from construction on (ready when the
// constructor returns), serves one connection at a time, and stops promptly on destruction.
class RawServer {
 public:
  using Behaviour = std::function<void(RawConnection&)>;

  explicit RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const std::string why = std::strerror(errno);
      ::close(listen_fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1: " + why);
    }
    port_ = ntohs(addr.sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      ::close(listen_fd_);
      throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    acceptor_ = std::thread([this] { serve(); });
  }

  ~RawServer() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    acceptor_.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// How many request heads arrived whole.
  [[nodiscard]] std::size_t requests_read() const { return heads_read_.load(); }

 private:
  void serve() {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    while (true) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[0].revents != 0) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      RawConnection connection(fd, wake_fd_, heads_read_);
      behaviour_(connection);
    }
  }

  Behaviour behaviour_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> heads_read_{0};
  std::thread acceptor_;
};

// A running hostile server, whichever kind: where it listens and how many requests reached it.
class Peer {
 public:
  virtual ~Peer() = default;
  [[nodiscard]] virtual std::string url() const = 0;
  [[nodiscard]] virtual std::size_t requests_seen() const = 0;
};

class ScriptedPeer final : public Peer {
 public:
  ScriptedPeer(std::vector<ScriptedAnswer> script, ServerOptions options)
      : server_(std::move(script), std::move(options)) {}
  [[nodiscard]] std::string url() const override { return server_.url(); }
  [[nodiscard]] std::size_t requests_seen() const override { return server_.requests().size(); }

 private:
  ScriptedServer server_;
};

class RawPeer final : public Peer {
 public:
  explicit RawPeer(RawServer::Behaviour behaviour) : server_(std::move(behaviour)) {}
  [[nodiscard]] std::string url() const override { return server_.url(); }
  [[nodiscard]] std::size_t requests_seen() const override { return server_.requests_read(); }

 private:
  RawServer server_;
};

enum class Build { Shipped, TestCa };

struct HostileCase {
  std::string name;
  Build build;
  std::function<std::unique_ptr<Peer>()> start;
  std::size_t requests;  ///< how many requests the server must have received: 0 when the token never left
  std::string scheme{};  ///< replaces the scheme of the server's URL when set
};

// Test listings show the case by its name, not as bytes.
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

std::function<std::unique_ptr<Peer>()> scripted(std::vector<ScriptedAnswer> script) {
  return [script] { return std::make_unique<ScriptedPeer>(script, ServerOptions{}); };
}

std::function<std::unique_ptr<Peer>()> tls_scripted(std::string certificate) {
  return [certificate] {
    return std::make_unique<ScriptedPeer>(
        std::vector<ScriptedAnswer>{ScriptedAnswer::json(200, with_token("{\"token\":\"", "\"}"))},
        ServerOptions{"127.0.0.1", TlsFiles{TLS_DIR + certificate, TLS_DIR + "server.key"}});
  };
}

std::function<std::unique_ptr<Peer>()> raw(RawServer::Behaviour behaviour) {
  return [behaviour] { return std::make_unique<RawPeer>(behaviour); };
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

void reset_after_request(RawConnection& c) {
  if (c.read_head()) c.reset();
}

void reset_mid_head(RawConnection& c) {
  if (c.read_head() && c.send_all(with_token("HTTP/1.1 200 OK\r\nx-echo: ", "\r\ncontent-"))) c.reset();
}

void reset_mid_body(RawConnection& c) {
  if (c.read_head() && c.send_all(with_token("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n{\"token\":\"")))
    c.reset();
}

// What a plain HTTP server says to the bytes of a TLS handshake, without waiting for a request.
void plain_answer_at_once(RawConnection& c) {
  (void)c.send_all(
      with_token("HTTP/1.1 400 Bad Request\r\ncontent-length: " + std::to_string(TOKEN.size()) + "\r\n\r\n"));
}

// Announces 200 MB and sends it at about 3 MB/s: the whole body would take a minute, so only the
// request's time limit can end the run.
void slow_huge_body(RawConnection& c) {
  constexpr std::size_t TOTAL = 200u << 20;
  constexpr std::size_t PIECE = 64u << 10;
  if (!c.read_head()) return;
  if (!c.send_all("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(TOTAL) +
                  "\r\n\r\n"))
    return;
  std::string piece;
  while (piece.size() < PIECE) piece += with_token("", " ");
  piece.resize(PIECE);
  piece.front() = '"';
  for (std::size_t sent = 0; sent < TOTAL; sent += PIECE) {
    if (!c.send_all(piece) || !c.pause(20ms)) return;
  }
}

// Streams a 1 GB JSON string as fast as loopback carries it. Read whole, it would be a valid
// result; the client must stop at its body limit long before the deadline instead of growing its
// memory until the system kills it.
void fast_huge_body(RawConnection& c) {
  constexpr std::size_t TOTAL = std::size_t{1} << 30;
  constexpr std::size_t PIECE = 1u << 20;
  if (!c.read_head()) return;
  if (!c.send_all("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(TOTAL) +
                  "\r\n\r\n"))
    return;
  std::string piece(PIECE, 'a');
  for (std::size_t sent = 0; sent < TOTAL; sent += PIECE) {
    piece.front() = sent == 0 ? '"' : 'a';
    piece.back() = sent + PIECE == TOTAL ? '"' : 'a';
    if (!c.send_all(piece)) return;
  }
}

std::vector<HostileCase> hostile_cases() {
  const std::string chunked_cut = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n";
  return {
      // Deadlines: the only two cases that take the full 10 seconds.
      {"SlowHugeBodyCutByTheDeadline", Build::Shipped, raw(slow_huge_body), 1},
      {"ContinueThenSilence", Build::Shipped, scripted({continue_then(AfterCut::Stall)}), 1},
      {"FastHugeBodyCutByTheBodyLimit", Build::Shipped, raw(fast_huge_body), 1},
      // Connections that end too early.
      {"ContinueThenClose", Build::Shipped, scripted({continue_then(AfterCut::Close)}), 1},
      {"ClosedWithoutAnswer", Build::Shipped, scripted({ScriptedAnswer::verbatim("")}), 1},
      {"ClosedMidBody", Build::Shipped, scripted({cut_after(json_200_with("x"), 10)}), 1},
      {"ErrorStatusClosedMidBody", Build::Shipped,
       scripted({cut_after(ScriptedAnswer::json(404, with_token("{\"detail\":\"", "\"}")), 5)}), 1},
      {"ChunkedBodyClosedBeforeTheLastChunk", Build::Shipped, scripted({ScriptedAnswer::verbatim(chunked_cut)}), 1},
      {"ResetAfterTheRequest", Build::Shipped, raw(reset_after_request), 1},
      {"ResetMidHead", Build::Shipped, raw(reset_mid_head), 1},
      {"ResetMidBody", Build::Shipped, raw(reset_mid_body), 1},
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
      {"HttpsUrlAtPlainServer", Build::Shipped, raw(plain_answer_at_once), 0, "https"},
      {"HttpUrlAtTlsServer", Build::TestCa, tls_scripted("server.crt"), 0, "http"},
  };
}

class HostileServer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServer, EndsWithThePlatformErrorAndKeepsTheTokenOut) {
  const HostileCase& c = GetParam();
  const auto peer = c.start();
  std::string url = peer->url() + "/api";
  if (!c.scheme.empty()) url = c.scheme + url.substr(url.find(':'));
  const std::string binary = c.build == Build::Shipped ? KESTROVA_BINARY : KESTROVA_TESTCA_BINARY;
  const ChildEnv env{{{"TARVENNA_AGENT_TOKEN", std::string(TOKEN)}, {"TARVENNA_BASE_URL", url}}, {}};

  const ProcessResult result = run_process(binary, {"get-item", "--item-id", "1"}, env, {}, RUN_LIMIT);

  EXPECT_EQ(result.err, PLATFORM_ERROR);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 8);
  EXPECT_EQ(result.out.find(TOKEN), std::string::npos);
  EXPECT_EQ(result.err.find(TOKEN), std::string::npos);
  EXPECT_EQ(peer->requests_seen(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileServer, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& param) { return param.param.name; });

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
      {"body with 307", deliver, 307, 8, "", std::string(PLATFORM_ERROR), 0},
      {"body with 308", deliver, 308, 8, "", std::string(PLATFORM_ERROR), 0},
      {"no body with 307", {"get-item", "--item-id", "1"}, 307, 0, "{\"id\":1}\n", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer first({ScriptedAnswer::redirect(elsewhere.url() + "/landing", c.status)});
    const ChildEnv env{{{"TARVENNA_AGENT_TOKEN", std::string(TOKEN)}, {"TARVENNA_BASE_URL", first.url() + "/api"}}, {}};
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

// Not hostile, only unusual: a flood of small headers that stays under the head limit is still
// an answer, and its body is the result.
TEST(ManyHeaders, TenThousandSmallHeadersStillGiveTheResult) {
  std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n";
  for (int i = 0; i < 10'000; ++i) head += "x-" + std::to_string(i) + ": v\r\n";
  ScriptedServer server({ScriptedAnswer::verbatim(head + "content-length: 8\r\n\r\n{\"id\":1}")});
  const ChildEnv env{{{"TARVENNA_AGENT_TOKEN", std::string(TOKEN)}, {"TARVENNA_BASE_URL", server.url() + "/api"}}, {}};

  const ProcessResult result = run_process(KESTROVA_BINARY, {"get-item", "--item-id", "1"}, env, {}, RUN_LIMIT);

  EXPECT_EQ(result.out, "{\"id\":1}\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace kestrova::test
