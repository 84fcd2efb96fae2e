// Agents, health, reset and the money ledger of the marketplace.
#include "marketplace.hpp"

#include "rows.hpp"
#include "store.hpp"
#include "time_text.hpp"

#include <iostream>
#include <sstream>

namespace kestrova::sandbox {

// Looks up callers by token, reports health, restores the seed state and checks that no money has
// appeared or vanished. Each method opens its own transaction and reads through it, and errors
// return before commit_with is reached. Tokens are matched by digest against the agents table, so
// plain tokens come only from the request or from the seed. An unknown token is a successful
// result holding no caller, which is distinct from a database failure.
Checked<std::optional<Caller>> Marketplace::authenticate(std::string_view token) {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return std::unexpected(tx.error());
  auto q = tx->prepare(
      "SELECT a.name, a.user_id, u.username, a.scopes, a.per_tx_limit_cents, a.balance_limit_cents,"
      " a.daily_spend_cents, u.payments_held FROM agents a JOIN users u ON u.id = a.user_id"
      " WHERE a.token_sha256 = ?");
  q.bind(token_digest(std::string(token)));
  auto row = q.next();
  if (!row) return std::unexpected(db_failure(row.error()));
  if (!*row) return std::optional<Caller>();
  Caller caller;
  caller.agent = q.text(0);
  caller.user_id = q.integer(1);
  caller.username = q.text(2);
  // Scopes are stored as one text split at whitespace: "a b  c" gives three entries, and an empty
  // text gives none.
  std::istringstream scopes(q.text(3));
  for (std::string scope; scopes >> scope;) caller.scopes.push_back(scope);
  caller.per_tx_limit = q.optional_integer(4);
  caller.balance_limit = q.optional_integer(5);
  caller.daily_spend = q.optional_integer(6);
  caller.payments_held = q.integer(7) != 0;
  return std::optional<Caller>(std::move(caller));
}

// Starts from the seed, since only it has the plain tokens, and keeps an agent only when name and
// token digest both match a row.
Checked<Json> Marketplace::agent_tokens() {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return std::unexpected(tx.error());
  Json tokens = Json::object();
  const Json& agents = seed_.is_object() ? seed_.value("agents", Json::array()) : Json::array();
  for (const Json& agent : agents.is_array() ? agents : Json::array()) {
    // A malformed seed entry is skipped, so the typed reads below always find strings.
    if (!agent.is_object() || !agent.value("name", Json()).is_string() || !agent.value("token", Json()).is_string()) {
      continue;
    }
    const std::string name = agent["name"].get<std::string>();
    const std::string token = agent["token"].get<std::string>();
    auto q = tx->prepare("SELECT 1 FROM agents WHERE name = ? AND token_sha256 = ?");
    q.bind(name).bind(token_digest(token));
    auto row = q.next();
    if (!row) return std::unexpected(db_failure(row.error()));
    if (*row) tokens[name] = token;
  }
  return tokens;
}

// Runs a trivial query so that "ok" also means the database answered.
Answer Marketplace::health() {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  auto q = tx->prepare("SELECT 1");
  if (auto row = q.next(); !row) return db_failure(row.error());
  return commit_with(*tx, ok(Json{{"status", "ok"}, {"service", "kestrova-sandbox"}, {"database", "ok"}}));
}

// Wiping and reloading share one write transaction, and commit_with is reached only after both
// succeed.
Answer Marketplace::reset() {
  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  if (auto wiped = wipe(*tx); !wiped) return db_failure(wiped.error());
  if (auto loaded = load_seed(*tx, seed_); !loaded) {
    // The reason goes to stderr, while the client gets just the general internal error.
    std::cerr << "kestrova-sandbox: " << loaded.error() << '\n';
    return internal_error();
  }
  return commit_with(*tx, ok(Json{{"status", "reset"}}));
}

Answer Marketplace::ledger() {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  // One statement reads all four figures, so they describe the same state. A sum over no rows is
  // NULL, hence the COALESCE to 0. Withdrawals are stored as negative amounts and negated here.
  auto q = tx->prepare(
      "SELECT (SELECT COALESCE(SUM(balance_cents), 0) FROM wallets),"
      " (SELECT COALESCE(SUM(escrow_cents), 0) FROM orders),"
      " (SELECT COALESCE(-SUM(amount_cents), 0) FROM ledger WHERE kind = 'withdrawal'),"
      " (SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'seed_total_cents')");
  auto row = q.next();
  if (!row) return db_failure(row.error());
  const std::int64_t wallets = q.integer(0);
  const std::int64_t escrow = q.integer(1);
  const std::int64_t withdrawn = q.integer(2);
  const std::int64_t seeded = q.integer(3);
  // The newest entries, so a person sees where the money went and which decisions were taken.
  auto recent = tx->prepare(
      "SELECT l.id, u.username, l.kind, l.amount_cents, l.order_id, l.agent, l.created_ms FROM ledger l"
      " JOIN users u ON u.id = l.user_id ORDER BY l.id DESC LIMIT 50");
  Json entries = Json::array();
  for (;;) {
    auto next = recent.next();
    if (!next) return db_failure(next.error());
    if (!*next) break;
    entries.push_back(Json{{"id", recent.integer(0)},
                           {"username", recent.text(1)},
                           {"kind", recent.text(2)},
                           {"amount_cents", recent.integer(3)},
                           {"order_id", recent.is_null(4) ? Json(nullptr) : Json(recent.integer(4))},
                           {"agent", recent.is_null(5) ? Json(nullptr) : Json(recent.text(5))},
                           {"created_at", format_timestamp(recent.integer(6))}});
  }
  // Money only moves between these places: wallets 70000, escrow 20000 and withdrawn 10000 give
  // 100000, which is balanced only if the seed total is also 100000.
  return commit_with(*tx, ok(Json{{"wallets_cents", wallets},
                                  {"escrow_cents", escrow},
                                  {"withdrawn_cents", withdrawn},
                                  {"total_cents", wallets + escrow + withdrawn},
                                  {"seed_total_cents", seeded},
                                  {"balanced", wallets + escrow + withdrawn == seeded},
                                  {"entries", std::move(entries)}}));
}

}  // namespace kestrova::sandbox
