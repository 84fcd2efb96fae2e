// Checks shared by the fuzz targets: a failed property aborts with a message, so libFuzzer keeps
// the input as a reproducer. Everything here is written independently of the code under test.
#pragma once

#include <kestrova/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::fuzz {

/// Aborts with `what` on standard error when `holds` is false.
inline void require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

/// Well-formed UTF-8 by RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead <= 0x7F) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    // Only the second byte has a narrowed range; the rest are plain continuation bytes.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < 0x80 || byte > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

/// The pieces of `text` between the separator bytes (n separators give n + 1 pieces).
inline std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

/// Nesting depth: 0 for a scalar, 1 for an array or object of scalars (or empty), and so on.
inline std::size_t json_depth(const Json& value) {
  if (!value.is_array() && !value.is_object()) return 0;
  std::size_t deepest = 0;
  for (const Json& member : value) {
    const std::size_t depth = json_depth(member);
    if (depth > deepest) deepest = depth;
  }
  return deepest + 1;
}

/// Whether any number in the value is a floating-point infinity or NaN.
inline bool has_non_finite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (!value.is_array() && !value.is_object()) return false;
  for (const Json& member : value) {
    if (has_non_finite(member)) return true;
  }
  return false;
}

/// Equality that keeps number kinds apart: an integer never equals a floating-point number (the
/// library's own == says 1 == 1.0), integers compare by value whether stored signed or unsigned,
/// and floating-point numbers compare by value and sign (so 0.0 and -0.0 differ).
inline bool same_json(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const Json& as_unsigned = a.is_number_unsigned() ? a : b;
      const Json& as_signed = a.is_number_unsigned() ? b : a;
      const auto s = as_signed.get<std::int64_t>();
      return s >= 0 && static_cast<std::uint64_t>(s) == as_unsigned.get<std::uint64_t>();
    }
    return a == b;
  }
  if (a.is_number_float() && b.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto x = a.begin();
    auto y = b.begin();
    for (; x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_json(*x, *y)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace kestrova::fuzz
