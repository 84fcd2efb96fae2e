// Request-log entries, their redaction, and the log's bounds.
#include "request_log.hpp"

#include "marketplace.hpp"
#include "time_text.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace kestrova::sandbox {
namespace {

// Member names whose values the log never keeps, matched in lower case anywhere in a name
// ("credential", "api_key", "access_token", "new_password", ...).
constexpr std::string_view SECRET_NAME_PARTS[] = {"credential", "password", "passphrase", "secret",
                                                  "token",      "api_key",  "apikey",     "private_key"};
constexpr std::string_view REDACTED = "[redacted]";

bool is_connection_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool names_a_secret(std::string_view text) {
  const std::string low = lower(text);
  return std::any_of(std::begin(SECRET_NAME_PARTS), std::end(SECRET_NAME_PARTS),
                     [&low](std::string_view part) { return low.find(part) != std::string::npos; });
}

// Replaces, at any depth, the value of every member whose name names a secret; whether any was.
bool redact_members(Json& value) {
  bool changed = false;
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (names_a_secret(name)) {
        member = std::string(REDACTED);
        changed = true;
      } else {
        changed = redact_members(member) || changed;
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) changed = redact_members(element) || changed;
  }
  return changed;
}

std::string raw_query(const httplib::Request& req) {
  const auto mark = req.target.find('?');
  return mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
}

}  // namespace

void RequestLog::record(Json entry) {
  const std::scoped_lock lock(mutex_);
  entry["seq"] = next_seq_++;
  const std::size_t size = write_json(entry).size();
  entries_.emplace_back(std::move(entry), size);
  bytes_ += size;
  while (entries_.size() > 1 && (entries_.size() > capacity_ || bytes_ > max_bytes_)) {
    bytes_ -= entries_.front().second;
    entries_.pop_front();
  }
}

Json RequestLog::recent(std::size_t limit) const {
  const std::scoped_lock lock(mutex_);
  Json list = Json::array();
  const std::size_t skip = entries_.size() > limit ? entries_.size() - limit : 0;
  for (std::size_t i = skip; i < entries_.size(); ++i) list.push_back(entries_[i].first);
  return list;
}

void RequestLog::clear() {
  const std::scoped_lock lock(mutex_);
  entries_.clear();
  bytes_ = 0;
}

std::string logged_body(const std::string& text) {
  std::string kept = text;
  if (auto parsed = read_json(text)) {
    if (redact_members(*parsed)) kept = write_json(*parsed);
  } else if (names_a_secret(text)) {
    return std::string(REDACTED);
  }
  return kept.size() > LOGGED_BODY_BYTES ? kept.substr(0, LOGGED_BODY_BYTES) + "..." : kept;
}

std::string masked_authorization(std::string_view value) {
  const auto space = value.find(' ');
  return space == std::string_view::npos ? "***" : std::string(value.substr(0, space)) + " ***";
}

Json log_entry(const httplib::Request& req, const Received& received) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    if (is_connection_header(name)) continue;
    const std::string key = lower(name);
    headers[key] = key == "authorization" ? masked_authorization(value) : value;
  }
  Json body = logged_body(received.body);
  Json files = Json::array();
  for (const Upload& part : received.uploads) {
    files.push_back(Json{{"field", part.field},
                         {"filename", part.filename},
                         {"content_type", part.content_type},
                         {"size", part.content.size()}});
  }
  Json entry{
      {"time", format_timestamp(now_ms())}, {"method", req.method},   {"path", req.path}, {"query", raw_query(req)},
      {"headers", std::move(headers)},      {"body", std::move(body)}};
  if (!files.empty()) entry["files"] = std::move(files);
  return entry;
}

}  // namespace kestrova::sandbox
