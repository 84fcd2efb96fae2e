// Fuzzes the outcome decision: any status, header block and body gives either the body's JSON
// value or an error whose envelope is one valid line of JSON with the kind's message form.
//
// Input layout: two bytes of status (big-endian), one byte choosing the not-found kind, then
// header lines "name:value" separated by line feeds up to the first empty line, then the body.
#include "fuzz_checks.hpp"

#include <kestrova/api_error.hpp>
#include <kestrova/exit_status.hpp>
#include <kestrova/http.hpp>
#include <kestrova/json.hpp>
#include <kestrova/outcome.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kestrova::ErrorKind;
using kestrova::fuzz::require;

constexpr std::array NOT_FOUND_KINDS = {ErrorKind::ItemNotFound, ErrorKind::OrderNotFound,
                                        ErrorKind::ConversationNotFound};

std::vector<kestrova::HttpHeader> parse_headers(std::string_view block) {
  std::vector<kestrova::HttpHeader> headers;
  if (block.empty()) return headers;
  for (const std::string_view line : kestrova::fuzz::split_at(block, '\n')) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      headers.push_back({std::string(line), std::string()});
    } else {
      headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }
  }
  return headers;
}

// The message prefix every error of a kind starts with (the whole message for fixed ones).
std::string_view message_form(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgs: return "Invalid arguments: ";
    case ErrorKind::Unauthorized: return "Agent token invalid or expired";
    case ErrorKind::InsufficientScope: return "Insufficient permissions. Required scope: ";
    case ErrorKind::Forbidden: return "Permission denied: ";
    case ErrorKind::AgentSandboxLimit: return "Agent sandbox limit exceeded (limit: ";
    case ErrorKind::InsufficientBalance: return "";
    case ErrorKind::RateLimited: return "Rate limited. Retry after ";
    case ErrorKind::ItemNotFound: return "Item not found or delisted";
    case ErrorKind::OrderNotFound: return "Order not found";
    case ErrorKind::ConversationNotFound: return "Conversation not found";
    case ErrorKind::ServerError: return "Platform error. Please retry later";
  }
  return "";
}

bool kind_fits_status(ErrorKind kind, std::uint16_t status, ErrorKind not_found_kind) {
  switch (status) {
    case 401: return kind == ErrorKind::Unauthorized;
    case 403:
      return kind == ErrorKind::InsufficientScope || kind == ErrorKind::AgentSandboxLimit ||
             kind == ErrorKind::Forbidden;
    case 404: return kind == not_found_kind;
    case 422: return kind == ErrorKind::InvalidArgs;
    case 429: return kind == ErrorKind::RateLimited;
    default: return kind == ErrorKind::ServerError;
  }
}

void check_error(const kestrova::ApiError& error, std::uint16_t status, ErrorKind not_found_kind) {
  require(kind_fits_status(error.kind(), status, not_found_kind), "the error kind fits the status");
  require(error.message().starts_with(message_form(error.kind())), "the message has its kind's form");
  const int exit_status = kestrova::exit_status(error.kind());
  require(exit_status >= 1 && exit_status <= 9, "an error exits with 1 to 9");

  const std::string line = kestrova::write_json(error.error_envelope());
  require(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos, "the envelope is one line");
  require(kestrova::fuzz::is_utf8(line), "the envelope is UTF-8");
  const auto envelope = kestrova::read_json(line);
  require(envelope.has_value(), "the envelope reads back as JSON");
  require(envelope->is_object() && envelope->size() == 2, "the envelope has two members");
  require(envelope->value("error", std::string()) == kestrova::wire_code(error.kind()), "the envelope's code");
  require(envelope->value("message", std::string()) == error.message(), "the envelope's message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return -1;
  const auto status = static_cast<std::uint16_t>((data[0] << 8U) | data[1]);
  const ErrorKind not_found_kind = NOT_FOUND_KINDS[data[2] % NOT_FOUND_KINDS.size()];
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t blank = rest.find("\n\n");
  const std::string_view block = blank == std::string_view::npos ? std::string_view() : rest.substr(0, blank);
  const std::string_view body_text = blank == std::string_view::npos ? rest : rest.substr(blank + 2);

  // The body gets a buffer of its own, exactly as long as the body, so a read past its end is
  // caught by the address sanitizer.
  const auto body_bytes = std::make_unique<char[]>(body_text.size());
  std::copy(body_text.begin(), body_text.end(), body_bytes.get());
  const std::string_view body(body_bytes.get(), body_text.size());
  const auto headers = parse_headers(block);

  const auto outcome = kestrova::decide_outcome(status, headers, body, not_found_kind);
  const bool success_status = status >= 200 && status <= 299;
  if (outcome) {
    require(success_status, "only a 2xx status gives a value");
    const auto direct = kestrova::read_json(body);
    require(direct.has_value() && kestrova::fuzz::same_json(*direct, *outcome), "the value is the body's JSON");
    return 0;
  }
  check_error(outcome.error(), success_status ? 500 : status, not_found_kind);
  if (success_status) {
    require(!kestrova::read_json(body).has_value(), "a 2xx body that is JSON gives its value");
  } else {
    require(kestrova::map_http_error(status, headers, body, not_found_kind) == outcome.error(),
            "the decision of an error status is map_http_error's");
  }
  return 0;
}
