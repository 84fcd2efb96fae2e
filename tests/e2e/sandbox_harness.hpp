// What the sandbox's whole-program tests share beside the launcher: the error envelope, the
// printed result, and a bare connection (raw_connection.hpp) for requests no well-behaved client
// would send.
#pragma once

#include "process.hpp"
#include "raw_connection.hpp"
#include "sandbox_launcher.hpp"

#include <kestrova/json.hpp>

#include <string>
#include <string_view>

namespace kestrova::test {

/// The one-line JSON error envelope kestrova prints on stderr.
inline std::string envelope(std::string_view code, std::string_view message) {
  return write_json(Json{{"error", std::string(code)}, {"message", std::string(message)}}) + "\n";
}

/// The JSON that a successful kestrova run printed, or null when stdout is not one JSON line.
inline Json output_json(const ProcessResult& r) {
  auto parsed = read_json(r.out);
  return parsed ? *parsed : Json(nullptr);
}

/// An agent's wallet balance in cents, read through kestrova get-wallet.
inline std::int64_t balance_of(const SandboxProcess& sb, std::string_view agent) {
  const ProcessResult r = sb.as(agent, {"get-wallet"});
  EXPECT_EQ(r.status, 0) << r.err;
  return output_json(r).value("balance_cents", std::int64_t{-1});
}

}  // namespace kestrova::test
