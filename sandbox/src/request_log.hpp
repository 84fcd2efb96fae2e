// The log of recent requests behind GET /__sandbox/requests: what an entry keeps of a request, the
// secrets it never keeps, and the bounds on how much it holds.
#pragma once

#include "request_body.hpp"

#include <kestrova/json.hpp>

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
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

/// The last `capacity` requests, oldest first, and no more of them than fit in `max_bytes` of JSON
/// text (the newest entry is always kept).
class RequestLog {
 public:
  explicit RequestLog(std::size_t capacity, std::size_t max_bytes = REQUEST_LOG_BYTES)
      : capacity_(capacity), max_bytes_(max_bytes) {}
  /// Stores `entry` with a sequence number ("seq"), dropping the oldest entries past either bound.
  void record(Json entry);
  /// The newest `limit` entries, oldest first.
  [[nodiscard]] Json recent(std::size_t limit) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<Json, std::size_t>> entries_;  // each with its size as JSON text
  std::size_t capacity_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::int64_t next_seq_ = 1;
};

/// A body as the log keeps it, whatever the route: in JSON the value of every member whose name
/// names a secret ("credential", "api_key", "access_token", "new_password", ...) replaced by
/// "[redacted]"; a body that is not JSON but mentions such a name "[redacted]" whole; at most
/// LOGGED_BODY_BYTES of the rest.
[[nodiscard]] std::string logged_body(const std::string& text);

/// An authorization header as the log keeps it: the scheme and "***" ("Agent ***"), or "***".
[[nodiscard]] std::string masked_authorization(std::string_view value);

/// The entry for `req`: time, method, path, query, headers (connection details left out,
/// authorization masked), the body as `logged_body` keeps it, and the uploaded files' sizes.
[[nodiscard]] Json log_entry(const httplib::Request& req, const Received& received);

}  // namespace kestrova::sandbox
