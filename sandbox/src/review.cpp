// Held payments decided by a reviewer, and the overviews of orders and wallets the dashboard shows.
#include "review.hpp"

#include "marketplace.hpp"
#include "money.hpp"
#include "rows.hpp"
#include "time_text.hpp"

#include <map>

namespace kestrova::sandbox {
namespace {

// The order state in which a payment waits for review.
constexpr std::string_view HELD_STATUS = "pending";

// Runs a single-row query of sums; every column as an integer.
Checked<std::vector<std::int64_t>> sums(Statement& q, int columns) {
  // The statement must be fully bound by the caller. A query without a row gives zeros, so the
  // result has `columns` values unless the database fails.
  auto row = q.next();
  if (!row) return std::unexpected(db_failure(row.error()));
  std::vector<std::int64_t> values;
  for (int i = 0; i < columns; ++i) values.push_back(*row ? q.integer(i) : 0);
  return values;
}

}  // namespace

// Works inside the caller's transaction and leaves the commit to it, so the review is stored
// together with the caller's other changes.
Checked<void> open_review(Transaction& tx, std::int64_t order_id, std::int64_t now) {
  auto ins = tx.prepare(
      "INSERT OR REPLACE INTO reviews (order_id, reason, state, created_ms, decided_ms) VALUES (?, ?, 'pending', ?,"
      " NULL)");
  // A review that conflicts with the new one is replaced, which puts its state back to 'pending'
  // and clears the time of the earlier decision.
  if (auto done = ins.bind(order_id).bind(REVIEW_REASON).bind(now).run(); !done) {
    return std::unexpected(db_failure(done.error()));
  }
  return {};
}

// Decides a held payment in one write transaction: the order, the wallet on rejection, the review
// and the ledger are changed together and committed at the end. A rejected escrow of 2500 adds
// 2500 to the buyer's balance, sets the order's escrow to 0 and books a refund of 2500.
Answer Marketplace::review_order(std::int64_t id, std::string_view body) {
  auto wanted = object_body(body);
  if (!wanted) return wanted.error();
  Problems problems;
  reject_unknown(*wanted, {"decision"}, problems);
  const auto decision = choice_field(*wanted, "decision", Presence::Required, {"approve", "reject"}, problems);
  // Has to stand before `*decision` is used, since a missing or unknown choice is only reported
  // through `problems`.
  if (!problems.empty()) return problems.answer();

  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  auto found = find_order(*tx, id);
  if (!found) return found.error();
  if (!*found) return not_found(ORDER_GONE);
  // Refers into `found` and holds the order as it was before the updates. The escrow is still
  // needed from it for the ledger, after the row's own has been set to 0.
  const OrderRow& order = **found;
  // A second decision on the same order ends here, because either decision moves it out of the
  // held state.
  if (order.status != HELD_STATUS) {
    return invalid(Json::array({"path", "order_id"}),
                   "order " + std::to_string(order.id) + " is not held for review (status: " + order.status + ")",
                   "value_error.order_not_held");
  }

  const std::int64_t now = now_ms();
  // `choice_field` admits two values only, so anything other than "approve" is "reject".
  const bool approve = *decision == "approve";
  // The agent that paid: a refund is booked under it so its spending budget gets the money back.
  auto payer = tx->prepare("SELECT agent FROM ledger WHERE order_id = ? AND kind = 'payment' ORDER BY id DESC LIMIT 1");
  // The latest payment counts: an order rejected once and paid again may have been paid by another
  // agent the second time.
  payer.bind(order.id);
  auto paid = payer.next();
  if (!paid) return db_failure(paid.error());
  // No payment row and a payment without an agent both give an empty value, which is written to
  // the ledger as NULL below.
  const std::optional<std::string> agent =
      *paid && !payer.is_null(0) ? std::optional<std::string>(payer.text(0)) : std::nullopt;

  if (approve) {
    // The condition on the status makes the count of changed rows tell whether the order was still
    // held.
    auto upd = tx->prepare("UPDATE orders SET status = 'paid' WHERE id = ? AND status = 'pending'");
    if (auto done = upd.bind(order.id).run(); !done) return db_failure(done.error());
  } else {
    auto credit = tx->prepare("UPDATE wallets SET balance_cents = balance_cents + ? WHERE user_id = ?");
    if (auto done = credit.bind(order.escrow_cents).bind(order.buyer_id).run(); !done) {
      return db_failure(done.error());
    }
    // Must be read before the next statement runs, as it counts the rows of the last one. Without
    // exactly one credited wallet the escrow would vanish from the order and reach nobody.
    if (tx->changes() != 1) return internal_error();
    // Puts the order back to waiting for payment instead of closing it, so the buyer can pay
    // again.
    auto upd = tx->prepare(
        "UPDATE orders SET status = 'pending_payment', escrow_cents = 0, paid_ms = NULL WHERE id = ? AND status = "
        "'pending'");
    if (auto done = upd.bind(order.id).run(); !done) return db_failure(done.error());
  }
  // Serves both branches: in each of them the last statement was the update of the order.
  if (tx->changes() != 1) return internal_error();
  auto decided = tx->prepare("UPDATE reviews SET state = ?, decided_ms = ? WHERE order_id = ?");
  if (auto done = decided.bind(std::string_view(approve ? "approved" : "rejected")).bind(now).bind(order.id).run();
      !done) {
    return db_failure(done.error());
  }
  // Approval moves no money (the escrow stays held for the seller) but is logged all the same.
  auto logged = tx->prepare(
      "INSERT INTO ledger (user_id, kind, amount_cents, order_id, agent, created_ms) VALUES (?, ?, ?, ?, ?, ?)");
  // Values are bound in the order of the question marks, so the agent has to come fifth and the
  // time last, whichever branch is taken.
  logged.bind(order.buyer_id)
      .bind(std::string_view(approve ? "review_approved" : "refund"))
      .bind(approve ? std::int64_t{0} : order.escrow_cents)
      .bind(order.id);
  if (agent) {
    logged.bind(std::string_view(*agent));
  } else {
    logged.bind(nullptr);
  }
  if (auto done = logged.bind(now).run(); !done) return db_failure(done.error());

  // Read again inside the transaction, so the answer shows the new status and escrow and not those
  // in `order`.
  auto after = find_order(*tx, order.id);
  if (!after) return after.error();
  if (!*after) return internal_error();
  return commit_with(*tx, ok(order_json(**after)));
}

Answer Marketplace::orders_overview(std::size_t limit) {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  // Read once for all orders, which spares two lookups of a name for each order.
  std::map<std::int64_t, std::string> names;
  auto users = tx->prepare("SELECT id, username FROM users");
  for (;;) {
    auto row = users.next();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    names[users.integer(0)] = users.text(1);
  }
  // The ids are gathered first and this query is finished before `find_order` runs its own for
  // each of them. The highest ids come first.
  auto ids = tx->prepare("SELECT id FROM orders ORDER BY id DESC LIMIT ?");
  ids.bind(static_cast<std::int64_t>(limit));
  std::vector<std::int64_t> newest;
  for (;;) {
    auto row = ids.next();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    newest.push_back(ids.integer(0));
  }
  Json orders = Json::array();
  for (const std::int64_t id : newest) {
    auto order = find_order(*tx, id);
    if (!order) return order.error();
    if (!*order) continue;
    Json shown = order_json(**order);
    // An id without a user gives an empty name, since `[]` on the map adds one instead of failing.
    shown["buyer"] = names[(*order)->buyer_id];
    shown["seller"] = names[(*order)->seller_id];
    orders.push_back(std::move(shown));
  }
  return commit_with(*tx, ok(Json{{"orders", std::move(orders)}}));
}

Answer Marketplace::wallets_overview() {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  // Taken once, so the figures of all agents are bounded by the same start of the day even if
  // midnight passes meanwhile.
  const std::int64_t today = day_start(now_ms());
  // The escrows are summed in subqueries because joining the orders twice would multiply the rows
  // and with them the sums. A user without orders gets 0 by COALESCE, and one without a wallet is
  // not listed.
  auto q = tx->prepare(
      "SELECT u.id, u.username, u.display_name, u.payments_held, w.balance_cents,"
      " (SELECT COALESCE(SUM(escrow_cents), 0) FROM orders WHERE buyer_id = u.id),"
      " (SELECT COALESCE(SUM(escrow_cents), 0) FROM orders WHERE seller_id = u.id)"
      " FROM users u JOIN wallets w ON w.user_id = u.id ORDER BY u.id");
  Json wallets = Json::array();
  for (;;) {
    auto row = q.next();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    wallets.push_back(Json{{"user_id", q.integer(0)},
                           {"username", q.text(1)},
                           {"display_name", q.text(2)},
                           {"payments_held", q.integer(3) != 0},
                           {"balance_cents", q.integer(4)},
                           {"escrow_outgoing_cents", q.integer(5)},
                           {"escrow_incoming_cents", q.integer(6)},
                           {"agents", Json::array()}});
  }
  auto agents = tx->prepare(
      "SELECT name, user_id, per_tx_limit_cents, balance_limit_cents, daily_spend_cents FROM agents ORDER BY name");
  for (;;) {
    auto row = agents.next();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    const std::string name = agents.text(0);
    // Payments net of refunds (in all and today) and withdrawals today, the figures the limits bound.
    auto spent = tx->prepare(
        "SELECT COALESCE(-SUM(CASE WHEN kind IN ('payment', 'refund') THEN amount_cents END), 0),"
        " COALESCE(-SUM(CASE WHEN kind IN ('payment', 'refund') AND created_ms >= ? THEN amount_cents END), 0),"
        " COALESCE(-SUM(CASE WHEN kind = 'withdrawal' AND created_ms >= ? THEN amount_cents END), 0)"
        " FROM ledger WHERE agent = ?");
    // The two times come before the name, as the question marks do in the text of the query.
    spent.bind(today).bind(today).bind(std::string_view(name));
    // The count must match the columns selected above; the figures are read below by position.
    auto figures = sums(spent, 3);
    if (!figures) return figures.error();
    Json agent{{"agent", name},
               {"per_tx_limit_cents", limit_json(agents.optional_integer(2))},
               {"balance_limit_cents", limit_json(agents.optional_integer(3))},
               {"daily_spend_cents", limit_json(agents.optional_integer(4))},
               {"spent_cents", (*figures)[0]},
               {"spent_today_cents", (*figures)[1]},
               {"withdrawn_today_cents", (*figures)[2]}};
    // Puts the agent under its user's wallet. Agents come sorted by name, so each wallet's list is
    // too; one whose user has no wallet in the list is left out.
    for (Json& wallet : wallets) {
      if (wallet["user_id"] != agents.integer(1)) continue;
      // Moves the agent away, so the loop must not go on to use it again.
      wallet["agents"].push_back(std::move(agent));
      break;  // user ids are unique: one wallet takes the agent
    }
  }
  return commit_with(*tx, ok(Json{{"wallets", std::move(wallets)}}));
}

}  // namespace kestrova::sandbox
