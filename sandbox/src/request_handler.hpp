// One request from the server's side: the dashboard's files and the admin API below /__sandbox;
// everything else goes through the injected faults, the latency, the marketplace's API and the
// request log before its answer is sent.
#pragma once

#include "admin_api.hpp"
#include "authentication.hpp"
#include "marketplace.hpp"

#include <kestrova/httpd.hpp>

#include <cstdint>
#include <string_view>

namespace kestrova::sandbox {

class RequestHandler {
 public:
  /// `latency_ms` delays every answer outside /__sandbox; `rate_limit` is per token and minute (0: none).
  RequestHandler(Marketplace& market, std::string_view admin_token, std::int64_t latency_ms, std::int64_t rate_limit);

  /// Answers `request` through `reply`. Outside /__sandbox the log entry begins and a fault is
  /// taken now; a delay (the latency and the fault's) then passes on a timer, holding no worker,
  /// and only after it does the marketplace act and answer, whether or not the client is still there.
  void handle(httpd::Request request, const httpd::Reply& reply);

 private:
  struct Call;
  void finish(Call& call, const httpd::Reply& reply);

  Marketplace& market_;
  AdminSecret admin_secret_;
  std::int64_t latency_ms_;
  Rehearsal rehearsal_;
};

}  // namespace kestrova::sandbox
