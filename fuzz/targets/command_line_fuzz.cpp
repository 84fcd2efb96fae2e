// Fuzzes the whole program in-process: the input split at NUL bytes is the argument list after
// the program path; the environment is fixed, every request fails, and output goes to strings.
// An invocation must end with 0, 1 to 9 or 64, send at most one request, and write only UTF-8
// lines; a failed tool run writes exactly one envelope line on standard error and nothing else.
#include "app.hpp"
#include "fuzz_checks.hpp"

#include <kestrova/api_error.hpp>
#include <kestrova/exit_status.hpp>
#include <kestrova/http.hpp>
#include <kestrova/json.hpp>

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using kestrova::fuzz::require;

constexpr std::string_view PROGRAM_PATH = "/usr/bin/kestrova";

// No network: every request fails as if the service could not be reached.
class FailingTransport final : public kestrova::HttpTransport {
 public:
  std::expected<kestrova::HttpResponse, kestrova::TransportFailure> send(const kestrova::HttpRequest&) override {
    ++requests;
    return std::unexpected(kestrova::TransportFailure::Connect);
  }
  int requests = 0;
};

std::optional<std::string> fixed_environment(std::string_view name) {
  if (name == "TARVENNA_AGENT_TOKEN") return "fuzz-token";
  if (name == "TARVENNA_BASE_URL") return "https://127.0.0.1:9/api";
  return std::nullopt;
}

// upload-image reads the files it is given. The run works in a folder of its own holding a few
// small files (and a folder), and inputs that could name a file elsewhere are skipped.
void enter_upload_folder() {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kestrova-fuzz-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "folder");
  for (const auto& [name, bytes] : {std::pair{"a.png", "\x89PNG\r\n\x1a\n"}, std::pair{"b.JPG", "\xff\xd8\xff"},
                                    std::pair{".png", "dot"}, std::pair{"photo.", "x"}, std::pair{"notes", ""}}) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
  }
  std::filesystem::current_path(folder);
  static const std::filesystem::path cleanup = folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(cleanup, ignored);
  });
}

// args[0], the program path, does not count.
bool may_name_outside_files(const std::vector<std::string>& args) {
  bool uploads = false;
  bool slash = false;
  for (const auto& arg : std::span(args).subspan(1)) {
    uploads = uploads || arg.find("upload-image") != std::string::npos;
    slash = slash || arg.find('/') != std::string::npos;
  }
  return uploads && slash;
}

int status_of_code(std::string_view code) {
  using kestrova::ErrorKind;
  for (const ErrorKind kind :
       {ErrorKind::InvalidArgs, ErrorKind::Unauthorized, ErrorKind::InsufficientScope, ErrorKind::Forbidden,
        ErrorKind::AgentSandboxLimit, ErrorKind::InsufficientBalance, ErrorKind::RateLimited, ErrorKind::ItemNotFound,
        ErrorKind::OrderNotFound, ErrorKind::ConversationNotFound, ErrorKind::ServerError}) {
    if (kestrova::wire_code(kind) == code) return kestrova::exit_status(kind);
  }
  return -1;
}

void check_lines(std::string_view text, std::string_view stream) {
  require(kestrova::fuzz::is_utf8(text), std::string(stream) + " is UTF-8");
  require(text.empty() || text.ends_with('\n'), std::string(stream) + " ends with a line feed");
}

void check_envelope(std::string_view err, int status) {
  require(err.ends_with('\n') && err.find('\n') == err.size() - 1, "a failed run writes one line");
  const auto envelope = kestrova::read_json(err.substr(0, err.size() - 1));
  require(envelope.has_value() && envelope->is_object() && envelope->size() == 2, "the line is an envelope");
  const auto code = envelope->find("error");
  const auto message = envelope->find("message");
  require(code != envelope->end() && code->is_string() && message != envelope->end() && message->is_string(),
          "the envelope has the code and the message");
  require(status_of_code(code->get<std::string>()) == status, "the status is the code's");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_upload_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{std::string(PROGRAM_PATH)};
  if (size > 0) {
    for (const auto piece :
         kestrova::fuzz::split_at(std::string_view(reinterpret_cast<const char*>(data), size), '\0')) {
      args.emplace_back(piece);
    }
  }
  if (may_name_outside_files(args)) return -1;

  FailingTransport transport;
  std::ostringstream out;
  std::ostringstream err;
  const int status = kestrova::cli::run(args, fixed_environment, out, err, transport);
  const std::string out_text = out.str();
  const std::string err_text = err.str();

  require(status == kestrova::SUCCESS_STATUS || (status >= 1 && status <= 9) || status == kestrova::USAGE_STATUS,
          "the exit status is 0, 1 to 9 or 64");
  require(transport.requests <= 1, "one invocation sends at most one request");
  check_lines(out_text, "standard output");
  check_lines(err_text, "standard error");
  if (status != 0) require(out_text.empty(), "a failed run writes nothing on standard output");
  if (status == 0) {
    require(transport.requests == 0, "a run whose request failed does not succeed");
    require(!out_text.empty() || !err_text.empty(), "a successful run without a request prints help or the catalog");
  }
  if (transport.requests == 1) require(status == 8, "a failed request ends as SERVER_ERROR");
  if (status >= 1 && status <= 9) check_envelope(err_text, status);
  if (status == kestrova::USAGE_STATUS) require(!err_text.empty(), "a usage error says what is wrong");
  return 0;
}
