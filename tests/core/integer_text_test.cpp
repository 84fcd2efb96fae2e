// The integer reader: the exact text each caller's type and sign rule takes and refuses.
#include <kestrova/integer_text.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {
namespace {

// One text with its expected result under both plus rules. An empty optional means the text must
// be refused, which keeps a refusal apart from a valid 0.
struct SignedCase {
  std::string_view name;
  std::string_view text;
  std::optional<std::int64_t> strict;        // PlusSign::Refused
  std::optional<std::int64_t> plus_allowed;  // PlusSign::Accepted
};

constexpr std::int64_t MAX_I64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN_I64 = std::numeric_limits<std::int64_t>::min();

TEST(ParseInteger, SignedTakesOneOptionalSignAndDigitsInRange) {
  // The whole text must be the number: "5x", "1.0" and "0x10" are refused rather than read up to
  // the first odd character. Taking a plus must not open the way for a second sign, so "+-5" fails
  // under both rules. The smallest value has a magnitude one above MAX_I64, so reading the digits
  // as a positive number and negating afterwards would lose it.
  const SignedCase cases[] = {
      {"zero", "0", 0, 0},
      {"plain", "42", 42, 42},
      {"negative", "-42", -42, -42},
      {"minus zero", "-0", 0, 0},
      {"leading zeros", "007", 7, 7},
      {"plus", "+5", std::nullopt, 5},
      {"plus zero", "+0", std::nullopt, 0},
      {"plus then minus", "+-5", std::nullopt, std::nullopt},
      {"minus then plus", "-+5", std::nullopt, std::nullopt},
      {"two pluses", "++5", std::nullopt, std::nullopt},
      {"two minuses", "--5", std::nullopt, std::nullopt},
      {"plus alone", "+", std::nullopt, std::nullopt},
      {"minus alone", "-", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"leading blank", " 5", std::nullopt, std::nullopt},
      {"trailing blank", "5 ", std::nullopt, std::nullopt},
      {"trailing letter", "5x", std::nullopt, std::nullopt},
      {"fraction", "1.0", std::nullopt, std::nullopt},
      {"exponent", "1e3", std::nullopt, std::nullopt},
      {"hex prefix", "0x10", std::nullopt, std::nullopt},
      {"largest", "9223372036854775807", MAX_I64, MAX_I64},
      {"largest with plus", "+9223372036854775807", std::nullopt, MAX_I64},
      {"one past the largest", "9223372036854775808", std::nullopt, std::nullopt},
      {"one past the largest with plus", "+9223372036854775808", std::nullopt, std::nullopt},
      {"smallest", "-9223372036854775808", MIN_I64, MIN_I64},
      {"one below the smallest", "-9223372036854775809", std::nullopt, std::nullopt},
      {"far too many digits", "123456789012345678901234567890", std::nullopt, std::nullopt},
  };
  for (const SignedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without a rule, the reader must refuse the plus.
    EXPECT_EQ(parse_integer<std::int64_t>(c.text), c.strict);
    EXPECT_EQ(parse_integer<std::int64_t>(c.text, PlusSign::Accepted), c.plus_allowed);
  }
}

// The same text read into a narrow and a wide type, so that each range is checked on its own:
// 65536 is refused as a port and accepted as a length.
struct UnsignedCase {
  std::string_view name;
  std::string_view text;
  std::optional<std::uint16_t> port;  // std::uint16_t
  std::optional<std::size_t> length;  // std::size_t
};

TEST(ParseInteger, UnsignedTakesDigitsOnlyInRange) {
  // "-0" is refused although its value would fit, because an unsigned type takes no minus at all.
  // The largest length is 2^64 - 1, which equals the maximum of std::size_t only where that type
  // has 64 bits.
  const UnsignedCase cases[] = {
      {"zero", "0", 0, 0},
      {"plain", "8080", 8080, 8080},
      {"leading zeros", "00080", 80, 80},
      {"largest port", "65535", 65535, 65535},
      {"one past the largest port", "65536", std::nullopt, 65536},
      {"minus zero", "-0", std::nullopt, std::nullopt},
      {"negative", "-1", std::nullopt, std::nullopt},
      {"plus", "+1", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"blank inside", "1 2", std::nullopt, std::nullopt},
      {"largest length", "18446744073709551615", std::nullopt, std::numeric_limits<std::size_t>::max()},
      {"one past the largest length", "18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const UnsignedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_integer<std::uint16_t>(c.text), c.port);
    EXPECT_EQ(parse_integer<std::size_t>(c.text), c.length);
    // The plus rule belongs to the text, not the type: with it, "+" and the digits read alike.
    if (c.port) {
      EXPECT_EQ(parse_integer<std::uint16_t>("+" + std::string(c.text), PlusSign::Accepted), c.port);
    }
  }
}

}  // namespace
}  // namespace kestrova
