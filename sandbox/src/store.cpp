// Schema and seed data of the sandbox.
#include "store.hpp"

#include "money.hpp"
#include "time_text.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::sandbox {
namespace {

// Defines the SQLite tables and moves a JSON seed into them, inside a transaction the caller
// passes in and must commit, since nothing here does. The tables have to exist before load_seed
// runs; it calls one loader per seed list, and each loader checks a row with SeedReader before
// inserting it and stops at the first problem. Errors travel up as texts, so a failed load may
// leave earlier rows in the open transaction for the caller to roll back. The seed_total_cents row
// in meta is both the recorded money and the mark that is_seeded looks for, and wipe removes it
// with everything else.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL,
  payments_held INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS wallets (
  user_id INTEGER PRIMARY KEY REFERENCES users(id), balance_cents INTEGER NOT NULL CHECK (balance_cents >= 0));
CREATE TABLE IF NOT EXISTS agents (
  token_sha256 TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, user_id INTEGER NOT NULL REFERENCES users(id),
  scopes TEXT NOT NULL, per_tx_limit_cents INTEGER, balance_limit_cents INTEGER, daily_spend_cents INTEGER);
CREATE TABLE IF NOT EXISTS categories (id INTEGER PRIMARY KEY, name TEXT NOT NULL, attribute_schema TEXT);
CREATE TABLE IF NOT EXISTS items (
  id INTEGER PRIMARY KEY, seller_id INTEGER NOT NULL REFERENCES users(id),
  category_id INTEGER NOT NULL REFERENCES categories(id), title TEXT NOT NULL, description TEXT NOT NULL,
  price_cents INTEGER NOT NULL CHECK (price_cents > 0), condition TEXT, structured_attributes TEXT NOT NULL,
  image_ids TEXT NOT NULL, trust_score REAL, status TEXT NOT NULL, created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS images (
  id TEXT PRIMARY KEY, owner_id INTEGER NOT NULL REFERENCES users(id), filename TEXT NOT NULL,
  content_type TEXT NOT NULL, size INTEGER NOT NULL, data BLOB NOT NULL, created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS orders (
  id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL REFERENCES items(id),
  buyer_id INTEGER NOT NULL REFERENCES users(id), seller_id INTEGER NOT NULL REFERENCES users(id),
  quantity INTEGER NOT NULL CHECK (quantity >= 1), unit_price_cents INTEGER NOT NULL, total_cents INTEGER NOT NULL,
  status TEXT NOT NULL, escrow_cents INTEGER NOT NULL DEFAULT 0 CHECK (escrow_cents >= 0),
  created_ms INTEGER NOT NULL, paid_ms INTEGER, delivered_ms INTEGER, completed_ms INTEGER);
CREATE TABLE IF NOT EXISTS credentials (
  order_id INTEGER PRIMARY KEY REFERENCES orders(id), nonce BLOB NOT NULL, ciphertext BLOB NOT NULL,
  tag BLOB NOT NULL, created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ledger (
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), kind TEXT NOT NULL,
  amount_cents INTEGER NOT NULL, order_id INTEGER, agent TEXT, created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS conversations (
  id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL REFERENCES items(id),
  buyer_id INTEGER NOT NULL REFERENCES users(id), seller_id INTEGER NOT NULL REFERENCES users(id),
  created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL, UNIQUE (item_id, buyer_id));
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY, conversation_id INTEGER NOT NULL REFERENCES conversations(id),
  sender_id INTEGER NOT NULL REFERENCES users(id), type TEXT NOT NULL, text TEXT NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS reviews (
  order_id INTEGER PRIMARY KEY REFERENCES orders(id), reason TEXT NOT NULL, state TEXT NOT NULL,
  created_ms INTEGER NOT NULL, decided_ms INTEGER);
CREATE INDEX IF NOT EXISTS messages_by_time ON messages (conversation_id, created_ms);
CREATE INDEX IF NOT EXISTS ledger_by_agent ON ledger (agent, kind, created_ms);
)sql";

// Children before parents, so foreign keys never object.
constexpr std::array<std::string_view, 13> TABLES = {"messages", "conversations", "ledger", "reviews",    "credentials",
                                                     "orders",   "images",        "items",  "categories", "agents",
                                                     "wallets",  "users",         "meta"};

// Reads members of one seed object and remembers the first problem with its path.
class SeedReader {
 public:
  // A value that is not an object is noted at once. The accessors then find no members, and their
  // own complaints cannot replace this first one.
  SeedReader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) fail("", "must be an object");
  }
  // Returns 0 after noting a problem, so callers can read all members in a row and test problem()
  // once before they use any value. A float such as 5.0 is refused, not rounded.
  [[nodiscard]] std::int64_t integer(const char* key) {
    const Json* v = find(key);
    if (v == nullptr || !v->is_number_integer()) return fail(key, "must be an integer"), 0;
    return v->get<std::int64_t>();
  }
  // Missing and null both mean no value. Anything else goes through integer(), so a wrong type is
  // still reported rather than treated as absent.
  [[nodiscard]] std::optional<std::int64_t> optional_integer(const char* key) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return integer(key);
  }
  // An empty text passes; callers that need content must check for it themselves, as load_agents
  // does for the token.
  [[nodiscard]] std::string text(const char* key) {
    const Json* v = find(key);
    if (v == nullptr || !v->is_string()) return fail(key, "must be a string"), std::string();
    return v->get<std::string>();
  }
  // Only a missing flag defaults to false. An explicit null is a problem here, unlike in
  // optional_integer().
  [[nodiscard]] bool flag(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return fail(key, "must be true or false"), false;
    return v->get<bool>();
  }
  // Missing and null look the same to the caller: both give a null value. The fallback is static
  // because a reference to it is returned.
  [[nodiscard]] const Json& member(const char* key) {
    static const Json NONE;
    const Json* v = find(key);
    return v != nullptr ? *v : NONE;
  }
  [[nodiscard]] const std::string& problem() const { return problem_; }
  // Keeps the first problem only, so later failures that follow from it do not hide the cause. For
  // where_ "users[2]" and key "id" the text starts "seed: users[2].id"; an empty key leaves out
  // the dot and names the row itself.
  void fail(std::string_view key, std::string_view what) {
    if (problem_.empty())
      problem_ = "seed: " + where_ + (key.empty() ? "" : "." + std::string(key)) + " " + std::string(what);
  }

 private:
  // The object check comes first because the accessors may still be called after the constructor
  // has noted a non-object.
  const Json* find(const char* key) const {
    if (!object_.is_object()) return nullptr;
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // Held by reference, so the value given to the constructor must outlive the reader. A temporary
  // passed there would dangle.
  const Json& object_;
  std::string where_;
  std::string problem_;
};

// Gives a list that can be iterated in every case. A missing list is allowed and counts as empty;
// one of the wrong type also comes back empty, but sets `problem`, which the loader returns after
// its loop has run zero times.
const Json& seed_list(const Json& seed, const char* key, std::string& problem) {
  static const Json EMPTY = Json::array();
  // Tested before the lookup below, because indexing a const object with a key it lacks is not
  // allowed.
  if (!seed.contains(key)) return EMPTY;
  const Json& list = seed[key];
  if (!list.is_array() && problem.empty()) problem = std::string("seed: ") + key + " must be an array";
  return list.is_array() ? list : EMPTY;
}

std::string db_problem(const DbError& e) {
  return "seed: " + e.what;
}

// A missing or null time means now, so a seed without dates gets fresh rows. Its problems are
// returned directly instead of going through the reader, so callers must test this result as well
// as r.problem().
std::expected<std::int64_t, std::string> seed_time(SeedReader& r, const char* key) {
  const Json& value = r.member(key);
  if (value.is_null()) return now_ms();
  if (!value.is_string()) return std::unexpected(std::string("seed: ") + key + " must be a timestamp text");
  const auto ms = parse_timestamp(value.get<std::string>());
  if (!ms) return std::unexpected(std::string("seed: ") + key + " is not a timestamp: " + value.get<std::string>());
  return *ms;
}

// Writes a user and its wallet together and adds the wallet to `total`, which load_seed stores
// once all lists are in.
std::expected<void, std::string> load_users(Transaction& tx, const Json& seed, std::int64_t& total) {
  std::string problem;
  const Json& users = seed_list(seed, "users", problem);
  std::size_t index = 0;
  for (const Json& u : users) {
    SeedReader r(u, "users[" + std::to_string(index++) + "]");
    const std::int64_t id = r.integer("id");
    const std::string username = r.text("username");
    // A display name that is missing or not a text falls back to the username instead of failing
    // the seed.
    const std::string display = r.member("display_name").is_string() ? r.text("display_name") : username;
    const bool held = r.flag("payments_held");
    const std::int64_t wallet = r.optional_integer("wallet_cents").value_or(0);
    // Checked here so the message names the member; the table's own CHECK would refuse only
    // negative balances.
    if (wallet < 0 || wallet > MAX_CENTS) r.fail("wallet_cents", "must be between 0 and " + std::to_string(MAX_CENTS));
    // Nothing of this row has been written yet. The placeholder values that failed reads returned
    // must not get past this point.
    if (!r.problem().empty()) return std::unexpected(r.problem());
    auto ins = tx.prepare("INSERT INTO users (id, username, display_name, payments_held) VALUES (?, ?, ?, ?)");
    if (auto done = ins.bind(id).bind(username).bind(display).bind(std::int64_t{held ? 1 : 0}).run(); !done) {
      return std::unexpected(db_problem(done.error()));
    }
    // Each user gets a wallet row, with a balance of 0 when the seed names none.
    auto wal = tx.prepare("INSERT INTO wallets (user_id, balance_cents) VALUES (?, ?)");
    if (auto done = wal.bind(id).bind(wallet).run(); !done) return std::unexpected(db_problem(done.error()));
    total += wallet;
  }
  return problem.empty() ? std::expected<void, std::string>{} : std::unexpected(problem);
}

// Stores each agent with the digest of its token, never the token, and with its scopes as one
// text. A limit that is missing or null is stored as NULL.
std::expected<void, std::string> load_agents(Transaction& tx, const Json& seed) {
  std::string problem;
  const Json& agents = seed_list(seed, "agents", problem);
  std::size_t index = 0;
  for (const Json& a : agents) {
    SeedReader r(a, "agents[" + std::to_string(index++) + "]");
    const std::string name = r.text("name");
    const std::string token = r.text("token");
    const std::int64_t user = r.integer("user_id");
    std::string scopes;
    const Json& list = r.member("scopes");
    if (!list.is_array()) r.fail("scopes", "must be an array of scope texts");
    // The conditional yields a temporary array, which the loop keeps alive until it ends. A wrong
    // type gives an empty one, so the problem noted above is the only effect.
    for (const Json& s : list.is_array() ? list : Json::array()) {
      if (!s.is_string()) {
        r.fail("scopes", "must be an array of scope texts");
        break;
      }
      // Scopes are joined with single spaces: "a" and "b" become "a b". A scope that itself
      // contained a space would read back as two.
      scopes += (scopes.empty() ? "" : " ") + s.get<std::string>();
    }
    // A named copy, since the reader below keeps only a reference. Missing limits become an empty
    // object and so three absent values; a value of another type is kept and reported by that
    // reader.
    const Json limit_values = r.member("limits").is_null() ? Json::object() : r.member("limits");
    // `index` has already moved on to the next agent, hence the minus one.
    SeedReader limits(limit_values, "agents[" + std::to_string(index - 1) + "].limits");
    const auto per_tx = limits.optional_integer("per_tx_limit");
    const auto balance = limits.optional_integer("balance_limit");
    const auto daily = limits.optional_integer("daily_spend");
    if (token.empty()) r.fail("token", "must not be empty");
    if (!r.problem().empty()) return std::unexpected(r.problem());
    // The limits have a reader of their own, so both must be free of problems before the insert.
    if (!limits.problem().empty()) return std::unexpected(limits.problem());
    auto ins = tx.prepare(
        "INSERT INTO agents (token_sha256, name, user_id, scopes, per_tx_limit_cents, balance_limit_cents,"
        " daily_spend_cents) VALUES (?, ?, ?, ?, ?, ?, ?)");
    // Must use the same digest as hash_stored_tokens, or seeded and converted databases would hold
    // different forms of a token.
    if (auto done = ins.bind(token_digest(token))
                        .bind(name)
                        .bind(user)
                        .bind(scopes)
                        .bind(per_tx)
                        .bind(balance)
                        .bind(daily)
                        .run();
        !done) {
      return std::unexpected(db_problem(done.error()));
    }
  }
  return problem.empty() ? std::expected<void, std::string>{} : std::unexpected(problem);
}

// Categories may carry a schema for the attributes of their items. It is kept as JSON text, and
// NULL stands for no schema, which stays distinct from an empty object.
std::expected<void, std::string> load_categories(Transaction& tx, const Json& seed) {
  std::string problem;
  const Json& categories = seed_list(seed, "categories", problem);
  std::size_t index = 0;
  for (const Json& c : categories) {
    SeedReader r(c, "categories[" + std::to_string(index++) + "]");
    const std::int64_t id = r.integer("id");
    const std::string name = r.text("name");
    const Json& schema = r.member("attribute_schema");
    if (!schema.is_null() && !schema.is_object()) r.fail("attribute_schema", "must be an object or null");
    if (!r.problem().empty()) return std::unexpected(r.problem());
    auto ins = tx.prepare("INSERT INTO categories (id, name, attribute_schema) VALUES (?, ?, ?)");
    ins.bind(id).bind(name);
    // The two branches bind different types to the third placeholder, so the binding is split from
    // the chain above.
    if (schema.is_null()) {
      ins.bind(nullptr);
    } else {
      ins.bind(write_json(schema));
    }
    if (auto done = ins.run(); !done) return std::unexpected(db_problem(done.error()));
  }
  return problem.empty() ? std::expected<void, std::string>{} : std::unexpected(problem);
}

// Seeded items start out 'active' and without images; both are fixed in the SQL and not read from
// the seed.
std::expected<void, std::string> load_items(Transaction& tx, const Json& seed) {
  std::string problem;
  const Json& items = seed_list(seed, "items", problem);
  std::size_t index = 0;
  for (const Json& it : items) {
    SeedReader r(it, "items[" + std::to_string(index++) + "]");
    const std::int64_t id = r.integer("id");
    const std::int64_t seller = r.integer("seller_id");
    const std::int64_t category = r.integer("category_id");
    const std::string title = r.text("title");
    const std::string description = r.text("description");
    const std::int64_t price = r.integer("price_cents");
    // When the price was not an integer it is 0 here and fails again, but the reader keeps the
    // earlier "must be an integer".
    if (price <= 0 || price > MAX_CENTS) r.fail("price_cents", "must be a positive amount of cents");
    const Json& condition = r.member("condition");
    const Json& trust = r.member("trust_score");
    if (!trust.is_null() && !trust.is_number()) r.fail("trust_score", "must be a number or null");
    const Json& attributes = r.member("structured_attributes");
    if (!attributes.is_null() && !attributes.is_object()) r.fail("structured_attributes", "must be an object");
    const auto created = seed_time(r, "created_at");
    if (!created) return std::unexpected(created.error());
    if (!r.problem().empty()) return std::unexpected(r.problem());
    auto ins = tx.prepare(
        "INSERT INTO items (id, seller_id, category_id, title, description, price_cents, condition,"
        " structured_attributes, image_ids, trust_score, status, created_ms, updated_ms)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, 'active', ?, ?)");
    // Bindings are positional. The statement has 13 columns but 11 placeholders, because image_ids
    // and status are literals, so adding a column means placing its bind call at the matching
    // spot.
    ins.bind(id).bind(seller).bind(category).bind(title).bind(description).bind(price);
    // Any condition that is not a text is stored as NULL; no problem is noted for it.
    if (condition.is_string()) {
      ins.bind(condition.get<std::string>());
    } else {
      ins.bind(nullptr);
    }
    // The column is NOT NULL, so missing attributes are written as an empty object.
    ins.bind(write_json(attributes.is_object() ? attributes : Json::object()));
    ins.bind(trust.is_number() ? std::optional<double>(trust.get<double>()) : std::nullopt);
    // A new item was last updated when it was created, so one time fills both columns.
    ins.bind(*created).bind(*created);
    if (auto done = ins.run(); !done) return std::unexpected(db_problem(done.error()));
  }
  return problem.empty() ? std::expected<void, std::string>{} : std::unexpected(problem);
}

// Reads all messages of a conversation before writing anything, because the conversation row needs
// the earliest and latest of their times and the message rows need the conversation.
std::expected<void, std::string> load_conversations(Transaction& tx, const Json& seed) {
  std::string problem;
  const Json& conversations = seed_list(seed, "conversations", problem);
  std::size_t index = 0;
  for (const Json& c : conversations) {
    SeedReader r(c, "conversations[" + std::to_string(index++) + "]");
    const std::int64_t id = r.integer("id");
    const std::int64_t item = r.integer("item_id");
    const std::int64_t buyer = r.integer("buyer_id");
    const std::int64_t seller = r.integer("seller_id");
    const Json& messages = r.member("messages");
    // Unlike the top-level lists, the messages member is required, though it may be an empty
    // array.
    if (!messages.is_array()) r.fail("messages", "must be an array");
    if (!r.problem().empty()) return std::unexpected(r.problem());
    // The conversation spans its messages' times; it is written before them.
    std::vector<std::pair<std::int64_t, std::string>> staged;
    // Runs parallel to `staged`: entry i of both describes the same message, so they must be
    // filled together.
    std::vector<std::int64_t> senders;
    std::int64_t first = 0;
    std::int64_t last = 0;
    for (const Json& m : messages) {
      SeedReader mr(m, "conversations[" + std::to_string(index - 1) + "].messages");
      const std::int64_t sender = mr.integer("sender_id");
      const std::string text = mr.text("text");
      const auto at = seed_time(mr, "created_at");
      if (!at) return std::unexpected(at.error());
      if (!mr.problem().empty()) return std::unexpected(mr.problem());
      // Zero marks that no message has been seen yet. Messages at 10:05, 10:00 and 10:10 give a
      // conversation created at 10:00 and updated at 10:10, whatever their order in the seed.
      first = first == 0 ? *at : std::min(first, *at);
      last = std::max(last, *at);
      staged.emplace_back(*at, text);
      senders.push_back(sender);
    }
    // Without messages there is no span to take, so the conversation starts and ends now.
    if (first == 0) first = last = now_ms();
    auto conv = tx.prepare(
        "INSERT INTO conversations (id, item_id, buyer_id, seller_id, created_ms, updated_ms) VALUES (?, ?, ?, ?, ?, "
        "?)");
    if (auto done = conv.bind(id).bind(item).bind(buyer).bind(seller).bind(first).bind(last).run(); !done) {
      return std::unexpected(db_problem(done.error()));
    }
    // Messages are inserted in seed order and get their ids from SQLite, so ids follow the list
    // and not necessarily the times.
    for (std::size_t i = 0; i < staged.size(); ++i) {
      auto ins = tx.prepare(
          "INSERT INTO messages (conversation_id, sender_id, type, text, created_ms) VALUES (?, ?, 'text', ?, ?)");
      if (auto done = ins.bind(id).bind(senders[i]).bind(staged[i].second).bind(staged[i].first).run(); !done) {
        return std::unexpected(db_problem(done.error()));
      }
    }
  }
  return problem.empty() ? std::expected<void, std::string>{} : std::unexpected(problem);
}

}  // namespace

// Yields 64 characters, two per byte. Stored digests are only comparable while this output stays
// the same, so changing the hash or the letter case would orphan every stored token.
std::string token_digest(const std::string& secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : digest) {
    // High half first, and always two digits: 0x0a becomes "0a", which keeps the length fixed.
    hex += HEX[b >> 4];
    hex += HEX[b & 0xf];
  }
  return hex;
}

// Every statement says IF NOT EXISTS, so running it again is harmless, but it also never alters a
// table that exists. A changed column needs its own step, as hash_stored_tokens does for agents.
DbResult<void> create_schema(Transaction& tx) {
  return tx.exec(SCHEMA);
}

// The column name tells the two forms apart: `token` holds clear texts, `token_sha256` digests.
// Once renamed, a second run returns early, so the rename and all updates have to be committed
// together; otherwise the tokens not yet converted would be skipped from then on.
DbResult<void> hash_stored_tokens(Transaction& tx) {
  auto old = tx.prepare("SELECT 1 FROM pragma_table_info('agents') WHERE name = 'token'");
  auto found = old.next();
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  std::vector<std::pair<std::string, std::string>> rows;  // name, token
  // All rows are read into memory first, so no query is still walking the table when it is altered
  // and updated.
  auto q = tx.prepare("SELECT name, token FROM agents");
  for (;;) {
    auto row = q.next();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    rows.emplace_back(q.text(0), q.text(1));
  }
  // The pages that held the tokens are overwritten, not merely freed.
  if (auto done = tx.exec("PRAGMA secure_delete = ON"); !done) return done;
  // Renaming keeps the rows and the primary key. Until the loop below has finished, the new column
  // still holds clear tokens.
  if (auto done = tx.exec("ALTER TABLE agents RENAME COLUMN token TO token_sha256"); !done) return done;
  for (const auto& [name, token] : rows) {
    // Rows are found by name, which is unique and does not change here, while the key column is
    // the one being rewritten.
    auto update = tx.prepare("UPDATE agents SET token_sha256 = ? WHERE name = ?");
    if (auto done = update.bind(token_digest(token)).bind(name).run(); !done) return done;
  }
  return {};
}

// Looks for the row that load_seed writes after its lists, so a database with tables but no
// completed seed counts as not seeded.
DbResult<bool> is_seeded(const Transaction& tx) {
  auto q = tx.query("SELECT 1 FROM meta WHERE key = 'seed_total_cents'");
  return q.next();
}

// One row is enough to answer, so the query stops there.
DbResult<bool> has_credentials(const Transaction& tx) {
  auto q = tx.query("SELECT 1 FROM credentials LIMIT 1");
  return q.next();
}

// Expects empty tables: ids come from the seed, so loading twice would collide on the primary
// keys.
std::expected<void, std::string> load_seed(Transaction& tx, const Json& seed) {
  if (!seed.is_object()) return std::unexpected(std::string("seed: the document must be an object"));
  // References are checked once everything is in, so the seed may list rows in any order.
  if (auto deferred = tx.exec("PRAGMA defer_foreign_keys = ON"); !deferred) {
    return std::unexpected(db_problem(deferred.error()));
  }
  // Sums the wallets alone. The seed creates no orders, so no money sits in escrow at this point.
  std::int64_t total = 0;
  if (auto r = load_users(tx, seed, total); !r) return r;
  if (auto r = load_agents(tx, seed); !r) return r;
  if (auto r = load_categories(tx, seed); !r) return r;
  if (auto r = load_items(tx, seed); !r) return r;
  if (auto r = load_conversations(tx, seed); !r) return r;
  // Stored as text because meta.value is a TEXT column shared by all keys.
  auto meta = tx.prepare("INSERT INTO meta (key, value) VALUES ('seed_total_cents', ?)");
  if (auto done = meta.bind(std::to_string(total)).run(); !done) return std::unexpected(db_problem(done.error()));
  // Run before the commit so that a dangling reference yields a message with table names. No row
  // means that all references hold; the first row is enough to refuse the seed.
  auto check = tx.prepare("PRAGMA foreign_key_check");
  auto broken = check.next();
  if (!broken) return std::unexpected(db_problem(broken.error()));
  if (*broken) {
    // Column 0 of the check is the table with the broken row and column 2 the table it points to.
    return std::unexpected("seed: a row of " + check.text(0) + " refers to a missing row of " + check.text(2));
  }
  return {};
}

// Rows go but tables stay, so load_seed can run again without create_schema. A table added to
// SCHEMA must also be put in TABLES, before the tables it refers to, or its rows survive a reset.
DbResult<void> wipe(Transaction& tx) {
  for (const std::string_view table : TABLES) {
    if (auto done = tx.exec("DELETE FROM " + std::string(table)); !done) return done;
  }
  return {};
}

}  // namespace kestrova::sandbox
