// Injected faults: answers, delays and cut connections an admin sets up for the requests to come.
#pragma once

#include "answer.hpp"

#include <kestrova/json.hpp>

#include <cstdint>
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

}  // namespace kestrova::sandbox
