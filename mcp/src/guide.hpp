// What kestrova-mcp tells an agent at the start about how its tools fit together.
#pragma once

#include "options.hpp"

#include <string>

namespace kestrova::mcp {

/// The `instructions` of initialize and server/discover: amounts, limits, held payments, unknown
/// outcomes and which tools this server offers under `access`.
[[nodiscard]] std::string agent_guide(ToolAccess access);

}  // namespace kestrova::mcp
