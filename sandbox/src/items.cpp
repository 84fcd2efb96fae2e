// Item endpoints: search, read, categories, images, publish, update and delist.
#include "marketplace.hpp"

#include "image_signature.hpp"
#include "money.hpp"
#include "rows.hpp"
#include "time_text.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

namespace kestrova::sandbox {
namespace {

// Serves the item endpoints from the database. Handlers that take input collect its faults in a
// Problems list, so one answer can report several, and return before writing anything if the list
// is not empty. Each handler does its work inside one transaction, and a successful answer leaves
// through commit_with, directly or by way of item_answer; an early return skips the commit.
// Ownership and status are checked in the same transaction as the change that relies on them.
constexpr std::string_view NOT_YOUR_ITEM = "Only the seller who owns this item can change it";
constexpr std::int64_t MAX_SEARCH_LIMIT = 100;
constexpr std::int64_t DEFAULT_SEARCH_LIMIT = 20;
constexpr std::size_t MAX_IMAGE_IDS = 10;
constexpr std::size_t MAX_TITLE_CHARS = 200;
constexpr std::size_t MAX_DESCRIPTION_CHARS = 5000;
constexpr std::size_t MAX_FILENAME_CHARS = 255;

Json query_loc(std::string_view key) {
  return Json::array({"query", std::string(key)});
}

// Filters of a search, bound in the order they appear in the SQL.
struct SearchFilter {
  // Empty means no keyword filter, so "keyword=" searches like a missing keyword.
  std::string keyword;
  std::optional<std::int64_t> category_id;
  // Both price bounds are in CNY, while the column they are compared with holds cents; bind()
  // converts.
  std::optional<double> min_price;
  std::optional<double> max_price;

  // Emits placeholders only, so no value from the request becomes SQL text. A keyword with a
  // max_price gives three placeholders: two for the keyword, one for the price.
  [[nodiscard]] std::string where() const {
    std::string sql = " WHERE i.status = 'active'";
    if (!keyword.empty()) {
      // instr looks for the keyword as plain text, so "%" and "_" in it are not wildcards as they
      // would be with LIKE.
      sql += " AND (instr(lower(i.title), lower(?)) > 0 OR instr(lower(i.description), lower(?)) > 0)";
    }
    if (category_id) sql += " AND i.category_id = ?";
    if (min_price) sql += " AND i.price_cents >= ?";
    if (max_price) sql += " AND i.price_cents <= ?";
    return sql;
  }
  // Must test the same conditions in the same order as where(); a clause added to one and not the
  // other shifts every later value to the wrong placeholder.
  void bind(Statement& s) const {
    if (!keyword.empty()) s.bind(std::string_view(keyword)).bind(std::string_view(keyword));
    if (category_id) s.bind(*category_id);
    // Prices compare in cents; the filter is CNY as the agent gave it.
    if (min_price) s.bind(*min_price * 100.0 - 1e-6);
    // The 1e-6 absorbs floating-point error: 0.29 * 100.0 comes out just under 29, so without it a
    // maximum of 0.29 would miss an item priced at 29 cents. It is far below one cent, so it lets
    // no other price in.
    if (max_price) s.bind(*max_price * 100.0 + 1e-6);
  }
};

// Returns nothing both for an absent filter and for a bad one; only `problems` tells them apart,
// so the caller must look there before it searches.
std::optional<double> price_filter(const Query& query, std::string_view key, Problems& problems) {
  const auto text = query_value(query, key);
  if (!text) return std::nullopt;
  const auto value = parse_decimal(*text);
  if (!value) {
    problems.add(query_loc(key), "value is not a valid number", "type_error.number");
    return std::nullopt;
  }
  if (*value < 0) {
    problems.add(query_loc(key), "ensure this value is greater than or equal to 0", "value_error.number.not_ge");
    return std::nullopt;
  }
  return value;
}

// Eight random bytes become "img_" and 16 hex digits. An empty result means the random source
// failed, and the caller must check for it before using the id.
std::string new_image_id() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string id = "img_";
  for (const unsigned char b : bytes) {
    // Room for two digits and the terminating null. "%02x" keeps a leading zero, so byte 10 gives
    // "0a" and each id has the same length.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  return id;
}

// Image ids must be ones this user uploaded; returns them in order without repeats.
Checked<Json> checked_image_ids(const Transaction& tx, const Json* ids, std::int64_t owner, Problems& problems) {
  Json accepted = Json::array();
  // An absent list and an empty one give the same result, so a caller that must tell them apart
  // has to look at the pointer.
  if (ids == nullptr) return accepted;
  const Json loc = Json::array({"body", "image_ids"});
  if (!ids->is_array()) {
    problems.add(loc, "value is not a valid list", "type_error.list");
    return accepted;
  }
  // Counted before repeats are dropped, so eleven copies of one id are refused. This also holds
  // the loop below to ten queries.
  if (ids->size() > MAX_IMAGE_IDS) {
    problems.add(loc, "ensure this value has at most " + std::to_string(MAX_IMAGE_IDS) + " items",
                 "value_error.list.max_items");
    return accepted;
  }
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const Json& id = (*ids)[i];
    // Extends a copy of the location with the index, so a fault in the second id is reported at
    // ["body", "image_ids", 1].
    Json at = loc;
    at.push_back(i);
    if (!id.is_string()) {
      problems.add(at, "str type expected", "type_error.str");
      continue;
    }
    // The owner is part of the lookup, so another user's image gets the same answer as an id that
    // does not exist.
    auto q = tx.query("SELECT 1 FROM images WHERE id = ? AND owner_id = ?");
    q.bind(id.get<std::string>()).bind(owner);
    auto found = q.next();
    // A database failure ends the request at once, while faults in the ids are collected and the
    // loop goes on.
    if (!found) return std::unexpected(db_failure(found.error()));
    if (!*found) {
      problems.add(at, "unknown image id: " + id.get<std::string>() + " (upload it with this account first)",
                   "value_error.image_id");
      continue;
    }
    // Keeps the first of each repeated id: ["a", "b", "a"] becomes ["a", "b"].
    if (std::find(accepted.begin(), accepted.end(), id) == accepted.end()) accepted.push_back(id);
  }
  return accepted;
}

// The attribute schema of a category; nothing when the category does not exist.
Checked<std::optional<Json>> category_schema(const Transaction& tx, std::int64_t id) {
  auto q = tx.query("SELECT attribute_schema FROM categories WHERE id = ?");
  q.bind(id);
  auto row = q.next();
  if (!row) return std::unexpected(db_failure(row.error()));
  // Three outcomes must stay distinct for the callers: an empty optional for no such category,
  // JSON null for a category without a usable schema, and otherwise the schema.
  if (!*row) return std::optional<Json>();
  if (q.is_null(0)) return std::optional<Json>(Json(nullptr));
  // Stored text that does not parse also becomes null, as if the category had no schema.
  auto schema = read_json(q.text(0));
  return std::optional<Json>(schema ? std::move(*schema) : Json(nullptr));
}

// The item answer after a write, read back inside the same transaction.
Answer item_answer(Transaction& tx, std::int64_t id, int status) {
  // Reads through the open transaction, so it sees the write that is not yet committed. The commit
  // comes last, once the answer can be built.
  auto item = find_item(tx, id);
  if (!item) return item.error();
  // The row was written moments ago in this transaction, so its absence is a server error rather
  // than a 404.
  if (!*item) return internal_error();
  return commit_with(tx, ok(item_json(**item), status));
}

}  // namespace

// Reads all parameters before touching the database, then runs a count and a page query built from
// the same filter. Both run in one read transaction, so the total and the items describe the same
// state.
Answer Marketplace::search_items(const Call& call) {
  Problems problems;
  SearchFilter filter;
  filter.keyword = query_value(call.query, "keyword").value_or("");
  if (const auto text = query_value(call.query, "category_id")) {
    // Bad text leaves the filter unset, which alone would search every category; the problem
    // recorded next prevents that.
    filter.category_id = parse_integer(*text);
    if (!filter.category_id)
      problems.add(query_loc("category_id"), "value is not a valid integer", "type_error.integer");
  }
  filter.min_price = price_filter(call.query, "min_price", problems);
  filter.max_price = price_filter(call.query, "max_price", problems);
  const std::string sort = query_value(call.query, "sort").value_or("newest");
  // A sort order cannot be bound as a parameter, so the request only selects one of these fixed
  // strings. The id settles ties, which keeps the order the same from one search to the next.
  std::string order;
  if (sort == "newest") {
    order = " ORDER BY i.created_ms DESC, i.id DESC";
  } else if (sort == "price_asc") {
    order = " ORDER BY i.price_cents ASC, i.id ASC";
  } else if (sort == "price_desc") {
    order = " ORDER BY i.price_cents DESC, i.id ASC";
  } else {
    problems.add(query_loc("sort"),
                 "value is not a valid enumeration member; permitted: 'newest', 'price_asc', 'price_desc'",
                 "type_error.enum");
  }
  std::int64_t limit = DEFAULT_SEARCH_LIMIT;
  // A limit outside the range is refused, not clamped: 1 and 100 pass, 0 and 101 do not.
  if (const auto text = query_value(call.query, "limit")) {
    const auto parsed = parse_integer(*text);
    if (!parsed) {
      problems.add(query_loc("limit"), "value is not a valid integer", "type_error.integer");
    } else if (*parsed < 1) {
      problems.add(query_loc("limit"), "ensure this value is greater than or equal to 1", "value_error.number.not_ge");
    } else if (*parsed > MAX_SEARCH_LIMIT) {
      // The text spells out the number, so it has to change together with MAX_SEARCH_LIMIT.
      problems.add(query_loc("limit"), "ensure this value is less than or equal to 100", "value_error.number.not_le");
    } else {
      limit = *parsed;
    }
  }
  if (!problems.empty()) return problems.answer();

  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  // The alias `i` is required because where() names its columns through it.
  auto count = tx->prepare("SELECT COUNT(*) FROM items i" + filter.where());
  filter.bind(count);
  auto counted = count.next();
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so only failure needs
  // checking.
  if (!counted) return db_failure(counted.error());
  const std::int64_t total = count.integer(0);

  auto q = tx->prepare(std::string(ITEM_SELECT) + filter.where() + order + " LIMIT ?");
  // The filter's values go first because "LIMIT ?" is the last placeholder in the statement.
  filter.bind(q);
  q.bind(limit);
  Json items = Json::array();
  for (;;) {
    auto row = q.next();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    items.push_back(item_json(read_item(q)));
  }
  // The total ignores the limit: with 250 matches and a limit of 20, the answer holds 20 items and
  // a total of 250.
  return commit_with(*tx, ok(Json{{"items", std::move(items)}, {"total", total}, {"limit", limit}}));
}

Answer Marketplace::get_item(const Call& call) {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  auto item = find_item(*tx, call.id);
  if (!item) return item.error();
  // A delisted item and an id that never existed get the same answer.
  if (!*item || (*item)->status != "active") return not_found(ITEM_GONE);
  return commit_with(*tx, ok(item_json(**item)));
}

Answer Marketplace::list_categories(const Call&) {
  auto tx = begin(db_, TxMode::Read);
  if (!tx) return tx.error();
  auto q = tx->prepare("SELECT id, name, attribute_schema FROM categories ORDER BY id");
  Json categories = Json::array();
  for (;;) {
    auto row = q.next();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    // Stays null when the category has no schema or its text does not parse, so one unreadable
    // schema does not fail the whole list.
    Json schema(nullptr);
    if (!q.is_null(2)) {
      if (auto parsed = read_json(q.text(2))) schema = std::move(*parsed);
    }
    categories.push_back(Json{{"id", q.integer(0)}, {"name", q.text(1)}, {"attribute_schema", std::move(schema)}});
  }
  return commit_with(*tx, ok(Json{{"categories", std::move(categories)}}));
}

// Checks every file before the first insert and stores them in one transaction, so an upload is
// kept whole or not at all.
Answer Marketplace::upload_images(const Call& call) {
  Problems problems;
  std::vector<const Upload*> files;
  for (const Upload& u : call.uploads) {
    // Pointers avoid copying the image data; they stay valid because `call` outlives this
    // function's work.
    if (u.field == "files") files.push_back(&u);
  }
  const Json loc = Json::array({"body", "files"});
  if (files.empty() && !call.uploads.empty()) problems.add(loc, "field required", "value_error.missing");
  if (files.size() > MAX_IMAGES_PER_UPLOAD) {
    problems.add(loc,
                 "too many files: " + std::to_string(files.size()) + " (limit " +
                     std::to_string(MAX_IMAGES_PER_UPLOAD) + " per upload)",
                 "value_error.list.max_items");
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    Json at = loc;
    at.push_back(i);
    const Upload& file = *files[i];
    if (file.content.size() > MAX_IMAGE_BYTES) {
      problems.add(at,
                   "file too large: " + std::to_string(file.content.size()) + " bytes (limit " +
                       std::to_string(MAX_IMAGE_BYTES) + ")",
                   "value_error.file.too_large");
    }
    // The order of these branches matters: signature_mismatch needs an accepted type, and an empty
    // file would otherwise be reported as having the wrong content.
    if (!is_accepted_image_type(file.content_type)) {
      problems.add(at,
                   "unsupported content type '" + file.content_type + "'; send " + std::string(accepted_image_types()) +
                       " images",
                   "value_error.file.content_type");
    } else if (file.content.empty()) {
      problems.add(at, "file '" + file.filename + "' is empty", "value_error.file.empty");
    } else if (const auto declared = signature_mismatch(file.content_type, file.content)) {
      problems.add(at,
                   "file '" + file.filename + "' is declared " + file.content_type +
                       ", but its content does not begin as " + std::string(*declared) + " images do",
                   "value_error.file.content");
    }
    if (char_count(file.filename) > MAX_FILENAME_CHARS) {
      problems.add(at, "file name longer than " + std::to_string(MAX_FILENAME_CHARS) + " characters",
                   "value_error.file.name");
    }
  }
  if (!problems.empty()) return problems.answer();

  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  Json images = Json::array();
  // Taken once, so all images of one upload carry the same creation time.
  const std::int64_t now = now_ms();
  for (const Upload* file : files) {
    const std::string id = new_image_id();
    // Returns without a commit, so images inserted earlier in this loop are not kept either.
    if (id.empty()) return internal_error();
    auto ins = tx->prepare(
        "INSERT INTO images (id, owner_id, filename, content_type, size, data, created_ms) VALUES (?, ?, ?, ?, ?, ?, "
        "?)");
    ins.bind(id).bind(call.caller.user_id).bind(file->filename).bind(file->content_type);
    ins.bind(static_cast<std::int64_t>(file->content.size()));
    ins.bind_blob({reinterpret_cast<const unsigned char*>(file->content.data()), file->content.size()}).bind(now);
    if (auto done = ins.run(); !done) return db_failure(done.error());
    images.push_back(Json{{"id", id},
                          {"filename", file->filename},
                          {"content_type", file->content_type},
                          {"size", file->content.size()}});
  }
  return commit_with(*tx, ok(Json{{"images", std::move(images)}}, 201));
}

Answer Marketplace::publish_item(const Call& call) {
  auto body = object_body(call.body);
  if (!body) return body.error();
  Problems problems;
  reject_unknown(*body,
                 {"title", "description", "price", "category_id", "condition", "structured_attributes", "image_ids"},
                 problems);
  const auto title = text_field(*body, "title", Presence::Required, 1, MAX_TITLE_CHARS, problems);
  const auto description = text_field(*body, "description", Presence::Required, 0, MAX_DESCRIPTION_CHARS, problems);
  const auto price = price_field(*body, "price", Presence::Required, problems);
  const auto category = integer_field(*body, "category_id", Presence::Required, problems);
  const auto condition = choice_field(*body, "condition", Presence::Optional, {"new", "almost_new", "used"}, problems);
  const Json* attributes = find_member(*body, "structured_attributes");

  // Opened even when fields are already faulty, so that category and image problems, which need
  // the database, appear in the same answer.
  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  if (category) {
    auto schema = category_schema(*tx, *category);
    if (!schema) return schema.error();
    if (!*schema) {
      problems.add(Json::array({"body", "category_id"}), "unknown category id " + std::to_string(*category),
                   "value_error.category");
    } else if (attributes != nullptr) {
      check_attributes(**schema, *attributes, problems);
    }
  }
  auto images = checked_image_ids(*tx, find_member(*body, "image_ids"), call.caller.user_id, problems);
  if (!images) return images.error();
  if (!problems.empty()) return problems.answer();

  const std::int64_t now = now_ms();
  auto ins = tx->prepare(
      "INSERT INTO items (seller_id, category_id, title, description, price_cents, condition, structured_attributes,"
      " image_ids, trust_score, status, created_ms, updated_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, 'active', ?, ?)");
  // Dereferencing these is valid only after the check of `problems` above: a required field
  // without a value must have recorded a problem.
  ins.bind(call.caller.user_id).bind(*category).bind(*title).bind(*description).bind(*price);
  if (condition) {
    ins.bind(*condition);
  } else {
    ins.bind(nullptr);
  }
  // Absent attributes are stored as {} and absent images as [], so neither column is left null.
  ins.bind(write_json(attributes != nullptr ? *attributes : Json::object())).bind(write_json(*images));
  ins.bind(now).bind(now);
  if (auto done = ins.run(); !done) return db_failure(done.error());
  return item_answer(*tx, tx->last_insert_id(), 201);
}

// Reads the stored row, lays the given fields over it and writes all editable columns back, so
// omitted fields keep their values. The category is not among the accepted fields and stays as
// published.
Answer Marketplace::update_item(const Call& call) {
  auto body = object_body(call.body);
  if (!body) return body.error();
  Problems problems;
  reject_unknown(*body, {"title", "description", "price", "condition", "structured_attributes", "image_ids"}, problems);
  const auto title = text_field(*body, "title", Presence::Optional, 1, MAX_TITLE_CHARS, problems);
  const auto description = text_field(*body, "description", Presence::Optional, 0, MAX_DESCRIPTION_CHARS, problems);
  const auto price = price_field(*body, "price", Presence::Optional, problems);
  const auto condition = choice_field(*body, "condition", Presence::Optional, {"new", "almost_new", "used"}, problems);
  if (!problems.empty()) return problems.answer();

  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  auto found = find_item(*tx, call.id);
  if (!found) return found.error();
  if (!*found || (*found)->status != "active") return not_found(ITEM_GONE);
  // The row is moved out, so `found` must not be read after this.
  ItemRow item = std::move(**found);
  if (item.seller_id != call.caller.user_id) return forbidden(NOT_YOUR_ITEM);

  const Json* attributes = find_member(*body, "structured_attributes");
  if (attributes != nullptr) {
    // The schema comes from the item's stored category, since the body cannot name one.
    auto schema = category_schema(*tx, item.category_id);
    if (!schema) return schema.error();
    check_attributes(schema->value_or(Json(nullptr)), *attributes, problems);
  }
  const Json* image_ids = find_member(*body, "image_ids");
  auto images = checked_image_ids(*tx, image_ids, call.caller.user_id, problems);
  if (!images) return images.error();
  if (!problems.empty()) return problems.answer();
  // An empty body answers with the item as it is and leaves updated_ms alone.
  if (body->empty()) return commit_with(*tx, ok(item_json(item)));

  if (title) item.title = *title;
  if (description) item.description = *description;
  if (price) item.price_cents = *price;
  if (condition) item.condition = *condition;
  // Given attributes replace the stored ones as a whole; they are not merged key by key.
  if (attributes != nullptr) item.attributes = *attributes;
  // Tests the pointer, not `images`, which is also [] when the field is absent and would then wipe
  // the stored list. An explicit [] does clear it.
  if (image_ids != nullptr) item.image_ids = *images;
  auto upd = tx->prepare(
      "UPDATE items SET title = ?, description = ?, price_cents = ?, condition = ?, structured_attributes = ?,"
      " image_ids = ?, updated_ms = ? WHERE id = ?");
  upd.bind(item.title).bind(item.description).bind(item.price_cents);
  if (item.condition) {
    upd.bind(*item.condition);
  } else {
    upd.bind(nullptr);
  }
  upd.bind(write_json(item.attributes)).bind(write_json(item.image_ids)).bind(now_ms()).bind(item.id);
  if (auto done = upd.run(); !done) return db_failure(done.error());
  return item_answer(*tx, item.id, 200);
}

// Only the status changes and the row remains, so delisting the same item twice answers not found
// the second time.
Answer Marketplace::delist_item(const Call& call) {
  auto tx = begin(db_, TxMode::Write);
  if (!tx) return tx.error();
  auto item = find_item(*tx, call.id);
  if (!item) return item.error();
  if (!*item || (*item)->status != "active") return not_found(ITEM_GONE);
  if ((*item)->seller_id != call.caller.user_id) return forbidden(NOT_YOUR_ITEM);
  auto upd = tx->prepare("UPDATE items SET status = 'delisted', updated_ms = ? WHERE id = ?");
  if (auto done = upd.bind(now_ms()).bind(call.id).run(); !done) return db_failure(done.error());
  return commit_with(*tx, no_content());
}

}  // namespace kestrova::sandbox
