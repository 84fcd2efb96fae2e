// The per-token rate limit: a sliding one-minute window per agent, and the 429 that refuses a request.
#pragma once

#include "answer.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova::sandbox {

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

/// 429 naming the limit, with "Retry-After" the `wait_seconds` that `admit` gave.
[[nodiscard]] Answer rate_limited(std::int64_t per_minute, std::int64_t wait_seconds);

}  // namespace kestrova::sandbox
