// The catalog: the whole command surface as one JSON document, for agents.
#pragma once

#include <kestrova/json.hpp>

namespace kestrova::cli {

/// {"commands": [...]}: one element per tool from a fresh tool_registry(), in registry order, with
/// "args" (default, name, required, type per parameter, in name order), "command", "description",
/// "scope", "tier" and "tool".
[[nodiscard]] Json build_catalog();

}  // namespace kestrova::cli
