#include "storage/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_reads.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::storage {

namespace {

using Clock = std::chrono::steady_clock;
using core::log::Level;

// How long a statement waits for a lock another connection holds, and how
// long a writer waits for its turn in all: in this process's line and then,
// for a lock a writer of another process holds, in SQLite's busy wait, one
// bound from the moment it asks. The line moves one short write transaction
// at a time, so only a stuck writer (or a thread that holds a turn and waits
// for a pooled connection that a writer in line holds) makes it run out.
constexpr std::chrono::milliseconds kDefaultWriteWait{5000};

int whole_millis(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
}
// How long a long writer's next slice lets the writers in line go first,
// at most: it moves on under any load, a few slices a tenth of a second.
constexpr std::chrono::milliseconds kLongWriteDefer{100};
// Write turns held by connections of the running thread. A thread that already
// holds one and writes through a second connection must not wait in the line
// behind itself: that connection goes straight to SQLite, as before the line.
thread_local int write_turns_of_this_thread = 0;
// WriteDeadline's deadline while the thread's first turn under it is to come,
// and the first turns taken under one, so an outer scope sees an inner's.
thread_local std::optional<std::chrono::steady_clock::time_point> write_deadline;
thread_local std::uint64_t first_turns_taken = 0;
// Connections of this process whose long write puts checkpoints off.
std::atomic<int> connections_deferring_checkpoints{0};

// BEGIN IMMEDIATE and BEGIN EXCLUSIVE take SQLite's write lock at once,
// although the statement itself counts as read-only.
// Asked of every statement run: only the start of the text is read, never
// the whole of a long statement.
bool opens_write_transaction(std::string_view sql) {
  const std::string head = core::ascii_lowercase(core::trim_start(sql).substr(0, 15));
  return head == "begin immediate" || head == "begin exclusive";
}

constexpr auto kSlowStatement = std::chrono::seconds(1);
// Statements are cached per connection; SQL built from allow-listed pieces
// keeps the set small, and this bound keeps a runaway caller from growing it.
constexpr std::size_t kMaxCachedStatements = 512;

core::log::Logger& db_log() {
  static core::log::Logger& logger = core::log::get("tallvane::storage");
  return logger;
}

std::string millis(Clock::duration d) {
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

// Only the statement text and timing are logged: bound values may be secrets.
void log_statement(std::string_view sql, Clock::duration elapsed, std::int64_t rows_returned,
                   const std::string* error) {
  if (elapsed > kSlowStatement) {
    db_log().event(Level::warn, "slow statement: execution time exceeded alert threshold",
                   {{"db.statement", sql},
                    {"rows_returned", rows_returned},
                    {"elapsed", millis(elapsed)},
                    {"slow_threshold", "1s"}});
    return;
  }
  if (!db_log().enabled(Level::debug)) return;
  if (error != nullptr) {
    db_log().event(Level::debug, "statement failed",
                   {{"db.statement", sql}, {"error", *error}, {"elapsed", millis(elapsed)}});
  } else {
    db_log().event(
        Level::debug, "statement",
        {{"db.statement", sql}, {"rows_returned", rows_returned}, {"elapsed", millis(elapsed)}});
  }
}

// The refusal by a long write's guard, naming the company the running
// thread writes for (its scope), so each caller hears of its own company's
// write, with that registration's kind and start; a write that met the
// installation's own long write (rates, currencies) hears of that one. A
// registration of another company is never named.
DomainError guard_refusal(sqlite3* db) {
  const std::string* scoped = CompanyWriteScope::current();
  sqlite3_stmt* raw = nullptr;
  std::string company;
  std::string kind;
  std::string started_at;
  std::string stopped;
  const auto text_of = [&raw](int i) {
    const auto* t = sqlite3_column_text(raw, i);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  if (sqlite3_prepare_v2(db,
                         "SELECT company, kind, started_at, COALESCE(stopped, '') FROM "
                         "long_writes WHERE writing = 0 "
                         "ORDER BY company IS ?1 DESC, company = ?2 DESC, started_at LIMIT 1",
                         -1, &raw, nullptr) == SQLITE_OK &&
      raw != nullptr) {
    if (scoped != nullptr) {
      sqlite3_bind_text(raw, 1, scoped->data(), static_cast<int>(scoped->size()),
                        SQLITE_TRANSIENT);
    }
    sqlite3_bind_text(raw, 2, kInstallationLongWrite.data(),
                      static_cast<int>(kInstallationLongWrite.size()), SQLITE_STATIC);
    if (sqlite3_step(raw) == SQLITE_ROW) {
      company = text_of(0);
      kind = text_of(1);
      started_at = text_of(2);
      stopped = text_of(3);
    }
  }
  sqlite3_finalize(raw);
  const bool own = scoped == nullptr || company == *scoped || company == kInstallationLongWrite;
  if (!own) return DomainError::long_write_running(*scoped, {}, {});
  return DomainError::long_write_running(std::move(company), std::move(kind),
                                         std::move(started_at), std::move(stopped));
}

DomainError error_of_text(sqlite3* db, std::string text) {
  if (text == kLongWriteGuardText) return guard_refusal(db);
  return DomainError::storage(std::move(text));
}

DomainError sqlite_error(sqlite3* db) {
  if (db == nullptr) return DomainError::storage("out of memory");
  return error_of_text(db, sqlite3_errmsg(db));
}

std::string real_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

// SQLite's text-to-integer rule: optional blanks and sign, then the leading
// digits; no digits reads 0; out of range clamps.
std::int64_t text_to_integer(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
      break;
    }
    v = v * 10 + digit;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (overflow || v > kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  }
  if (overflow || v > kMax) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

double text_to_real(std::string_view s) {
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

std::int64_t real_to_integer(double d) {
  if (!(d == d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Characters that would end or change the path part of an SQLite URI.
std::string uri_path(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Value column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      return Blob{n == 0 ? std::string() : std::string(p, n)};
    }
    default:
      return Null{};
  }
}

int bind_value(sqlite3_stmt* st, int index, const Value& v) {
  struct Binder {
    sqlite3_stmt* st;
    int i;
    int operator()(const Null&) const { return sqlite3_bind_null(st, i); }
    int operator()(std::int64_t x) const { return sqlite3_bind_int64(st, i, x); }
    int operator()(double x) const { return sqlite3_bind_double(st, i, x); }
    int operator()(const std::string& x) const {
      return sqlite3_bind_text64(st, i, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const Blob& x) const {
      // A null pointer would bind NULL; an empty blob stays a blob.
      if (x.bytes.empty()) return sqlite3_bind_zeroblob(st, i, 0);
      return sqlite3_bind_blob64(st, i, x.bytes.data(), x.bytes.size(), SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{st, index}, v);
}

// Binds every parameter of the statement, refusing a count that differs.
std::optional<DomainError> bind_params(sqlite3* db, sqlite3_stmt* st,
                                       const std::vector<Value>& params) {
  const int expected = sqlite3_bind_parameter_count(st);
  if (static_cast<std::size_t>(expected) != params.size()) {
    return DomainError::storage(
        fmt::format("statement takes {} parameters, {} given", expected, params.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (bind_value(st, static_cast<int>(i + 1), params[i]) != SQLITE_OK) return sqlite_error(db);
  }
  return std::nullopt;
}

std::atomic<std::uint64_t> memory_database_counter{0};

// row_digest(v1, v2, ...): a 64-bit FNV-1a digest of its arguments' types
// and bytes, for telling whether a row is still as a long write left it
// without keeping the whole row (long_write_records.cpp, long_write_undo.cpp).
// Deterministic and innocuous: it reads nothing but its arguments.
void row_digest_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::uint64_t h = 14695981039346656037ULL;
  const auto mix = [&h](const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ULL;
    }
  };
  for (int i = 0; i < argc; ++i) {
    const int type = sqlite3_value_type(argv[i]);
    const auto tag = static_cast<unsigned char>(type);
    mix(&tag, 1);
    switch (type) {
      case SQLITE_INTEGER: {
        const auto v = static_cast<std::uint64_t>(sqlite3_value_int64(argv[i]));
        unsigned char bytes[8];
        for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(v >> (8 * b));
        mix(bytes, 8);
        break;
      }
      case SQLITE_FLOAT: {
        const double d = sqlite3_value_double(argv[i]);
        unsigned char bytes[sizeof d];
        std::memcpy(bytes, &d, sizeof d);
        mix(bytes, sizeof d);
        break;
      }
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(argv[i]))
                                            : sqlite3_value_blob(argv[i]);
        const auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[i]));
        // The length first: ("ab", "c") and ("a", "bc") differ.
        const auto len = static_cast<std::uint64_t>(n);
        unsigned char bytes[8];
        for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(len >> (8 * b));
        mix(bytes, 8);
        if (p != nullptr) mix(static_cast<const unsigned char*>(p), n);
        break;
      }
      default:
        break;
    }
  }
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(h));
}

}  // namespace

// ---------------------------------------------------------------------------
// Row

const Value* Row::find(std::string_view name) const {
  const auto& names = *names_;
  for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (names[i] == name) return &values_[i];
  }
  return nullptr;
}

namespace {

std::optional<std::string> value_text(const Value& v) {
  struct V {
    std::optional<std::string> operator()(const Null&) const { return std::nullopt; }
    std::optional<std::string> operator()(std::int64_t x) const { return std::to_string(x); }
    std::optional<std::string> operator()(double x) const { return real_text(x); }
    std::optional<std::string> operator()(const std::string& x) const { return x; }
    std::optional<std::string> operator()(const Blob& x) const { return x.bytes; }
  };
  return std::visit(V{}, v);
}

std::optional<std::int64_t> value_integer(const Value& v) {
  struct V {
    std::optional<std::int64_t> operator()(const Null&) const { return std::nullopt; }
    std::optional<std::int64_t> operator()(std::int64_t x) const { return x; }
    std::optional<std::int64_t> operator()(double x) const { return real_to_integer(x); }
    std::optional<std::int64_t> operator()(const std::string& x) const {
      return text_to_integer(x);
    }
    std::optional<std::int64_t> operator()(const Blob& x) const { return text_to_integer(x.bytes); }
  };
  return std::visit(V{}, v);
}

}  // namespace

std::optional<std::string> Row::text(std::size_t i) const { return value_text(values_.at(i)); }

std::optional<std::string> Row::text(std::string_view name) const {
  const Value* v = find(name);
  return v != nullptr ? value_text(*v) : std::nullopt;
}

std::optional<std::int64_t> Row::integer(std::size_t i) const {
  return value_integer(values_.at(i));
}

std::optional<std::int64_t> Row::integer(std::string_view name) const {
  const Value* v = find(name);
  return v != nullptr ? value_integer(*v) : std::nullopt;
}

std::optional<double> Row::real(std::size_t i) const {
  struct V {
    std::optional<double> operator()(const Null&) const { return std::nullopt; }
    std::optional<double> operator()(std::int64_t x) const { return static_cast<double>(x); }
    std::optional<double> operator()(double x) const { return x; }
    std::optional<double> operator()(const std::string& x) const { return text_to_real(x); }
    std::optional<double> operator()(const Blob& x) const { return text_to_real(x.bytes); }
  };
  return std::visit(V{}, values_.at(i));
}

// ---------------------------------------------------------------------------
// Connection

OpenFlags OpenFlags::from_url(const DatabaseUrl& url) {
  OpenFlags o;
  o.memory = url.in_memory();
  o.read_only = url.mode == DatabaseUrl::Mode::ReadOnly;
  o.shared_cache = url.shared_cache;
  o.immutable = url.immutable.value_or(false);
  o.vfs = url.vfs.value_or("");
  return o;
}

void Connection::StmtDeleter::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

// Resets a statement and forgets its bindings when a run ends, however it ends,
// so no bound value (a password) lingers in the cached statement.
class Connection::Running {
 public:
  explicit Running(sqlite3_stmt* st) : st_(st) {}
  ~Running() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  sqlite3_stmt* st_;
};

// Ends the write turn when a call ends, after the statement was reset (a lone
// write statement commits at the latest then).
class Connection::TurnEnd {
 public:
  explicit TurnEnd(Connection& c) : c_(c) {}
  ~TurnEnd() {
    // The statement that took the turn has taken SQLite's lock, or failed.
    if (c_.busy_shortened_) {
      sqlite3_busy_timeout(c_.db_, whole_millis(c_.write_wait_));
      c_.busy_shortened_ = false;
    }
    c_.end_write_turn_when_idle();
  }
  TurnEnd(const TurnEnd&) = delete;
  TurnEnd& operator=(const TurnEnd&) = delete;

 private:
  Connection& c_;
};

Result<void> Connection::take_write_turn() {
  if (!write_queue_ || write_turn_ || write_turns_of_this_thread > 0 || temp_writes_only_) {
    return {};
  }
  // A request that writes is judged by the guards, not as a read.
  note_thread_writes();
  // The wait is one bound from here (for the request's first turn, from
  // when it asked: WriteDeadline): what the line took is not waited again
  // for SQLite's lock.
  const auto now = Clock::now();
  const auto deadline = std::min(WriteDeadline::or_from_now(write_wait_), now + write_wait_);
  const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                             std::chrono::milliseconds(0));
  // A write of a company whose long write runs waits for it first, with no
  // turn held (the long write goes on at its pace meanwhile), for most of
  // the bound; then it takes the turn, and the guard refuses it if the long
  // write still runs. Not inside a transaction that has read already: its
  // snapshot would be too old to write once the long write went on.
  if (sqlite3_get_autocommit(db_) != 0) {
    await_scoped_long_write(Clock::now() + long_write_share_of(wait), this);
  }
  const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                             std::chrono::milliseconds(0));
  const bool turn = writes_after_others_
                       ? write_queue_->acquire_after_others(kLongWriteDefer, left)
                       : write_queue_->acquire(left);
  if (!turn) {
    return fail(wait_ran_out("database is locked: no write turn within the time-out"));
  }
  WriteDeadline::taken();
  if (const auto left = deadline - Clock::now(); left < write_wait_) {
    // Restored when the statement ends (TurnEnd).
    sqlite3_busy_timeout(db_, whole_millis(left));
    busy_shortened_ = true;
  }
  write_turn_ = true;
  ++write_turns_of_this_thread;
  return {};
}

void Connection::end_write_turn_when_idle() {
  if (!sqlite3_get_autocommit(db_)) return;
  if (write_turn_) {
    write_turn_ = false;
    --write_turns_of_this_thread;
    write_queue_->release();
  }
  if (checkpoint_due_) {
    // Passive: copies what no reader still needs, and writers go on meanwhile.
    checkpoint_due_ = false;
    sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, const OpenFlags& o) {
  const bool private_memory = path == ":memory:" && !o.memory;
  int flags = o.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // One thread at a time uses a connection (see db.hpp), so SQLite's own
  // per-call locking is pure cost.
  flags |= SQLITE_OPEN_NOMUTEX;
  if (o.shared_cache) flags |= *o.shared_cache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;

  std::string filename = path;
  if (o.memory) {
    flags |= SQLITE_OPEN_URI;
    filename = "file:" + uri_path(path) + "?mode=memory&cache=shared";
  } else if (o.immutable) {
    flags |= SQLITE_OPEN_URI;
    filename = "file:" + uri_path(path) + "?immutable=1";
  }

  if (!o.memory && !private_memory && !o.read_only) {
    // A fresh installation has no data folder yet.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
    }
  }

  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(filename.c_str(), &db, flags, o.vfs.empty() ? nullptr : o.vfs.c_str());
  if (rc != SQLITE_OK) {
    std::string message =
        fmt::format("{}: {}", db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), path);
    sqlite3_close_v2(db);
    return fail(DomainError::storage(std::move(message)));
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  // Every statement's tables read are noted as it compiles.
  sqlite3_set_authorizer(db, &Connection::authorize, conn.get());
  conn->write_wait_ = kDefaultWriteWait;
  sqlite3_busy_timeout(db, whole_millis(kDefaultWriteWait));
  if (sqlite3_create_function_v2(db, "row_digest", -1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 row_digest_function, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(DomainError::storage(fmt::format("{}: {}", sqlite3_errmsg(db), path)));
  }
  if (!o.read_only && !o.immutable) {
    if (auto r = conn->exec_script("PRAGMA journal_mode = WAL"); !r) return fail(r.error());
  }
  if (auto r = conn->exec_script("PRAGMA foreign_keys = ON"); !r) return fail(r.error());
  return conn;
}

int Connection::authorize(void* self, int action, const char* first, const char* second,
                          const char* schema, const char* inner) {
  auto* conn = static_cast<Connection*>(self);
  if (conn->statement_check_ != nullptr) {
    const int checked = conn->statement_check_(nullptr, action, first, second, schema, inner);
    if (checked != SQLITE_OK) return checked;
  }
  // A table read: SQLite names it per column read, and with an empty column
  // for a table read whole by no column (a count).
  if (action != SQLITE_READ || conn->reads_noted_ == nullptr || first == nullptr) return SQLITE_OK;
  if (schema != nullptr && std::strcmp(schema, "temp") == 0) return SQLITE_OK;
  const std::string_view table(first);
  if (table.starts_with("sqlite_")) return SQLITE_OK;
  std::vector<std::string>& reads = *conn->reads_noted_;
  if (std::find(reads.begin(), reads.end(), table) == reads.end()) reads.emplace_back(table);
  return SQLITE_OK;
}

void Connection::set_statement_check(StatementCheck check) {
  statement_check_ = check;
  // Setting the authorizer again expires the cached statements: each
  // compiles again under the check before it runs.
  if (check != nullptr) sqlite3_set_authorizer(db_, &Connection::authorize, this);
}

Connection::~Connection() {
  if (checkpoints_deferred_) {
    connections_deferring_checkpoints.fetch_sub(1);
    if (checkpointer_) checkpointer_->note_long_write(false);
  }
  cache_.clear();
  sqlite3_close_v2(db_);
  if (write_turn_) {
    --write_turns_of_this_thread;
    write_queue_->release();
  }
}

Result<Connection::Prepared> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  auto reads = std::make_shared<std::vector<std::string>>();
  reads_noted_ = reads.get();
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  reads_noted_ = nullptr;
  if (rc != SQLITE_OK) return fail(sqlite_error(db_));
  StmtPtr stmt(raw);
  if (!stmt) return fail(DomainError::storage("empty statement"));

  // A second statement would be silently ignored; refuse it instead.
  const std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (used < sql.size()) {
    sqlite3_stmt* next = nullptr;
    const std::string_view rest = sql.substr(used);
    sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
    if (next != nullptr) {
      sqlite3_finalize(next);
      return fail(DomainError::storage(
          "more than one statement in one call; run several statements with exec_script"));
    }
  }

  auto names = std::make_shared<std::vector<std::string>>();
  const int n = sqlite3_column_count(stmt.get());
  names->reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt.get(), i);
    names->emplace_back(name != nullptr ? name : "");
  }
  return Prepared{std::move(stmt), std::move(names), std::move(reads)};
}

Result<Connection::Prepared*> Connection::prepare_cached(std::string_view sql,
                                                         std::unique_ptr<Prepared>& uncached) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    if (sqlite3_stmt_busy(it->second->stmt.get()) == 0) return it->second.get();
    // The cached statement is mid-step in an outer for_each: use a private one.
    auto fresh = prepare(sql);
    if (!fresh) return fail(fresh.error());
    uncached = std::make_unique<Prepared>(*std::move(fresh));
    return uncached.get();
  }
  auto fresh = prepare(sql);
  if (!fresh) return fail(fresh.error());
  if (cache_.size() >= kMaxCachedStatements) {
    // Statements still stepping belong to an outer call and must stay.
    std::erase_if(cache_,
                  [](const auto& kv) { return sqlite3_stmt_busy(kv.second->stmt.get()) == 0; });
  }
  auto [it, inserted] =
      cache_.emplace(std::string(sql), std::make_unique<Prepared>(*std::move(fresh)));
  return it->second.get();
}

bool Cursor::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

std::string_view Cursor::text(int i) const {
  const auto* bytes = sqlite3_column_text(st_, i);
  if (bytes == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(st_, i))};
}

std::int64_t Cursor::int64(int i) const { return sqlite3_column_int64(st_, i); }

Result<void> Connection::run(std::string_view sql, const std::vector<Value>& params,
                             const std::function<bool(const Row&)>& on_row, std::int64_t* changes,
                             const std::function<bool(const Cursor&)>* on_cursor) {
  const auto start = Clock::now();
  std::int64_t rows = 0;
  auto failed = [&](DomainError e) -> Result<void> {
    log_statement(sql, Clock::now() - start, rows, &e.message);
    return fail(std::move(e));
  };

  std::unique_ptr<Prepared> uncached;
  auto prepared = prepare_cached(sql, uncached);
  if (!prepared) return failed(prepared.error());
  sqlite3_stmt* st = (*prepared)->stmt.get();
  auto& names = (*prepared)->names;
  if (auto refused = note_statement_reads((*prepared)->reads)) return failed(std::move(*refused));

  TurnEnd turn_end(*this);
  // Before any value is bound: the cached statement forgets them however the run ends.
  Running running(st);
  if (auto bad = bind_params(db_, st, params)) return failed(std::move(*bad));
  if (!sqlite3_stmt_readonly(st) || opens_write_transaction(sql)) {
    if (auto turn = take_write_turn(); !turn) return failed(turn.error());
  }
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      ++rows;
      if (on_cursor != nullptr) {
        if (!(*on_cursor)(Cursor(st))) break;
        continue;
      }
      if (!on_row) continue;
      const int n = sqlite3_data_count(st);
      if (static_cast<std::size_t>(n) != names->size()) {
        // The schema changed under a cached "SELECT *"; SQLite re-prepared it.
        auto fresh = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < n; ++i) {
          const char* name = sqlite3_column_name(st, i);
          fresh->emplace_back(name != nullptr ? name : "");
        }
        names = std::move(fresh);
      }
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) values.push_back(column_value(st, i));
      if (!on_row(Row(names, std::move(values)))) break;
      continue;
    }
    if (rc == SQLITE_DONE) break;
    return failed(sqlite_error(db_));
  }
  if (changes != nullptr) *changes = sqlite3_stmt_readonly(st) ? 0 : sqlite3_changes64(db_);
  log_statement(sql, Clock::now() - start, rows, nullptr);
  return {};
}

Result<void> Connection::exec_script(std::string_view sql) {
  const auto start = Clock::now();
  const std::string text(sql);
  // A script may write anywhere in it.
  TurnEnd turn_end(*this);
  if (auto turn = take_write_turn(); !turn) return fail(turn.error());
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    log_statement(sql, Clock::now() - start, 0, &message);
    return fail(error_of_text(db_, std::move(message)));
  }
  log_statement(sql, Clock::now() - start, 0, nullptr);
  return {};
}

Result<std::int64_t> Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  std::int64_t changes = 0;
  if (auto r = run(sql, params, nullptr, &changes); !r) return fail(r.error());
  return changes;
}

Result<void> Connection::execute_once(std::string_view sql) {
  const auto start = Clock::now();
  TurnEnd turn_end(*this);  // ends the turn after the statement is finalized
  auto prepared = prepare(sql);
  if (!prepared) {
    log_statement(sql, Clock::now() - start, 0, &prepared.error().message);
    return fail(prepared.error());
  }
  sqlite3_stmt* st = prepared->stmt.get();
  if (!sqlite3_stmt_readonly(st) || opens_write_transaction(sql)) {
    if (auto turn = take_write_turn(); !turn) return fail(turn.error());
  }
  std::int64_t rows = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
  if (rc != SQLITE_DONE) {
    DomainError e = sqlite_error(db_);
    log_statement(sql, Clock::now() - start, rows, &e.message);
    return fail(std::move(e));
  }
  log_statement(sql, Clock::now() - start, rows, nullptr);
  return {};
}

Result<std::vector<Row>> Connection::query(std::string_view sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  auto r = run(
      sql, params,
      [&](const Row& row) {
        rows.push_back(row);
        return true;
      },
      nullptr);
  if (!r) return fail(r.error());
  return rows;
}

Result<std::optional<Row>> Connection::query_one(std::string_view sql,
                                                 const std::vector<Value>& params) {
  std::optional<Row> first;
  auto r = run(
      sql, params,
      [&](const Row& row) {
        first = row;
        return false;
      },
      nullptr);
  if (!r) return fail(r.error());
  return first;
}

Result<void> Connection::for_each(std::string_view sql, const std::vector<Value>& params,
                                  const std::function<bool(const Row&)>& fn) {
  return run(sql, params, fn, nullptr);
}

Result<void> Connection::scan(std::string_view sql, const std::vector<Value>& params,
                              const std::function<bool(const Cursor&)>& fn) {
  return run(sql, params, nullptr, nullptr, &fn);
}

Result<Stream> Connection::stream(std::string_view sql, const std::vector<Value>& params) {
  const auto start = Clock::now();
  auto failed = [&](DomainError e) -> Result<Stream> {
    log_statement(sql, Clock::now() - start, 0, &e.message);
    return fail(std::move(e));
  };
  // Its own statement: the cached one may be stepping in a caller's scan, and
  // a stream lives across other calls that could take it from the cache.
  auto prepared = prepare(sql);
  if (!prepared) return failed(prepared.error());
  sqlite3_stmt* st = prepared->stmt.get();
  if (!sqlite3_stmt_readonly(st) || opens_write_transaction(sql)) {
    return failed(DomainError::storage("a stream runs only statements that read"));
  }
  if (auto refused = note_statement_reads(prepared->reads)) return failed(std::move(*refused));
  if (auto bad = bind_params(db_, st, params)) return failed(std::move(*bad));
  Stream out(db_, prepared->stmt.release(), std::string(sql));
  out.start_ = start;
  return out;
}

Stream::Stream(sqlite3* db, sqlite3_stmt* st, std::string sql)
    : db_(db), st_(st), sql_(std::move(sql)), start_(Clock::now()) {}

Stream::Stream(Stream&& other) noexcept
    : db_(other.db_),
      st_(std::exchange(other.st_, nullptr)),
      sql_(std::move(other.sql_)),
      start_(other.start_),
      rows_(other.rows_),
      done_(other.done_) {}

Stream::~Stream() {
  if (st_ == nullptr) return;
  finish(nullptr);
  sqlite3_finalize(st_);
}

void Stream::finish(const std::string* error) {
  if (done_) return;
  done_ = true;
  log_statement(sql_, Clock::now() - start_, rows_, error);
  sqlite3_reset(st_);
}

Result<bool> Stream::next() {
  if (done_) return false;
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) {
    ++rows_;
    return true;
  }
  if (rc == SQLITE_DONE) {
    finish(nullptr);
    return false;
  }
  DomainError e = sqlite_error(db_);
  finish(&e.message);
  return fail(std::move(e));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::ping() {
  // Through the statement cache: the pool pings at every lending, and
  // parsing the statement anew each time cost more than running it.
  return execute("SELECT 1").has_value();
}

// ---------------------------------------------------------------------------
// Tx

Result<Tx> Tx::begin(Connection& c, Mode mode) {
  auto r = c.execute(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return fail(r.error());
  return Tx(&c);
}

Tx::~Tx() {
  if (done_ || conn_ == nullptr || !conn_->in_transaction()) return;
  if (auto r = conn_->execute("ROLLBACK"); !r) {
    db_log().warn("rollback failed: {}", r.error().message);
  }
}

Result<void> Tx::commit() {
  if (done_) return fail(DomainError::storage("transaction already finished"));
  if (auto r = conn_->execute("COMMIT"); !r) return fail(r.error());
  done_ = true;
  return {};
}

// ---------------------------------------------------------------------------
// Pool

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

namespace {

thread_local bool lending_as_reader = false;

}  // namespace

std::size_t reading_connections() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 6, 16);
}

std::size_t default_pool_connections() { return reading_connections() + 1; }

WriteDeadline::WriteDeadline(Clock::time_point deadline)
    : previous_(write_deadline), turns_before_(first_turns_taken) {
  write_deadline = deadline;
}
WriteDeadline::~WriteDeadline() {
  write_deadline = first_turns_taken != turns_before_ ? std::nullopt : previous_;
}
std::optional<WriteDeadline::Clock::time_point> WriteDeadline::pending() { return write_deadline; }
WriteDeadline::Clock::time_point WriteDeadline::or_from_now(std::chrono::milliseconds wait) {
  return write_deadline.value_or(Clock::now() + wait);
}
void WriteDeadline::taken() {
  if (!write_deadline) return;
  write_deadline.reset();
  ++first_turns_taken;
}

// What a StepMeter counts; shared with the connections lent under it, which
// may outlive the scope.
struct StepCount {
  std::uint64_t threshold = 0;
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<bool> decided{false};
  std::atomic<bool> stopped{false};
  std::mutex mu;                // held while `passed` runs or is ended
  std::function<bool()> passed;     // empty once the scope ended
  std::function<bool()> stop_when;  // set once, before any connection is lent
};

namespace {

thread_local std::shared_ptr<StepCount> active_step_count;

int count_steps(void* arg) {
  StepCount& count = *static_cast<StepCount*>(arg);
  if (count.stopped.load(std::memory_order_relaxed)) return 1;
  if (count.stop_when && count.stop_when()) {
    count.stopped.store(true);
    return 1;
  }
  const std::uint64_t ticks = count.ticks.fetch_add(1, std::memory_order_relaxed) + 1;
  if (ticks * StepMeter::kStepsPerTick < count.threshold) return 0;
  if (count.decided.exchange(true)) return 0;
  std::lock_guard lock(count.mu);
  if (count.passed && !count.passed()) {
    count.stopped.store(true);
    return 1;
  }
  return 0;
}

// Lends `conn` under this thread's meter, if any, or under none.
void meter_connection(Connection& conn, std::shared_ptr<StepCount> count) {
  if (count) {
    sqlite3_progress_handler(conn.raw(), StepMeter::kStepsPerTick, &count_steps, count.get());
  } else {
    sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
  }
}

}  // namespace

StepMeter::StepMeter(std::uint64_t threshold, std::function<bool()> passed,
                     std::function<bool()> stop_when)
    : count_(std::make_shared<StepCount>()), previous_(active_step_count) {
  count_->threshold = threshold;
  count_->passed = std::move(passed);
  count_->stop_when = stop_when || !previous_ ? std::move(stop_when) : previous_->stop_when;
  active_step_count = count_;
}

StepMeter::~StepMeter() {
  active_step_count = previous_;
  std::lock_guard lock(count_->mu);
  count_->passed = nullptr;
}

std::uint64_t StepMeter::steps() const {
  return count_->ticks.load() * static_cast<std::uint64_t>(kStepsPerTick);
}
bool StepMeter::stopped() const { return count_->stopped.load(); }
std::shared_ptr<StepCount> StepMeter::active() { return active_step_count; }

ReadLending::ReadLending() : previous_(lending_as_reader) { lending_as_reader = true; }
ReadLending::~ReadLending() { lending_as_reader = previous_; }
bool ReadLending::active() { return lending_as_reader; }

Pool::Pool(PoolOptions o) : opts_(std::move(o)) {
  if (!opts_.clock) opts_.clock = [] { return Clock::now(); };
  if (opts_.max_connections == 0) opts_.max_connections = 1;
  opts_.kept_for_writers = std::min(opts_.kept_for_writers, opts_.max_connections - 1);
}

Clock::time_point Pool::now() const { return opts_.clock(); }

Result<std::shared_ptr<Pool>> Pool::open(PoolOptions opts) {
  if (opts.flags.memory || opts.path == ":memory:") {
    // Connections of one pool share one in-memory database under a private name.
    opts.flags.memory = true;
    opts.path = fmt::format("tallvane-memory-{}", memory_database_counter++);
  }
  std::shared_ptr<Pool> pool(new Pool(std::move(opts)));
  if (pool->opts_.flags.memory) {
    auto keeper = Connection::open(pool->opts_.path, pool->opts_.flags);
    if (!keeper) return fail(keeper.error());
    pool->memory_keeper_ = *std::move(keeper);
  } else if (!pool->opts_.flags.read_only && !pool->opts_.flags.immutable) {
    pool->checkpointer_ = std::make_shared<LogCheckpointer>(
        pool->opts_.path, pool->opts_.flags, pool->write_queue_, pool->opts_.log_cut_step,
        pool->opts_.log_keep_under);
  }
  auto first = pool->open_connection();
  if (!first) return fail(first.error());
  std::lock_guard lock(pool->mu_);
  pool->open_count_ = 1;
  pool->idle_.push_back({*std::move(first), pool->now()});
  return pool;
}

namespace {

// SQLite's own automatic checkpoint threshold, in pages.
constexpr int kAutoCheckpointPages = 1000;

}  // namespace

// Runs after each commit that wrote to the WAL, once the write lock is
// released (but while the committing connection may still hold the turn).
int Connection::on_wal_commit(void* conn, sqlite3* /*db*/, const char* /*schema*/, int pages) {
  auto* c = static_cast<Connection*>(conn);
  c->commits_->fetch_add(1, std::memory_order_release);
  // A WAL hook replaces SQLite's automatic checkpoint; what it did is done
  // once the turn is given back.
  if (pages >= kAutoCheckpointPages) {
    // While a long writer puts its checkpoint off, no other writer's request
    // pays for checkpointing the log it grows; the pool's LogCheckpointer
    // does, on a thread of its own, beside it and at its end.
    const bool deferred = c->checkpoints_deferred_ ||
                          connections_deferring_checkpoints.load(std::memory_order_relaxed) > 0;
    (deferred ? c->checkpoint_owed_ : c->checkpoint_due_) = true;
  }
  return SQLITE_OK;
}

void Connection::set_checkpoints_deferred(bool on) {
  if (on == checkpoints_deferred_ && (on || !checkpoint_owed_)) return;
  // Asked for before this connection's deferral ends, so that no other
  // writer's commit takes it up in between.
  if (!on && checkpoint_owed_ && checkpointer_ && checkpointer_->request()) {
    checkpoint_owed_ = false;
  }
  if (on != checkpoints_deferred_) {
    connections_deferring_checkpoints.fetch_add(on ? 1 : -1, std::memory_order_relaxed);
    if (checkpointer_) checkpointer_->note_long_write(on);
  }
  checkpoints_deferred_ = on;
  if (on || !checkpoint_owed_) return;
  checkpoint_owed_ = false;
  checkpoint_due_ = true;
  end_write_turn_when_idle();
}

LogCheckpointer::~LogCheckpointer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (pending_) connections_deferring_checkpoints.fetch_sub(1, std::memory_order_relaxed);
}

bool LogCheckpointer::start_thread() {
  if (worker_.joinable()) return true;
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    db_log().warn("no thread for the checkpoint after a long write: {}", e.what());
    return false;
  }
  return true;
}

void LogCheckpointer::note_long_write(bool running) {
  std::lock_guard lock(mu_);
  long_writes_ += running ? 1 : -1;
  if (!running || stop_) return;
  // Without a thread the log grows as before, and is checkpointed at the end.
  if (start_thread()) cv_.notify_all();
}

bool LogCheckpointer::request() {
  std::lock_guard lock(mu_);
  if (stop_) return false;
  if (pending_) return true;
  if (!start_thread()) return false;
  // One deferral for a run under way and the next one asked for alike.
  if (!running_) connections_deferring_checkpoints.fetch_add(1, std::memory_order_relaxed);
  pending_ = true;
  cv_.notify_all();
  return true;
}

namespace {

// How often the log is looked at while long writes run.
constexpr auto kKeepBackEvery = std::chrono::seconds(1);

}  // namespace

void LogCheckpointer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto asked = [&] { return stop_ || pending_; };
    if (long_writes_ > 0) {
      cv_.wait_for(lock, kKeepBackEvery, asked);
    } else {
      cv_.wait(lock, [&] { return asked() || long_writes_ > 0; });
    }
    if (stop_) return;
    if (!pending_) {
      if (long_writes_ > 0) {
        lock.unlock();
        keep_log_back();
        lock.lock();
      }
      continue;
    }
    // Asked for again while this one runs: a run after it, for what the
    // log holds by then.
    pending_ = false;
    running_ = true;
    lock.unlock();
    checkpoint_back();
    lock.lock();
    running_ = false;
    if (!pending_) connections_deferring_checkpoints.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool LogCheckpointer::pause_unless_stopped(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, pause, [&] { return stop_; });
}

namespace {

// How long the log is tried to be cut back while readers keep it: past the
// longest read a request may make.
constexpr auto kCheckpointBackFor = std::chrono::minutes(10);
// How long it waits for a moment nobody stands in the writers' line.
constexpr auto kCheckpointLineWait = std::chrono::milliseconds(50);
// Under steady bookers that moment may never come: once it has not come for
// this long, the cut stands in the writers' line like a writer, and each
// booker behind it waits for one short turn.
constexpr auto kCheckpointLineInsistAfter = std::chrono::milliseconds(1500);
// How long it stands in that line at most, as a writer waits for its turn.
constexpr auto kCheckpointLineInsistWait = std::chrono::seconds(5);
// How much of the log file one cut frees when it took its turn in line:
// freeing a GB took half a second to two seconds on a busy disk, so each
// booker behind it waits a tenth of a second or so, never its whole wait
// (steps of 512 MB held bookers behind a bulk edit's cut for 2 s).
constexpr std::uintmax_t kCutStepInLine = 64ULL * 1024 * 1024;
// With the turn held, how long the start over waits for the reads that began
// before every page was copied (a booking's reads are short); past it, it is
// given up and tried again later, so a long read holds no writer.
constexpr auto kCheckpointReadersWait = std::chrono::milliseconds(100);
// The most pages the start over copies while it holds the writers' turn:
// those of the usual log, as a commit's own checkpoint copies. Fewer are
// never left while bookers commit beside a copy of a large log.
constexpr int kCutBackLeftPages = kAutoCheckpointPages;
// How long the log may wait for a commit to start it over before it is cut
// to nothing at once.
constexpr auto kStartOverWait = std::chrono::seconds(1);

}  // namespace

bool LogCheckpointer::hold_turn() {
  if (!line_) return true;
  if (!in_line_) {
    const auto now = Clock::now();
    if (!seeking_since_) seeking_since_ = now;
    // For the rest of the run: the bookers that kept the line full then
    // keep it so for the steps after.
    in_line_ = now - *seeking_since_ >= kCheckpointLineInsistAfter;
  }
  if (in_line_) return line_->acquire(kCheckpointLineInsistWait);
  const bool held = line_->acquire_after_others(kCheckpointLineWait, kCheckpointLineWait);
  if (held) seeking_since_.reset();
  return held;
}

std::uintmax_t LogCheckpointer::step() const {
  return in_line_ ? std::min(cut_step_, kCutStepInLine) : cut_step_;
}

void LogCheckpointer::end_turn() {
  if (line_) line_->release();
}

void LogCheckpointer::checkpoint_back() {
  // Connections of its own: the pool's are lent to requests. One
  // checkpoints; the other holds the write lock while the log file is cut.
  auto conn = Connection::open(path_, flags_);
  if (!conn) {
    db_log().warn("checkpoint after a long write: {}", conn.error().display());
    return;
  }
  auto holder = Connection::open(path_, flags_);
  if (!holder) {
    db_log().warn("checkpoint after a long write: {}", holder.error().display());
    return;
  }
  sqlite3* db = (*conn)->raw();
  // No waiting for SQLite's locks: whatever would wait gives up and is tried
  // again later.
  sqlite3_busy_timeout(db, 0);
  sqlite3_busy_timeout((*holder)->raw(), 0);
  const char* file = sqlite3_db_filename(db, "main");
  const char* wal = file != nullptr && *file != '\0' ? sqlite3_filename_wal(file) : nullptr;
  const std::string log_path = wal != nullptr ? wal : "";
  const auto log_size = [&] {
    std::error_code ec;
    const auto size = log_path.empty() ? 0 : std::filesystem::file_size(log_path, ec);
    return ec ? std::uintmax_t{0} : size;
  };
  // A start over with the turn held, waiting a moment for the reads begun
  // before the pages were copied.
  const auto start_over = [&](int mode) {
    sqlite3_busy_timeout(db, static_cast<int>(kCheckpointReadersWait.count()));
    const int rc = sqlite3_wal_checkpoint_v2(db, "main", mode, nullptr, nullptr);
    sqlite3_busy_timeout(db, 0);
    return rc;
  };
  // With the writers' turn held: the log started over and its file cut to
  // nothing, quick for a file of one step. False when a reader still reads
  // the log (or another process writes), to be tried again.
  const auto truncate_whole = [&](int& rc) {
    if (!hold_turn()) return false;
    rc = start_over(SQLITE_CHECKPOINT_TRUNCATE);
    end_turn();
    return rc == SQLITE_OK;
  };
  seeking_since_.reset();
  in_line_ = false;
  const auto give_up = Clock::now() + kCheckpointBackFor;
  auto pause = std::chrono::milliseconds(10);
  bool restarted = false;
  Clock::time_point restarted_at;
  for (;;) {
    int frames = -1;
    int copied = -1;
    // Passive: copies what no reader still needs, and writers go on meanwhile.
    int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      db_log().warn("checkpoint after a long write failed: {}", sqlite3_errstr(rc));
      return;
    }
    if (!restarted && rc == SQLITE_OK && frames - copied <= kCutBackLeftPages) {
      // All but the pages of a few commits since are in the database file:
      // the log starts over, with the writers' turn held so no commit lands
      // meanwhile, in a moment none stands in line (or behind those in line
      // once none has come). It copies those few pages, waits a moment for
      // the reads under way, and gives up while a reader still reads the
      // log, rather than hold the turn for it. A large file is cut
      // afterwards, a step at a time: freeing all of it at once held the
      // turn for seconds.
      if (log_size() <= step()) {
        if (truncate_whole(rc)) return;
      } else if (hold_turn()) {
        rc = start_over(SQLITE_CHECKPOINT_RESTART);
        end_turn();
        restarted = rc == SQLITE_OK;
        restarted_at = Clock::now();
      }
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        db_log().warn("cutting back the log after a long write failed: {}", sqlite3_errstr(rc));
        return;
      }
    }
    if (restarted) {
      // The next commit starts the log over from its first frame; then the
      // file past the log's frames is cut off.
      const auto cut = log_size() <= step()
                           ? (truncate_whole(rc) ? Cut::Done : Cut::Later)
                           : cut_log_file(**conn, **holder, log_path);
      if (cut == Cut::Done || cut == Cut::Failed) return;
      if (cut == Cut::Again) {
        pause = std::chrono::milliseconds(10);
        continue;
      }
      // No commit came to start it over: nobody writes, so it is cut to
      // nothing at once.
      if (cut == Cut::NotStartedOver && Clock::now() - restarted_at > kStartOverWait &&
          truncate_whole(rc)) {
        return;
      }
    }
    // Another long write runs (this run's own deferral is one): no copying
    // beside it, its end asks again.
    if (connections_deferring_checkpoints.load(std::memory_order_relaxed) > 1) return;
    if (Clock::now() >= give_up) {
      db_log().warn("the log after a long write was not cut back: readers kept it for {} minutes",
                    std::chrono::duration_cast<std::chrono::minutes>(kCheckpointBackFor).count());
      return;
    }
    if (!pause_unless_stopped(pause)) return;
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

namespace {

// At most this many passive copies a look while long writes run: each copies
// what was committed by its start, the next what came meanwhile.
constexpr int kKeepBackPasses = 4;

}  // namespace

void LogCheckpointer::keep_log_back() {
  // A look at the file first: a log no larger holds no more.
  std::error_code ec;
  const std::uintmax_t file_size = std::filesystem::file_size(path_ + "-wal", ec);
  if (ec || file_size <= keep_under_) return;
  auto conn = Connection::open(path_, flags_);
  if (!conn) {
    db_log().warn("checkpoint beside a long write: {}", conn.error().display());
    return;
  }
  sqlite3* db = (*conn)->raw();
  sqlite3_busy_timeout(db, 0);
  auto page = (*conn)->query_one("PRAGMA main.page_size");
  if (!page || !*page) return;
  const auto frame_bytes = static_cast<std::uintmax_t>((**page).int64(0)) + 24;
  int frames = -1;
  int copied = -1;
  int rc = SQLITE_OK;
  int left_before = std::numeric_limits<int>::max();
  // Passive: no turn is held, and the writers go on meanwhile. Once every
  // frame is copied, the next write starts the log over, unless a reader
  // still reads it.
  for (int pass = 0; pass < kKeepBackPasses; ++pass) {
    rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc != SQLITE_OK || frames == copied || frames - copied >= left_before) break;
    left_before = frames - copied;
  }
  if (rc == SQLITE_BUSY) return;
  if (rc != SQLITE_OK) {
    db_log().warn("checkpoint beside a long write failed: {}", sqlite3_errstr(rc));
    return;
  }
  // Readers kept every write from starting it over while it grew to twice
  // the bound: it is started over with the writers' turn held, as after a
  // long write, copying no more than a commit's own checkpoint would. While
  // a long read holds more than that uncopied, holding the turn would not
  // start it over.
  const auto held = static_cast<std::uintmax_t>(std::max(frames, 0)) * frame_bytes;
  if (held <= 2 * keep_under_ || frames - copied > kCutBackLeftPages) return;
  seeking_since_.reset();
  in_line_ = false;
  while (!hold_turn()) {
    if (in_line_ || !pause_unless_stopped(std::chrono::milliseconds(10))) return;
    // What was committed meanwhile is copied without the turn.
    (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  sqlite3_busy_timeout(db, static_cast<int>(kCheckpointReadersWait.count()));
  rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_timeout(db, 0);
  end_turn();
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    db_log().warn("starting the log over beside a long write failed: {}", sqlite3_errstr(rc));
  }
}

LogCheckpointer::Cut LogCheckpointer::cut_log_file(Connection& conn, Connection& holder,
                                                   const std::string& log_path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(log_path, ec);
  if (ec) return Cut::Done;
  auto page = conn.query_one("PRAGMA main.page_size");
  if (!page || !*page) return Cut::Failed;
  const auto frame_bytes = static_cast<std::uintmax_t>((**page).int64(0)) + 24;
  if (!hold_turn()) return Cut::Later;
  // SQLite's write lock besides the turn: no commit of any connection adds
  // a frame while the file is cut.
  if (auto held = holder.exec_script("BEGIN IMMEDIATE"); !held) {
    end_turn();
    return Cut::Later;
  }
  int frames = -1;
  const int rc =
      sqlite3_wal_checkpoint_v2(conn.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr);
  Cut out = Cut::Later;
  if (rc == SQLITE_OK && frames >= 0) {
    // The header, then the frames the log holds: what comes after them is
    // left of the log before it started over (frames of an older round,
    // which recovery never reads), as SQLite itself cuts it.
    const std::uintmax_t kept = 32 + static_cast<std::uintmax_t>(frames) * frame_bytes;
    const std::uintmax_t to = std::max(kept, size - std::min(size, step()));
    if (kept + frame_bytes >= size) {
      // Its frames still fill the file: not started over yet.
      out = Cut::NotStartedOver;
    } else if (::truncate(log_path.c_str(), static_cast<off_t>(to)) != 0) {
      db_log().warn("cutting back the log after a long write failed: {}", std::strerror(errno));
      out = Cut::Failed;
    } else {
      // Down to the frames the log holds is not the end: they are the
      // commits since it started over, which nobody checkpoints meanwhile,
      // and can be more than the usual log. Once the file is no larger than
      // a step it is started over and cut whole.
      out = Cut::Again;
    }
  }
  (void)holder.exec_script("ROLLBACK");
  end_turn();
  return out;
}

Result<std::unique_ptr<Connection>> Pool::open_connection() {
  auto conn = Connection::open(opts_.path, opts_.flags);
  if (!conn) return fail(conn.error());
  (*conn)->opened_at_ = now();
  (*conn)->write_wait_ = opts_.write_wait;
  sqlite3_busy_timeout((*conn)->db_, whole_millis(opts_.write_wait));
  auto mode = (*conn)->query_one("PRAGMA journal_mode");
  (*conn)->write_queue_ = write_queue_;
  (*conn)->checkpointer_ = checkpointer_;
  if (mode && *mode && (**mode).str(0) == "wal") {
    (*conn)->commits_ = commits_;
    sqlite3_wal_hook((*conn)->db_, &Connection::on_wal_commit, conn->get());
  } else {
    commits_unseen_.store(true);
  }
  std::lock_guard lock(mu_);
  ++opened_total_;
  return conn;
}

void Pool::reap_idle(std::vector<std::unique_ptr<Connection>>& closing) {
  const auto t = now();
  std::erase_if(idle_, [&](Idle& idle) {
    const bool expired =
        t - idle.since >= opts_.idle_timeout || t - idle.conn->opened_at_ >= opts_.max_lifetime;
    if (!expired) return false;
    closing.push_back(std::move(idle.conn));
    --open_count_;
    return true;
  });
}

std::optional<std::uint64_t> Pool::write_generation() const {
  if (commits_unseen_.load()) return std::nullopt;
  return commits_->load(std::memory_order_acquire);
}

Result<PooledConnection> Pool::acquire() {
  const auto start = Clock::now();
  const auto deadline = start + opts_.acquire_timeout;
  std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock is released
  std::unique_ptr<Connection> conn;

  std::unique_lock lock(mu_);
  reap_idle(closing);
  Waiter me;
  me.reader = ReadLending::active();
  waiters_.push_back(&me);
  auto ready = [&] { return first_servable() == &me; };
  while (!ready()) {
    if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout && !ready()) {
      std::erase(waiters_, &me);
      wake_first();
      lock.unlock();
      return fail(DomainError::storage("pool timed out while waiting for an open connection"));
    }
  }
  std::erase(waiters_, &me);
  if (!idle_.empty()) {
    conn = std::move(idle_.back().conn);
    idle_.pop_back();
  } else {
    ++open_count_;  // a slot for the connection opened below
  }
  // The next caller in line may be servable too.
  wake_first();
  lock.unlock();
  closing.clear();

  if (conn && (now() - conn->opened_at_ >= opts_.max_lifetime || !conn->ping())) {
    conn.reset();  // replaced below in the same slot
  }
  if (!conn) {
    auto opened = open_connection();
    if (!opened) {
      std::lock_guard relock(mu_);
      --open_count_;
      wake_first();
      return fail(opened.error());
    }
    conn = *std::move(opened);
  }

  const auto waited = Clock::now() - start;
  if (waited > opts_.slow_acquire) {
    db_log().event(
        Level::warn, "acquired connection, but time to acquire exceeded slow threshold",
        {{"acquired_after", millis(waited)}, {"slow_threshold", millis(opts_.slow_acquire)}});
  }
  if (std::shared_ptr<StepCount> count = StepMeter::active()) {
    meter_connection(*conn, count);
    conn->step_count_ = std::move(count);
  }
  return PooledConnection(shared_from_this(), std::move(conn));
}

void Pool::give_back(std::unique_ptr<Connection> c) {
  if (c->step_count_) {
    meter_connection(*c, nullptr);
    c->step_count_.reset();
  }
  // A transaction left open would hold locks for the next borrower.
  if (c->in_transaction()) (void)c->execute("ROLLBACK");
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    if (now() - c->opened_at_ >= opts_.max_lifetime) {
      closing.push_back(std::move(c));
      --open_count_;
    } else {
      idle_.push_back({std::move(c), now()});
    }
    reap_idle(closing);
    wake_first();
  }
}

bool Pool::servable(const Waiter& w) const {
  if (idle_.empty() && open_count_ >= opts_.max_connections) return false;
  const std::size_t lent = open_count_ - idle_.size();
  return !w.reader || lent < opts_.max_connections - opts_.kept_for_writers;
}

Pool::Waiter* Pool::first_servable() const {
  for (Waiter* w : waiters_) {
    if (servable(*w)) return w;
  }
  return nullptr;
}

void Pool::wake_first() {
  if (Waiter* w = first_servable()) w->cv.notify_one();
}

PoolStats Pool::stats() {
  const std::size_t writers_waiting = write_queue_->waiting();
  std::lock_guard lock(mu_);
  return PoolStats{open_count_, idle_.size(), waiters_.size(), opened_total_, writers_waiting};
}

Result<std::shared_ptr<Pool>> connect_database(std::string_view database_url) {
  auto url = parse_database_url(database_url);
  if (!url) return fail(url.error());
  PoolOptions opts;
  opts.path = url->path;
  opts.flags = OpenFlags::from_url(*url);
  return Pool::open(std::move(opts));
}

}  // namespace tallvane::storage

template class std::expected<std::optional<tallvane::storage::Row>, tallvane::storage::DomainError>;
template class std::expected<std::vector<tallvane::storage::Row>, tallvane::storage::DomainError>;
