// The decimal number grammar shared by the option parser and the option value conversion.
#include <kestrova/number_text.hpp>

#include <kestrova/ascii_case.hpp>

#include <cstdlib>
#include <string>

namespace kestrova {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

}  // namespace

bool is_decimal_number(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (iequals(text, "inf") || iequals(text, "infinity") || iequals(text, "nan")) {
    return true;
  }
  std::size_t at = skip_digits(text, 0);
  std::size_t digits = at;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction_end = skip_digits(text, at + 1);
    digits += fraction_end - at - 1;
    at = fraction_end;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponent_end = skip_digits(text, at);
    if (exponent_end == at) return false;
    at = exponent_end;
  }
  return at == text.size();
}

std::optional<double> parse_decimal_number(std::string_view text) {
  if (!is_decimal_number(text)) return std::nullopt;
  // The grammar above is a subset of what strtod reads in the "C" locale (the program never sets
  // another), and strtod rounds overflow to an infinity and underflow towards zero, as wanted.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace kestrova
