// Percent-decoding and query pairs.
#include "request_target.hpp"

namespace kestrova::sandbox {
namespace {

// The -1 for any other character lets `percent_decode` test a digit before using its value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' too near the end or before other characters is copied as it is: "100%" stays "100%".
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      // Skips both digits, so the text is decoded only once: "%2525" becomes "%25". A "%2B"
      // likewise gives a real '+', even where a plain '+' means a blank.
      i += 2;
    } else {
      out += c == '+' && plus == PlusSign::Blank ? ' ' : c;
    }
  }
  return out;
}

Query query_pairs(std::string_view query) {
  Query pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto equals = part.find('=');
    const std::string_view value = equals == std::string_view::npos ? std::string_view{} : part.substr(equals + 1);
    // Decoding follows the splitting, so an encoded "%26" or "%3D" stays part of its name or
    // value. "a=b=c" gives "a" and "b=c".
    pairs.emplace_back(percent_decode(part.substr(0, equals), PlusSign::Blank), percent_decode(value, PlusSign::Blank));
  }
  return pairs;
}

}  // namespace kestrova::sandbox
