// The environment seam: how the programs and the transport read environment variables, so that
// tests can hand them any environment without touching the process's own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// Looks up one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process's own environment: what each program's main hands on. A variable set to the empty
/// text is the empty text, not nothing.
[[nodiscard]] EnvLookup process_environment();

}  // namespace kestrova
