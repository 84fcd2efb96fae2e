// One request from the server's side: the dashboard's files and the admin API below /__sandbox;
// everything else goes through the injected faults, the latency, the marketplace's API and the
// request log before its answer is written.
#pragma once

#include "admin_api.hpp"
#include "authentication.hpp"
#include "marketplace.hpp"
#include "request_body.hpp"

#include <httplib.h>

#include <cstdint>
#include <string_view>

namespace kestrova::sandbox {

class RequestHandler {
 public:
  /// `latency_ms` delays every answer outside /__sandbox; `rate_limit` is per token and minute (0: none).
  RequestHandler(Marketplace& market, std::string_view admin_token, std::int64_t latency_ms, std::int64_t rate_limit);

  /// Writes the answer to `req`, whose body was read into `received`, into `res`.
  void handle(const httplib::Request& req, httplib::Response& res, Received received);

 private:
  Marketplace& market_;
  AdminSecret admin_secret_;
  std::int64_t latency_ms_;
  Rehearsal rehearsal_;
};

}  // namespace kestrova::sandbox
