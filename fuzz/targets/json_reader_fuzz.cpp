// Fuzzes read_json, the strict reader of server bodies and of agents' object options, against
// the library's own validator, and checks that whatever it accepts writes and re-reads unchanged.
#include "fuzz_checks.hpp"

#include <kestrova/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace {

using kestrova::Json;
using kestrova::fuzz::require;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Which texts our reader must accept: exactly those the library's validator accepts, less the
// rules we add on purpose. The validator skips a leading byte-order mark, takes a NUL byte outside
// a string for the end of the text, knows no depth limit and turns numbers beyond the range of a
// double into infinities; we reject all four.
bool should_accept(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  if (!Json::accept(text)) return false;
  if (text.starts_with(BYTE_ORDER_MARK)) return false;
  const Json value = Json::parse(text, nullptr, false);
  require(!value.is_discarded(), "the library parses what it accepts");
  return kestrova::fuzz::json_depth(value) <= kestrova::JSON_MAX_DEPTH && !kestrova::fuzz::has_non_finite(value);
}

void check_error(std::string_view text, const kestrova::JsonReadError& error) {
  require(!error.wording.empty(), "a read error has a wording");
  require(kestrova::fuzz::is_utf8(error.wording), "the wording is UTF-8");
  const auto breaks =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') + std::count(text.begin(), text.end(), '\r'));
  require(error.line >= 1 && error.line <= breaks + 1, "the error line lies within the text");
  require(error.column >= 1 && error.column <= text.size() + 1, "the error column lies within the text");
  const std::string described = error.describe();
  const std::string tail = " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
  require(described == error.wording + tail, "describe() is the wording, line and column");
}

void check_round_trip(const Json& value, kestrova::Layout layout) {
  const std::string text = kestrova::write_json(value, layout);
  require(kestrova::fuzz::is_utf8(text), "written JSON is UTF-8");
  if (layout == kestrova::Layout::Compact) {
    require(text.find('\n') == std::string::npos, "compact JSON is one line");
    require(std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
            "compact JSON holds no raw control characters");
  }
  const auto again = kestrova::read_json(text);
  require(again.has_value(), "written JSON reads back");
  require(kestrova::fuzz::same_json(*again, value), "written JSON reads back to the same value");
}

// The byte offset of a 1-based line and column, lines ending at line feeds; the text's size when
// there is no such place.
std::size_t offset_of(std::string_view text, const kestrova::JsonReadError& position) {
  std::size_t start = 0;
  for (std::size_t line = 1; line < position.line; ++line) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) return text.size();
    ++start;
  }
  return std::min(start + position.column - 1, text.size());
}

// The noting reader refuses what read_json refuses, for the same reason, except numbers beyond
// the range of a double; it reads what read_json reads to the same value, noting nothing out of
// range.
void check_noting(std::string_view text, const std::expected<Json, kestrova::JsonReadError>& strict) {
  const auto noted = kestrova::read_json_noting(text);
  if (strict) {
    require(noted.has_value(), "the noting reader reads what read_json reads");
    require(noted->notes.out_of_range.empty(), "nothing out of range in a text read_json reads");
    require(kestrova::fuzz::same_json(noted->value, *strict), "the noting reader reads the same value");
    return;
  }
  if (!noted) {
    require(noted.error().describe() == strict.error().describe() || strict.error().wording == "number out of range",
            "the noting reader refuses for read_json's reason");
    return;
  }
  require(!noted->notes.out_of_range.empty(), "a text read_json refuses is read only with a number noted");
  require(noted->notes.out_of_range.front().position.describe() == strict.error().describe(),
          "the first number noted is where read_json stops");
  for (const auto& number : noted->notes.out_of_range) {
    const std::size_t at = offset_of(text, number.position);
    require(at < text.size() && (text[at] == '-' || (text[at] >= '0' && text[at] <= '9')),
            "a noted number's line and column point at its first byte");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = kestrova::read_json(text);
  check_noting(text, ours);
  const bool expected = should_accept(text);
  if (!ours) {
    require(!expected, "a text the strict rules allow is rejected");
    check_error(text, ours.error());
    return 0;
  }
  require(expected, "a text the strict rules forbid is accepted");
  require(kestrova::fuzz::json_depth(*ours) <= kestrova::JSON_MAX_DEPTH, "accepted values respect the depth limit");
  require(kestrova::fuzz::same_json(*ours, Json::parse(text)), "the value read equals the library's reading");
  check_round_trip(*ours, kestrova::Layout::Compact);
  check_round_trip(*ours, kestrova::Layout::Indented);
  return 0;
}
