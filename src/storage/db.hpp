// storage::Connection, Tx and Pool — a thin RAII layer over the SQLite C API.
// Every call returns Result<T>; SQLite's message travels in DomainError::Storage.
// Statement text and timing are logged, bound values never (they may be passwords).
// Thread-safety: a Connection is used by one thread at a time (the Pool lends it
// exclusively); the Pool itself is thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "storage/database_url.hpp"
#include "storage/domain_error.hpp"
#include "storage/group_commit.hpp"
#include "storage/write_queue.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tallvane::storage {

class LogCheckpointer;
struct StepCount;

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

  // Typed reads; a NULL (or a missing column name) reads as nullopt. Integers
  // read from text columns and text from integer columns, as SQLite's own
  // conversions do ("12abc" reads 12, "abc" reads 0, 2.9 reads 2).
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

// A result row read in place, for loops over many rows: no copy of a value is
// made, and the views point into SQLite's own buffers, valid only until the
// callback that received the cursor returns.
class Cursor {
 public:
  explicit Cursor(sqlite3_stmt* st) : st_(st) {}
  bool is_null(int i) const;
  // The column as text ("" for NULL; a number as SQLite writes it).
  std::string_view text(int i) const;
  // The column as an integer, by SQLite's own conversion (NULL reads 0).
  std::int64_t int64(int i) const;

 private:
  sqlite3_stmt* st_;
};

// A read-only statement that its caller steps one row at a time, beside other
// statements of the same connection: for passes that walk two lists kept in
// the same order side by side (a report meets each line's tags as the lines
// come), where holding one of them whole would cost its memory and a second
// pass over it. Made by Connection::stream; it must not outlive its
// connection. The statement is its own (never the cached one), finished when
// the stream is destroyed; its text and time are logged as every statement's.
class Stream {
 public:
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&&) = delete;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();
  // Steps to the next row: true on a row, false past the last one (and at
  // every later call); a failed step is the storage error of SQLite's message.
  Result<bool> next();
  // The row the last next() stepped to, valid until the next call of next().
  Cursor row() const { return Cursor(st_); }

 private:
  friend class Connection;
  Stream(sqlite3* db, sqlite3_stmt* st, std::string sql);
  void finish(const std::string* error);
  sqlite3* db_;
  sqlite3_stmt* st_;
  std::string sql_;
  std::chrono::steady_clock::time_point start_;
  std::int64_t rows_ = 0;
  bool done_ = false;
};

// How a connection opens its database file, besides the path.
struct OpenFlags {
  bool read_only = false;  // otherwise read-write, creating the file when missing
  bool memory = false;     // a shared in-memory database named by the path
  std::optional<bool> shared_cache{};
  bool immutable = false;
  std::string vfs{};  // empty: SQLite's default

  // From a parsed DATABASE_URL. Mode "rw" still creates a missing file: the
  // server always starts on a usable database.
  static OpenFlags from_url(const DatabaseUrl& url);
};

class Connection {
 public:
  // Opens the database at `path` (creating the file and its folder when
  // missing; ":memory:" alone is a private in-memory database), then sets the
  // busy wait (5 s), journal_mode=WAL and foreign_keys=ON, in that order.
  // Every connection knows the SQL function row_digest(v, ...): a 64-bit
  // digest of its arguments' types and bytes.
  static Result<std::unique_ptr<Connection>> open(const std::string& path,
                                                  const OpenFlags& flags = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL text without parameters; may hold several statements.
  Result<void> exec_script(std::string_view sql);
  // Runs one statement with ?1, ?2, ... bound in order; returns changed rows.
  // The number of values must match the statement's parameters.
  Result<std::int64_t> execute(std::string_view sql, const std::vector<Value>& params = {});
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& params = {});
  Result<std::optional<Row>> query_one(std::string_view sql, const std::vector<Value>& params = {});
  // Runs one statement without parameters and without keeping it in the
  // statement cache (schema scripts run once per start).
  Result<void> execute_once(std::string_view sql);
  // Streams rows to `fn`; `fn` returns false to stop early. `fn` may run
  // other statements on this connection, even this same one.
  Result<void> for_each(std::string_view sql, const std::vector<Value>& params,
                        const std::function<bool(const Row&)>& fn);
  // The same, with each row read in place (Cursor) instead of copied into a
  // Row: for the reports' passes over every line of a year.
  Result<void> scan(std::string_view sql, const std::vector<Value>& params,
                    const std::function<bool(const Cursor&)>& fn);
  // The same rows, stepped by the caller (Stream); a statement that writes,
  // or opens a write transaction, is refused.
  Result<Stream> stream(std::string_view sql, const std::vector<Value>& params);

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // A cheap round trip through the engine; false when the connection is unusable.
  bool ping();
  sqlite3* raw() { return db_; }
  // The line this connection's writers stand in (none outside a pool).
  const std::shared_ptr<WriteQueue>& write_queue() const { return write_queue_; }

  // While set, statements of this connection take no write turn: for a
  // caller that fills TEMP tables from a read snapshot of the database, which
  // holds no write lock of the file. REQUIRES: nothing is written to main or
  // to an attached file meanwhile (it would bypass the writers' line).
  void set_temp_writes_only(bool on) { temp_writes_only_ = on; }

  // While set, the checkpoints this connection's commits make due wait until
  // it is cleared, then one runs: a long writer committing a slice every few
  // tens of milliseconds would otherwise checkpoint (and sync the file) after
  // nearly every slice. A connection of a pool hands that one to the pool's
  // LogCheckpointer, so the long writer's caller does not wait for it.
  void set_checkpoints_deferred(bool on);

  // While set, this connection takes its write turn only when no other
  // writer of the pool is in line, or after a short wait: a long writer's
  // next slice comes after the writers that came while it held the turn, so
  // each of them waits for one slice, not for one slice per writer ahead.
  void set_writes_after_others(bool on) { writes_after_others_ = on; }

  // A check of each statement as SQLite compiles it (SQLite's authorizer
  // form), for as long as it is set: a statement it denies fails to prepare.
  // Setting one makes every cached statement compile again under it.
  using StatementCheck = int (*)(void*, int, const char*, const char*, const char*, const char*);
  void set_statement_check(StatementCheck check);

  // How long a writer of this connection waits for its turn, from the moment it asks.
  std::chrono::milliseconds write_wait() const { return write_wait_; }

  // When the pool opened it (by the pool's clock), for its lifetime rule.
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  friend class Pool;
  struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const;
  };
  using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
  struct Prepared {
    StmtPtr stmt;
    std::shared_ptr<const std::vector<std::string>> names;
    // The tables of the database files (not TEMP) the statement reads, as
    // SQLite named them while compiling it (a view as its tables).
    std::shared_ptr<const std::vector<std::string>> reads;
  };
  class Running;

  explicit Connection(sqlite3* db) : db_(db), opened_at_(std::chrono::steady_clock::now()) {}
  // The cached statement for `sql`, or a fresh one when the cached one is
  // still stepping (a nested call from for_each).
  Result<Prepared*> prepare_cached(std::string_view sql, std::unique_ptr<Prepared>& uncached);
  Result<Prepared> prepare(std::string_view sql);
  Result<void> run(std::string_view sql, const std::vector<Value>& params,
                   const std::function<bool(const Row&)>& on_row, std::int64_t* changes,
                   const std::function<bool(const Cursor&)>* on_cursor = nullptr);
  // The write turn (connections of a pool only): taken before a statement
  // that writes or opens a write transaction (BEGIN IMMEDIATE) when not held
  // yet, and ended once the connection is back in autocommit mode, after the
  // COMMIT or ROLLBACK, or after a lone write statement.
  Result<void> take_write_turn();
  void end_write_turn_when_idle();
  // The pool's WAL hook: counts the commit, and marks a checkpoint due once
  // the log has grown past SQLite's own threshold. The checkpoint runs when
  // the turn has been given back, so the writers in line do not wait for it.
  static int on_wal_commit(void* conn, sqlite3* db, const char* schema, int pages);
  // SQLite's authorizer of every connection: notes the tables a statement
  // being prepared reads, and runs the statement check, if any.
  static int authorize(void* conn, int action, const char* first, const char* second,
                       const char* schema, const char* inner);
  class TurnEnd;

  // Set by the pool; shared by all of its connections.
  std::shared_ptr<WriteQueue> write_queue_;
  std::shared_ptr<LogCheckpointer> checkpointer_;
  bool write_turn_ = false;
  // SQLite's busy time-out; the statement that took a write turn waits for
  // SQLite's lock only for what is left of it after the line.
  std::chrono::milliseconds write_wait_{5000};
  bool busy_shortened_ = false;
  bool temp_writes_only_ = false;
  bool writes_after_others_ = false;
  bool checkpoint_due_ = false;
  bool checkpoints_deferred_ = false;
  bool checkpoint_owed_ = false;
  StatementCheck statement_check_ = nullptr;
  // While prepare() compiles a statement: where its tables read go.
  std::vector<std::string>* reads_noted_ = nullptr;

  sqlite3* db_ = nullptr;
  std::chrono::steady_clock::time_point opened_at_;
  std::shared_ptr<std::atomic<std::uint64_t>> commits_;  // the pool's counter, when watched
  // The steps of the StepMeter this connection was lent under, while lent.
  std::shared_ptr<StepCount> step_count_;
  // Looked up by the caller's string_view: no copy of the statement text per call.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::unique_ptr<Prepared>, TextHash, std::equal_to<>> cache_;
};

// A database transaction: BEGIN (DEFERRED or IMMEDIATE) on begin(), ROLLBACK
// on destruction unless commit() succeeded. Money-moving writes use
// Mode::Immediate so the write lock is taken before anything is read.
class Tx {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Tx> begin(Connection& c, Mode mode = Mode::Deferred);
  Tx(Tx&& o) noexcept : conn_(o.conn_), done_(o.done_) { o.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  // On failure the transaction stays open and is rolled back by the destructor.
  Result<void> commit();
  Connection& conn() { return *conn_; }

 private:
  explicit Tx(Connection* c) : conn_(c) {}
  Connection* conn_;
  bool done_ = false;
};

// The checkpoint of a long write's log, run on a thread and a connection of
// its own once the write has ended: the log holds every page the write
// touched, and copying them into the database file (and syncing it) took as
// long as a good part of the write, while the write's answer needs only the
// log synced. Until it has run, no writer's commit checkpoints, so no booking
// pays for it either. Once every page is copied the log starts over and its
// file is cut back to the frames it holds (it would otherwise keep the size
// the write gave it until the server stops), a step at a time: each in a
// moment nobody stands in the writers' line (or, when none has come for a
// while, in line like a writer), with the turn held for it; the start over
// waits a moment for the reads under way, is given up while readers still
// read the log, then tried again a little later. While long writes run it
// also keeps the log they grow back, about once a second: once the log holds
// more than `keep_under` it copies it into the database file passively, with
// no turn held, so that the next write starts it over from its first frame
// (nobody else checkpoints meanwhile, and a log of a resolve grew to 12 GB,
// which then took longer to free than to write); when readers kept every
// write from starting it over and it holds twice as much, it starts it over
// itself with the turn held, as at the end. The thread starts with the first
// request or long write.
// Thread-safety: thread-safe; destroyed on any thread but its own.
class LogCheckpointer {
 public:
  // `cut_step`: how much of the log file one cut frees with the turn held.
  // `keep_under`: how much the log may hold while long writes run.
  LogCheckpointer(std::string path, OpenFlags flags, std::shared_ptr<WriteQueue> line,
                  std::uintmax_t cut_step, std::uintmax_t keep_under)
      : path_(std::move(path)),
        flags_(std::move(flags)),
        line_(std::move(line)),
        cut_step_(std::max<std::uintmax_t>(cut_step, 1)),
        keep_under_(std::max<std::uintmax_t>(keep_under, 1)) {}
  // Waits for a checkpoint under way; one only asked for is dropped (closing
  // the database's last connection checkpoints).
  ~LogCheckpointer();
  LogCheckpointer(const LogCheckpointer&) = delete;
  LogCheckpointer& operator=(const LogCheckpointer&) = delete;

  // Asks for a passive checkpoint of the whole log; one asked for and not yet
  // run covers this request too. False when no thread could take it: the
  // caller checkpoints itself.
  bool request();
  // A long write of the pool began or ended (its connection puts its
  // checkpoints off, or no longer).
  void note_long_write(bool running);

 private:
  void run();
  // REQUIRES: mu_ held. Starts the thread unless it runs; false when none could.
  bool start_thread();
  // Copies the log into the database file while long writes run, once it
  // holds more than keep_under_, and starts it over when no write could.
  void keep_log_back();
  // Copies the log into the database file and cuts it back, trying again
  // while readers hold it; gives up at the stop or after a bound.
  void checkpoint_back();
  // The writers' turn, taken in a moment nobody stands in line, or once
  // such a moment has not come for a while, in line like a writer.
  bool hold_turn();
  void end_turn();
  // How much of the log file one cut frees: less once the turn is taken in
  // line, so that the bookers behind it wait briefly.
  std::uintmax_t step() const;
  // One step of cutting the log file back to the frames it holds, with the
  // writers' turn and SQLite's write lock (on `holder`) held.
  enum class Cut { Again, Later, NotStartedOver, Done, Failed };
  Cut cut_log_file(Connection& conn, Connection& holder, const std::string& log_path);
  // Waits `pause` or until the stop; false at the stop.
  bool pause_unless_stopped(std::chrono::milliseconds pause);

  const std::string path_;
  const OpenFlags flags_;
  // The pool's writers' line (none outside a pool).
  const std::shared_ptr<WriteQueue> line_;
  const std::uintmax_t cut_step_;
  const std::uintmax_t keep_under_;
  // Since when this run has sought the turn in vain (its own thread's only).
  std::optional<std::chrono::steady_clock::time_point> seeking_since_;
  // Whether this run takes its turns in line (its own thread's only).
  bool in_line_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool running_ = false;
  bool stop_ = false;
  // The pool's connections whose long write puts checkpoints off.
  int long_writes_ = 0;
  std::thread worker_;
};

class Pool;

// A connection lent by the pool; returned when this handle is destroyed.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c)
      : pool_(std::move(pool)), conn_(std::move(c)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  ~PooledConnection();
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  Connection* get() { return conn_.get(); }

 private:
  void give_back();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

// Connections that may read at once: one per core of the machine, at least 6
// and at most 16. SQLite in WAL mode lets any number of readers run beside
// the one writer, so what bounds them is the cores they run on.
std::size_t reading_connections();
// The pool's size by default: reading_connections() and the one readers leave
// to writers (PoolOptions::kept_for_writers).
std::size_t default_pool_connections();

// While one lives on a thread, the connections that thread acquires are lent
// as a reader's: a reader leaves the pool's last connections (kept_for_writers)
// to others, so a write, or anything not marked as a read, never waits for a
// connection behind reads. Scopes nest.
class ReadLending {
 public:
  ReadLending();
  ~ReadLending();
  ReadLending(const ReadLending&) = delete;
  ReadLending& operator=(const ReadLending&) = delete;
  static bool active();

 private:
  bool previous_;
};

// The moment the wait of the write on this thread ends, set where the
// request first asks (its caller's share): while one lives, every line the
// write stands in before its first write turn (its share, the booking
// writers' places, the shared commit, the write turn, SQLite's lock) waits
// only until then, so the request is answered within that one bound from when
// it asked, however many writers went before it. The turns after the first
// wait their own. Scopes nest; a turn taken under an inner scope is the
// outer's first turn too.
class WriteDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WriteDeadline(Clock::time_point deadline);
  ~WriteDeadline();
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;
  // The innermost scope's deadline while its first turn is to come.
  static std::optional<Clock::time_point> pending();
  // pending(), or `wait` from now when none is.
  static Clock::time_point or_from_now(std::chrono::milliseconds wait);
  // The thread took its first write turn under the innermost scope.
  static void taken();

 private:
  std::optional<Clock::time_point> previous_;
  std::uint64_t turns_before_;
};

// While one lives on a thread, the connections that thread acquires from a
// pool count the engine's steps (SQLite's virtual-machine instructions, in
// ticks of kStepsPerTick) of every statement they run, until they go back to
// the pool: what a request reads shows in what it costs, whichever route it
// came by. Once the steps pass `threshold`, `passed` runs once, on the thread
// running the statement, and says whether the work may go on; when it may
// not, that statement and every later one of those connections ends with
// SQLITE_INTERRUPT (a storage error) at its next tick, so the work stops
// soon. `passed` is not called after the scope ended. The innermost scope
// counts. `stop_when`, asked at every tick, ends the work the same way once
// it says so (the client the work is for has gone); a scope without one
// keeps the one of the scope around it. Thread-safety: one thread's scope;
// `stop_when` may be asked on any thread that runs a statement of a
// connection lent under it.
class StepMeter {
 public:
  static constexpr int kStepsPerTick = 1000;
  StepMeter(std::uint64_t threshold, std::function<bool()> passed,
            std::function<bool()> stop_when = {});
  ~StepMeter();
  StepMeter(const StepMeter&) = delete;
  StepMeter& operator=(const StepMeter&) = delete;

  // The steps counted so far (in whole ticks), and whether `passed` said no.
  std::uint64_t steps() const;
  bool stopped() const;
  // The innermost scope's count on this thread, or null.
  static std::shared_ptr<StepCount> active();

 private:
  std::shared_ptr<StepCount> count_;
  std::shared_ptr<StepCount> previous_;
};

struct PoolOptions {
  std::string path{};  // database file; created with its folder when missing
  OpenFlags flags{};
  std::size_t max_connections = default_pool_connections();
  // Connections a reader (ReadLending) leaves to others; at most
  // max_connections - 1.
  std::size_t kept_for_writers = 1;
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  // How long a writer waits for its write turn, from the moment it asks: in
  // the pool's line and for SQLite's lock together; beyond it the write fails
  // as busy. Also how long any statement waits for a lock held elsewhere.
  std::chrono::milliseconds write_wait{std::chrono::seconds(5)};
  // A connection older than this is closed instead of being lent again.
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
  // An idle connection unused for this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  // An acquire slower than this logs a warning.
  std::chrono::milliseconds slow_acquire{std::chrono::seconds(2)};
  // How much of the log file one cut after a long write frees, with the
  // writers' turn held: freeing a file's blocks takes a while (the file
  // system passes each freed range to the disk), half a second to a second
  // per GB (two on a busy one), and a long write's log can be tens of GB:
  // a writer who comes meanwhile waits for one step (a log of 2 GB cut at
  // once held the bookers behind a bulk edit for 2 s).
  std::uintmax_t log_cut_step = 128ULL * 1024 * 1024;
  // How much the log may hold while long writes run before it is copied into
  // the database file beside them, so that it starts over instead of growing
  // (a resolve's grew to 12 GB); it may hold twice as much for as long as
  // readers keep it from starting over.
  std::uintmax_t log_keep_under = 128ULL * 1024 * 1024;
  // Replaceable so tests can age connections without waiting.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

struct PoolStats {
  std::size_t open = 0;     // connections open, lent or idle
  std::size_t idle = 0;     // connections waiting in the pool
  std::size_t waiting = 0;  // callers blocked in acquire()
  std::size_t opened_total = 0;
  std::size_t writers_waiting = 0;  // connections waiting in line for the write turn
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the first connection at once (so a bad path fails here) and keeps
  // it idle.
  static Result<std::shared_ptr<Pool>> open(PoolOptions opts);
  // Lends a connection. Callers are served in the order they asked, but a
  // reader (ReadLending) only while the connections kept for writers stay
  // free, and a caller who may be served goes before readers who may not;
  // one that waits longer than acquire_timeout fails. An idle connection is
  // pinged before it is lent and replaced when the ping fails or it is too old.
  Result<PooledConnection> acquire();
  const std::string& path() const { return opts_.path; }
  std::chrono::milliseconds write_wait() const { return opts_.write_wait; }
  // At most this many connections are open; readers take all but
  // kept_for_writers() of them.
  std::size_t max_connections() const { return opts_.max_connections; }
  std::size_t kept_for_writers() const { return opts_.kept_for_writers; }
  PoolStats stats();
  // How many transactions that wrote to the database have been committed
  // through this pool's connections. A reader that keeps what it read notes
  // this before reading and trusts its copy only while the count is
  // unchanged. nullopt when a connection is not in WAL mode: commits are
  // counted by SQLite's WAL hook, and without it nothing would be seen.
  std::optional<std::uint64_t> write_generation() const;
  // Shares one transaction among writers of this database that ask at once.
  GroupCommit& group_commit() { return group_commit_; }

 private:
  friend class PooledConnection;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  explicit Pool(PoolOptions o);
  std::chrono::steady_clock::time_point now() const;
  void give_back(std::unique_ptr<Connection> c);
  // REQUIRES: mu_ held. Closes idle connections past their idle time or life.
  void reap_idle(std::vector<std::unique_ptr<Connection>>& closing);
  Result<std::unique_ptr<Connection>> open_connection();

  PoolOptions opts_;
  std::mutex mu_;
  // Each caller in acquire() waits on its own condition, and only the first
  // in line is woken: waking them all made every return of a connection a
  // stampede of threads of which one could proceed.
  struct Waiter {
    std::condition_variable cv;
    bool reader = false;
  };
  // REQUIRES: mu_ held. Whether a connection may be lent to `w` now.
  bool servable(const Waiter& w) const;
  // REQUIRES: mu_ held. The first caller in line who may be served, if any.
  Waiter* first_servable() const;
  // REQUIRES: mu_ held. Wakes the first caller in line who may be served.
  void wake_first();

  std::vector<Idle> idle_;  // most recently returned last
  std::deque<Waiter*> waiters_;
  std::size_t open_count_ = 0;
  std::size_t opened_total_ = 0;
  // Bumped after each committed write by the WAL hook of every connection;
  // shared so a connection never outlives the counter it writes to.
  std::shared_ptr<std::atomic<std::uint64_t>> commits_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> commits_unseen_{false};  // a connection without the hook was opened
  // The line every writer through this pool stands in before BEGIN IMMEDIATE.
  std::shared_ptr<WriteQueue> write_queue_ = std::make_shared<WriteQueue>();
  // Runs the checkpoints the long writers put off; none for a database in
  // memory, which has no log.
  std::shared_ptr<LogCheckpointer> checkpointer_;
  GroupCommit group_commit_;
  // Keeps a shared in-memory database alive while its pool exists.
  std::unique_ptr<Connection> memory_keeper_;
};

// Opens the pool for a DATABASE_URL (empty: the default database), creating
// the file and its folder when missing.
Result<std::shared_ptr<Pool>> connect_database(std::string_view database_url);

}  // namespace tallvane::storage

// The results most files use are compiled once, in db.cpp, instead of in
// every file that uses them.
extern template class std::expected<std::optional<tallvane::storage::Row>,
                                    tallvane::storage::DomainError>;
extern template class std::expected<std::vector<tallvane::storage::Row>,
                                    tallvane::storage::DomainError>;
