// The sandbox's look at a request head, and the wording of the refusals made without a handler.
#include "head_check.hpp"

#include "request_body.hpp"

#include <kestrova/ascii_case.hpp>
#include <kestrova/json.hpp>

#include <string>

namespace kestrova::sandbox {
namespace {

// Screens a request by its head alone: Host, then Origin, then Content-Encoding, where the first
// check to fail decides the answer. Refusals made here and those worded by other layers share one
// JSON shape through detail_response.
constexpr std::string_view HOST_REFUSED = "Host must be a loopback name (localhost, 127.x.y.z or [::1])";
constexpr std::string_view ORIGIN_REFUSED = "Origin must be a loopback name (localhost, 127.x.y.z or [::1])";
constexpr std::string_view CODING_REFUSED = "Content-Encoding is not supported: send the body as it is";

httpd::Response detail_response(int status, std::string_view text) {
  return httpd::json_response(status, write_json(Json{{"detail", std::string(text)}}));
}

}  // namespace

std::optional<httpd::Response> check_head(const httpd::RequestHead& head) {
  if (!httpd::host_allowed(head)) return detail_response(403, HOST_REFUSED);
  if (!httpd::origin_allowed(head)) return detail_response(403, ORIGIN_REFUSED);
  // An absent header passes, and so does "Identity", since letter case is ignored; "gzip" gets the
  // 415.
  if (const auto coding = head.header("Content-Encoding"); coding && !iequals(trim_blanks(*coding), "identity")) {
    return detail_response(415, CODING_REFUSED);
  }
  return std::nullopt;
}

httpd::Response refusal(int status, std::string_view reason) {
  // A 413 ignores the caller's reason, so its wording comes from one place.
  if (status == 413) return detail_response(status, body_too_large_text());
  return detail_response(status, reason);
}

}  // namespace kestrova::sandbox
