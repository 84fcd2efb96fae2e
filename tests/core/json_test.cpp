// The JSON rules: what the strict reader accepts and rejects (wording, line, column), and the writer.
#include <kestrova/json.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
namespace {

// The kind a number is kept as, or the type name of anything else.
std::string kind(const Json& value) {
  // The order matters: is_number_integer is also true for unsigned values, so testing it first
  // would report every unsigned number as "signed".
  if (value.is_number_unsigned()) return "unsigned";
  if (value.is_number_integer()) return "signed";
  if (value.is_number_float()) return "double";
  return value.type_name();
}

// The reader must leave the same value and the same number kinds everywhere in the tree.
void expect_same(const Json& actual, const Json& expected) {
  // Equality alone is too weak, as the library compares numbers by value across kinds: 1 and 1.0
  // are equal. The kind is therefore compared separately, at every level.
  EXPECT_EQ(actual, expected) << write_json(actual) << " vs " << write_json(expected);
  EXPECT_EQ(kind(actual), kind(expected));
  // Without the size check the loop, which is bounded by expected alone, could run past the end of
  // a shorter actual. A difference in size has already been reported by the comparison above.
  if (actual.is_structured() && actual.size() == expected.size()) {
    auto a = actual.begin();
    // Both trees are walked in step. Objects iterate in key order, not in the order of the text,
    // so members pair up whatever order they were written in.
    for (auto e = expected.begin(); e != expected.end(); ++a, ++e) expect_same(*a, *e);
  }
}

// The text views point at string literals, so they stay valid for as long as the shared table
// does.
struct AcceptedCase {
  std::string_view name;
  std::string_view text;
  Json value;
};

// Built once on first use and shared by AcceptsValidTexts and the round-trip test, so a row added
// here is checked in both.
const std::vector<AcceptedCase>& accepted_cases() {
  // Numbers are written 1U because the reader keeps non-negative integers as unsigned, and a plain
  // 1 would fail the kind check. The surrogate pair works out as 0x10000 + 0x3D * 0x400 + 0x200 =
  // 0x1F600, whose UTF-8 bytes are f0 9f 98 80. The value with a NUL needs an explicit length,
  // since conversion from a C string would stop at "a".
  static const std::vector<AcceptedCase> cases = {
      {"blanks around", " \t\r\n[1] \n\r\t", Json::array({1U})},
      {"empty containers with blanks", "[ { } , [ ] ]", Json::array({Json::object(), Json::array()})},
      {"literals", "[true,false,null]", Json::array({true, false, nullptr})},
      {"bare string", R"("pong")", "pong"},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {"surrogate pair escape", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"highest code point escape", R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"raw UTF-8 of every length", "\"\xc2\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"",
       "\xc2\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"DEL and U+FFFF raw", "\"\x7f\xef\xbf\xbf\"", "\x7f\xef\xbf\xbf"},
      {"repeated key keeps the last", R"({"a":1,"b":2,"a":3})", Json{{"a", 3U}, {"b", 2U}}},
      {"repeated key may change type", R"({"a":{"x":1},"a":[2]})", Json{{"a", Json::array({2U})}}},
      {"nested", R"({"items":[{"id":7,"tags":["x"]}],"next":null})",
       Json{{"items", Json::array({Json{{"id", 7U}, {"tags", Json::array({"x"})}}})}, {"next", nullptr}}},
  };
  return cases;
}

TEST(ReadJson, AcceptsValidTexts) {
  for (const auto& c : accepted_cases()) {
    SCOPED_TRACE(c.name);
    const auto read = read_json(c.text);
    // ASSERT, not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(read.has_value()) << read.error().describe();
    expect_same(*read, c.value);
  }
}

TEST(ReadJson, NumbersKeepTheirKind) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Json value;
  };
  constexpr auto INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();
  constexpr auto UINT64_MAX_VALUE = std::numeric_limits<std::uint64_t>::max();
  // Integers without a minus are unsigned up to 2^64 - 1, those with one are signed down to -2^63,
  // and anything beyond becomes the nearest double: -9223372036854775809 turns into
  // -9223372036854775808.0. A fraction or an exponent always makes a double, even for a whole
  // value such as 1e2. Too small a number is rounded to zero and keeps its sign, whereas too large
  // a one is an error.
  const Case cases[] = {
      {"zero", "0", Json(std::uint64_t{0})},
      {"positive", "20", Json(std::uint64_t{20})},
      {"negative", "-1", Json(std::int64_t{-1})},
      {"int64 max stays an integer", "9223372036854775807", Json(std::uint64_t{9223372036854775807U})},
      {"int64 min", "-9223372036854775808", Json(INT64_MIN_VALUE)},
      {"below int64 min", "-9223372036854775809", Json(-9223372036854775808.0)},
      {"uint64 max", "18446744073709551615", Json(UINT64_MAX_VALUE)},
      {"uint64 max plus one", "18446744073709551616", Json(18446744073709551616.0)},
      {"minus zero is the signed integer zero", "-0", Json(std::int64_t{0})},
      {"fraction", "1.0", Json(1.0)},
      {"exponent", "1e2", Json(100.0)},
      {"upper-case exponent with sign", "1E+2", Json(100.0)},
      {"negative exponent", "1e-2", Json(0.01)},
      {"minus zero fraction", "-0.0", Json(-0.0)},
      {"nearest double", "0.1", Json(0.1)},
      {"largest double", "1.7976931348623157e308", Json(std::numeric_limits<double>::max())},
      {"smallest subnormal", "4.9e-324", Json(std::numeric_limits<double>::denorm_min())},
      {"underflow rounds to zero", "1e-400", Json(0.0)},
      {"negative underflow", "-123e-10000000", Json(-0.0)},
      {"zero with a huge exponent", "0e999999999999999999999", Json(0.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_json(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().describe();
    expect_same(*read, c.value);
    // 0.0 and -0.0 compare equal, so only the sign bit shows whether "-0.0" and "-123e-10000000"
    // kept their minus.
    if (c.value.is_number_float()) {
      EXPECT_EQ(std::signbit(read->get<double>()), std::signbit(c.value.get<double>()));
    }
  }
}

TEST(ReadJson, RejectsWithWordingAndPosition) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // The wording stands alone here, without the position that describe() adds to it.
    std::string_view wording;
    // Counted from 1 and advanced by line feeds only, so a carriage return before one does not
    // count twice.
    std::size_t line;
    // Counted from 1, in bytes. At the end of the text it is one past the last byte, so "nul"
    // fails at column 4. After a final line feed it is column 1 of the next line.
    std::size_t column;
  };
  // The place reported depends on the fault. A trailing comma is reported at the closing bracket
  // after it, a number out of range at its first byte, a misspelt literal at the first wrong byte.
  // A bad second surrogate is reported at its last hex digit, column 13, while a missing one is
  // reported at column 8, where it should have begun. In the row with three lines the text goes on
  // after "tru", so the line feed at column 11 is the wrong byte and the fault is not an EOF.
  const Case cases[] = {
      // Values and what follows them.
      {"empty text", "", "EOF while parsing a value", 1, 1},
      {"blanks only", "  \n ", "EOF while parsing a value", 2, 2},
      {"not a value", "True", "expected value", 1, 1},
      {"NaN", "NaN", "expected value", 1, 1},
      {"byte-order mark", "\xef\xbb\xbf{}", "expected value", 1, 1},
      {"literal cut short", "nul", "EOF while parsing a value", 1, 4},
      {"literal misspelt", "[nulx]", "invalid literal", 1, 5},
      {"second value", "1 2", "trailing characters", 1, 3},
      {"trailing characters", "[1] x", "trailing characters", 1, 5},
      {"invalid UTF-8 after the value", "[1]\xff", "trailing characters", 1, 4},
      // Arrays.
      {"EOF after opening", "[", "EOF while parsing a list", 1, 2},
      {"EOF after comma", "[1,", "EOF while parsing a list", 1, 4},
      {"EOF after element", "[1", "EOF while parsing a list", 1, 3},
      {"missing comma", "[1 2]", "expected `,` or `]`", 1, 4},
      {"trailing comma in list", "[1,]", "trailing comma", 1, 4},
      {"leading comma", "[,1]", "expected value", 1, 2},
      // Objects.
      {"EOF in empty object", "{", "EOF while parsing an object", 1, 2},
      {"EOF after key", R"({"a")", "EOF while parsing an object", 1, 5},
      {"EOF after colon", R"({"a":)", "EOF while parsing an object", 1, 6},
      {"EOF after member", R"({"a":1)", "EOF while parsing an object", 1, 7},
      {"EOF after comma in object", R"({"a":1,)", "EOF while parsing an object", 1, 8},
      {"unquoted key", "{a:1}", "key must be a string", 1, 2},
      {"single-quoted key", "{'a':1}", "key must be a string", 1, 2},
      {"number key", "{1:1}", "key must be a string", 1, 2},
      {"missing colon", R"({"a" 1})", "expected `:`", 1, 6},
      {"missing member comma", R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"trailing comma in object", R"({"a":1,})", "trailing comma", 1, 8},
      // Strings.
      {"EOF in string", R"("abc)", "EOF while parsing a string", 1, 5},
      {"EOF after backslash", R"("a\)", "EOF while parsing a string", 1, 4},
      {"EOF in unicode escape", R"("\u12)", "EOF while parsing a string", 1, 6},
      {"unknown escape", R"("\x")", "invalid escape", 1, 3},
      {"single-quote escape", R"("\'")", "invalid escape", 1, 3},
      {"bad hex digit", R"("\u12G4")", "invalid escape", 1, 6},
      {"lone leading surrogate", R"("\ud800")", "lone leading surrogate in hex escape", 1, 8},
      {"leading surrogate then other escape", R"("\ud800\n")", "lone leading surrogate in hex escape", 1, 8},
      {"EOF after leading surrogate", R"("\ud800)", "EOF while parsing a string", 1, 8},
      {"lone trailing surrogate", R"("\udc00")", "lone trailing surrogate in hex escape", 1, 7},
      {"surrogate then non-surrogate", R"("\ud800\u0041")", "invalid unicode code point", 1, 13},
      {"two leading surrogates", R"("\ud800\ud800")", "invalid unicode code point", 1, 13},
      {"raw tab", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"raw line feed", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"raw NUL", std::string_view("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string", 1,
       2},
      // UTF-8: the position is the first byte of the bad sequence.
      {"lone continuation byte", "\"a\x80\"", "invalid UTF-8", 1, 3},
      {"overlong two bytes", "\"\xc0\xaf\"", "invalid UTF-8", 1, 2},
      {"overlong three bytes", "\"\xe0\x80\xaf\"", "invalid UTF-8", 1, 2},
      {"overlong four bytes", "\"\xf0\x80\x80\xaf\"", "invalid UTF-8", 1, 2},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid UTF-8", 1, 2},
      {"beyond U+10FFFF", "\"\xf4\x90\x80\x80\"", "invalid UTF-8", 1, 2},
      {"five-byte lead", "\"\xf8\x88\x80\x80\x80\"", "invalid UTF-8", 1, 2},
      {"truncated before quote", "\"\xe2\x82\"", "invalid UTF-8", 1, 2},
      {"truncated at end", "\"\xe2\x82", "invalid UTF-8", 1, 2},
      {"Latin-1 byte", "[\"caf\xe9\"]", "invalid UTF-8", 1, 6},
      // Numbers.
      {"leading zero", "01", "invalid number", 1, 2},
      {"minus alone", "-", "invalid number", 1, 2},
      {"minus then letter", "[-a]", "invalid number", 1, 3},
      {"no fraction digits", "1.", "invalid number", 1, 3},
      {"fraction then exponent", "[1.e5]", "invalid number", 1, 4},
      {"no exponent digits", "1e", "invalid number", 1, 3},
      {"signed exponent without digits", "1e+", "invalid number", 1, 4},
      {"leading point", ".5", "expected value", 1, 1},
      {"plus sign", "+1", "expected value", 1, 1},
      {"hex", "0x10", "trailing characters", 1, 2},
      {"overflow", "[-1e400]", "number out of range", 1, 2},
      {"overflow just past the largest double", "[1e309]", "number out of range", 1, 2},
      // Lines and columns: only line feeds count, columns are bytes.
      {"third line", "{\n  \"a\": 1,\n  \"b\": tru\n}", "invalid literal", 3, 11},
      {"carriage returns are blanks", "[1,\r\n2,\r\n x]", "expected value", 3, 2},
      {"columns count bytes", "[\"\xc3\xa9\", x]", "expected value", 1, 8},
      {"EOF after a final line feed", "[1,\n", "EOF while parsing a list", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_json(c.text);
    // The message dereferences read only when the assertion fails, which is exactly when there is
    // a value to print.
    ASSERT_FALSE(read.has_value()) << write_json(*read);
    EXPECT_EQ(read.error().wording, c.wording);
    EXPECT_EQ(read.error().line, c.line);
    EXPECT_EQ(read.error().column, c.column);
  }
}

TEST(ReadJson, HugeIntegerTextOverflowsLikeAnyNumber) {
  // A 1 with 400 zeros is 1e400 spelt without an exponent, past the largest double of about
  // 1.8e308. Falling back to double for long integers therefore does not spare them the range
  // check.
  const std::string digits = "1" + std::string(400, '0');
  for (const std::string& text : {digits, "-" + digits}) {
    // Three characters are enough to tell the two texts apart, and the full ones run to over 400.
    SCOPED_TRACE(text.substr(0, 3));
    const auto read = read_json(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().describe(), "number out of range at line 1 column 1");
  }
  // This is 1e-401, which rounds to zero. A long text alone is no reason to refuse a number, and
  // the result stays a double although its value is 0.
  const auto long_fraction = read_json("0." + std::string(400, '0') + "1");
  ASSERT_TRUE(long_fraction.has_value()) << long_fraction.error().describe();
  EXPECT_EQ(kind(*long_fraction), "double");
  EXPECT_EQ(long_fraction->get<double>(), 0.0);
}

TEST(ReadJson, DescribeEndsWithLineAndColumn) {
  // On the second line the bracket is at column 8, the 1 at 9 and the 2 at 11, where a comma or
  // the closing bracket was due.
  const auto read = read_json("{\n  \"a\": [1 2]\n}");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().describe(), "expected `,` or `]` at line 2 column 11");
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ((JsonReadError{"expected value", 1, 1}.describe()), "expected value at line 1 column 1");
}

// Read exactly, a text either comes back as written or is refused where it cannot.
TEST(ReadJson, ExactReadingRefusesRepeatedKeysAndIntegersBeyond64Bits) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view wording;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {
      {"integer past 64 bits", R"({"code":123456789012345678901234567890})", "integer out of the 64-bit range", 1, 9},
      {"one past the unsigned range", "18446744073709551616", "integer out of the 64-bit range", 1, 1},
      {"one past the signed range", "[-9223372036854775809]", "integer out of the 64-bit range", 1, 2},
      {"too large for a double", "[1e400]", "number out of range", 1, 2},
      {"repeated key", R"({"a":1,"a":2})", "repeated key", 1, 8},
      {"repeated key in a nested object", "{\"x\":{\"a\":1,\n \"a\":2}}", "repeated key", 2, 2},
      {"repeated key spelt with an escape", R"({"a":1,"\u0061":2})", "repeated key", 1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_json(c.text, Reading::Exact);
    ASSERT_FALSE(read.has_value()) << write_json(*read);
    EXPECT_EQ(read.error().wording, c.wording);
    EXPECT_EQ(read.error().line, c.line);
    EXPECT_EQ(read.error().column, c.column);
  }

  // The key "a" appears four times, but each time in a different object, so nothing is repeated.
  // The two numbers are the last ones that still fit in 64 bits.
  const std::string_view edges =
      R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"max":18446744073709551615,"min":-9223372036854775808})";
  const auto exact = read_json(edges, Reading::Exact);
  ASSERT_TRUE(exact.has_value()) << exact.error().describe();
  // Coming back byte for byte also needs the text to have its keys in byte order and no blanks,
  // since the writer sorts keys and writes none.
  EXPECT_EQ(write_json(*exact), edges);
  EXPECT_EQ(kind((*exact)["max"]), "unsigned");
  EXPECT_EQ(kind((*exact)["min"]), "signed");

  // Answers are still read leniently.
  const auto lenient = read_json(R"({"a":1,"a":2,"n":123456789012345678901234567890})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().describe();
  EXPECT_EQ((*lenient)["a"], 2);
  EXPECT_EQ(kind((*lenient)["n"]), "double");
}

TEST(ReadJson, NestingLimit) {
  struct Case {
    std::string_view name;
    std::string open;
    std::string innermost;
    // One closing character per level, which makes this string's length the number of levels a
    // group opens. The length of open would not do, as {"k": is five bytes for a single level.
    std::string close;
  };
  const Case cases[] = {
      {"arrays", "[", "[]", "]"},
      {"objects", R"({"k":)", "{}", "}"},
      {"mixed", R"([{"k":)", "[]", "}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `pairs` opener groups around the innermost empty container.
    const auto nested = [&](std::size_t pairs) {
      std::string text;
      for (std::size_t i = 0; i < pairs; ++i) text += c.open;
      text += c.innermost;
      for (std::size_t i = 0; i < pairs; ++i) text += c.close;
      return text;
    };
    const std::size_t levels_per_pair = c.close.size();
    // One level is set aside for the innermost container. At a limit of 127 that leaves 126 groups
    // of one level, or 63 groups of two.
    const std::size_t pairs_at_limit = (JSON_MAX_DEPTH - 1) / levels_per_pair;
    const auto at_limit = read_json(nested(pairs_at_limit));
    // Guards the integer division above: if it left a remainder, the accepted text would stop
    // short of the limit and prove nothing about it. A changed limit may therefore need other
    // groups in the table.
    ASSERT_EQ(pairs_at_limit * levels_per_pair + 1, JSON_MAX_DEPTH);
    EXPECT_TRUE(at_limit.has_value()) << at_limit.error().describe();
    const auto beyond = read_json(nested(pairs_at_limit + 1));
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().wording, "recursion limit exceeded");
    // Level 128 is the innermost container, or in the mixed case the brace of the last group.
    const std::size_t first_too_deep =
        levels_per_pair == 1 ? (pairs_at_limit + 1) * c.open.size() + 1 : pairs_at_limit * c.open.size() + 2;
    // For arrays the fault is at 127 * 1 + 1 = 128 and for objects at 127 * 5 + 1 = 636. In the
    // mixed case 63 groups of 6 bytes take 378 bytes and open 126 levels. The next '[' is level
    // 127 at column 379, and the '{' after it is level 128 at column 380.
    EXPECT_EQ(beyond.error().column, first_too_deep);
  }
}

TEST(ReadJson, NestingLimitCountsOpenLevelsOnly) {
  // Closed siblings give their levels back: two branches 126 deep under one array are fine.
  const std::string branch = std::string(126, '[') + std::string(126, ']');
  // The outer array and one branch make 1 + 126 = 127 levels, exactly the limit. If closing did
  // not give levels back, the second branch would be counted up to 253 and refused.
  const auto siblings = read_json("[" + branch + "," + branch + "]");
  EXPECT_TRUE(siblings.has_value()) << siblings.error().describe();
  // A hostile text far deeper than the limit is refused at the first level too many.
  const auto hostile = read_json(std::string(1'000'000, '['));
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(hostile.error().describe(), "recursion limit exceeded at line 1 column 128");
}

TEST(ReadJson, ReadsOnlyTheGivenView) {
  struct Case {
    std::string_view name;
    std::string_view whole;
    // The length of the view handed to the reader. The bytes after it are still in memory, so a
    // reader that overran the view would find them.
    std::size_t length;
    // Success and failure share one field, so a single comparison covers both.
    std::string_view outcome;  // compact text of the value, or the error description
  };
  // In each row the byte just past the view would continue the token or the list. Reading on would
  // turn 12 into 12345 and make "1e" the valid number 1e5, where the view alone has no exponent
  // digits.
  const Case cases[] = {
      {"number stops at the view", "12345", 2, "12"},
      {"string cut by the view", R"("abc")", 4, "EOF while parsing a string at line 1 column 5"},
      {"literal cut by the view", "true", 2, "EOF while parsing a value at line 1 column 3"},
      {"list cut by the view", "[1,2]", 3, "EOF while parsing a list at line 1 column 4"},
      {"exponent cut by the view", "1e5", 2, "invalid number at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // substr on a string_view copies nothing and adds no terminating NUL, which is what makes an
    // overrun visible.
    const auto read = read_json(c.whole.substr(0, c.length));
    EXPECT_EQ(read ? write_json(*read) : read.error().describe(), c.outcome);
  }
}

// The noting reader still answers for a text that holds a number too large or a repeated key:
// each is noted with where it stands, the number read as null, the last value of a key kept.
TEST(ReadJsonNoting, NotesNumbersOutOfRangeAndRepeatedKeysWithTheirPaths) {
  const auto read = read_json_noting(
      R"({"id":7,"params":{"arguments":{"amount":1e400,"quantity":1,"quantity":500,"list":[2,-1e999]}}})");
  ASSERT_TRUE(read.has_value()) << read.error().describe();
  // The writer sorts the keys, so "list" now stands before "quantity". The repeated key appears
  // once, with its later value 500.
  EXPECT_EQ(write_json(read->value),
            R"({"id":7,"params":{"arguments":{"amount":null,"list":[2,null],"quantity":500}}})");
  ASSERT_EQ(read->notes.out_of_range.size(), 2u);
  // A path lists the steps from the root, with array positions as decimal text: -1e999 follows the
  // 2 in its list, so its last step is "1".
  EXPECT_EQ(read->notes.out_of_range[0].path, (JsonPath{"params", "arguments", "amount"}));
  EXPECT_EQ(read->notes.out_of_range[0].position.describe(), "number out of range at line 1 column 41");
  EXPECT_EQ(read->notes.out_of_range[1].path, (JsonPath{"params", "arguments", "list", "1"}));
  ASSERT_EQ(read->notes.repeated_keys.size(), 1u);
  EXPECT_EQ(read->notes.repeated_keys[0], (JsonPath{"params", "arguments", "quantity"}));

  // Nothing to note; every other fault is refused as read_json refuses it.
  const auto clean = read_json_noting(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->notes.out_of_range.empty());
  EXPECT_TRUE(clean->notes.repeated_keys.empty());
  const auto broken = read_json_noting(R"({"a":1e400,})");
  ASSERT_FALSE(broken.has_value());
  // The number at column 6 is only noted and reading goes on to the real fault, the brace at
  // column 12. Plain read_json stops at the number, as the next line shows.
  EXPECT_EQ(broken.error().describe(), "trailing comma at line 1 column 12");
  EXPECT_EQ(read_json(R"({"a":1e400})").error().describe(), "number out of range at line 1 column 6");
}

// Each repeated key is noted once per object, at its second occurrence, in text order; numbers out
// of range are placed by line and column however many there are, the first
// JSON_OUT_OF_RANGE_NOTED of them noted.
TEST(ReadJsonNoting, NotesEachRepeatedKeyOnceAndPlacesEveryNumber) {
  const auto read =
      read_json_noting("{\"b\":1,\"a\":{\"x\":1,\"x\":2,\"x\":3},\"b\":2,\"b\":3,\"a\":{\"y\":[1,{\"z\":0,\"z\":1}]}}");
  ASSERT_TRUE(read.has_value()) << read.error().describe();
  // The order follows each second occurrence: "x" inside the first "a", then "b", then "a" itself.
  // That last one is noted when its key is met, before its value is read, so it comes ahead of the
  // "z" within that value. The third "x" and the third "b" add nothing.
  EXPECT_EQ(read->notes.repeated_keys, (std::vector<JsonPath>{{"a", "x"}, {"b"}, {"a"}, {"a", "y", "1", "z"}}));

  std::string text = "[";
  for (int i = 0; i < 30; ++i) text += i == 0 ? "\n  1e999" : ",\n  1e999";
  text += "\n]";
  const auto many = read_json_noting(text);
  ASSERT_TRUE(many.has_value()) << many.error().describe();
  // The cap applies to the notes only. All 30 elements are still in the value, including those
  // that were not noted.
  EXPECT_EQ(many->value.size(), 30u);
  ASSERT_EQ(many->notes.out_of_range.size(), JSON_OUT_OF_RANGE_NOTED);
  for (std::size_t i = 0; i < JSON_OUT_OF_RANGE_NOTED; ++i) {
    EXPECT_EQ(many->notes.out_of_range[i].path, JsonPath{std::to_string(i)});
    EXPECT_EQ(many->notes.out_of_range[i].position.describe(),
              "number out of range at line " + std::to_string(i + 2) + " column 3");
  }
  // After numbers noted, a fault still has its own place.
  const auto broken = read_json_noting("[1e999,\n1e999,\n x]");
  ASSERT_FALSE(broken.has_value());
  // The two noted numbers must not disturb the position count: x is the second byte of the third
  // line.
  EXPECT_EQ(broken.error().describe(), "expected value at line 3 column 2");
}

TEST(WriteJson, CompactForms) {
  struct Case {
    std::string_view name;
    Json value;
    std::string_view text;
  };
  // Inserted out of order on purpose, to show that the output order comes from the keys and not
  // from the insertions.
  Json keys = Json::object();
  for (const char* key : {"z", "\xc3\xa9", "b", "B", "a", "", "ab", "A"}) keys[key] = 0;
  // JSON has no spelling for NaN or the infinities, so the writer replaces them with null, and
  // such a value does not survive being read back.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Whole doubles keep a ".0", since 12 would read back as an integer instead of a double. The
  // slash is written bare although the reader also takes "\/". A byte that is not valid UTF-8 is
  // replaced by U+FFFD, so the output can be read again even when the value held broken text.
  const Case cases[] = {
      {"keys in byte order, upper case first, non-ASCII last", keys,
       R"({"":0,"A":0,"B":0,"a":0,"ab":0,"b":0,"z":0,"é":0})"},
      {"integers without fraction",
       Json::array({20, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
       "[20,-9223372036854775808,18446744073709551615]"},
      {"doubles keep a fraction or exponent", Json::array({12.0, 0.01, -0.0, 100.0, 1.5, 9007199254740992.0}),
       "[12.0,0.01,-0.0,100.0,1.5,9.007199254740992e+15]"},
      {"large and small doubles use exponents", Json::array({1e300, 1e21, 1e-7, 5e-324}),
       "[1e+300,1e+21,1e-07,5e-324]"},
      {"non-finite become null", Json::array({nan, inf, -inf}), "[null,null,null]"},
      {"escapes", "\"\\/\b\f\n\r\t\x01\x1f", R"("\"\\/\b\f\n\r\t\u0001\u001f")"},
      {"NUL escaped", std::string("a\0b", 3), R"("a\u0000b")"},
      {"DEL and non-ASCII unchanged", "\x7f \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "\"\x7f \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"invalid UTF-8 becomes U+FFFD", "a\xff!", "\"a\xef\xbf\xbd!\""},
      {"escaped keys", Json{{"a\"b\n", 1}}, R"({"a\"b\n":1})"},
      {"nested without blanks", Json{{"b", Json::array({1, Json{{"c", nullptr}}})}, {"a", true}},
       R"({"a":true,"b":[1,{"c":null}]})"},
      {"empty containers", Json::array({Json::array(), Json::object()}), "[[],{}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call without a layout and the one with Layout::Compact must agree, which fixes Compact
    // as the default.
    EXPECT_EQ(write_json(c.value), c.text);
    EXPECT_EQ(write_json(c.value, Layout::Compact), c.text);
  }
}

TEST(WriteJson, IndentedForm) {
  const Json document = {
      {"commands", Json::array({Json{{"args", Json::array()},
                                     {"tool", "ping"},
                                     {"tier", 0},
                                     {"meta", Json::object()},
                                     {"list", Json::array({1, Json::array({"x"})})}}})},
      {"price", 12.0},
  };
  // Each level adds two blanks, keys are sorted as in the compact form, empty containers stay on
  // one line, and no line feed follows the last brace.
  EXPECT_EQ(write_json(document, Layout::Indented),
            "{\n"
            "  \"commands\": [\n"
            "    {\n"
            "      \"args\": [],\n"
            "      \"list\": [\n"
            "        1,\n"
            "        [\n"
            "          \"x\"\n"
            "        ]\n"
            "      ],\n"
            "      \"meta\": {},\n"
            "      \"tier\": 0,\n"
            "      \"tool\": \"ping\"\n"
            "    }\n"
            "  ],\n"
            "  \"price\": 12.0\n"
            "}");
  EXPECT_EQ(write_json(Json::object(), Layout::Indented), "{}");
  EXPECT_EQ(write_json(Json::array(), Layout::Indented), "[]");
  // Indentation only adds blanks between elements. A line feed inside a string stays an escape in
  // both layouts.
  EXPECT_EQ(write_json(Json("a\nb"), Layout::Indented), R"("a\nb")");
}

TEST(JsonRoundTrip, AcceptedTextsReadBackToTheSameValue) {
  std::vector<std::string> texts;
  for (const auto& c : accepted_cases()) texts.emplace_back(c.text);
  // These sit at the edges of the number kinds. "1e-400", for instance, reads as the double 0.0
  // and has to be written "0.0", because a bare 0 would come back as an unsigned integer.
  for (const char* number : {"-9223372036854775808", "18446744073709551615", "18446744073709551616", "-0.0", "0.1",
                             "1e-400", "4.9e-324", "1.7976931348623157e308", "-2.5e-7"}) {
    texts.emplace_back(number);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto read = read_json(text);
    ASSERT_TRUE(read.has_value()) << read.error().describe();
    for (const Layout layout : {Layout::Compact, Layout::Indented}) {
      const auto again = read_json(write_json(*read, layout));
      ASSERT_TRUE(again.has_value()) << again.error().describe();
      // Compared with the first reading, not with the text, since blanks, escapes and rounded
      // numbers are not kept. expect_same also checks the kinds, so a double that came back as an
      // integer would fail.
      expect_same(*again, *read);
    }
  }
}

TEST(JsonRoundTrip, EveryFiniteDoubleComesBackBitForBit) {
  // Random bit patterns cover subnormals, both signs and every exponent; a fixed seed keeps it repeatable.
  std::mt19937_64 bits(20240611);
  for (int i = 0; i < 20000; ++i) {
    const auto value = std::bit_cast<double>(bits());
    // An exponent field of all ones means infinity or NaN, about one pattern in 2048. The writer
    // turns those into null, so they cannot make the round trip.
    if (!std::isfinite(value)) continue;
    const std::string text = write_json(Json(value));
    // Without a point or an exponent the text would be read back as an integer, whatever its
    // digits.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    const auto read = read_json(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().describe();
    ASSERT_TRUE(read->is_number_float()) << text;
    // Comparing the bits allows no rounding error at all and tells -0.0 from 0.0, which == would
    // treat as equal. ASSERT ends the test at the first bad value instead of repeating the report
    // thousands of times.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read->get<double>()), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

}  // namespace
}  // namespace kestrova
