// The UTF-8 decoder: each sequence's code point and length, each fault's extent, the validity check,
// the repair of file names and the encoder.
#include <kestrova/utf8.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

namespace kestrova {
namespace {

// Table tests for decoding, checking, repairing and encoding UTF-8. decode_utf8 looks at the start
// of a text and gives either a code point with its length or a fault with the number of bytes it
// covers. The repair cases build on those extents: a fault is replaced as a unit and reading goes
// on right after it. The encoder cases run the other way and are fed back through the decoder, so
// the two must agree at the boundaries of each length.
struct DecodeCase {
  std::string_view name;
  std::string_view text;
  std::expected<Utf8Sequence, Utf8Fault> decoded;
};

// Lets a table row state a fault by its extent alone; the std::unexpected it returns converts to
// the error side of DecodeCase::decoded.
std::unexpected<Utf8Fault> fault(std::size_t length) {
  return std::unexpected(Utf8Fault{length});
}

TEST(DecodeUtf8, ReadsOneSequenceOrTheExtentOfItsFault) {
  // A fault covers the bytes that could still have begun a valid sequence, and at least one. E2 80
  // followed by "A" gives 2, because E2 80 is a proper start and "A" is not part of it. ED A0 80
  // gives 1, because A0 may not follow ED (that would be a surrogate), so the fault ends before
  // A0.
  const DecodeCase cases[] = {
      {"ascii", "A", Utf8Sequence{U'A', 1}},
      {"NUL", std::string_view("\0", 1), Utf8Sequence{0, 1}},
      {"only the first sequence", "ab", Utf8Sequence{U'a', 1}},
      {"two bytes, smallest", "\xC2\x80", Utf8Sequence{0x80, 2}},
      {"two bytes, largest", "\xDF\xBF", Utf8Sequence{0x7FF, 2}},
      {"three bytes, smallest", "\xE0\xA0\x80", Utf8Sequence{0x800, 3}},
      {"last before the surrogates", "\xED\x9F\xBF", Utf8Sequence{0xD7FF, 3}},
      {"first after the surrogates", "\xEE\x80\x80", Utf8Sequence{0xE000, 3}},
      {"three bytes, largest", "\xEF\xBF\xBF", Utf8Sequence{0xFFFF, 3}},
      {"four bytes, smallest", "\xF0\x90\x80\x80", Utf8Sequence{0x10000, 4}},
      {"emoji", "\xF0\x9F\x98\x80", Utf8Sequence{0x1F600, 4}},
      {"largest code point", "\xF4\x8F\xBF\xBF", Utf8Sequence{0x10FFFF, 4}},
      {"lone continuation", "\x80", fault(1)},
      {"overlong two bytes C0", "\xC0\xAF", fault(1)},
      {"overlong two bytes C1", "\xC1\xBF", fault(1)},
      {"overlong three bytes", "\xE0\x80\xAF", fault(1)},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", fault(1)},
      {"surrogate", "\xED\xA0\x80", fault(1)},
      {"past the largest code point", "\xF4\x90\x80\x80", fault(1)},
      {"lead F5", "\xF5\x80\x80\x80", fault(1)},
      {"lead FF", "\xFF", fault(1)},
      {"two bytes cut short", "\xC3", fault(1)},
      {"three bytes cut after two", "\xE2\x80", fault(2)},
      {"four bytes cut after three", "\xF0\x9F\x98", fault(3)},
      {"ascii where a continuation belongs",
       "\xE2\x80"
       "A",
       fault(2)},
      {"new lead where a continuation belongs", "\xF0\x9F\xC3\xA9", fault(2)},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares value and error alike, so a row that expects a fault also fails when the decoder
    // returns a sequence.
    EXPECT_EQ(decode_utf8(c.text), c.decoded);
  }
}

struct TextCase {
  std::string_view name;
  std::string_view text;
  bool valid;
  std::string_view repaired;  // to_valid_utf8
};

TEST(Utf8Text, ValidOnlyWhenEverySequenceDecodesAndRepairedOneFaultAtATime) {
  // One U+FFFD (EF BF BD) stands for one fault. F0 9F C3 A9 has a fault of two bytes, so it
  // becomes one replacement and the é after it survives, while ED A0 80 is three faults of one
  // byte and becomes three. Literals are split before "caf" because c, a and f are hex digits and
  // would be read as part of the \x escape.
  const TextCase cases[] = {
      {"empty", "", true, ""},
      {"ascii", "Agent abc-123", true, "Agent abc-123"},
      {"two three four bytes", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", false, "a\xEF\xBF\xBDz"},
      {"truncated at the end", "ok\xE2\x80", false, "ok\xEF\xBF\xBD"},
      {"overlong slash: one replacement per byte", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate: one replacement per byte", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past the largest code point", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut short before a valid sequence", "\xF0\x9F\xC3\xA9", false, "\xEF\xBF\xBD\xC3\xA9"},
      {"invalid lead byte", "\xFF", false, "\xEF\xBF\xBD"},
      {"valid after invalid",
       "\xFF"
       "caf\xC3\xA9",
       false,
       "\xEF\xBF\xBD"
       "caf\xC3\xA9"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(to_valid_utf8(c.text), c.repaired);
  }
}

struct EncodeCase {
  std::string_view name;
  char32_t code_point;
  std::string_view encoded;
};

TEST(AppendUtf8, WritesTheShortestFormThatDecodesBack) {
  const EncodeCase cases[] = {
      {"NUL", 0, std::string_view("\0", 1)},
      {"largest one byte", 0x7F, "\x7F"},
      {"smallest two bytes", 0x80, "\xC2\x80"},
      {"largest two bytes", 0x7FF, "\xDF\xBF"},
      {"smallest three bytes", 0x800, "\xE0\xA0\x80"},
      {"largest three bytes", 0xFFFF, "\xEF\xBF\xBF"},
      {"smallest four bytes", 0x10000, "\xF0\x90\x80\x80"},
      {"largest code point", 0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a byte already in place, so an encoder that overwrites the string instead of
    // appending fails.
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + std::string(c.encoded));
    // Decoding the expected bytes must give back the code point and use up the whole length, which
    // ties this table to the decoder's.
    EXPECT_EQ(decode_utf8(c.encoded), (Utf8Sequence{c.code_point, c.encoded.size()}));
  }
}

}  // namespace
}  // namespace kestrova
