// The catalog: the whole command surface as one JSON document, for agents.
#pragma once

#include <kestrova/command_line.hpp>

#include <kestrova/json.hpp>

namespace kestrova::cli {

/// {"commands": [...]}: one element per subcommand of `root` that runs a tool, in the tree's
/// order, with "args" (default, name, required, type per parameter, in name order), "command"
/// (the subcommand's name), "description", "scope", "tier" and "tool".
[[nodiscard]] Json build_catalog(const command_line::Command& root);

}  // namespace kestrova::cli
