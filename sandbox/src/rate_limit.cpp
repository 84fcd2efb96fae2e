// The sliding rate-limit window and its refusal.
#include "rate_limit.hpp"

#include <algorithm>

namespace kestrova::sandbox {

// Keeps the times of admitted requests for each key, oldest first. admit drops those a full minute
// old, then counts the rest; clear forgets every key. Both hold mutex_ while touching windows_.
std::optional<std::int64_t> RateLimiter::admit(const std::string& key, Clock::time_point now) {
  if (per_minute_ <= 0) return std::nullopt;
  constexpr auto WINDOW = std::chrono::seconds(60);
  const std::scoped_lock lock(mutex_);
  auto& window = windows_[key];
  while (!window.empty() && window.front() + WINDOW <= now) window.pop_front();
  if (static_cast<std::int64_t>(window.size()) < per_minute_) {
    window.push_back(now);
    return std::nullopt;
  }
  // Room returns when the oldest time expires: admitted at 10 s and asked at 69.5 s, the wait of
  // 0.5 s rounds up to 1.
  const auto wait = window.front() + WINDOW - now;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return std::max<std::int64_t>(1, seconds);
}

void RateLimiter::clear() {
  const std::scoped_lock lock(mutex_);
  windows_.clear();
}

Answer rate_limited(std::int64_t per_minute, std::int64_t wait_seconds) {
  Answer answer =
      detail_text(429, "Rate limit exceeded: at most " + std::to_string(per_minute) + " requests per minute per token");
  answer.headers.emplace_back("Retry-After", std::to_string(wait_seconds));
  return answer;
}

}  // namespace kestrova::sandbox
