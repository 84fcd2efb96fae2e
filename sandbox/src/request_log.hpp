// The log of recent requests behind GET /__sandbox/requests: what an entry keeps of a request, the
// secrets it never keeps, and the bounds on how much one entry and the whole log hold.
#pragma once

#include "request_body.hpp"

#include <kestrova/httpd.hpp>
#include <kestrova/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::sandbox {

/// Requests kept for GET /__sandbox/requests.
inline constexpr std::size_t REQUEST_LOG_CAPACITY = 200;
/// Bytes of JSON text the request log holds at most, whatever the number of entries.
inline constexpr std::size_t REQUEST_LOG_BYTES = 4 * 1024 * 1024;
/// Bytes of one request body an entry keeps; a longer body is cut there and marked with "...".
inline constexpr std::size_t LOGGED_BODY_BYTES = 64 * 1024;
/// Bytes of any other text an entry keeps: the path, the query, each header value, each file's
/// name and type, the message an agent saw.
inline constexpr std::size_t LOGGED_TEXT_BYTES = 2 * 1024;
/// Uploaded files an entry lists.
inline constexpr std::size_t LOGGED_FILES = 20;

/// How much of each entry GET /__sandbox/requests returns.
enum class LogView {
  Full,     ///< everything kept
  Summary,  ///< the dashboard's columns: no headers, body or files
};

/// The last `capacity` requests, oldest first, and no more of them than fit in `max_bytes` of JSON
/// text (the newest entry is always kept). Entries are kept as JSON text, and the page last asked
/// for is kept built until the log changes, so that many clients asking for the same page share one
/// text instead of each building its own.
class RequestLog {
 public:
  explicit RequestLog(std::size_t capacity, std::size_t max_bytes = REQUEST_LOG_BYTES)
      : capacity_(capacity), max_bytes_(max_bytes) {}
  /// Stores `entry` with a sequence number ("seq"), dropping the oldest entries past either bound.
  void record(Json entry);
  /// The answer to GET /__sandbox/requests: {"requests": [the newest `limit` entries, oldest first]}.
  [[nodiscard]] std::shared_ptr<const std::string> page(std::size_t limit, LogView view = LogView::Full) const;
  /// The newest `limit` entries, oldest first.
  [[nodiscard]] Json recent(std::size_t limit, LogView view = LogView::Full) const;
  void clear();

 private:
  struct Entry {
    std::string full;     // the entry as JSON text
    std::string summary;  // the same without headers, body and files
  };
  struct Page {
    std::size_t limit = 0;
    LogView view = LogView::Full;
    std::shared_ptr<const std::string> text;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::size_t capacity_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::int64_t next_seq_ = 1;
  mutable Page last_page_;
};

/// Whether a member or header name names a secret: it holds, in any case, "credential",
/// "password", "passphrase", "passwd", "secret", "token", "api_key", "apikey", "private_key" or
/// "authorization", or the word "pin" or "otp" ("pin", "PIN_code", "userPin"; not "shipping").
[[nodiscard]] bool names_a_secret(std::string_view name);

/// A body as the log keeps it, whatever the route: in JSON the value of every member whose name
/// names a secret replaced by "[redacted]"; a body that is not JSON (or too large to read as
/// JSON) but names a secret "[redacted]" whole; at most LOGGED_BODY_BYTES of the rest.
[[nodiscard]] std::string logged_body(std::string_view text);

/// An authorization header as the log keeps it: the scheme and "***" ("Agent ***"), or "***".
[[nodiscard]] std::string masked_authorization(std::string_view value);

/// A header's value as the log keeps it: Authorization and Proxy-Authorization masked but for
/// their scheme; "***" for Cookie, Set-Cookie and any header whose name holds "auth", "token",
/// "secret", "key", "session" or "cookie"; any other value cut at LOGGED_TEXT_BYTES.
[[nodiscard]] std::string logged_header(std::string_view name, std::string_view value);

/// The entry for a request with `head` to the decoded `path`: time, method, path, query, headers
/// (names in lower case, values as `logged_header` keeps them), the body as `logged_body` keeps
/// it, and the first LOGGED_FILES uploaded files with their sizes. "truncated" names the members
/// that were cut ("body", "path", "query", "headers", "files").
[[nodiscard]] Json log_entry(const httpd::RequestHead& head, std::string_view path, const Received& received);

/// Cuts `entry[member]`, a text, at LOGGED_TEXT_BYTES, and names it in "truncated" when it was.
void bound_logged_text(Json& entry, const std::string& member);

}  // namespace kestrova::sandbox
