// Rehearsal controls: injected faults, the log of recent requests, and the per-token rate limit.
#pragma once

#include "answer.hpp"

#include <kestrova/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::sandbox {

/// A fault for the next `remaining` requests matching `method` ("*" for any) and `path` (exact, or
/// a prefix when it ends in "*"): wait `delay_ms`, then answer `status` with `headers` and `body`
/// instead of the marketplace (or let the marketplace answer when there is no status), and with
/// `close_mid_body` send only half of the body before closing the connection.
struct Fault {
  std::int64_t id = 0;
  std::string method = "*";
  std::string path;
  std::int64_t remaining = 1;
  std::optional<int> status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;
  std::int64_t delay_ms = 0;
  bool close_mid_body = false;
};

class FaultBook {
 public:
  /// Adds a fault from its JSON description; the fault as JSON, or a 422 naming the bad members.
  [[nodiscard]] Checked<Json> add(const Json& wanted);
  /// Consumes one use of the first fault matching the request, if any.
  [[nodiscard]] std::optional<Fault> take(std::string_view method, std::string_view path);
  [[nodiscard]] Json list() const;
  /// Removes all faults; how many there were.
  std::size_t clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::int64_t next_id_ = 1;
};

/// Bytes of JSON text the request log holds at most, whatever the number of entries.
inline constexpr std::size_t REQUEST_LOG_BYTES = 4 * 1024 * 1024;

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

/// At most `per_minute` requests per key in any sliding 60-second window; 0 means no limit.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(std::int64_t per_minute) : per_minute_(per_minute) {}
  /// Counts a request. Nothing when admitted; otherwise the whole seconds until the window has
  /// room again (at least 1). Refused requests do not count.
  [[nodiscard]] std::optional<std::int64_t> admit(const std::string& key, Clock::time_point now);
  [[nodiscard]] std::int64_t per_minute() const { return per_minute_; }
  void clear();

 private:
  std::int64_t per_minute_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Clock::time_point>> windows_;
};

}  // namespace kestrova::sandbox
