// ISO 8601 timestamps in UTC.
#include "time_text.hpp"

#include <chrono>
#include <cstdio>

namespace kestrova::sandbox {
namespace {

// Reads exactly `count` digits at `pos`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Checked up front, so the loop can index without a bounds test. On failure `pos` stays where it
  // was.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Moves `pos` only on a match, which lets callers try several characters in turn with ||.
bool take(std::string_view text, std::size_t& pos, char wanted) {
  if (pos >= text.size() || text[pos] != wanted) return false;
  ++pos;
  return true;
}

}  // namespace

std::int64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::string format_timestamp(std::int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> point{milliseconds(ms)};
  // Rounds down and not toward zero, so times before 1970 work: -1 ms falls on 1969-12-31 with
  // 23:59:59.999 left as the time of day.
  const sys_days day = floor<days>(point);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{point - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  return text;
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = digits(text, pos, 4);
  if (!y || !take(text, pos, '-')) return std::nullopt;
  const auto mo = digits(text, pos, 2);
  if (!mo || !take(text, pos, '-')) return std::nullopt;
  const auto d = digits(text, pos, 2);
  if (!d || !(take(text, pos, 'T') || take(text, pos, 't') || take(text, pos, ' '))) return std::nullopt;
  const auto h = digits(text, pos, 2);
  if (!h || !take(text, pos, ':')) return std::nullopt;
  const auto mi = digits(text, pos, 2);
  if (!mi || !take(text, pos, ':')) return std::nullopt;
  const auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;
  std::int64_t millis = 0;
  if (take(text, pos, '.')) {
    std::size_t count = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
      // Digits past the third are consumed but dropped, so ".123456" gives 123.
      if (count < 3) millis = millis * 10 + (text[pos] - '0');
    }
    if (count == 0) return std::nullopt;
    // Short fractions are scaled up: ".5" becomes 500.
    for (; count < 3; ++count) millis *= 10;
  }
  std::int64_t offset_minutes = 0;
  // Nothing to do for Z: the offset stays 0, just as when no zone is given.
  if (take(text, pos, 'Z') || take(text, pos, 'z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = digits(text, pos, 2);
    // The result is ignored because the colon is optional.
    take(text, pos, ':');
    const auto om = digits(text, pos, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  }
  // Text left over after the zone makes the whole timestamp invalid.
  if (pos != text.size()) return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // The calendar check catches dates such as February 30 and must come before the conversion to
  // days. A leap second written as 60 is refused.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const std::int64_t day_ms = sys_days(ymd).time_since_epoch().count() * MS_PER_DAY;
  // The offset is subtracted to get UTC: "1970-01-02T00:00:00+01:00" is 86400000 - 3600000 =
  // 82800000.
  return day_ms + ((*h * 60 + *mi) * 60 + *s) * std::int64_t{1000} + millis - offset_minutes * 60'000;
}

}  // namespace kestrova::sandbox
