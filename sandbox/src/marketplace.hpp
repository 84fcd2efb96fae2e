// The marketplace behind the sandbox's REST API: one member function per endpoint, each one request
// in, one answer out, all state in the database.
#pragma once

#include "answer.hpp"
#include "database.hpp"
#include "validation.hpp"
#include "vault.hpp"

#include <kestrova/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::sandbox {

/// The messages of a 404 for an item or an order that is not there (or not for this agent).
inline constexpr std::string_view ITEM_GONE = "Item not found or delisted";
inline constexpr std::string_view ORDER_GONE = "Order not found";

/// The agent a request comes from: its token's user, scopes and sandbox limits (cents; none = no limit).
struct Caller {
  std::string agent;
  std::int64_t user_id = 0;
  std::string username;
  std::vector<std::string> scopes;
  std::optional<std::int64_t> per_tx_limit;
  std::optional<std::int64_t> balance_limit;
  std::optional<std::int64_t> daily_spend;
  bool payments_held = false;
};

/// One uploaded multipart part.
struct Upload {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string content;
};

/// Everything an endpoint reads from a request.
struct Call {
  Caller caller;
  std::int64_t id = 0;  ///< the identifier segment of the path, when the route has one
  Query query;
  std::string body;
  std::vector<Upload> uploads;
};

/// Upload bounds: more or larger files are answered with 422.
inline constexpr std::size_t MAX_IMAGES_PER_UPLOAD = 10;
inline constexpr std::size_t MAX_IMAGE_BYTES = 2 * 1024 * 1024;
/// A delivered credential's JSON text may not exceed this.
inline constexpr std::size_t MAX_CREDENTIAL_BYTES = 16 * 1024;

class Marketplace {
 public:
  Marketplace(Database& db, const Vault& vault, Json seed) : db_(db), vault_(vault), seed_(std::move(seed)) {}

  /// The agent that holds `token`, or nothing for an unknown token.
  [[nodiscard]] Checked<std::optional<Caller>> authenticate(std::string_view token);
  /// The seed's agents whose token the database holds (by digest), with their tokens, for the
  /// ready line. The database keeps no token itself: an agent seeded from another seed is left out.
  [[nodiscard]] Checked<Json> agent_tokens();

  [[nodiscard]] Answer health();
  [[nodiscard]] Answer search_items(const Call& call);
  [[nodiscard]] Answer get_item(const Call& call);
  [[nodiscard]] Answer list_categories(const Call& call);
  [[nodiscard]] Answer publish_item(const Call& call);
  [[nodiscard]] Answer update_item(const Call& call);
  [[nodiscard]] Answer delist_item(const Call& call);
  [[nodiscard]] Answer upload_images(const Call& call);

  [[nodiscard]] Answer place_order(const Call& call);
  [[nodiscard]] Answer get_order(const Call& call);
  [[nodiscard]] Answer pay_order(const Call& call);
  [[nodiscard]] Answer deliver_credential(const Call& call);
  [[nodiscard]] Answer reveal_credential(const Call& call);
  [[nodiscard]] Answer confirm_order(const Call& call);
  [[nodiscard]] Answer get_wallet(const Call& call);
  [[nodiscard]] Answer wallet_withdraw(const Call& call);

  [[nodiscard]] Answer list_conversations(const Call& call);
  [[nodiscard]] Answer contact_seller(const Call& call);
  [[nodiscard]] Answer get_messages(const Call& call);
  [[nodiscard]] Answer send_message(const Call& call);

  /// Back to the seed state (the key stays).
  [[nodiscard]] Answer reset();
  /// Where every cent is: wallets, escrow, withdrawn, and the seed's total they must add up to.
  [[nodiscard]] Answer ledger();

  /// The newest orders (at most `limit`) with their buyers' and sellers' names, for the dashboard.
  [[nodiscard]] Answer orders_overview(std::size_t limit);
  /// Every wallet: balance, escrow both ways, and each of its agents' limits and spending.
  [[nodiscard]] Answer wallets_overview();
  /// Decides the held payment of order `id` from {"decision": "approve" | "reject"}: approved, the
  /// order is paid with its escrow kept; rejected, the escrow returns to the buyer's wallet and the
  /// order awaits payment again. One transaction, logged in the ledger; 422 when the order is not held.
  [[nodiscard]] Answer review_order(std::int64_t id, std::string_view body);

 private:
  Database& db_;
  const Vault& vault_;
  Json seed_;
};

}  // namespace kestrova::sandbox
