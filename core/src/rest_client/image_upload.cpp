// The image upload: a multipart/form-data body of our own making, one POST, the ids of the answer.
#include <kestrova/image_upload.hpp>
#include <kestrova/outcome.hpp>

#include <sys/random.h>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova {
namespace {

constexpr std::string_view UPLOAD_PATH = "/v1/images";
constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view PART_HEAD = "Content-Disposition: form-data; name=\"files\"; filename=\"";
constexpr std::string_view PART_TYPE = "Content-Type: ";
constexpr std::string_view FORM_CONTENT_TYPE = "multipart/form-data; boundary=";
constexpr std::string_view UPLOAD_TOO_LARGE = "Upload too large (over 64 MiB in all): send fewer files at once";
static_assert(MAX_REQUEST_BODY_BYTES == std::size_t{64} * 1024 * 1024, "the message names the limit");

// RFC 7230 tchar.
constexpr bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// type "/" subtype, both tokens: anything else could not go into a part header as it stands.
constexpr bool is_media_type(std::string_view text) {
  const std::size_t slash = text.find('/');
  return slash != std::string_view::npos && is_token(text.substr(0, slash)) && is_token(text.substr(slash + 1));
}

constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";

// The file name inside its quotes, as browsers send it: a control character (CR and LF above all,
// which would end the header line and start one of the sender's choosing) is percent-encoded, '"'
// and '\' take a backslash as in any quoted string, and everything else, '%' included, goes as it is.
void append_quoted_file_name(std::string& out, std::string_view file_name) {
  for (const char c : file_name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += '%';
      out += HEX_DIGITS[byte >> 4];
      out += HEX_DIGITS[byte & 0xF];
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
}

void append_hex64(std::string& out, std::uint64_t value) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out += DIGITS[(value >> shift) & 0xF];
}

}  // namespace

std::optional<std::string> random_boundary() {
  std::array<std::uint64_t, 4> values{};
  auto* const bytes = reinterpret_cast<unsigned char*>(values.data());
  std::size_t filled = 0;
  while (filled < sizeof values) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof values - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // The kernel's generator does not fail once it is up, but a sandbox may forbid the call: a
    // boundary we could guess is worse than no upload at all, and one failed call must not take
    // down a server that answers others.
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  std::string boundary;
  boundary.reserve(4 * 16 + 3);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) boundary += '-';
    append_hex64(boundary, values[i]);
  }
  return boundary;
}

StreamedBody multipart_body(const std::vector<ImageFile>& files, std::string_view boundary) {
  StreamedBody body;
  if (files.empty()) return body;
  // Framing and bytes at hand gather into one text; each file's content is a piece of its own.
  std::string text;
  for (const ImageFile& file : files) {
    text.append("--").append(boundary).append(CRLF);
    text.append(PART_HEAD);
    append_quoted_file_name(text, file.file_name);
    text.append("\"").append(CRLF);
    text.append(PART_TYPE).append(file.content_type).append(CRLF);
    text.append(CRLF);
    if (const auto* bytes = std::get_if<std::string>(&file.content)) {
      text.append(*bytes);
    } else {
      body.pieces.emplace_back(std::move(text));
      text.clear();
      body.pieces.push_back(file.content);
    }
    text.append(CRLF);
  }
  text.append("--").append(boundary).append("--").append(CRLF);
  body.pieces.emplace_back(std::move(text));
  return body;
}

std::vector<std::string> image_ids_from(const Json& answer) {
  std::vector<std::string> ids;
  if (!answer.is_object()) return ids;
  const auto images = answer.find("images");
  if (images == answer.end() || !images->is_array()) return ids;
  for (const Json& image : *images) {
    if (!image.is_object()) continue;
    const auto id = image.find("id");
    if (id != image.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

Result<std::vector<std::string>> RestClient::upload_images(std::vector<ImageFile> files) const {
  for (const ImageFile& file : files) {
    if (!is_media_type(file.content_type)) return std::unexpected(ApiError::platform_error(Delivery::NotSent));
  }
  const std::optional<std::string> made = random_boundary();
  if (!made) return std::unexpected(ApiError::platform_error(Delivery::NotSent));
  const std::string& boundary = *made;
  StreamedBody body = multipart_body(files, boundary);
  if (body_size(body) > MAX_REQUEST_BODY_BYTES) return std::unexpected(ApiError::invalid_args(UPLOAD_TOO_LARGE));
  const HttpClient client = http_client(UPLOAD_TIMEOUT_SECS);
  HttpRequest request = client.request(HttpMethod::Post, endpoint_url(UPLOAD_PATH));
  request.streamed_body = std::move(body);
  request.content_type = std::string(FORM_CONTENT_TYPE) + boundary;
  const bool sends_files = !files.empty();
  files.clear();

  Result<HttpResponse> response = execute(request);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        map_http_error(response->status, response->headers, response->body, ErrorKind::ItemNotFound));
  }
  const auto answer = read_json(response->body);
  // The marketplace took the files in either case; what it stored is not known.
  if (!answer) return std::unexpected(ApiError::platform_error(Delivery::Unknown));
  std::vector<std::string> ids = image_ids_from(*answer);
  // Files went out and no id came back (an answer of another shape, or of a redirect that led
  // elsewhere): nothing tells the agent what was stored, so this is no success.
  if (sends_files && ids.empty()) return std::unexpected(ApiError::platform_error(Delivery::Unknown));
  return ids;
}

}  // namespace kestrova
