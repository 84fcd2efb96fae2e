// The sandbox's tables: creating them, filling them from seed data, wiping them for a reset.
#pragma once

#include "database.hpp"

#include <kestrova/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace kestrova::sandbox {

/// Creates the tables that do not exist yet.
[[nodiscard]] DbResult<void> create_schema(Transaction& tx);

/// What the database keeps of an agent token: its SHA-256 in lower-case hex. Tokens are looked up
/// by it, so a copy of the database file yields no token.
[[nodiscard]] std::string token_digest(const std::string& secret);

/// Replaces the tokens a database of an earlier version kept in clear by their digests; nothing
/// when it holds digests already.
[[nodiscard]] DbResult<void> hash_stored_tokens(Transaction& tx);

/// Whether seed data was loaded into this database (a resumed file keeps its state).
[[nodiscard]] DbResult<bool> is_seeded(const Transaction& tx);

/// Whether any sealed credential is stored (its key must then already exist).
[[nodiscard]] DbResult<bool> has_credentials(const Transaction& tx);

/// Checks `seed` and inserts it; a message naming the offending member when it is malformed.
/// Records the total money of the seed, which every later state must still add up to.
[[nodiscard]] std::expected<void, std::string> load_seed(Transaction& tx, const Json& seed);

/// Deletes every row (the key file stays).
[[nodiscard]] DbResult<void> wipe(Transaction& tx);

}  // namespace kestrova::sandbox
