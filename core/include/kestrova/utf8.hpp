// The one UTF-8 decoder of the system: the JSON reader, the checks of text that arrives from outside
// (arguments, environment) and the names of uploaded files all read UTF-8 through it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova {

/// One well-formed UTF-8 sequence: the code point it encodes and its length in bytes (1 to 4).
struct Utf8Sequence {
  char32_t code_point = 0;
  std::size_t length = 0;
  friend bool operator==(const Utf8Sequence&, const Utf8Sequence&) = default;
};

/// The bytes at the start of a text that are no UTF-8 sequence: the length of their maximal
/// ill-formed subpart (1 to 3), the bytes that one U+FFFD stands for.
struct Utf8Fault {
  std::size_t length = 0;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

/// Decodes the sequence at the start of `text`, which must not be empty. Overlong forms, UTF-16
/// surrogates, values past U+10FFFF and sequences cut short are faults.
[[nodiscard]] std::expected<Utf8Sequence, Utf8Fault> decode_utf8(std::string_view text);

/// Whether `text` is well-formed UTF-8: every sequence in it decodes.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

/// `text` with each maximal ill-formed subpart replaced by one U+FFFD, as Unicode recommends.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

/// `text` when it has at most `max_bytes` bytes; else its first bytes up to that bound, ended
/// where a character starts (unless the text is no UTF-8 there), followed by "...".
[[nodiscard]] std::string cut_utf8(std::string_view text, std::size_t max_bytes);

/// Appends the UTF-8 form of `code_point`, which must be at most U+10FFFF and no surrogate.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace kestrova
