// SQLite access: statements, transactions and the connection.
#include "database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrova::sandbox {
namespace {

// Wraps one SQLite connection so that failures travel as values. `Database::open` readies the file
// and the connection; `begin` takes the mutex and passes it to a `Transaction`, which makes the
// statements and holds the lock until it is destroyed. A statement keeps its first prepare or bind
// error and reports it when stepped. Callers bind in order, step with `next`, and read columns
// only while it has just given true.
DbError error_of(sqlite3* db, std::string_view what) {
  return DbError{std::string(what) + ": " + sqlite3_errmsg(db)};
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  sqlite3_stmt* raw = nullptr;
  // Only the first statement in the text is compiled. Blank SQL gives SQLITE_OK with a null
  // handle, which `next` reports as an empty statement.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  stmt_.reset(raw);
  if (rc != SQLITE_OK) error_ = "prepare failed (" + std::string(sql) + "): " + sqlite3_errmsg(db);
}

Statement Statement::read_only(sqlite3* db, std::string_view sql) {
  Statement statement(db, sql);
  // Asks SQLite about the compiled statement instead of looking at its text, so a write that
  // starts with WITH is caught too. The handle stays, but `next` will not step it once `error_` is
  // set.
  if (statement.stmt_ && statement.error_.empty() && sqlite3_stmt_readonly(statement.stmt_.get()) == 0) {
    statement.error_ = "not a reading statement (" + std::string(sql) + ")";
  }
  return statement;
}

void Statement::note_bind(int rc) {
  // The first failure is kept, since later ones often follow from it. The position moves on even
  // after a failure, so each later value still meets its own parameter.
  if (rc != SQLITE_OK && error_.empty()) error_ = std::string("bind failed: ") + sqlite3_errmsg(db_);
  ++next_param_;
}

Statement& Statement::bind(std::int64_t value) {
  // After a failed prepare there is no handle: the value is dropped and `next` reports the prepare
  // error.
  if (stmt_) note_bind(sqlite3_bind_int64(stmt_.get(), next_param_, value));
  return *this;
}

Statement& Statement::bind(double value) {
  if (stmt_) note_bind(sqlite3_bind_double(stmt_.get(), next_param_, value));
  return *this;
}

Statement& Statement::bind(std::string_view value) {
  if (stmt_) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may point into a
    // temporary.
    note_bind(sqlite3_bind_text64(stmt_.get(), next_param_, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  return *this;
}

Statement& Statement::bind(std::nullptr_t) {
  if (stmt_) note_bind(sqlite3_bind_null(stmt_.get(), next_param_));
  return *this;
}

Statement& Statement::bind(const std::optional<std::int64_t>& value) {
  // Either way exactly one parameter is used up, so an absent value does not shift those after it.
  return value ? bind(*value) : bind(nullptr);
}

Statement& Statement::bind(const std::optional<double>& value) {
  return value ? bind(*value) : bind(nullptr);
}

Statement& Statement::bind_blob(std::span<const unsigned char> bytes) {
  if (stmt_) note_bind(sqlite3_bind_blob64(stmt_.get(), next_param_, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

DbResult<bool> Statement::next() {
  if (!error_.empty()) return std::unexpected(DbError{error_});
  if (!stmt_) return std::unexpected(DbError{"empty statement"});
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, "step failed"));
}

DbResult<void> Statement::run() {
  // A statement with a RETURNING clause yields rows, so a single step may not finish it.
  for (;;) {
    const DbResult<bool> row = next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  // SQLite reads NULL as 0 here, so the type has to be checked before the value.
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

double Statement::real(int column) const {
  return sqlite3_column_double(stmt_.get(), column);
}

std::optional<double> Statement::optional_real(int column) const {
  if (is_null(column)) return std::nullopt;
  return real(column);
}

std::string Statement::text(int column) const {
  // The text is fetched before its size because the fetch may convert the value: an integer 42
  // becomes "42", of size 2. NULL comes out as an empty string; `is_null` tells the two apart.
  const unsigned char* chars = sqlite3_column_text(stmt_.get(), column);
  if (chars == nullptr) return {};
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  return std::string(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(size));
}

std::vector<unsigned char> Statement::blob(int column) const {
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  if (bytes == nullptr || size <= 0) return {};
  return std::vector<unsigned char>(bytes, bytes + size);
}

Transaction::Transaction(std::unique_lock<std::mutex> lock, sqlite3* db) : lock_(std::move(lock)), db_(db) {}

// Clearing `open_` in the source leaves one object in charge of the rollback.
Transaction::Transaction(Transaction&& other) noexcept
    : lock_(std::move(other.lock_)), db_(other.db_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  // Members are destroyed after this body, so the rollback still runs under the lock.
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

DbResult<void> Transaction::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    DbError error{message != nullptr ? message : "exec failed"};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

DbResult<void> Transaction::commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(error_of(db_, "commit"));
  // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back.
  open_ = false;
  return {};
}

namespace {

// The database file is private to its owner: created 0600, and narrowed to it when an earlier
// version left it readable by others. SQLite gives its journal the mode of the database file.
DbResult<void> make_private(const std::string& path) {
  // The mode counts only for a file created here. O_NOFOLLOW refuses a symbolic link as the last
  // part of the path, and the later checks use the descriptor, so they concern the very file
  // opened.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(DbError{"cannot open database " + path + ": " + std::strerror(errno)});
  struct stat info {};
  const bool ok =
      ::fstat(fd, &info) == 0 && (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
  // Saved because `close` may overwrite errno before the message is built.
  const int saved = errno;
  ::close(fd);
  if (!ok) return std::unexpected(DbError{"cannot make database " + path + " private: " + std::strerror(saved)});
  return {};
}

}  // namespace

DbResult<void> Database::open(const std::string& path) {
  if (!path.empty()) {
    if (auto made = make_private(path); !made) return made;
  }
  sqlite3* raw = nullptr;
  const std::string name = path.empty() ? ":memory:" : path;
  const int rc =
      sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before the check: SQLite can return a handle even when opening fails, and it must still
  // be closed.
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(
        DbError{"cannot open database " + name + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory")});
  }
  // Another process on the same file waits for the write lock instead of failing at once.
  sqlite3_busy_timeout(raw, 5000);
  char* message = nullptr;
  // SQLite keeps this setting per connection, not in the file, so it is made at each opening.
  if (sqlite3_exec(raw, "PRAGMA foreign_keys = ON", nullptr, nullptr, &message) != SQLITE_OK) {
    DbError error{message != nullptr ? message : "pragma failed"};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

DbResult<Transaction> Database::begin(TxMode mode) {
  // Blocks until the previous transaction is destroyed, so a thread must let go of its own before
  // beginning another.
  std::unique_lock lock(mutex_);
  const char* sql = mode == TxMode::Write ? "BEGIN IMMEDIATE" : "BEGIN";
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(error_of(db_.get(), "begin"));
  }
  return Transaction(std::move(lock), db_.get());
}

}  // namespace kestrova::sandbox
