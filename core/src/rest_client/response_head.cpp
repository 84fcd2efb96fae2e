// The response head as the transport reads it: interim answers forgotten, folded values joined,
// trailers kept out, and heads and trailers bounded.
#include "rest_client/response_head.hpp"

#include <kestrova/ascii_case.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace kestrova {
namespace {

constexpr std::string_view STATUS_LINE_PREFIX = "HTTP/";
constexpr int STATUS_DIGITS = 3;
constexpr int FIRST_INTERIM_STATUS = 100;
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

// A length's digits without leading zeros, so that "013" and "13" read as the same number; nothing
// when the text is no plain decimal number that fits a signed 64-bit length (a sign, a letter, a
// blank inside, no digit at all, or more than libcurl can hold, which it would read as no length).
std::optional<std::string_view> plain_length(std::string_view text) {
  constexpr std::string_view LARGEST = "9223372036854775807";
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > LARGEST.size() || (text.size() == LARGEST.size() && text > LARGEST)) return std::nullopt;
  return text;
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

bool take_head_line(HeadReader& reader, std::string_view line) {
  // A section past the limits is refused as a whole: nothing more of it is kept or looked at.
  if (reader.lines >= MAX_HEAD_LINES || line.size() > MAX_HEAD_BYTES - reader.bytes) return false;
  ++reader.lines;
  reader.bytes += line.size();
  ResponseHead& head = reader.head;
  const bool at_start = std::exchange(reader.at_start, false);
  if (at_start && is_status_line(line)) {
    head = ResponseHead{status_of(line), {}, false};
    return true;
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    if (head.complete) return true;
    head.complete = head.status >= FIRST_FINAL_STATUS;
    // After an interim head another head begins; after the final one only trailers can follow,
    // and they have a section's allowance of their own.
    reader.at_start = head.status >= FIRST_INTERIM_STATUS && !head.complete;
    reader.lines = 0;
    reader.bytes = 0;
    return true;
  }
  if (head.complete) return true;
  // An obsolete folded line: its text continues the value of the header before, after one blank.
  if (is_blank(line.front()) && !head.headers.empty()) {
    head.headers.back().value += ' ';
    head.headers.back().value += content;
    return true;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return true;
  head.headers.push_back({std::string(content.substr(0, colon)), std::string(trim(content.substr(colon + 1)))});
  return true;
}

bool has_unusable_length(const std::vector<HttpHeader>& headers) {
  std::optional<std::string_view> first;
  for (const auto& header : headers) {
    if (!iequals(header.name, "content-length")) continue;
    std::string_view rest = header.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::optional<std::string_view> length = plain_length(trim(rest.substr(0, comma)));
      if (!length) return true;
      if (!first) {
        first = length;
      } else if (*length != *first) {
        return true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace kestrova
