// The whole program as a function of its arguments, environment, streams and transport.
#pragma once

#include <kestrova/environment.hpp>
#include <kestrova/http.hpp>

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::cli {

/// Runs one invocation: `args` as the process got them (args[0] is the program path). Writes
/// results and requested help to `out`, envelopes and usage errors to `err`, and returns the exit
/// status (0 success or help, 1 to 9 by error kind, 64 usage error).
[[nodiscard]] int run(std::span<const std::string> args, const EnvLookup& env, std::ostream& out, std::ostream& err,
                      HttpTransport& transport);

}  // namespace kestrova::cli
