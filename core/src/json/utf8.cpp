// The UTF-8 decoder and encoder, after the table of well-formed byte sequences in the Unicode
// standard (table 3-7), so that every fault is found by the first byte that cannot follow.
#include <kestrova/utf8.hpp>

#include <cassert>

namespace kestrova {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The bytes a sequence may start with, its length, and the range its second byte must lie in:
// narrower than 80..BF after E0 and F0 (below is overlong), ED (above is a surrogate) and F4
// (above is past U+10FFFF).
struct LeadRule {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
  unsigned char payload_mask;
};

constexpr LeadRule NO_SEQUENCE{0, 0, 0, 0};

constexpr LeadRule lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF, 0x1F};
  if (lead == 0xE0) return {3, 0xA0, 0xBF, 0x0F};
  if (lead == 0xED) return {3, 0x80, 0x9F, 0x0F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF, 0x0F};
  if (lead == 0xF0) return {4, 0x90, 0xBF, 0x07};
  if (lead == 0xF4) return {4, 0x80, 0x8F, 0x07};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF, 0x07};
  return NO_SEQUENCE;  // a continuation byte, C0, C1 (always overlong) or F5 and above
}

}  // namespace

std::expected<Utf8Sequence, Utf8Fault> decode_utf8(std::string_view text) {
  assert(!text.empty());
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return Utf8Sequence{lead, 1};
  const LeadRule rule = lead_rule(lead);
  if (rule.length == 0) return std::unexpected(Utf8Fault{1});
  auto code_point = static_cast<char32_t>(lead & rule.payload_mask);
  for (std::size_t i = 1; i < rule.length; ++i) {
    if (i >= text.size()) return std::unexpected(Utf8Fault{i});
    const auto byte = static_cast<unsigned char>(text[i]);
    const unsigned char low = i == 1 ? rule.second_low : 0x80;
    const unsigned char high = i == 1 ? rule.second_high : 0xBF;
    if (byte < low || byte > high) return std::unexpected(Utf8Fault{i});
    code_point = (code_point << 6) | static_cast<char32_t>(byte & 0x3Fu);
  }
  return Utf8Sequence{code_point, rule.length};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto sequence = decode_utf8(text);
    if (!sequence) return false;
    text.remove_prefix(sequence->length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto sequence = decode_utf8(text);
    if (sequence) {
      out += text.substr(0, sequence->length);
      text.remove_prefix(sequence->length);
    } else {
      out += REPLACEMENT_CHARACTER;
      text.remove_prefix(sequence.error().length);
    }
  }
  return out;
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const auto continues = [&text](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  std::size_t end = max_bytes;
  // Back to the first byte of a character, unless the text is no UTF-8 there.
  for (std::size_t back = 0; back < 3 && end > 0 && continues(end); ++back) --end;
  if (end > 0 && continues(end)) end = max_bytes;
  return std::string(text.substr(0, end)) + "...";
}

void append_utf8(std::string& out, char32_t code_point) {
  assert(code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF));
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace kestrova
