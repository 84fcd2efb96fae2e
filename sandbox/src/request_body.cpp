// Request bodies: text, or a form's parts.
#include "request_body.hpp"

#include "multipart_reader.hpp"

#include <utility>

namespace kestrova::sandbox {

Received receive(const httpd::RequestHead& head, std::string body) {
  Received received;
  const std::string_view content_type = head.header("Content-Type").value_or("");
  if (!is_form_data(content_type)) {
    received.body = std::move(body);
    return received;
  }
  // A form without any part (an upload of no files) is an empty body, not a broken one.
  if (body.empty()) return received;
  auto parts = read_form_parts(content_type, body);
  if (!parts) {
    received.refusal =
        parts.error() == FormFault::TooManyParts
            ? invalid(Json::array({"body"}), "a form may have at most " + std::to_string(MAX_FORM_PARTS) + " parts",
                      "value_error.body.too_many_parts")
            : invalid(Json::array({"body"}), "malformed request body", "value_error.body");
    return received;
  }
  for (FormPart& part : *parts) {
    received.uploads.push_back(
        Upload{std::move(part.name), std::move(part.filename), std::move(part.content_type), std::move(part.content)});
  }
  return received;
}

std::string body_too_large_text() {
  return "Request body too large (limit " + std::to_string(MAX_BODY_BYTES) + " bytes)";
}

}  // namespace kestrova::sandbox
