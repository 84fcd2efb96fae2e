// SQLite access for the sandbox: one connection behind a lock, statements and transactions as RAII values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::sandbox {

/// What SQLite said when a statement failed (kept for the sandbox's own stderr, never sent).
struct DbError {
  std::string what;
};

template <class T>
using DbResult = std::expected<T, DbError>;

/// A prepared statement. Parameters bind in order; columns are read by index from the current row.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  /// A statement that fails when stepped unless it leaves the database unchanged (a SELECT).
  [[nodiscard]] static Statement read_only(sqlite3* db, std::string_view sql);
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Statement& bind(std::int64_t value);
  Statement& bind(double value);
  Statement& bind(std::string_view value);
  Statement& bind(std::nullptr_t);
  Statement& bind(const std::optional<std::int64_t>& value);
  Statement& bind(const std::optional<double>& value);
  Statement& bind_blob(std::span<const unsigned char> bytes);

  /// Steps once: true with a row to read, false when the statement is done.
  [[nodiscard]] DbResult<bool> next();
  /// Steps to the end, ignoring rows.
  [[nodiscard]] DbResult<void> run();

  [[nodiscard]] bool is_null(int column) const;
  [[nodiscard]] std::int64_t integer(int column) const;
  [[nodiscard]] std::optional<std::int64_t> optional_integer(int column) const;
  [[nodiscard]] double real(int column) const;
  [[nodiscard]] std::optional<double> optional_real(int column) const;
  [[nodiscard]] std::string text(int column) const;
  [[nodiscard]] std::vector<unsigned char> blob(int column) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  void note_bind(int rc);

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  int next_param_ = 1;
  std::string error_;
};

enum class TxMode {
  Read,   ///< BEGIN (deferred)
  Write,  ///< BEGIN IMMEDIATE: takes the write lock first, so a money move never meets a busy upgrade
};

/// One transaction holding the connection's lock; rolled back on destruction unless committed.
class Transaction {
 public:
  Transaction(std::unique_lock<std::mutex> lock, sqlite3* db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  /// A statement that may write.
  [[nodiscard]] Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  /// A statement that only reads: one that would write fails when stepped, so a function given a
  /// `const Transaction&` reads and nothing else.
  [[nodiscard]] Statement query(std::string_view sql) const { return Statement::read_only(db_, sql); }
  /// Runs statements that take no parameters.
  [[nodiscard]] DbResult<void> exec(std::string_view sql);
  [[nodiscard]] std::int64_t last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
  /// Rows changed by the last INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const { return sqlite3_changes64(db_); }
  [[nodiscard]] DbResult<void> commit();

 private:
  std::unique_lock<std::mutex> lock_;
  sqlite3* db_;
  bool open_ = true;
};

/// The connection. Every use goes through `begin`, which serialises requests on the lock.
class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  /// Opens (creating) the file at `path`, or a private in-memory database when `path` is empty.
  [[nodiscard]] DbResult<void> open(const std::string& path);
  [[nodiscard]] DbResult<Transaction> begin(TxMode mode);

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
  std::mutex mutex_;
};

}  // namespace kestrova::sandbox
