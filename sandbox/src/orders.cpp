// Order and wallet endpoints: the order life cycle and every money move, each in one write transaction.
#include "marketplace.hpp"

#include "money.hpp"
#include "review.hpp"
#include "rows.hpp"
#include "time_text.hpp"

namespace kestrova::sandbox {
namespace {

// Carries an order from placement to completion and keeps wallets, escrow and ledger in step. An
// order starts as "pending_payment", becomes "paid" (or "pending" when the buyer's payments are
// held), then "delivered", then "completed". Payment takes the total from the buyer's wallet into
// the order's escrow_cents, and confirmation moves it to the seller's wallet; each of these moves,
// like a withdrawal, also adds a ledger row. Handlers validate the body before opening a
// transaction, then check existence, role and status before writing. The commit comes last, so an
// early return leaves its writes uncommitted.
constexpr std::int64_t MAX_QUANTITY = 999;
constexpr std::size_t RECENT_TRANSACTIONS = 20;

std::string status_note(const OrderRow& order) {
  return " (status: " + order.status + ")";
}

// A sum over the ledger for one agent; payments and withdrawals are stored negative. A payment
// rejected in review is refunded under the paying agent, so the refund nets out its spending.
Checked<std::int64_t> agent_outflow(const Transaction& tx, const std::string& agent, std::string_view kind,
                                    std::int64_t since_ms) {
  // The sum is negated to give spending as a positive number: payments of -300 and -200 with a
  // refund of 200 give 300. With no matching rows SUM is null, which COALESCE turns into 0.
  auto q = tx.query(
      "SELECT COALESCE(-SUM(amount_cents), 0) FROM ledger WHERE agent = ? AND kind IN (?, ?) AND created_ms >= ?");
  // The second slot of IN widens "payment" to include "refund". For another kind the same word is
  // bound twice, so "withdrawal" matches withdrawals alone.
  q.bind(std::string_view(agent)).bind(kind).bind(kind == "payment" ? std::string_view("refund") : kind);
  q.bind(since_ms);
  // An aggregate without GROUP BY yields one row even over an empty ledger, so only the error is
  // checked before the column is read.
  auto row = q.next();
  if (!row) return std::unexpected(db_failure(row.error()));
  return q.integer(0);
}

// Records a move but does not touch the wallet, so it belongs in the same transaction as the
// wallet update. `amount` is signed: negative for money leaving the user's wallet, positive for
// money entering it. `order` is empty for a withdrawal.
Checked<void> add_ledger(Transaction& tx, std::int64_t user, std::string_view kind, std::int64_t amount,
                         std::optional<std::int64_t> order, const std::string& agent, std::int64_t at) {
  auto ins = tx.prepare(
      "INSERT INTO ledger (user_id, kind, amount_cents, order_id, agent, created_ms) VALUES (?, ?, ?, ?, ?, ?)");
  ins.bind(user).bind(kind).bind(amount).bind(order).bind(std::string_view(agent)).bind(at);
  if (auto done = ins.run(); !done) return std::unexpected(db_failure(done.error()));
  return {};
}

// Moves `amount` out of a wallet; the guard in the statement makes an overdraft impossible even
// if a check above were wrong.
Checked<void> debit(Transaction& tx, std::int64_t user, std::int64_t amount) {
  auto upd =
      tx.prepare("UPDATE wallets SET balance_cents = balance_cents - ? WHERE user_id = ? AND balance_cents >= ?");
  // The amount is bound twice, once to subtract and once for the guard; the order of the binds
  // follows the question marks in the statement.
  if (auto done = upd.bind(amount).bind(user).bind(amount).run(); !done)
    return std::unexpected(db_failure(done.error()));
  // No row changed means the guard did not match, so nothing was taken. The balance is then read
  // again to give the refusal its current figure.
  if (tx.changes() == 1) return {};
  auto balance = wallet_balance(tx, user);
  if (!balance) return std::unexpected(balance.error());
  return std::unexpected(insufficient_balance(*balance, amount));
}

// The order after a write, read back inside the same transaction, then committed.
Answer order_answer(Transaction& tx, std::int64_t id, int status) {
  auto order = find_order(tx, id);
  if (!order) return order.error();
  // The caller has just written this row in the same transaction, so its absence is an internal
  // fault and not a 404.
  if (!*order) return internal_error();
  return commit_with(tx, ok(order_json(**order), status));
}

Json ledger_entry_json(const Statement& q) {
  // Columns are read by position, so this must follow the SELECT list in get_wallet: id, kind,
  // amount_cents, order_id, agent, created_ms.
  return Json{{"id", q.integer(0)},
              {"type", q.text(1)},
              {"amount", cny(q.integer(2))},
              {"amount_cents", q.integer(2)},
              {"order_id", q.is_null(3) ? Json(nullptr) : Json(q.integer(3))},
              {"agent", q.is_null(4) ? Json(nullptr) : Json(q.text(4))},
              {"created_at", format_timestamp(q.integer(5))}};
}

}  // namespace

// Placing an order moves no money: the row starts with zero escrow, and neither the wallet nor the
// agent's limits are looked at until pay_order.
Answer Marketplace::place_order(const Call& call) {
  auto body = object_body(call.body);
  if (!body) return body.error();
  Problems problems;
  reject_unknown(*body, {"item_id", "quantity"}, problems);
  const auto item_id = integer_field(*body, "item_id", Presence::Required, problems);
  const auto quantity = integer_field(*body, "quantity", Presence::Optional, problems);
  if (quantity && *quantity < 1) {
    problems.add(Json::array({"body", "quantity"}), "ensure this value is greater than or equal to 1",
                 "value_error.number.not_ge");
  } else if (quantity && *quantity > MAX_QUANTITY) {
    problems.add(Json::array({"body", "quantity"}), "ensure this value is less than or equal to 999",
                 "value_error.number.not_le");
  }
  // Problems are gathered first and answered together. Past this point the required item_id can be
  // dereferenced, while quantity may still be absent.
  if (!problems.empty()) return problems.answer();

  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  auto item = find_item(*tx, *item_id);
  if (!item) return item.error();
  // An item that is no longer active gets the same 404 as one that does not exist.
  if (!*item || (*item)->status != "active") return not_found(ITEM_GONE);
  if ((*item)->seller_id == call.caller.user_id) return forbidden("You cannot order your own item");
  const std::int64_t count = quantity.value_or(1);
  // For example, 3 items at 1250 cents give 3750. The unit price and the total are both stored in
  // the order, so payment uses these figures and does not look at the item's price again.
  const std::int64_t total = (*item)->price_cents * count;
  auto ins = tx->prepare(
      "INSERT INTO orders (item_id, buyer_id, seller_id, quantity, unit_price_cents, total_cents, status, escrow_cents,"
      " created_ms) VALUES (?, ?, ?, ?, ?, ?, 'pending_payment', 0, ?)");
  ins.bind(*item_id).bind(call.caller.user_id).bind((*item)->seller_id).bind(count).bind((*item)->price_cents);
  ins.bind(total).bind(now_ms());
  if (auto done = ins.run(); !done) return db_failure(done.error());
  return order_answer(*tx, tx->last_insert_id(), 201);
}

Answer Marketplace::get_order(const Call& call) {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  auto order = find_order(*tx, call.id);
  if (!order) return order.error();
  if (!*order) return not_found(ORDER_GONE);
  // Either party may read the order. Existence is checked before the role, so a stranger gets 403
  // for a real order and 404 for an unknown id.
  if ((*order)->buyer_id != call.caller.user_id && (*order)->seller_id != call.caller.user_id) {
    return forbidden("You are neither the buyer nor the seller of this order");
  }
  return commit_with(*tx, ok(order_json(**order)));
}

Answer Marketplace::pay_order(const Call& call) {
  auto body = object_body(call.body);
  if (!body) return body.error();
  Problems problems;
  reject_unknown(*body, {"payment_method"}, problems);
  const auto method = choice_field(*body, "payment_method", Presence::Required, {"wallet"}, problems);
  if (!problems.empty()) return problems.answer();

  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  auto found = find_order(*tx, call.id);
  if (!found) return found.error();
  if (!*found) return not_found(ORDER_GONE);
  // Refers to the row as it was read, so it keeps the old status and escrow after the UPDATE
  // below. `found` has to outlive it.
  const OrderRow& order = **found;
  if (order.buyer_id != call.caller.user_id) return forbidden("Only the buyer of this order can pay it");
  if (order.status != "pending_payment") return forbidden("Order is not awaiting payment" + status_note(order));

  const Caller& agent = call.caller;
  // The limit itself is allowed: with a limit of 5000 cents, an order of 5000 passes and one of
  // 5001 is refused.
  if (agent.per_tx_limit && order.total_cents > *agent.per_tx_limit) {
    return sandbox_limit("per_tx_limit", *agent.per_tx_limit, order.total_cents);
  }
  // Despite its name this caps the agent's net spending over the whole ledger, since the sum
  // starts at time 0. With a limit of 10000 and 7000 spent, an order of 3000 passes and one of
  // 3001 is refused. Refunds free up room again.
  if (agent.balance_limit) {
    auto spent = agent_outflow(*tx, agent.agent, "payment", 0);
    if (!spent) return spent.error();
    if (*spent + order.total_cents > *agent.balance_limit) {
      return sandbox_limit("balance_limit", *agent.balance_limit, *spent + order.total_cents);
    }
  }
  auto balance = wallet_balance(*tx, order.buyer_id);
  if (!balance) return balance.error();
  if (*balance < order.total_cents) return insufficient_balance(*balance, order.total_cents);

  // One clock reading serves the order, the ledger row and the review, so their times agree.
  const std::int64_t now = now_ms();
  if (auto moved = debit(*tx, order.buyer_id, order.total_cents); !moved) return moved.error();
  // A user whose payments are held for review pays into escrow all the same; the order waits as "pending".
  const std::string_view status = agent.payments_held ? "pending" : "paid";
  auto upd = tx->prepare(
      "UPDATE orders SET status = ?, escrow_cents = ?, paid_ms = ? WHERE id = ? AND status = 'pending_payment'");
  if (auto done = upd.bind(status).bind(order.total_cents).bind(now).bind(order.id).run(); !done) {
    return db_failure(done.error());
  }
  if (auto logged = add_ledger(*tx, order.buyer_id, "payment", -order.total_cents, order.id, agent.agent, now);
      !logged) {
    return logged.error();
  }
  // The review is opened in the payment's own transaction; if that fails, the debit and the
  // "pending" status are not committed either.
  if (agent.payments_held) {
    if (auto opened = open_review(*tx, order.id, now); !opened) return opened.error();
  }
  return order_answer(*tx, order.id, 200);
}

Answer Marketplace::deliver_credential(const Call& call) {
  auto body = object_body(call.body);
  if (!body) return body.error();
  Problems problems;
  reject_unknown(*body, {"credential"}, problems);
  const Json* credential = find_member(*body, "credential");
  const Json loc = Json::array({"body", "credential"});
  if (credential == nullptr) {
    problems.add(loc, "field required", "value_error.missing");
  } else if (!credential->is_object() || credential->empty()) {
    problems.add(loc, "credential must be a non-empty object, e.g. {\"api_key\": \"...\"}", "type_error.dict");
  }
  // The limit applies to the credential as written out again by write_json, not to the bytes the
  // client sent. A missing credential gives an empty string here, so it gets only the "field
  // required" problem.
  std::string plaintext = credential != nullptr ? write_json(*credential) : std::string();
  if (plaintext.size() > MAX_CREDENTIAL_BYTES) {
    problems.add(loc, "credential larger than " + std::to_string(MAX_CREDENTIAL_BYTES) + " bytes",
                 "value_error.any_str.max_length");
  }
  if (!problems.empty()) return problems.answer();

  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  auto found = find_order(*tx, call.id);
  if (!found) return found.error();
  if (!*found) return not_found(ORDER_GONE);
  const OrderRow& order = **found;
  if (order.seller_id != call.caller.user_id) return forbidden("Only the seller of this order can deliver it");
  // The next check would refuse this status as well; the separate case tells the seller that
  // payment was made and is waiting on review.
  if (order.status == "pending") {
    return forbidden("The buyer's payment is held for review; deliver once the order is paid" + status_note(order));
  }
  if (order.status != "paid") return forbidden("Only a paid order can be delivered" + status_note(order));

  // reveal_credential rebuilds this exact text to open what is sealed here, so the format must
  // change in both places or in neither. Order 42 gives "order:42".
  const std::string context = "order:" + std::to_string(order.id);
  auto sealed = vault_.seal(plaintext, context);
  // Overwrites the plaintext before the result is checked, so the failure path does it too.
  std::fill(plaintext.begin(), plaintext.end(), '\0');
  if (!sealed) return internal_error();
  const std::int64_t now = now_ms();
  // The credential row and the "delivered" status are committed together, which is what lets
  // reveal_credential treat a delivered order without a credential as an internal error.
  auto ins =
      tx->prepare("INSERT INTO credentials (order_id, nonce, ciphertext, tag, created_ms) VALUES (?, ?, ?, ?, ?)");
  ins.bind(order.id).bind_blob(sealed->nonce).bind_blob(sealed->ciphertext).bind_blob(sealed->tag).bind(now);
  if (auto done = ins.run(); !done) return db_failure(done.error());
  auto upd = tx->prepare("UPDATE orders SET status = 'delivered', delivered_ms = ? WHERE id = ?");
  if (auto done = upd.bind(now).bind(order.id).run(); !done) return db_failure(done.error());
  return order_answer(*tx, order.id, 200);
}

// Changes nothing in the order, so the buyer can reveal the credential repeatedly, both before and
// after confirming.
Answer Marketplace::reveal_credential(const Call& call) {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  auto found = find_order(*tx, call.id);
  if (!found) return found.error();
  if (!*found) return not_found(ORDER_GONE);
  const OrderRow& order = **found;
  if (order.buyer_id != call.caller.user_id) return forbidden("Only the buyer of this order can reveal its credential");
  if (order.status != "delivered" && order.status != "completed") {
    return forbidden("No credential has been delivered for this order yet" + status_note(order));
  }
  auto q = tx->prepare("SELECT nonce, ciphertext, tag FROM credentials WHERE order_id = ?");
  q.bind(order.id);
  auto row = q.next();
  if (!row) return db_failure(row.error());
  if (!*row) return internal_error();
  // The fields are filled by position: nonce, ciphertext, tag, in the order of the SELECT above.
  const Sealed sealed{q.blob(0), q.blob(1), q.blob(2)};
  auto plaintext = vault_.open(sealed, "order:" + std::to_string(order.id));
  if (!plaintext) return detail_text(500, "The stored credential failed its integrity check");
  auto credential = read_json(*plaintext);
  // Overwrites only the decrypted text, once it has been parsed; the parsed JSON is still needed
  // for the answer.
  std::fill(plaintext->begin(), plaintext->end(), '\0');
  if (!credential) return internal_error();
  Answer answer = ok(Json{
      {"order_id", order.id}, {"credential", std::move(*credential)}, {"delivered_at", time_json(order.delivered_ms)}});
  // Tells HTTP caches and clients not to keep a copy of the credential.
  answer.headers.emplace_back("Cache-Control", "no-store");
  return commit_with(*tx, std::move(answer));
}

Answer Marketplace::confirm_order(const Call& call) {
  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  auto found = find_order(*tx, call.id);
  if (!found) return found.error();
  if (!*found) return not_found(ORDER_GONE);
  const OrderRow& order = **found;
  if (order.buyer_id != call.caller.user_id) return forbidden("Only the buyer of this order can confirm it");
  // Confirming twice is refused here, so the seller is not credited a second time.
  if (order.status == "completed") return forbidden("Order is already confirmed" + status_note(order));
  if (order.status != "delivered") return forbidden("Only a delivered order can be confirmed" + status_note(order));

  const std::int64_t now = now_ms();
  auto credit = tx->prepare("UPDATE wallets SET balance_cents = balance_cents + ? WHERE user_id = ?");
  if (auto done = credit.bind(order.escrow_cents).bind(order.seller_id).run(); !done) return db_failure(done.error());
  // Without this check, a seller with no wallet row would let the escrow be set to zero below with
  // the money credited to nobody.
  if (tx->changes() != 1) return internal_error();
  auto upd = tx->prepare(
      "UPDATE orders SET status = 'completed', escrow_cents = 0, completed_ms = ? WHERE id = ? AND status = "
      "'delivered'");
  if (auto done = upd.bind(now).bind(order.id).run(); !done) return db_failure(done.error());
  // The row belongs to the seller's ledger but carries the buyer's agent, the one who confirmed.
  // `order` was read before the UPDATE, so escrow_cents is still the released amount and not 0.
  if (auto logged = add_ledger(*tx, order.seller_id, "sale", order.escrow_cents, order.id, call.caller.agent, now);
      !logged) {
    return logged.error();
  }
  return order_answer(*tx, order.id, 200);
}

// The figures are all read in one transaction, so balance, escrow, limits and history describe the
// same moment.
Answer Marketplace::get_wallet(const Call& call) {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  const Caller& agent = call.caller;
  auto balance = wallet_balance(*tx, agent.user_id);
  if (!balance) return balance.error();
  // One pass gives both sums: a user with 500 in escrow as buyer and 300 as seller gets 500
  // outgoing and 300 incoming.
  auto escrow = tx->prepare(
      "SELECT COALESCE(SUM(CASE WHEN buyer_id = ? THEN escrow_cents ELSE 0 END), 0),"
      " COALESCE(SUM(CASE WHEN seller_id = ? THEN escrow_cents ELSE 0 END), 0) FROM orders");
  escrow.bind(agent.user_id).bind(agent.user_id);
  if (auto row = escrow.next(); !row) return db_failure(row.error());
  // These two sums cover the same periods as the limit checks: all time for payments, as in
  // pay_order, and since the start of the day for withdrawals, as in wallet_withdraw.
  auto spent = agent_outflow(*tx, agent.agent, "payment", 0);
  if (!spent) return spent.error();
  auto withdrawn = agent_outflow(*tx, agent.agent, "withdrawal", day_start(now_ms()));
  if (!withdrawn) return withdrawn.error();

  // Newest first, and by user rather than by agent, so the list can hold moves that the agent's
  // own totals above leave out.
  auto q = tx->prepare(
      "SELECT id, kind, amount_cents, order_id, agent, created_ms FROM ledger WHERE user_id = ? ORDER BY id DESC LIMIT "
      "?");
  q.bind(agent.user_id).bind(static_cast<std::int64_t>(RECENT_TRANSACTIONS));
  Json transactions = Json::array();
  for (;;) {
    auto row = q.next();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    transactions.push_back(ledger_entry_json(q));
  }
  Json wallet{{"user_id", agent.user_id},
              {"username", agent.username},
              {"balance", cny(*balance)},
              {"balance_cents", *balance},
              {"currency", "CNY"},
              {"escrow_outgoing_cents", escrow.integer(0)},
              {"escrow_incoming_cents", escrow.integer(1)},
              {"agent_limits", Json{{"agent", agent.agent},
                                    {"per_tx_limit", limit_json(agent.per_tx_limit)},
                                    {"balance_limit", limit_json(agent.balance_limit)},
                                    {"daily_spend", limit_json(agent.daily_spend)},
                                    {"spent_cents", *spent},
                                    {"withdrawn_today_cents", *withdrawn}}},
              {"transactions", std::move(transactions)}};
  return commit_with(*tx, ok(std::move(wallet)));
}

Answer Marketplace::wallet_withdraw(const Call& call) {
  auto body = object_body(call.body);
  if (!body) return body.error();
  Problems problems;
  reject_unknown(*body, {"amount"}, problems);
  const auto amount = price_field(*body, "amount", Presence::Required, problems);
  if (!problems.empty()) return problems.answer();

  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  const Caller& agent = call.caller;
  if (agent.per_tx_limit && *amount > *agent.per_tx_limit)
    return sandbox_limit("per_tx_limit", *agent.per_tx_limit, *amount);
  // The same reading picks the day to sum and stamps the new ledger row, so a withdrawal around
  // midnight is counted in the day it was checked against.
  const std::int64_t now = now_ms();
  if (agent.daily_spend) {
    auto today = agent_outflow(*tx, agent.agent, "withdrawal", day_start(now));
    if (!today) return today.error();
    // With a daily limit of 5000 and 4000 already withdrawn, 1000 more passes and 1001 is refused.
    if (*today + *amount > *agent.daily_spend)
      return sandbox_limit("daily_spend", *agent.daily_spend, *today + *amount);
  }
  auto balance = wallet_balance(*tx, agent.user_id);
  if (!balance) return balance.error();
  if (*balance < *amount) return insufficient_balance(*balance, *amount);
  if (auto moved = debit(*tx, agent.user_id, *amount); !moved) return moved.error();
  if (auto logged = add_ledger(*tx, agent.user_id, "withdrawal", -*amount, std::nullopt, agent.agent, now); !logged) {
    return logged.error();
  }
  // The last insert was the ledger row, so the withdrawal's id is the id it has in the wallet's
  // transaction list. Another insert placed before this line would change that.
  const std::int64_t id = tx->last_insert_id();
  // The balance was read before the debit, so the amount is subtracted here: 10000 less 2500 gives
  // 7500.
  Json receipt{{"withdrawal_id", id},
               {"amount", cny(*amount)},
               {"amount_cents", *amount},
               {"currency", "CNY"},
               {"status", "completed"},
               {"balance", cny(*balance - *amount)},
               {"balance_cents", *balance - *amount}};
  return commit_with(*tx, ok(std::move(receipt)));
}

}  // namespace kestrova::sandbox
