// upload-image end to end: the built program against a marketplace on 127.0.0.1 that reads every
// part back with the sandbox's multipart reader, then publish-item with the ids it returned.
#include <kestrova/json.hpp>

#include "multipart_reader.hpp"
#include "process.hpp"
#include "sandbox_launcher.hpp"
#include "scripted_server.hpp"
#include "temp_dir.hpp"
#include "test_values.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova {
namespace {

using test::ProcessResult;
using test::TempDir;

template <std::size_t N>
std::string bytes_of(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// One upload as the marketplace's multipart reader saw it.
struct ReceivedUpload {
  std::string target;
  std::string content_type;
  std::string authorization;
  bool multipart = false;  // the body read as multipart/form-data framed by its boundary
  std::vector<sandbox::FormPart> parts;
  std::string body;
};

// The marketplace on 127.0.0.1: answers uploads with one id per part ("img-1", ...) unless an
// answer is set, and publishes items by echoing the body they came with.
class MarketServer {
 public:
  MarketServer() = default;
  MarketServer(const MarketServer&) = delete;
  MarketServer& operator=(const MarketServer&) = delete;

  [[nodiscard]] std::string base_url() const { return server_.url() + "/api"; }

  void answer_uploads_with(int status, std::string body) {
    const std::lock_guard lock(mutex_);
    answer_ = {static_cast<std::uint16_t>(status), std::move(body)};
  }
  [[nodiscard]] std::vector<ReceivedUpload> uploads() const {
    const std::lock_guard lock(mutex_);
    return uploads_;
  }
  [[nodiscard]] std::vector<std::string> published() const {
    const std::lock_guard lock(mutex_);
    return published_;
  }

 private:
  test::ScriptedAnswer answer(const test::RecordedRequest& request) {
    const std::lock_guard lock(mutex_);
    if (request.method == "POST" && request.path() == "/api/v1/images") {
      const std::string content_type = request.header("content-type").value_or("");
      auto parts = sandbox::read_form_parts(content_type, request.body);
      ReceivedUpload upload{request.path(),
                            content_type,
                            request.header("authorization").value_or(""),
                            parts.has_value(),
                            parts.value_or(std::vector<sandbox::FormPart>{}),
                            request.body};
      const std::size_t count = upload.parts.size();
      uploads_.push_back(std::move(upload));
      if (answer_) return test::ScriptedAnswer::json(answer_->first, answer_->second);
      Json images = Json::array();
      for (std::size_t i = 1; i <= count; ++i) images.push_back({{"id", "img-" + std::to_string(i)}});
      return test::ScriptedAnswer::json(200, write_json({{"images", images}}));
    }
    if (request.method == "POST" && request.path() == "/api/v1/items") {
      published_.push_back(request.body);
      return test::ScriptedAnswer::json(200, R"({"item_id":77,"status":"active"})");
    }
    return test::ScriptedAnswer::sized(404, {}, "");
  }

  mutable std::mutex mutex_;
  std::optional<std::pair<std::uint16_t, std::string>> answer_;
  std::vector<ReceivedUpload> uploads_;
  std::vector<std::string> published_;
  // Last, so that it stops serving before the records its answers write to go away.
  test::ScriptedServer server_{[this](const test::RecordedRequest& request) { return answer(request); }};
};

class UploadE2e : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.end(), {"--base-url", server.base_url(), "--token", "t"});
    return test::run_process(test::KESTROVA, args);
  }

  static std::vector<std::string> upload_args(const std::vector<std::string>& paths) {
    std::vector<std::string> args{"upload-image"};
    for (const std::string& path : paths) args.insert(args.end(), {"--paths", path});
    return args;
  }

  TempDir dir;
  MarketServer server;
};

TEST_F(UploadE2e, EveryPartArrivesWhole) {
  struct File {
    std::string name;
    std::string bytes;
    std::string content_type;
  };
  const std::vector<File> files = {
      {"a.png", bytes_of("\x89PNG\r\n\x1a\n\0\r\n--\r\n----\r\n\r\n--x--\r\n"), "image/png"},
      {"b.jpg", bytes_of("\xFF\xD8\xFF\r\n\r\n-- --\r\n\0\0\xFF\xD9"), "image/jpeg"},
      {"say \"hi\" \\ caf\xC3\xA9.JPEG", "\r\n", "image/jpeg"},
      {"empty.gif", "", "image/gif"},
      {"notes", std::string(200000, '-') + "\r\n", "application/octet-stream"},
  };
  std::vector<std::string> paths;
  for (const File& file : files) paths.push_back(dir.write(file.name, file.bytes).string());

  const ProcessResult result = run(upload_args(paths));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, R"({"image_ids":["img-1","img-2","img-3","img-4","img-5"]})"
                        "\n");

  const std::vector<ReceivedUpload> uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const ReceivedUpload& upload = uploads.front();
  EXPECT_EQ(upload.target, "/api/v1/images");
  EXPECT_EQ(upload.authorization, "Agent t");
  EXPECT_TRUE(upload.multipart);
  EXPECT_TRUE(
      std::regex_match(upload.content_type, std::regex("multipart/form-data; boundary=[0-9a-f]{16}(-[0-9a-f]{16}){3}")))
      << upload.content_type;
  ASSERT_EQ(upload.parts.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    const sandbox::FormPart& part = upload.parts[i];
    EXPECT_EQ(part.name, "files");
    EXPECT_EQ(part.filename, files[i].name);
    EXPECT_EQ(part.content_type, files[i].content_type);
    EXPECT_EQ(part.content, files[i].bytes);
  }
  // On the wire the filename is a quoted string: a backslash before each quote and backslash.
  EXPECT_NE(upload.body.find("filename=\"say \\\"hi\\\" \\\\ caf\xC3\xA9.JPEG\""), std::string::npos);
}

TEST_F(UploadE2e, IdsFeedPublishItem) {
  const std::string photo = dir.write("photo.png", bytes_of("\x89PNG\r\n\0")).string();
  const ProcessResult upload = run(upload_args({photo}));
  ASSERT_EQ(upload.status, 0) << upload.err;
  const auto answer = read_json(upload.out);
  ASSERT_TRUE(answer.has_value()) << upload.out;
  ASSERT_TRUE(answer->contains("image_ids"));
  const Json& ids = answer->at("image_ids");
  ASSERT_EQ(ids, Json::array({"img-1"}));

  const ProcessResult publish = run({"publish-item", "--title", "Lamp", "--description", "Brass lamp", "--price",
                                     "12.5", "--category-id", "3", "--image-ids", ids[0].get<std::string>()});
  EXPECT_EQ(publish.err, "");
  EXPECT_EQ(publish.status, 0);
  EXPECT_EQ(publish.out, R"({"item_id":77,"status":"active"})"
                         "\n");
  const std::vector<std::string> published = server.published();
  ASSERT_EQ(published.size(), 1u);
  const auto body = read_json(published.front());
  ASSERT_TRUE(body.has_value()) << published.front();
  EXPECT_EQ(body->value("image_ids", Json()), Json::array({"img-1"}));
}

// Bad paths end the run before any connection: nothing reaches the server, not even for the
// good file listed first.
TEST_F(UploadE2e, BadPathsSendNothing) {
  const std::string good = dir.write("ok.png", "x").string();
  const std::string fifo = (dir.path() / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir.path() / "folder.png").string();
  std::filesystem::create_directory(folder);
  const std::string missing = (dir.path() / "missing.png").string();
  // The process's own environment, where its token is: what an agent talked into uploading a
  // "picture" would send.
  const std::string environment = (dir.path() / "env.png").string();
  std::filesystem::create_symlink("/proc/self/environ", environment);

  struct Case {
    std::string name;
    std::string path;
  };
  const Case cases[] = {{"missing file", missing},
                        {"directory", folder},
                        {"fifo", fifo},
                        {"link to the process environment", environment},
                        {"procfs file", "/proc/self/status"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = run(upload_args({good, c.path}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(
        result.err,
        write_json({{"error", "INVALID_ARGS"}, {"message", "Invalid arguments: Image not found: " + c.path}}) + "\n");
  }
  EXPECT_TRUE(server.uploads().empty());
}

TEST_F(UploadE2e, ServerAnswersBecomeResultsOrEnvelopes) {
  const std::string photo = dir.write("photo.png", "x").string();
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    int exit_status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"ids picked from a mixed answer", 200, R"({"images":[{"id":"a1"},{"id":7},{"url":"x"},{"id":"b2"}]})", 0,
       "{\"image_ids\":[\"a1\",\"b2\"]}\n", ""},
      {"answer without images", 201, R"({"ok":true})", 8, "",
       "{\"error\":\"SERVER_ERROR\",\"message\":\"Platform error. Please retry later\"}\n"},
      {"answer without a string id", 200, R"({"images":[{"id":7}]})", 8, "",
       "{\"error\":\"SERVER_ERROR\",\"message\":\"Platform error. Please retry later\"}\n"},
      {"404", 404, R"({"detail":"gone"})", 7, "",
       "{\"error\":\"ITEM_NOT_FOUND\",\"message\":\"Item not found or delisted\"}\n"},
      {"empty 2xx body", 200, "", 8, "",
       "{\"error\":\"SERVER_ERROR\",\"message\":\"Platform error. Please retry later\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer_uploads_with(c.status, c.body);
    const ProcessResult result = run(upload_args({photo}));
    EXPECT_EQ(result.status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(server.uploads().size(), std::size(cases));
}

// A name is the sender's to choose, not the header's: control characters go percent-encoded, as
// browsers send them, so no name can end its header line and add one of its own.
TEST_F(UploadE2e, AFileNameCannotAddPartHeaders) {
  struct File {
    std::string name;
    std::string sent;  // between the quotes of the filename parameter, exactly
  };
  const std::vector<File> files = {
      {"a\r\nX-Injected: yes\r\n\r\nBODY.png", "a%0D%0AX-Injected: yes%0D%0A%0D%0ABODY.png"},
      {"tab\there\x01\x1f\x7f.png", "tab%09here%01%1F%7F.png"},
      {"q\"uote.png", "q\\\"uote.png"},
      {"back\\slash.png", "back\\\\slash.png"},
      {"100%0D.png", "100%0D.png"},
  };
  std::vector<std::string> paths;
  for (const File& file : files) paths.push_back(dir.write(file.name, "png").string());

  const ProcessResult result = run(upload_args(paths));
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<ReceivedUpload> uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads.front().parts.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].sent);
    // The exact bytes between the quotes; the reader then takes backslash escapes as a quoted string.
    EXPECT_NE(uploads.front().body.find("filename=\"" + files[i].sent + "\"\r\n"), std::string::npos);
    EXPECT_EQ(uploads.front().parts[i].content_type, "image/png");
    EXPECT_EQ(uploads.front().parts[i].content, "png");
  }
  const std::string& raw = uploads.front().body;
  EXPECT_NE(
      raw.find("\r\nContent-Disposition: form-data; name=\"files\"; "
               "filename=\"a%0D%0AX-Injected: yes%0D%0A%0D%0ABODY.png\"\r\nContent-Type: image/png\r\n\r\npng\r\n"),
      std::string::npos)
      << raw;
  EXPECT_EQ(raw.find("\nX-Injected"), std::string::npos) << raw;
}

// The answer must say what became of the files. A redirect of the upload to another host, followed
// as a GET there, says nothing about them, and neither does any answer without an id.
TEST_F(UploadE2e, AnAnswerWithoutIdsIsNoSuccess) {
  test::ScriptedServer elsewhere({test::ScriptedAnswer::json(200, R"({"status":"ok"})")},
                                 test::ServerOptions{.address = "127.0.0.2"});
  test::ScriptedServer redirecting({test::ScriptedAnswer::redirect(elsewhere.url() + "/landing")});
  const std::string photo = dir.write("photo.png", "x").string();
  const ProcessResult result =
      test::run_process(test::KESTROVA, {"upload-image", "--paths", photo, "--base-url", redirecting.url() + "/api"});
  EXPECT_EQ(result.status, 8);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "{\"error\":\"SERVER_ERROR\",\"message\":\"Platform error. Please retry later\"}\n");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests().front().method, "GET");
}

// The whole request body is bounded, not only each file: files each within the limit that come to
// more together are refused by their sizes before any connection.
TEST_F(UploadE2e, FormOverTheLimitEndsBeforeAnyConnection) {
  std::vector<std::string> paths;
  for (const char* name : {"a.png", "b.png"}) {
    const std::string path = dir.write(name, "").string();
    std::filesystem::resize_file(path, std::uintmax_t{40} << 20);
    paths.push_back(path);
  }
  test::ScriptedServer scripted(std::vector<test::ScriptedAnswer>{});
  std::vector<std::string> args = upload_args(paths);
  args.insert(args.end(), {"--base-url", scripted.url()});
  const ProcessResult result = test::run_process(test::KESTROVA, args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(
      result.err,
      write_json({{"error", "INVALID_ARGS"},
                  {"message", "Invalid arguments: Upload too large (over 64 MiB in all): send fewer files at once"}}) +
          "\n");
  EXPECT_EQ(scripted.connection_count(), 0u);
}

// The sandbox reads a quoted file name as a quoted string, a backslash taking the next character
// whatever it is: the names it stores are the names kestrova was given, and percent-encoded control
// characters stay as they came.
TEST(UploadToSandbox, StoresTheNamesItWasSent) {
  test::SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const TempDir dir;
  const std::vector<std::pair<std::string, std::string>> names = {
      {"q\"uote.png", "q\"uote.png"},
      {"back\\slash.png", "back\\slash.png"},
      {"a\r\nX-Injected: yes\r\n\r\nBODY.png", "a%0D%0AX-Injected: yes%0D%0A%0D%0ABODY.png"},
  };
  std::vector<std::string> args = {"upload-image"};
  // The sandbox stores only what begins as its declared image type does.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  for (const auto& [name, stored] : names) args.insert(args.end(), {"--paths", dir.write(name, png).string()});
  const ProcessResult result = sb.as("seller", args);
  ASSERT_EQ(result.status, 0) << result.err;
  const Json log = sb.admin("GET", "/__sandbox/requests?limit=1")["requests"];
  ASSERT_EQ(log.size(), 1u) << write_json(log);
  ASSERT_EQ(log[0]["files"].size(), names.size()) << write_json(log);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(log[0]["files"][i]["filename"], names[i].second);

  // A sender's escapes that kestrova never writes read the same way: the backslash goes, the next
  // character stays.
  const std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"x\\y\\\\z\\\".png\"\r\n"
      "Content-Type: image/png\r\n\r\n" +
      png + "\r\n--b0undary--\r\n";
  auto raw =
      sb.client().Post("/api/v1/images", sb.agent_headers("seller"), body, "multipart/form-data; boundary=b0undary");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->status, 201) << raw->body;
  const auto answer = read_json(raw->body);
  ASSERT_TRUE(answer.has_value()) << raw->body;
  EXPECT_EQ((*answer)["images"][0]["filename"], "xy\\z\".png") << raw->body;
}

// A file over the limit is refused by its size before anything is read or any connection opened;
// a 1 TiB sparse file once made the program reserve its whole size and die.
TEST_F(UploadE2e, FileOverTheLimitEndsBeforeAnyConnection) {
  const std::string good = dir.write("ok.png", "x").string();
  const std::string huge = dir.write("huge.png", "").string();
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 40);
  test::ScriptedServer scripted(std::vector<test::ScriptedAnswer>{});
  const ProcessResult result = test::run_process(
      test::KESTROVA, {"upload-image", "--paths", good, "--paths", huge, "--base-url", scripted.url()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, write_json({{"error", "INVALID_ARGS"},
                                    {"message", "Invalid arguments: Image too large (over 64 MiB): " + huge}}) +
                            "\n");
  EXPECT_EQ(scripted.connection_count(), 0u);
}

// kestrova-mcp checks the file in the same place: the call is answered with the envelope and the
// call queued behind it still runs.
TEST_F(UploadE2e, McpAnswersAFileOverTheLimitAndGoesOn) {
  const std::string huge = dir.write("huge.png", "").string();
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 40);
  const std::string photo = dir.write("photo.png", "x").string();
  test::ScriptedServer scripted({test::ScriptedAnswer::json(200, R"({"images":[{"id":"i1"}]})")});
  test::Child mcp(KESTROVA_MCP_BINARY, {},
                  test::ChildEnv{{{"TARVENNA_AGENT_TOKEN", "t"}, {"TARVENNA_BASE_URL", scripted.url() + "/api"}}, {}});
  const auto call = [](int id, const std::string& path) {
    const Json meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                    {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
    const Json params{{"name", "upload_image"}, {"arguments", {{"paths", Json::array({path})}}}, {"_meta", meta}};
    return write_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}) + "\n";
  };
  mcp.write(call(1, huge) + call(2, photo));

  // Input stays open until both are answered: at end of input, calls not yet started never start.
  std::map<int, Json> answers;
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::string> line = mcp.read_line();
    ASSERT_TRUE(line.has_value()) << "no answer; stderr: " << mcp.error_output();
    auto answer = read_json(*line);
    ASSERT_TRUE(answer.has_value()) << *line;
    answers[answer->value("id", 0)] = answer->value("result", Json());
  }
  mcp.close_input();
  EXPECT_EQ(answers[1]["isError"], true);
  EXPECT_EQ(
      answers[1]["structuredContent"],
      Json({{"error", "INVALID_ARGS"}, {"message", "Invalid arguments: Image too large (over 64 MiB): " + huge}}));
  EXPECT_EQ(answers[2]["isError"], false);
  EXPECT_EQ(answers[2]["structuredContent"], Json({{"image_ids", Json::array({"i1"})}}));
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(scripted.requests().size(), 1u);
}

#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t NATIVE_ARCH = 0;
#endif

// Makes getrandom fail with EPERM for the calling thread and every process it starts afterwards.
bool forbid_getrandom_on_this_thread() {
  if (NATIVE_ARCH == 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without the system's random generator no boundary can be made: the upload ends in the platform
// error before any connection, and the process is not aborted.
TEST_F(UploadE2e, NoRandomGeneratorEndsInAnErrorBeforeAnyConnection) {
  const std::string photo = dir.write("photo.png", "x").string();
  test::ScriptedServer scripted(std::vector<test::ScriptedAnswer>{});
  bool forbidden = false;
  ProcessResult result;
  // The filter stays with the thread that installs it, and with the child it starts.
  std::thread([&] {
    forbidden = forbid_getrandom_on_this_thread();
    if (forbidden)
      result = test::run_process(test::KESTROVA, {"upload-image", "--paths", photo, "--base-url", scripted.url()});
  }).join();
  if (!forbidden) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(result.status, 8) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "{\"error\":\"SERVER_ERROR\",\"message\":\"Platform error. Please retry later\"}\n");
  EXPECT_EQ(scripted.connection_count(), 0u);
}

// More files than the program may hold open at once: each is checked and closed again, then
// opened only while its part is sent, so every file arrives.
TEST_F(UploadE2e, MoreFilesThanDescriptorsAllArrive) {
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) paths.push_back(test::path_text(dir.write("p" + std::to_string(i) + ".png", "png")));
  std::vector<std::string> args = upload_args(paths);
  args.insert(args.end(), {"--base-url", server.base_url(), "--token", "t"});
  args.insert(args.begin(), test::KESTROVA);

  const ProcessResult result = test::run_process("/bin/sh", [&] {
    std::vector<std::string> shell{"-c", "ulimit -n 40 && exec \"$@\"", "sh"};
    shell.insert(shell.end(), args.begin(), args.end());
    return shell;
  }());

  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const auto uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads.front().parts.size(), paths.size());
}

// Takes one request on 127.0.0.1: reads its head and the first body bytes, calls `meanwhile`, then
// reads on until the client hangs up (or 30 seconds pass) and closes without an answer.
class PausingListener {
 public:
  explicit PausingListener(std::function<void()> meanwhile) : meanwhile_(std::move(meanwhile)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PausingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  PausingListener(const PausingListener&) = delete;
  PausingListener& operator=(const PausingListener&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  /// Bytes of the request received, head included.
  [[nodiscard]] std::size_t received() const { return received_; }

 private:
  void serve() {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, 30'000) != 1) return;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string buffer(1 << 16, '\0');
    bool paused = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 1000) < 0) break;
      if ((readable.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received_ += static_cast<std::size_t>(n);
      if (!paused && received_ > 4096) {
        paused = true;
        meanwhile_();
      }
    }
    ::close(connection);
  }

  std::function<void()> meanwhile_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// A file that changes while it is sent, even back to the same size and bytes, is never reported as
// sent: the upload stops before its last bytes and ends in the platform error.
TEST_F(UploadE2e, AFileChangedWhileSentIsNeverReportedAsSent) {
  constexpr std::size_t SIZE = std::size_t{32} << 20;  // far more than the connection buffers hold
  const std::string content(SIZE, 'p');
  const std::string photo = test::path_text(dir.write("photo.png", content));
  PausingListener marketplace([&] {
    // Shrinks the file to nothing and writes it back whole while the first bytes are on their way.
    std::ofstream(photo, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(SIZE));
  });

  const ProcessResult result = test::run_process(
      test::KESTROVA, {"upload-image", "--paths", photo, "--base-url", marketplace.url(), "--token", "t"});

  EXPECT_EQ(result.err, test::PLATFORM_ERROR);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 8);
  EXPECT_LT(marketplace.received(), SIZE) << "the file's last bytes never left";
}

}  // namespace
}  // namespace kestrova
