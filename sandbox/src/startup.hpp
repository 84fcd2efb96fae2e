// What the sandbox opens before it listens: the seed, the database with its tables and seed data,
// and the key that seals credentials.
#pragma once

#include "database.hpp"
#include "options.hpp"
#include "vault.hpp"

#include <kestrova/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace kestrova::sandbox {

/// The seed built into the program (sandbox/seed/seed.json at build time).
[[nodiscard]] std::string_view embedded_seed();

/// The seed of `options.seed_path`, or the built-in one when it is empty; a message naming the
/// unreadable file or saying why the text is not JSON.
[[nodiscard]] std::expected<Json, std::string> read_seed(const SandboxOptions& options);

/// Opens the state: schema, seed on first use, and the key that matches the database (a fresh one
/// in memory when the database is). A message naming what failed.
[[nodiscard]] std::expected<Vault, std::string> open_state(Database& db, const SandboxOptions& options,
                                                           const Json& seed);

}  // namespace kestrova::sandbox
