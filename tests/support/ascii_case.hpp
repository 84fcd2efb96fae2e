// Letter case in protocol words for the test peers: ASCII only.
#pragma once

#include <algorithm>
#include <string_view>

namespace kestrova::test {

[[nodiscard]] constexpr char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether `a` and `b` are the same text but for the case of ASCII letters.
[[nodiscard]] constexpr bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace kestrova::test
