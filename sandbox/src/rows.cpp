// Shared rows of the sandbox and their JSON shapes.
#include "rows.hpp"

#include "money.hpp"
#include "review.hpp"
#include "time_text.hpp"

#include <iostream>

namespace kestrova::sandbox {
namespace {

// Loads items, orders and balances inside a caller's transaction and shapes them as JSON. The
// lookups keep three outcomes apart: a database failure becomes a ready 500 answer, a missing row
// an empty optional, or zero for a balance, and a found row a filled value. Columns are read by
// position, so a SELECT list and the code reading it must change together. begin and commit_with
// bracket such work, turning database errors into answers in the same way.
Json parsed_or(const std::string& text, Json fallback) {
  auto value = read_json(text);
  return value ? std::move(*value) : std::move(fallback);
}

// Derived from the order's status alone. Whatever is neither "pending_payment" nor "completed"
// counts as held, including "pending", the status of a payment under review; a newly added status
// would also land there.
std::string escrow_state(const std::string& status) {
  if (status == "pending_payment") return "none";
  if (status == "completed") return "released";
  return "held";
}

// What the buyer can expect after a review's state; nothing once the review ended in approval.
Json review_next_step(const std::optional<std::string>& state) {
  if (state == "pending") return Json(std::string(REVIEW_PENDING_NEXT));
  if (state == "rejected") return Json(std::string(REVIEW_REJECTED_NEXT));
  // Also reached by an order that never went to review, since an empty optional equals neither
  // text.
  return Json(nullptr);
}

}  // namespace

Answer db_failure(const DbError& error) {
  std::cerr << "kestrova-sandbox: database: " << error.what << '\n';
  return internal_error();
}

Checked<Transaction> begin(Database& db, TxMode mode) {
  auto tx = db.begin(mode);
  // Swaps the database error for an answer, so a handler can return the error part as it is.
  if (!tx) return std::unexpected(db_failure(tx.error()));
  return std::move(*tx);
}

// The answer is built before the commit but handed back only after it succeeds, so a client is
// never told of success for changes that failed to commit.
Answer commit_with(Transaction& tx, Answer answer) {
  if (auto done = tx.commit(); !done) return db_failure(done.error());
  return answer;
}

// `row` must stand on a result row of a query that starts with ITEM_SELECT; indexes 0 to 15 follow
// its column list.
ItemRow read_item(const Statement& row) {
  ItemRow item;
  item.id = row.integer(0);
  item.seller_id = row.integer(1);
  item.seller_username = row.text(2);
  item.seller_display_name = row.text(3);
  item.category_id = row.integer(4);
  item.category_name = row.text(5);
  item.title = row.text(6);
  item.description = row.text(7);
  item.price_cents = row.integer(8);
  // A null column leaves the optional empty, which item_json writes as null rather than as an
  // empty text.
  if (!row.is_null(9)) item.condition = row.text(9);
  // Text that doesn't parse becomes an empty object here and an empty array for the images below,
  // so one bad column doesn't fail the whole item.
  item.attributes = parsed_or(row.text(10), Json::object());
  item.image_ids = parsed_or(row.text(11), Json::array());
  item.trust_score = row.optional_real(12);
  item.status = row.text(13);
  item.created_ms = row.integer(14);
  item.updated_ms = row.integer(15);
  return item;
}

// The price appears twice, formatted by cny and as integer cents. Optional fields are written as
// null when empty, so the set of keys is the same for every item.
Json item_json(const ItemRow& item) {
  return Json{
      {"id", item.id},
      {"title", item.title},
      {"description", item.description},
      {"price", cny(item.price_cents)},
      {"price_cents", item.price_cents},
      {"currency", "CNY"},
      {"category_id", item.category_id},
      {"category", item.category_name},
      {"condition", item.condition ? Json(*item.condition) : Json(nullptr)},
      {"status", item.status},
      {"seller",
       Json{{"id", item.seller_id}, {"username", item.seller_username}, {"display_name", item.seller_display_name}}},
      {"trust_score", item.trust_score ? Json(*item.trust_score) : Json(nullptr)},
      {"structured_attributes", item.attributes},
      {"image_ids", item.image_ids},
      {"created_at", format_timestamp(item.created_ms)},
      {"updated_at", format_timestamp(item.updated_ms)},
  };
}

Checked<std::optional<ItemRow>> find_item(const Transaction& tx, std::int64_t id) {
  // The leading space matters, because ITEM_SELECT ends in a column name. Its joins are inner, so
  // an item without its seller or category row counts as not found.
  auto q = tx.query(std::string(ITEM_SELECT) + " WHERE i.id = ?");
  q.bind(id);
  auto row = q.next();
  if (!row) return std::unexpected(db_failure(row.error()));
  if (!*row) return std::optional<ItemRow>();
  return std::optional<ItemRow>(read_item(q));
}

// The hold flag comes from the order's own status, while the review fields come from the joined
// review row. After an approval `review_state` can thus read "approved" while `review_next_step`
// is null.
Json order_json(const OrderRow& order) {
  const std::string state = escrow_state(order.status);
  return Json{
      {"id", order.id},
      {"item_id", order.item_id},
      {"item_title", order.item_title},
      {"buyer_id", order.buyer_id},
      {"seller_id", order.seller_id},
      {"quantity", order.quantity},
      {"unit_price", cny(order.unit_price_cents)},
      {"unit_price_cents", order.unit_price_cents},
      {"total_price", cny(order.total_cents)},
      {"total_cents", order.total_cents},
      {"currency", "CNY"},
      {"status", order.status},
      {"payment_held_for_review", order.status == "pending"},
      {"escrow", Json{{"state", state}, {"amount", cny(order.escrow_cents)}, {"amount_cents", order.escrow_cents}}},
      {"credential_delivered", order.delivered_ms.has_value()},
      {"created_at", format_timestamp(order.created_ms)},
      {"paid_at", time_json(order.paid_ms)},
      {"delivered_at", time_json(order.delivered_ms)},
      {"completed_at", time_json(order.completed_ms)},
      {"review_reason", order.review_reason ? Json(*order.review_reason) : Json(nullptr)},
      {"review_state", order.review_state ? Json(*order.review_state) : Json(nullptr)},
      {"review_next_step", review_next_step(order.review_state)},
  };
}

Checked<std::optional<OrderRow>> find_order(const Transaction& tx, std::int64_t id) {
  // The left join keeps orders that have no review, with columns 14 and 15 null. The join on items
  // is inner, so an order whose item row is gone is reported as absent. Only the first row is
  // read.
  auto q = tx.query(
      "SELECT o.id, o.item_id, i.title, o.buyer_id, o.seller_id, o.quantity, o.unit_price_cents, o.total_cents,"
      " o.status, o.escrow_cents, o.created_ms, o.paid_ms, o.delivered_ms, o.completed_ms, r.reason, r.state"
      " FROM orders o JOIN items i ON i.id = o.item_id LEFT JOIN reviews r ON r.order_id = o.id WHERE o.id = ?");
  q.bind(id);
  auto row = q.next();
  if (!row) return std::unexpected(db_failure(row.error()));
  if (!*row) return std::optional<OrderRow>();
  OrderRow order;
  order.id = q.integer(0);
  order.item_id = q.integer(1);
  order.item_title = q.text(2);
  order.buyer_id = q.integer(3);
  order.seller_id = q.integer(4);
  order.quantity = q.integer(5);
  order.unit_price_cents = q.integer(6);
  order.total_cents = q.integer(7);
  order.status = q.text(8);
  order.escrow_cents = q.integer(9);
  order.created_ms = q.integer(10);
  order.paid_ms = q.optional_integer(11);
  order.delivered_ms = q.optional_integer(12);
  order.completed_ms = q.optional_integer(13);
  // Both review fields stay empty for an order without a review, and order_json then writes null
  // for them.
  if (!q.is_null(14)) order.review_reason = q.text(14);
  if (!q.is_null(15)) order.review_state = q.text(15);
  return std::optional<OrderRow>(std::move(order));
}

Checked<std::int64_t> wallet_balance(const Transaction& tx, std::int64_t user_id) {
  auto q = tx.query("SELECT balance_cents FROM wallets WHERE user_id = ?");
  q.bind(user_id);
  auto row = q.next();
  if (!row) return std::unexpected(db_failure(row.error()));
  // A user with no wallet row gets 0, which callers can't tell from an empty wallet.
  return *row ? q.integer(0) : 0;
}

Json time_json(const std::optional<std::int64_t>& ms) {
  return ms ? Json(format_timestamp(*ms)) : Json(nullptr);
}

}  // namespace kestrova::sandbox
