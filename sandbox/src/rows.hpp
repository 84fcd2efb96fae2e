// Rows the endpoints share (items, orders, users' wallets) and their JSON shapes on the wire.
#pragma once

#include "answer.hpp"
#include "database.hpp"

#include <kestrova/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova::sandbox {

/// The 500 answer for a database failure; the cause goes to the sandbox's stderr only.
[[nodiscard]] Answer db_failure(const DbError& error);

/// A transaction or the 500 answer.
[[nodiscard]] Checked<Transaction> begin(Database& db, TxMode mode);

/// Commits, answering `answer` on success and 500 on failure.
[[nodiscard]] Answer commit_with(Transaction& tx, Answer answer);

struct ItemRow {
  std::int64_t id = 0;
  std::int64_t seller_id = 0;
  std::string seller_username;
  std::string seller_display_name;
  std::int64_t category_id = 0;
  std::string category_name;
  std::string title;
  std::string description;
  std::int64_t price_cents = 0;
  std::optional<std::string> condition;
  Json attributes;
  Json image_ids;
  std::optional<double> trust_score;
  std::string status;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
};

/// Columns and joins that `read_item` expects, in its order.
inline constexpr const char* ITEM_SELECT =
    "SELECT i.id, i.seller_id, u.username, u.display_name, i.category_id, c.name, i.title, i.description,"
    " i.price_cents, i.condition, i.structured_attributes, i.image_ids, i.trust_score, i.status, i.created_ms,"
    " i.updated_ms FROM items i JOIN users u ON u.id = i.seller_id JOIN categories c ON c.id = i.category_id";

[[nodiscard]] ItemRow read_item(const Statement& row);
[[nodiscard]] Json item_json(const ItemRow& item);
/// The item with `id` whatever its status, or nothing.
[[nodiscard]] Checked<std::optional<ItemRow>> find_item(const Transaction& tx, std::int64_t id);

struct OrderRow {
  std::int64_t id = 0;
  std::int64_t item_id = 0;
  std::string item_title;
  std::int64_t buyer_id = 0;
  std::int64_t seller_id = 0;
  std::int64_t quantity = 0;
  std::int64_t unit_price_cents = 0;
  std::int64_t total_cents = 0;
  std::string status;
  std::int64_t escrow_cents = 0;
  std::int64_t created_ms = 0;
  std::optional<std::int64_t> paid_ms;
  std::optional<std::int64_t> delivered_ms;
  std::optional<std::int64_t> completed_ms;
  /// Set once the buyer's payment went to review: why, and "pending", "approved" or "rejected".
  std::optional<std::string> review_reason;
  std::optional<std::string> review_state;
};

[[nodiscard]] Json order_json(const OrderRow& order);
[[nodiscard]] Checked<std::optional<OrderRow>> find_order(const Transaction& tx, std::int64_t id);

/// The wallet balance of `user_id` in cents.
[[nodiscard]] Checked<std::int64_t> wallet_balance(const Transaction& tx, std::int64_t user_id);

/// A timestamp column as JSON: the ISO text, or null.
[[nodiscard]] Json time_json(const std::optional<std::int64_t>& ms);

}  // namespace kestrova::sandbox
