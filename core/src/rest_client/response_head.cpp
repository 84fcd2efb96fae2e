// The response head as the transport reads it: interim answers forgotten, folded values joined,
// trailers kept out.
#include "rest_client/response_head.hpp"

#include <kestrova/ascii_case.hpp>

#include <optional>
#include <string>

namespace kestrova {
namespace {

constexpr std::string_view STATUS_LINE_PREFIX = "HTTP/";
constexpr int STATUS_DIGITS = 3;
constexpr int FIRST_FINAL_STATUS = 200;

constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Blanks around a value, and the line end libcurl leaves on every line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A length as a number is read: leading zeros do not make it another one.
std::string_view without_leading_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

}  // namespace

bool is_status_line(std::string_view line) {
  return line.starts_with(STATUS_LINE_PREFIX);
}

int status_of(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (const char c : status_line.substr(space + 1, STATUS_DIGITS)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

void take_head_line(ResponseHead& head, std::string_view line) {
  if (is_status_line(line)) {
    head = ResponseHead{status_of(line), {}, false};
    return;
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    head.complete = head.status >= FIRST_FINAL_STATUS;
    return;
  }
  if (head.complete) return;
  // An obsolete folded line: its text continues the value of the header before, after one blank.
  if (is_blank(line.front()) && !head.headers.empty()) {
    head.headers.back().value += ' ';
    head.headers.back().value += content;
    return;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return;
  head.headers.push_back({std::string(content.substr(0, colon)), std::string(trim(content.substr(colon + 1)))});
}

bool has_conflicting_lengths(const std::vector<HttpHeader>& headers) {
  std::optional<std::string_view> first;
  for (const auto& header : headers) {
    if (!iequals(header.name, "content-length")) continue;
    std::string_view rest = header.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view length = without_leading_zeros(trim(rest.substr(0, comma)));
      if (!first) {
        first = length;
      } else if (length != *first) {
        return true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace kestrova
