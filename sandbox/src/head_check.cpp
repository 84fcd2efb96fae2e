// The gate's look at a request head: its end, its size, its bytes, and a small body to wait for.
#include "head_check.hpp"

#include <kestrova/integer_text.hpp>

#include <algorithm>
#include <cctype>

namespace kestrova::sandbox {
namespace {

bool named(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

std::string_view value_of(std::string_view line) {
  line.remove_prefix(line.find(':') + 1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool equals_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The body bytes worth waiting for before a worker reads the request: only a declared length that
// fits the buffer, and not when the client waits for "100 Continue" before sending it.
std::size_t body_to_buffer(std::string_view head, std::size_t limit) {
  std::size_t length = 0;
  bool declared = false;
  std::size_t pos = head.find('\n') + 1;
  while (pos < head.size()) {
    const std::size_t end = std::min(head.find('\n', pos), head.size());
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    if (named(line, "transfer-encoding")) return 0;
    if (named(line, "expect") && equals_lower(value_of(line), "100-continue")) return 0;
    if (named(line, "content-length")) {
      const auto declared_length = kestrova::parse_integer<std::size_t>(value_of(line));
      if (!declared_length) return 0;
      length = *declared_length;
      declared = true;
    }
  }
  return declared && length <= limit ? length : 0;
}

}  // namespace

HeadCheck check_head(std::string_view pending, const GateLimits& limits) {
  const std::size_t crlf = pending.find("\r\n\r\n");
  const std::size_t lf = pending.find("\n\n");
  std::size_t head_bytes = 0;
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf + 2 <= lf)) {
    head_bytes = crlf + 4;
  } else if (lf != std::string_view::npos) {
    head_bytes = lf + 2;
  }
  if (head_bytes > limits.max_head_bytes) return {HeadVerdict::TooLarge, 0};
  const std::string_view head = head_bytes > 0 ? pending.substr(0, head_bytes)
                                               : pending.substr(0, std::min(pending.size(), limits.max_head_bytes));
  std::size_t lines = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto byte = static_cast<unsigned char>(head[i]);
    if (byte == '\n') {
      ++lines;
    } else if (byte == '\r') {
      if (i + 1 < head.size() && head[i + 1] != '\n') return {HeadVerdict::ControlByte, 0};
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return {HeadVerdict::ControlByte, 0};
    }
  }
  // Line feeds end the request line, each header line and, once complete, the blank line.
  const std::size_t header_lines = lines - std::min<std::size_t>(lines, head_bytes > 0 ? 2 : 1);
  if (header_lines > limits.max_header_lines) return {HeadVerdict::TooLarge, 0};
  if (head_bytes == 0) {
    return {pending.size() >= limits.max_head_bytes ? HeadVerdict::TooLarge : HeadVerdict::Incomplete, 0};
  }
  return {HeadVerdict::Ready, head_bytes + body_to_buffer(head, limits.buffered_body_bytes)};
}

}  // namespace kestrova::sandbox
