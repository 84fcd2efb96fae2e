// Request-log entries, their redaction, and the bounds of an entry and of the log.
#include "request_log.hpp"

#include "marketplace.hpp"
#include "time_text.hpp"
#include "validation.hpp"

#include <kestrova/ascii_case.hpp>
#include <kestrova/utf8.hpp>

#include <algorithm>
#include <span>

namespace kestrova::sandbox {
namespace {

// Member names whose values the log never keeps, matched in any case anywhere in a name
// ("credential", "api_key", "access_token", "new_password", ...).
constexpr std::string_view SECRET_NAME_PARTS[] = {"credential",  "password",     "passphrase", "passwd",
                                                  "secret",      "token",        "api_key",    "apikey",
                                                  "private_key", "authorization"};
// Short names of secrets, matched only as words: "pin" but not "shipping", "otp" but not "footprint".
constexpr std::string_view SECRET_WORDS[] = {"pin", "otp"};
// Header names whose values the log never keeps, matched in any case anywhere in a name.
constexpr std::string_view SECRET_HEADER_PARTS[] = {"auth", "token", "secret", "key", "session", "cookie"};
// Takes the place of a whole value, so nothing of the secret is left, not even its length or type.
constexpr std::string_view REDACTED = "[redacted]";
constexpr std::string_view MASKED = "***";

bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_letter(char c) {
  return is_lower(c) || is_upper(c);
}

// Where `part` (lower case) occurs in `text` in any case, from `from` on; npos when nowhere.
std::size_t find_in_any_case(std::string_view text, std::string_view part, std::size_t from = 0) {
  // `from` must not exceed the size of `text`. Only the bytes of `text` are lowered for the
  // comparison, so a `part` with an upper-case letter would never match. The result counts from
  // the start of `text`, not from `from`.
  const auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), part.begin(), part.end(),
                                 [](char a, char b) { return ascii_lower(a) == b; });
  return found == text.end() ? std::string_view::npos : static_cast<std::size_t>(found - text.begin());
}

// Matches inside longer names too: "X-Session-Id" holds "session". Short words that turn up in
// harmless names need `holds_word` instead.
bool holds_any(std::string_view text, std::span<const std::string_view> parts) {
  return std::ranges::any_of(
      parts, [text](std::string_view part) { return find_in_any_case(text, part) != std::string_view::npos; });
}

// Whether `text` holds `word` (lower case) in any case as a word of its own: not inside a longer
// run of letters, where a lower-case letter followed by an upper-case one starts a new word.
bool holds_word(std::string_view text, std::string_view word) {
  // A hit that is not a word does not end the search. In "spinPin" the "pin" at 1 fails because
  // 's' stands before it; the search goes on from 2 and finds "Pin" at 4, where 'n' followed by
  // 'P' starts a word.
  for (std::size_t at = find_in_any_case(text, word); at != std::string_view::npos;
       at = find_in_any_case(text, word, at + 1)) {
    const std::size_t end = at + word.size();
    const bool starts = at == 0 || !is_letter(text[at - 1]) || (is_lower(text[at - 1]) && is_upper(text[at]));
    // The same rule at the other end: "pinCode" ends the word at 'C', while in "pink" the 'k'
    // continues the run of letters, so it does not count.
    const bool ends = end == text.size() || !is_letter(text[end]) || (is_lower(text[end - 1]) && is_upper(text[end]));
    if (starts && ends) return true;
  }
  return false;
}

// Replaces, at any depth, the value of every member whose name names a secret; whether any was.
bool redact_members(Json& value) {
  bool changed = false;
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      // The whole value goes, even an object or an array, so there is no need to look further down
      // inside it.
      if (names_a_secret(name)) {
        member = std::string(REDACTED);
        changed = true;
      } else {
        // The call stands before `|| changed`: the other way round, the first redaction would
        // short-circuit the rest and leave later secrets in place.
        changed = redact_members(member) || changed;
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) changed = redact_members(element) || changed;
  }
  // Lets `kept_body` know whether the text has to be written anew. A bare string or number has no
  // members and yields false.
  return changed;
}

// A text as an entry keeps it, and whether it was cut to fit `max_bytes`.
struct Kept {
  std::string text;
  bool cut = false;
};

Kept kept(std::string_view text, std::size_t max_bytes) {
  // The flag compares the sizes before the cut, so a text of exactly `max_bytes` is whole and not
  // marked.
  return Kept{cut_utf8(text, max_bytes), text.size() > max_bytes};
}

// Redacts first and cuts afterwards. A JSON text cut first would no longer parse, and its secrets
// could then not be replaced one by one.
Kept kept_body(std::string_view text) {
  // Checked before parsing, so that a body with too many values is never built as a tree; it is
  // then treated like one that is not JSON.
  if (!too_many_json_values(text)) {
    if (auto parsed = read_json(text)) {
      if (redact_members(*parsed)) return kept(write_json(*parsed), LOGGED_BODY_BYTES);
      // With nothing redacted the body is kept as it was sent, with its own spacing and member
      // order, not as `write_json` would put it.
      return kept(text, LOGGED_BODY_BYTES);
    }
  }
  // Without a parsed tree there is no telling where a secret's value begins or ends, so a single
  // secret name anywhere in the text drops all of it. `cut` stays false, since this is redaction
  // and not truncation.
  if (names_a_secret(text)) return Kept{std::string(REDACTED)};
  return kept(text, LOGGED_BODY_BYTES);
}

void mark_truncated(Json& entry, std::string_view member) {
  // The array is made on first use, so an entry with nothing cut has no "truncated" member.
  if (!entry.contains("truncated")) entry["truncated"] = Json::array();
  entry["truncated"].push_back(std::string(member));
}

}  // namespace

// Both texts are built here, once, so that pages are only joined from strings later. The sequence
// number is given under the lock, which keeps the numbers in the order of `entries_`.
void RequestLog::record(Json entry) {
  const std::scoped_lock lock(mutex_);
  entry["seq"] = next_seq_;
  Entry kept{write_json(entry), {}};
  // Must come after the full text is written, since it takes these members out of the same object.
  for (const char* member : {"headers", "body", "files"}) entry.erase(member);
  kept.summary = write_json(entry);
  ++next_seq_;
  bytes_ += kept.full.size();
  entries_.push_back(std::move(kept));
  // Leaves the newest entry even when it alone exceeds `max_bytes_`. `bytes_` counts the full
  // texts only, so the same size has to be added and taken off. With a capacity of 200, the 201st
  // entry drops the first.
  while (entries_.size() > 1 && (entries_.size() > capacity_ || bytes_ > max_bytes_)) {
    bytes_ -= entries_.front().full.size();
    entries_.pop_front();
  }
  // The built page no longer matches the entries. Callers that still hold it keep their text
  // through the shared pointer.
  last_page_ = {};
}

std::shared_ptr<const std::string> RequestLog::page(std::size_t limit, LogView view) const {
  const std::scoped_lock lock(mutex_);
  // The text is tested first because an empty page also has a limit of 0 and the full view, and
  // would otherwise match such a request.
  if (last_page_.text && last_page_.limit == limit && last_page_.view == view) return last_page_.text;
  constexpr std::string_view OPEN = R"({"requests":[)";
  constexpr std::string_view CLOSE = "]}";
  // Avoids unsigned wrap-around when there are fewer entries than asked for. With 5 entries and a
  // limit of 2 it is 3, so entries 3 and 4 are shown; a limit of 0 gives an empty array.
  const std::size_t skip = entries_.size() > limit ? entries_.size() - limit : 0;
  const auto shown = [view](const Entry& entry) -> const std::string& {
    return view == LogView::Summary ? entry.summary : entry.full;
  };
  std::size_t size = OPEN.size() + CLOSE.size();
  // The extra byte is for the comma. Reserving the sum up front spares the growing text repeated
  // copies.
  for (std::size_t i = skip; i < entries_.size(); ++i) size += shown(entries_[i]).size() + 1;
  std::string text;
  text.reserve(size);
  text += OPEN;
  for (std::size_t i = skip; i < entries_.size(); ++i) {
    if (i != skip) text += ',';
    text += shown(entries_[i]);
  }
  text += CLOSE;
  last_page_ = Page{limit, view, std::make_shared<const std::string>(std::move(text))};
  return last_page_.text;
}

Json RequestLog::recent(std::size_t limit, LogView view) const {
  // `page` takes and releases the lock itself, so this must not hold it, and the parsing does not
  // keep `record` waiting.
  auto parsed = read_json(*page(limit, view));
  return parsed ? std::move((*parsed)["requests"]) : Json::array();
}

// `next_seq_` goes on counting, so a number is not given twice in the life of the log.
void RequestLog::clear() {
  const std::scoped_lock lock(mutex_);
  entries_.clear();
  bytes_ = 0;
  last_page_ = {};
}

bool names_a_secret(std::string_view name) {
  return holds_any(name, SECRET_NAME_PARTS) ||
         std::ranges::any_of(SECRET_WORDS, [name](std::string_view word) { return holds_word(name, word); });
}

std::string logged_body(std::string_view text) {
  return kept_body(text).text;
}

std::string masked_authorization(std::string_view value) {
  const auto space = value.find(' ');
  // Without a blank there is no scheme to tell apart, and the value may be the credential itself,
  // so all of it is masked.
  return space == std::string_view::npos ? std::string(MASKED) : std::string(value.substr(0, space)) + " ***";
}

std::string logged_header(std::string_view name, std::string_view value) {
  // Has to come before the next test: "authorization" holds "auth", which would mask the scheme as
  // well.
  if (iequals(name, "authorization") || iequals(name, "proxy-authorization")) return masked_authorization(value);
  if (holds_any(name, SECRET_HEADER_PARTS)) return std::string(MASKED);
  return cut_utf8(value, LOGGED_TEXT_BYTES);
}

Json log_entry(const httpd::RequestHead& head, std::string_view path, const Received& received) {
  Json entry{{"time", format_timestamp(now_ms())},
             {"method", cut_utf8(head.method, LOGGED_TEXT_BYTES)},
             {"path", std::string(path)},
             {"query", head.query}};
  bound_logged_text(entry, "path");
  bound_logged_text(entry, "query");
  Json headers = Json::object();
  bool headers_cut = false;
  for (const httpd::Header& header : head.headers) {
    // Names are lowered, so headers that differ only in case share one member and the last one's
    // value stays.
    headers[ascii_lowercase(header.name)] = logged_header(header.name, header.value);
    headers_cut = headers_cut || header.value.size() > LOGGED_TEXT_BYTES;
  }
  entry["headers"] = std::move(headers);
  if (headers_cut) mark_truncated(entry, "headers");
  Kept body = kept_body(received.body);
  entry["body"] = std::move(body.text);
  if (body.cut) mark_truncated(entry, "body");
  if (!received.uploads.empty()) {
    Json files = Json::array();
    for (const Upload& part : received.uploads) {
      // Tested before adding, so exactly LOGGED_FILES files are listed without a mark and one more
      // sets it. Only the size of a file's content is logged.
      if (files.size() == LOGGED_FILES) {
        mark_truncated(entry, "files");
        break;
      }
      files.push_back(Json{{"field", cut_utf8(part.field, LOGGED_TEXT_BYTES)},
                           {"filename", cut_utf8(part.filename, LOGGED_TEXT_BYTES)},
                           {"content_type", cut_utf8(part.content_type, LOGGED_TEXT_BYTES)},
                           {"size", part.content.size()}});
    }
    entry["files"] = std::move(files);
  }
  return entry;
}

void bound_logged_text(Json& entry, const std::string& member) {
  const auto found = entry.find(member);
  // A missing member or one that is not a string is left alone, so callers need not check first.
  if (found == entry.end() || !found->is_string() || found->get_ref<const std::string&>().size() <= LOGGED_TEXT_BYTES) {
    return;
  }
  *found = cut_utf8(found->get_ref<const std::string&>(), LOGGED_TEXT_BYTES);
  // Comes after the cut because it may add a member to `entry`, after which `found` must not be
  // relied on.
  mark_truncated(entry, member);
}

}  // namespace kestrova::sandbox
