// storage::Connection, Statement, Tx and Pool — a thin RAII layer over the
// SQLite C API. Every call returns Result<T>; SQLite's own message travels in
// a DomainError::Storage. Bound values are never logged.
//
// Thread-safety: a Connection is used by one thread at a time (the Pool hands
// it out exclusively); the Pool itself is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "storage/domain_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tallvane::storage {

struct Blob {
  std::string bytes;
};
struct Null {};

// A value bound to a numbered parameter or read from a column.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// One result row; columns by position and by name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const { return values_.at(i); }
  const Value* find(std::string_view name) const;
  bool is_null(std::size_t i) const { return std::holds_alternative<Null>(values_.at(i)); }

  // Typed reads; a NULL reads as nullopt. Integers read from text columns and
  // text from integer columns, as SQLite's own conversions do.
  std::optional<std::string> text(std::size_t i) const;
  std::optional<std::string> text(std::string_view name) const;
  std::optional<std::int64_t> integer(std::size_t i) const;
  std::optional<std::int64_t> integer(std::string_view name) const;
  std::optional<double> real(std::size_t i) const;
  // Plain text value, "" for NULL (for NOT NULL columns).
  std::string str(std::size_t i) const { return text(i).value_or(""); }
  std::string str(std::string_view name) const { return text(name).value_or(""); }
  std::int64_t int64(std::size_t i) const { return integer(i).value_or(0); }
  std::int64_t int64(std::string_view name) const { return integer(name).value_or(0); }

  const std::vector<std::string>& names() const { return *names_; }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection {
 public:
  // Opens (and creates when missing) the database file at `path`.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL text without parameters; may hold several statements.
  Result<void> exec_script(std::string_view sql);
  // Runs one statement with ?1, ?2, ... bound in order; returns changed rows.
  Result<std::int64_t> execute(std::string_view sql, const std::vector<Value>& params = {});
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& params = {});
  Result<std::optional<Row>> query_one(std::string_view sql,
                                       const std::vector<Value>& params = {});
  // Streams rows to `fn`; `fn` returns false to stop early.
  Result<void> for_each(std::string_view sql, const std::vector<Value>& params,
                        const std::function<bool(const Row&)>& fn);

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* raw() { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> prepare_cached(std::string_view sql);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A database transaction: BEGIN (DEFERRED or IMMEDIATE) on construction,
// ROLLBACK on destruction unless commit() succeeded.
class Tx {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Tx> begin(Connection& c, Mode mode = Mode::Deferred);
  Tx(Tx&& o) noexcept : conn_(o.conn_), done_(o.done_) { o.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Result<void> commit();
  Connection& conn() { return *conn_; }

 private:
  explicit Tx(Connection* c) : conn_(c) {}
  Connection* conn_;
  bool done_ = false;
};

class Pool;

// A connection lent by the pool; returned when this handle is destroyed.
class PooledConnection {
 public:
  PooledConnection(Pool* pool, std::unique_ptr<Connection> c)
      : pool_(pool), conn_(std::move(c)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  ~PooledConnection();
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

struct PoolOptions {
  std::string path;                  // database file; created with its folder when missing
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30000};
};

class Pool {
 public:
  // Opens the first connection at once (so a bad path fails here) and sets
  // the pragmas on every connection it opens (WAL, foreign keys, busy timeout).
  static Result<std::shared_ptr<Pool>> open(PoolOptions opts);
  // Lends a connection; waits up to acquire_timeout for one to come back.
  Result<PooledConnection> acquire();
  const std::string& path() const { return opts_.path; }

 private:
  friend class PooledConnection;
  explicit Pool(PoolOptions o) : opts_(std::move(o)) {}
  void give_back(std::unique_ptr<Connection> c);

  PoolOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_count_ = 0;
};

}  // namespace tallvane::storage
