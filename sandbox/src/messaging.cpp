// Conversation endpoints: contacting a seller, sending and reading messages.
#include "marketplace.hpp"

#include "money.hpp"
#include "rows.hpp"
#include "time_text.hpp"

#include <algorithm>

namespace kestrova::sandbox {
namespace {

// Lets a buyer open a conversation about an item, and lets both sides send, list and page through
// its messages. Requests are validated first, with problems collected into one answer, and only
// then is a transaction opened. Both sending endpoints go through append_message and then
// load_message, so the reply shows the row as stored. append_message also sets the conversation's
// update time, which orders the list, and keeps message times distinct, which paging relies on.
constexpr std::string_view CONVERSATION_GONE = "Conversation not found";
constexpr std::size_t MAX_MESSAGE_CHARS = 2000;
constexpr std::int64_t DEFAULT_MESSAGE_LIMIT = 50;
// The error text in get_messages spells out 1 and 200, so it has to change together with this
// limit.
constexpr std::int64_t MAX_MESSAGE_LIMIT = 200;

// Filled by position in find_conversation, so the field order must match the column order of its
// SELECT.
struct ConversationRow {
  std::int64_t id = 0;
  std::int64_t item_id = 0;
  std::int64_t buyer_id = 0;
  std::int64_t seller_id = 0;
};

// The text of a {"body": {"text": ...}, "type": "text"} message body.
std::optional<std::string> message_text(const Json& body, Problems& problems) {
  // A bad type does not return at once, so one answer can report problems with both the type and
  // the text.
  const auto type = choice_field(body, "type", Presence::Required, {"text"}, problems);
  const Json* inner = find_member(body, "body");
  if (inner == nullptr) {
    problems.add(Json::array({"body", "body"}), "field required", "value_error.missing");
    return std::nullopt;
  }
  if (!inner->is_object()) {
    problems.add(Json::array({"body", "body"}), "value is not a valid dict", "type_error.dict");
    return std::nullopt;
  }
  // Kept apart and then dropped: text_field sees only the inner object, so the problem is written
  // anew below with the outer path.
  Problems inner_problems;
  auto text = text_field(*inner, "text", Presence::Required, 1, MAX_MESSAGE_CHARS, inner_problems);
  if (!text) {
    // Report the nested field with its full path.
    const Json* value = find_member(*inner, "text");
    const bool missing = value == nullptr;
    // What is neither missing nor of the wrong type must have failed on length, as an empty string
    // does.
    const bool wrong_type = !missing && !value->is_string();
    problems.add(Json::array({"body", "body", "text"}),
                 missing ? "field required"
                 : wrong_type
                     ? "str type expected"
                     : "ensure this value has between 1 and " + std::to_string(MAX_MESSAGE_CHARS) + " characters",
                 missing      ? "value_error.missing"
                 : wrong_type ? "type_error.str"
                              : "value_error.any_str.length");
  }
  // Callers test the problem list and then dereference the text unchecked, so every empty result
  // from this function needs a recorded problem.
  if (!type) return std::nullopt;
  return text;
}

// Reads columns by position, so it works only on rows selected with MESSAGE_SELECT.
Json message_json(const Statement& q) {
  return Json{{"id", q.integer(0)},
              {"conversation_id", q.integer(1)},
              {"sender", Json{{"id", q.integer(2)}, {"username", q.text(3)}}},
              {"type", q.text(4)},
              {"body", Json{{"text", q.text(5)}}},
              {"created_at", format_timestamp(q.integer(6))}};
}

// The column order is what message_json expects. Callers append their own WHERE clause, so the
// text must end after the join.
constexpr const char* MESSAGE_SELECT =
    "SELECT m.id, m.conversation_id, m.sender_id, u.username, m.type, m.text, m.created_ms"
    " FROM messages m JOIN users u ON u.id = m.sender_id";

Checked<Json> load_message(const Transaction& tx, std::int64_t id) {
  auto q = tx.query(std::string(MESSAGE_SELECT) + " WHERE m.id = ?");
  q.bind(id);
  auto row = q.next();
  if (!row) return std::unexpected(db_failure(row.error()));
  // Callers pass an id they have just inserted or read in the same transaction, so a missing row
  // is an internal error and not a 404.
  if (!*row) return std::unexpected(internal_error());
  return message_json(q);
}

// Has three outcomes: a database error, an empty optional for an unknown id, or the row. Callers
// turn the empty one into a 404.
Checked<std::optional<ConversationRow>> find_conversation(const Transaction& tx, std::int64_t id) {
  auto q = tx.query("SELECT id, item_id, buyer_id, seller_id FROM conversations WHERE id = ?");
  q.bind(id);
  auto row = q.next();
  if (!row) return std::unexpected(db_failure(row.error()));
  if (!*row) return std::optional<ConversationRow>();
  return std::optional<ConversationRow>(ConversationRow{q.integer(0), q.integer(1), q.integer(2), q.integer(3)});
}

// Appends a message. Times within a conversation strictly increase, so a message's timestamp is
// an exact cursor for paging with "before".
Checked<std::int64_t> append_message(Transaction& tx, std::int64_t conversation, std::int64_t sender,
                                     const std::string& text) {
  // An aggregate always yields one row, here 0 for a conversation without messages, so only
  // failure is checked.
  auto last = tx.prepare("SELECT COALESCE(MAX(created_ms), 0) FROM messages WHERE conversation_id = ?");
  last.bind(conversation);
  if (auto row = last.next(); !row) return std::unexpected(db_failure(row.error()));
  // With the last message at 5000, a clock reading of 5000 or 4990 gives 5001, and 7000 stays
  // 7000. Both callers hold a write transaction across this read and the insert.
  const std::int64_t at = std::max(now_ms(), last.integer(0) + 1);
  auto ins = tx.prepare(
      "INSERT INTO messages (conversation_id, sender_id, type, text, created_ms) VALUES (?, ?, 'text', ?, ?)");
  if (auto done = ins.bind(conversation).bind(sender).bind(std::string_view(text)).bind(at).run(); !done) {
    return std::unexpected(db_failure(done.error()));
  }
  const std::int64_t id = tx.last_insert_id();
  // Uses the message's own time, so the conversation list sorts by latest message even when that
  // time ran ahead of the clock.
  auto touch = tx.prepare("UPDATE conversations SET updated_ms = ? WHERE id = ?");
  if (auto done = touch.bind(at).bind(conversation).run(); !done) return std::unexpected(db_failure(done.error()));
  return id;
}

bool participant(const ConversationRow& c, std::int64_t user) {
  return c.buyer_id == user || c.seller_id == user;
}

}  // namespace

// Lists the conversations in which the caller is buyer or seller, most recently updated first.
Answer Marketplace::list_conversations(const Call& call) {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  // Count and newest message id come from subqueries, so a conversation without messages still
  // gets its row and one with many is not repeated.
  auto q = tx->prepare(
      "SELECT c.id, c.item_id, i.title, c.buyer_id, b.username, c.seller_id, s.username, c.created_ms, c.updated_ms,"
      " (SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id),"
      " (SELECT MAX(m.id) FROM messages m WHERE m.conversation_id = c.id)"
      " FROM conversations c JOIN items i ON i.id = c.item_id JOIN users b ON b.id = c.buyer_id"
      " JOIN users s ON s.id = c.seller_id WHERE c.buyer_id = ? OR c.seller_id = ? ORDER BY c.updated_ms DESC, c.id "
      "DESC");
  q.bind(call.caller.user_id).bind(call.caller.user_id);
  Json conversations = Json::array();
  for (;;) {
    auto row = q.next();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    Json last(nullptr);
    // MAX over no messages is NULL, and last_message then stays null. Otherwise the message is
    // loaded with a further query for each conversation.
    if (!q.is_null(10)) {
      auto message = load_message(*tx, q.integer(10));
      if (!message) return message.error();
      last = std::move(*message);
    }
    conversations.push_back(Json{{"id", q.integer(0)},
                                 {"item_id", q.integer(1)},
                                 {"item_title", q.text(2)},
                                 {"buyer", Json{{"id", q.integer(3)}, {"username", q.text(4)}}},
                                 {"seller", Json{{"id", q.integer(5)}, {"username", q.text(6)}}},
                                 {"created_at", format_timestamp(q.integer(7))},
                                 {"updated_at", format_timestamp(q.integer(8))},
                                 {"message_count", q.integer(9)},
                                 {"last_message", std::move(last)}});
  }
  return commit_with(*tx, ok(Json{{"conversations", std::move(conversations)}}));
}

// Sends a message about an item, reusing the caller's conversation for that item or opening one
// first.
Answer Marketplace::contact_seller(const Call& call) {
  auto body = object_body(call.body);
  if (!body) return body.error();
  Problems problems;
  reject_unknown(*body, {"body", "item_id", "type"}, problems);
  const auto item_id = integer_field(*body, "item_id", Presence::Required, problems);
  const auto text = message_text(*body, problems);
  // Below this point item_id and text are dereferenced without a check, so this return has to come
  // first.
  if (!problems.empty()) return problems.answer();

  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  auto item = find_item(*tx, *item_id);
  if (!item) return item.error();
  // A delisted item gets the same answer as an unknown one. This test also guards the seller
  // comparison below, which needs a row.
  if (!*item || (*item)->status != "active") return not_found("Item not found or delisted");
  if ((*item)->seller_id == call.caller.user_id) return forbidden("You are the seller of this item");

  // Item and buyer together identify a conversation, so contacting the seller twice adds a second
  // message to the same one.
  auto existing = tx->prepare("SELECT id FROM conversations WHERE item_id = ? AND buyer_id = ?");
  existing.bind(*item_id).bind(call.caller.user_id);
  auto row = existing.next();
  if (!row) return db_failure(row.error());
  const bool created = !*row;
  // The 0 is only a placeholder until the insert below supplies the real id.
  std::int64_t conversation = created ? 0 : existing.integer(0);
  if (created) {
    const std::int64_t now = now_ms();
    auto ins = tx->prepare(
        "INSERT INTO conversations (item_id, buyer_id, seller_id, created_ms, updated_ms) VALUES (?, ?, ?, ?, ?)");
    if (auto done = ins.bind(*item_id).bind(call.caller.user_id).bind((*item)->seller_id).bind(now).bind(now).run();
        !done) {
      return db_failure(done.error());
    }
    conversation = tx->last_insert_id();
  }
  auto message_id = append_message(*tx, conversation, call.caller.user_id, *text);
  if (!message_id) return message_id.error();
  auto message = load_message(*tx, *message_id);
  if (!message) return message.error();
  // The status is 201 even for a reused conversation, because a message was created; the "created"
  // field tells the two cases apart.
  return commit_with(*tx, ok(Json{{"conversation_id", conversation},
                                  {"created", created},
                                  {"item_id", *item_id},
                                  {"message", std::move(*message)}},
                             201));
}

Answer Marketplace::send_message(const Call& call) {
  auto body = object_body(call.body);
  if (!body) return body.error();
  Problems problems;
  reject_unknown(*body, {"body", "type"}, problems);
  const auto text = message_text(*body, problems);
  if (!problems.empty()) return problems.answer();

  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  auto conversation = find_conversation(*tx, call.id);
  if (!conversation) return conversation.error();
  if (!*conversation) return not_found(CONVERSATION_GONE);
  // Checked after existence, so an unknown id gives 404 and someone else's conversation gives 403.
  if (!participant(**conversation, call.caller.user_id)) {
    return forbidden("You are not a participant in this conversation");
  }
  auto message_id = append_message(*tx, call.id, call.caller.user_id, *text);
  if (!message_id) return message_id.error();
  auto message = load_message(*tx, *message_id);
  if (!message) return message.error();
  return commit_with(*tx, ok(std::move(*message), 201));
}

// Returns one page, newest first. Both query values are checked before answering, so a bad limit
// and a bad "before" are reported together.
Answer Marketplace::get_messages(const Call& call) {
  Problems problems;
  std::int64_t limit = DEFAULT_MESSAGE_LIMIT;
  if (const auto text = query_value(call.query, "limit")) {
    const auto parsed = parse_integer(*text);
    if (!parsed) {
      problems.add(Json::array({"query", "limit"}), "value is not a valid integer", "type_error.integer");
    } else if (*parsed < 1 || *parsed > MAX_MESSAGE_LIMIT) {
      problems.add(Json::array({"query", "limit"}), "ensure this value is between 1 and 200",
                   *parsed < 1 ? "value_error.number.not_ge" : "value_error.number.not_le");
    } else {
      limit = *parsed;
    }
  }
  std::optional<std::int64_t> before;
  if (const auto text = query_value(call.query, "before")) {
    before = parse_timestamp(*text);
    if (!before) {
      problems.add(Json::array({"query", "before"}), "invalid datetime format; use ISO 8601, e.g. 2025-01-20T09:05:00Z",
                   "value_error.datetime");
    }
  }
  if (!problems.empty()) return problems.answer();

  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  auto conversation = find_conversation(*tx, call.id);
  if (!conversation) return conversation.error();
  if (!*conversation) return not_found(CONVERSATION_GONE);
  if (!participant(**conversation, call.caller.user_id)) {
    return forbidden("You are not a participant in this conversation");
  }
  // One row more than asked tells whether an older page exists.
  auto q =
      tx->prepare(std::string(MESSAGE_SELECT) +
                  " WHERE m.conversation_id = ? AND m.created_ms < ? ORDER BY m.created_ms DESC, m.id DESC LIMIT ?");
  // Without a cursor, INT64_MAX places no practical bound on the time. The comparison is strict,
  // so the message whose time serves as cursor is not repeated on the next page.
  q.bind(call.id).bind(before.value_or(INT64_MAX)).bind(limit + 1);
  Json messages = Json::array();
  bool more = false;
  for (;;) {
    auto row = q.next();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    // Tested before adding: with a limit of 50, the 51st row sets the flag and is left out of the
    // page.
    if (static_cast<std::int64_t>(messages.size()) == limit) {
      more = true;
      break;
    }
    messages.push_back(message_json(q));
  }
  // The last entry is the oldest on the page, so its time is the next cursor. It is copied here
  // because the array is moved into the answer below.
  Json next = more && !messages.empty() ? messages.back()["created_at"] : Json(nullptr);
  return commit_with(*tx, ok(Json{{"conversation_id", call.id},
                                  {"messages", std::move(messages)},
                                  {"has_more", more},
                                  {"next_before", std::move(next)}}));
}

}  // namespace kestrova::sandbox
