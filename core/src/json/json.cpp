// The strict JSON reader (with positioned error wordings and a depth limit) and the writer.
#include <kestrova/json.hpp>

#include <kestrova/integer_text.hpp>
#include <kestrova/utf8.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <utility>

// Where a read error points: the 1-based line (only line feeds start a new line; a carriage
// return is a blank like any other) and the 1-based column counted in bytes, so a two-byte
// character advances the column by two. The position is the byte where the fault was seen:
// - an unexpected character: that character; after a complete value, the first non-blank byte;
// - the end of the text ("EOF while ..."): one past the last byte, so an empty text is
//   "line 1 column 1" and "[1,\n" is "line 2 column 1";
// - invalid UTF-8: the first byte of the bad sequence;
// - a bad escape: the byte after the backslash, or the offending hex digit; a surrogate fault:
//   the last hex digit of the escape that cannot stand, or for a leading surrogate with no
//   second escape, the byte right after it;
// - a number whose syntax is fine but whose value is not ("number out of range", and when read
//   exactly "integer out of the 64-bit range"): its first byte;
// - a repeated key, when read exactly: the opening quotation mark of its second occurrence;
// - "recursion limit exceeded": the bracket or brace that opens level JSON_MAX_DEPTH + 1.
// The EOF wording names the innermost open construct: a string, a list, an object, or else the
// value being read.

namespace kestrova {
namespace {

constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_LITERAL = "invalid literal";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view EOF_IN_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_IN_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_IN_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_IN_OBJECT = "EOF while parsing an object";
constexpr std::string_view EXPECTED_LIST_SEPARATOR = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_SEPARATOR = "expected `,` or `}`";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view LONE_TRAILING_SURROGATE = "lone trailing surrogate in hex escape";
constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_UTF8 = "invalid UTF-8";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";
constexpr std::string_view REPEATED_KEY = "repeated key";
constexpr std::string_view INTEGER_OUT_OF_RANGE = "integer out of the 64-bit range";

/// A read fault before it is turned into a line and column.
struct Fault {
  std::string_view wording;
  std::size_t offset;
};

/// Turns offsets into lines and columns, scanning each byte of the text at most once as long as
/// the offsets come in ascending order (as a reader meets them): a text with a million faults to
/// note costs one pass, not a million.
class Locator {
 public:
  explicit Locator(std::string_view text) : text_(text) {}

  [[nodiscard]] JsonReadError locate(Fault fault) {
    if (fault.offset < scanned_) {
      scanned_ = 0;
      line_feeds_ = 0;
      line_start_ = 0;
    }
    for (; scanned_ < fault.offset; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_feeds_;
        line_start_ = scanned_ + 1;
      }
    }
    return JsonReadError{std::string(fault.wording), line_feeds_ + 1, fault.offset - line_start_ + 1};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_feeds_ = 0;
  std::size_t line_start_ = 0;
};

[[nodiscard]] JsonReadError locate(std::string_view text, const Fault& fault) {
  return Locator(text).locate(fault);
}

[[nodiscard]] constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

[[nodiscard]] constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

[[nodiscard]] constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Whether a number the converter found out of range lies beyond the largest double (rather than
/// below the smallest one): the decimal exponent of its first significant digit is positive.
[[nodiscard]] bool overflows(std::string_view number) {
  std::size_t i = number.front() == '-' ? 1 : 0;
  const std::string_view digits_onward = number.substr(i);
  const auto integer_digits =
      static_cast<std::int64_t>(std::min(digits_onward.find_first_not_of("0123456789"), digits_onward.size()));
  std::int64_t digit_index = 0;
  std::int64_t leading = 0;
  bool significant = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') continue;
    if (number[i] != '0' && !significant) {
      significant = true;
      leading = integer_digits - 1 - digit_index;
    }
    ++digit_index;
  }
  if (!significant) return false;
  std::int64_t exponent = 0;
  if (i < number.size()) {
    ++i;
    const bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    for (; i < number.size(); ++i) {
      // Saturate: only the sign of the total matters and no text has this many mantissa digits.
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return leading + exponent > 0;
}

class Reader {
 public:
  /// With `notes`, out-of-range numbers and repeated keys are noted there instead of refused or
  /// passed over, and the reader keeps the path to the value it is reading.
  Reader(std::string_view text, Reading reading, JsonReadNotes* notes = nullptr)
      : text_(text), reading_(reading), notes_(notes), locator_(text) {}

  [[nodiscard]] std::expected<Json, Fault> read_document() {
    skip_blanks();
    std::expected<Json, Fault> value = read_value(EOF_IN_VALUE);
    if (!value) return value;
    skip_blanks();
    if (pos_ < text_.size()) return fail(TRAILING_CHARACTERS);
    return value;
  }

 private:
  [[nodiscard]] std::unexpected<Fault> fail(std::string_view wording) const {
    return std::unexpected(Fault{wording, pos_});
  }
  [[nodiscard]] std::unexpected<Fault> fail_at(std::string_view wording, std::size_t at) const {
    return std::unexpected(Fault{wording, at});
  }

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return text_[pos_]; }

  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }

  /// `eof_wording` names the construct that is open if the text ends before the value starts.
  [[nodiscard]] std::expected<Json, Fault> read_value(std::string_view eof_wording) {
    if (at_end()) return fail(eof_wording);
    switch (peek()) {
      case '{': return read_object();
      case '[': return read_array();
      case '"': {
        std::expected<std::string, Fault> text = read_string();
        if (!text) return std::unexpected(text.error());
        return Json(std::move(*text));
      }
      case 't': return read_literal("true", Json(true), eof_wording);
      case 'f': return read_literal("false", Json(false), eof_wording);
      case 'n': return read_literal("null", Json(nullptr), eof_wording);
      default:
        if (peek() == '-' || is_digit(peek())) return read_number();
        return fail(EXPECTED_VALUE);
    }
  }

  [[nodiscard]] std::expected<Json, Fault> read_literal(std::string_view word, Json value,
                                                        std::string_view eof_wording) {
    for (const char c : word) {
      if (at_end()) return fail(eof_wording);
      if (peek() != c) return fail(INVALID_LITERAL);
      ++pos_;
    }
    return value;
  }

  [[nodiscard]] std::expected<Json, Fault> read_array() {
    if (++depth_ > JSON_MAX_DEPTH) return fail(RECURSION_LIMIT);
    ++pos_;
    Json array = Json::array();
    skip_blanks();
    if (at_end()) return fail(EOF_IN_LIST);
    if (peek() == ']') {
      ++pos_;
      --depth_;
      return array;
    }
    while (true) {
      if (notes_ != nullptr) path_.push_back(std::to_string(array.size()));
      std::expected<Json, Fault> element = read_value(EOF_IN_LIST);
      if (!element) return element;
      if (notes_ != nullptr) path_.pop_back();
      array.push_back(std::move(*element));
      skip_blanks();
      if (at_end()) return fail(EOF_IN_LIST);
      if (peek() == ']') break;
      if (peek() != ',') return fail(EXPECTED_LIST_SEPARATOR);
      ++pos_;
      skip_blanks();
      if (!at_end() && peek() == ']') return fail(TRAILING_COMMA);
    }
    ++pos_;
    --depth_;
    return array;
  }

  [[nodiscard]] std::expected<Json, Fault> read_object() {
    if (++depth_ > JSON_MAX_DEPTH) return fail(RECURSION_LIMIT);
    ++pos_;
    Json object = Json::object();
    // The keys of this object already noted as repeated: each is noted once, however often it comes.
    std::set<std::string> noted;
    skip_blanks();
    if (at_end()) return fail(EOF_IN_OBJECT);
    if (peek() == '}') {
      ++pos_;
      --depth_;
      return object;
    }
    while (true) {
      if (peek() != '"') return fail(KEY_MUST_BE_STRING);
      const std::size_t key_start = pos_;
      std::expected<std::string, Fault> key = read_string();
      if (!key) return std::unexpected(key.error());
      const bool repeated = object.contains(*key);
      if (repeated && reading_ == Reading::Exact) return fail_at(REPEATED_KEY, key_start);
      skip_blanks();
      if (at_end()) return fail(EOF_IN_OBJECT);
      if (peek() != ':') return fail(EXPECTED_COLON);
      ++pos_;
      skip_blanks();
      if (notes_ != nullptr) {
        path_.push_back(*key);
        if (repeated && noted.insert(*key).second) notes_->repeated_keys.push_back(path_);
      }
      std::expected<Json, Fault> member = read_value(EOF_IN_OBJECT);
      if (!member) return member;
      if (notes_ != nullptr) path_.pop_back();
      object[std::move(*key)] = std::move(*member);  // a repeated key (read leniently) keeps its last value
      skip_blanks();
      if (at_end()) return fail(EOF_IN_OBJECT);
      if (peek() == '}') break;
      if (peek() != ',') return fail(EXPECTED_OBJECT_SEPARATOR);
      ++pos_;
      skip_blanks();
      if (at_end()) return fail(EOF_IN_OBJECT);
      if (peek() == '}') return fail(TRAILING_COMMA);
    }
    ++pos_;
    --depth_;
    return object;
  }

  /// Reads the four hex digits after "\u"; `pos_` is on the first of them.
  [[nodiscard]] std::expected<std::uint32_t, Fault> read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail(EOF_IN_STRING);
      const int digit = hex_value(peek());
      if (digit < 0) return fail(INVALID_ESCAPE);
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return value;
  }

  /// Decodes a "\u" escape (with `pos_` on the 'u'), joining a surrogate pair into one code point.
  [[nodiscard]] std::expected<std::uint32_t, Fault> read_unicode_escape() {
    ++pos_;
    std::expected<std::uint32_t, Fault> first = read_hex4();
    if (!first) return first;
    if (*first >= 0xDC00 && *first <= 0xDFFF) return fail_at(LONE_TRAILING_SURROGATE, pos_ - 1);
    if (*first < 0xD800 || *first > 0xDBFF) return first;
    if (at_end()) return fail(EOF_IN_STRING);
    if (peek() != '\\') return fail(LONE_LEADING_SURROGATE);
    if (pos_ + 1 >= text_.size()) return fail_at(EOF_IN_STRING, text_.size());
    if (text_[pos_ + 1] != 'u') return fail(LONE_LEADING_SURROGATE);
    pos_ += 2;
    std::expected<std::uint32_t, Fault> second = read_hex4();
    if (!second) return second;
    if (*second < 0xDC00 || *second > 0xDFFF) return fail_at(INVALID_CODE_POINT, pos_ - 1);
    return 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
  }

  /// Reads a string with `pos_` on its opening quotation mark.
  [[nodiscard]] std::expected<std::string, Fault> read_string() {
    ++pos_;
    std::string out;
    while (true) {
      const std::size_t run_start = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++pos_;
      }
      out.append(text_.substr(run_start, pos_ - run_start));
      if (at_end()) return fail(EOF_IN_STRING);
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail(CONTROL_CHARACTER);
      if (c >= 0x80) {
        const auto sequence = decode_utf8(text_.substr(pos_));
        if (!sequence) return fail(INVALID_UTF8);
        out.append(text_.substr(pos_, sequence->length));
        pos_ += sequence->length;
        continue;
      }
      ++pos_;  // the backslash
      if (at_end()) return fail(EOF_IN_STRING);
      switch (peek()) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::expected<std::uint32_t, Fault> code_point = read_unicode_escape();
          if (!code_point) return std::unexpected(code_point.error());
          append_utf8(out, *code_point);
          continue;
        }
        default: return fail(INVALID_ESCAPE);
      }
      ++pos_;
    }
  }

  /// Skips one or more digits; false (with `pos_` unchanged) when there is none.
  [[nodiscard]] bool skip_digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  [[nodiscard]] std::expected<Json, Fault> read_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end() || !is_digit(peek())) return fail(INVALID_NUMBER);
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return fail(INVALID_NUMBER);  // no leading zeros
    } else {
      (void)skip_digits();
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!skip_digits()) return fail(INVALID_NUMBER);
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!skip_digits()) return fail(INVALID_NUMBER);
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    const char* first = number.data();
    const char* last = number.data() + number.size();
    if (integral) {
      // -0 is an integer written with a sign, so it takes the signed kind with the value 0.
      if (negative) {
        if (const auto value = parse_integer<std::int64_t>(number)) return Json(*value);
      } else {
        if (const auto value = parse_integer<std::uint64_t>(number)) return Json(*value);
      }
      if (reading_ == Reading::Exact) return fail_at(INTEGER_OUT_OF_RANGE, start);
      // Beyond 64 bits: it becomes the nearest double, like any other number.
    }
    double value = 0.0;
    const std::from_chars_result converted = std::from_chars(first, last, value);
    if (converted.ec == std::errc::result_out_of_range) {
      if (overflows(number)) {
        if (notes_ == nullptr) return fail_at(NUMBER_OUT_OF_RANGE, start);
        if (notes_->out_of_range.size() < JSON_OUT_OF_RANGE_NOTED) {
          notes_->out_of_range.push_back({path_, locator_.locate(Fault{NUMBER_OUT_OF_RANGE, start})});
        }
        return Json(nullptr);
      }
      value = negative ? -0.0 : 0.0;  // below the smallest subnormal: rounds to zero
    } else if (converted.ec != std::errc{} || converted.ptr != last) {
      return fail_at(INVALID_NUMBER, start);
    }
    return Json(value);
  }

  std::string_view text_;
  Reading reading_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  JsonReadNotes* notes_;
  JsonPath path_;
  Locator locator_;
};

}  // namespace

std::string JsonReadError::describe() const {
  return wording + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Json, JsonReadError> read_json(std::string_view text, Reading reading) {
  Reader reader(text, reading);
  std::expected<Json, Fault> value = reader.read_document();
  if (!value) return std::unexpected(locate(text, value.error()));
  return std::move(*value);
}

const Json* find_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::expected<NotedJson, JsonReadError> read_json_noting(std::string_view text) {
  NotedJson read;
  Reader reader(text, Reading::Lenient, &read.notes);
  std::expected<Json, Fault> value = reader.read_document();
  if (!value) return std::unexpected(locate(text, value.error()));
  read.value = std::move(*value);
  return read;
}

std::string write_json(const Json& value, Layout layout) {
  // nlohmann's writer already keeps every rule of the contract (its indented form included);
  // `replace` turns stray invalid UTF-8 in hand-built strings into U+FFFD instead of throwing.
  const int indent = layout == Layout::Indented ? 2 : -1;
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kestrova
