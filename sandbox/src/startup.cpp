// The seed and the state the sandbox starts from.
#include "startup.hpp"

#include "store.hpp"

#include <fstream>
#include <sstream>
#include <utility>

namespace kestrova::sandbox {
namespace {

// Prepares what the server runs on: a parsed seed, an open database and the vault for credentials.
// open_state does its schema, token and seeding work in one write transaction, and each failed
// step returns its message before the commit.
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read seed file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Runs before the database is opened, so an unreadable or malformed seed stops the start even if
// the database is already seeded.
std::expected<Json, std::string> read_seed(const SandboxOptions& options) {
  std::string seed_text;
  if (options.seed_path.empty()) {
    seed_text = std::string(embedded_seed());
  } else {
    auto text = read_file(options.seed_path);
    if (!text) return std::unexpected(std::move(text.error()));
    seed_text = std::move(*text);
  }
  auto seed = read_json(seed_text);
  if (!seed) return std::unexpected("seed is not JSON: " + seed.error().describe());
  return std::move(*seed);
}

std::expected<Vault, std::string> open_state(Database& db, const SandboxOptions& options, const Json& seed) {
  if (auto opened = db.open(options.db_path); !opened) return std::unexpected(opened.error().what);
  auto tx = db.begin(TxMode::Write);
  if (!tx) return std::unexpected(tx.error().what);
  if (auto created = create_schema(*tx); !created) return std::unexpected(created.error().what);
  if (auto hashed = hash_stored_tokens(*tx); !hashed) return std::unexpected(hashed.error().what);
  auto seeded = is_seeded(*tx);
  if (!seeded) return std::unexpected(seeded.error().what);
  // A database file from an earlier run keeps its contents, and the given seed isn't loaded into
  // it.
  if (!*seeded) {
    if (auto loaded = load_seed(*tx, seed); !loaded) return std::unexpected(loaded.error());
  }
  auto sealed = has_credentials(*tx);
  if (!sealed) return std::unexpected(sealed.error().what);
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().what);
  if (options.db_path.empty()) return Vault::ephemeral();
  // Sealed credentials need the key they were sealed with, so a fresh key is allowed only while
  // none exist. For "shop.db" the key file is "shop.db.key".
  return Vault::from_key_file(options.db_path + ".key", *sealed ? KeyCreation::Refused : KeyCreation::Allowed);
}

}  // namespace kestrova::sandbox
