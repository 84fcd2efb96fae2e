// Request bodies read under the sandbox's own bound.
#include "request_body.hpp"

#include "money.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::sandbox {
namespace {

// httplib hands over a part's file name as it stood between its quotes. It is a quoted string, in
// which a backslash takes the next character literally: "q\"uote.png" names q"uote.png.
std::string unquoted(std::string_view quoted) {
  std::string name;
  name.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    name += quoted[i];
  }
  return name;
}

}  // namespace

Received receive(const httplib::Request& req, const httplib::ContentReader& reader) {
  Received received;
  // Without Content-Length or Transfer-Encoding a request has no body; reading on would wait for
  // the client to close the connection.
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return received;
  const auto declared = parse_integer(req.get_header_value("Content-Length"));
  if (declared && *declared > static_cast<std::int64_t>(MAX_BODY_BYTES)) {
    received.too_large = true;
    return received;
  }
  std::size_t total = 0;
  const auto take = [&](std::string& into, const char* data, std::size_t size) {
    total += size;
    if (total > MAX_BODY_BYTES) {
      received.too_large = true;
      return false;
    }
    into.append(data, size);
    return true;
  };
  bool complete = false;
  if (req.is_multipart_form_data()) {
    complete = reader(
        [&](const httplib::MultipartFormData& part) {
          received.uploads.push_back(Upload{part.name, unquoted(part.filename), part.content_type, {}});
          return true;
        },
        [&](const char* data, std::size_t size) {
          return !received.uploads.empty() && take(received.uploads.back().content, data, size);
        });
    // A form without any part (an upload of no files) is an empty body, not a broken one.
    if (!complete && declared == 0 && received.uploads.empty()) complete = true;
  } else {
    complete = reader([&](const char* data, std::size_t size) { return take(received.body, data, size); });
  }
  received.malformed = !complete && !received.too_large;
  return received;
}

std::string body_too_large_text() {
  return "Request body too large (limit " + std::to_string(MAX_BODY_BYTES) + " bytes)";
}

}  // namespace kestrova::sandbox
