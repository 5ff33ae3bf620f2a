// The SQLite layer on real database files: the DATABASE_URL reader, values
// and rows, statements, transactions and the connection pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "db_test_util.hpp"
#include "storage/database_url.hpp"
#include "storage/db.hpp"

namespace tallvane::storage {
namespace {

using test_db::count;
using test_db::exec;
using test_db::failure;
using test_db::open_db;
using test_db::StorageLog;
using test_db::TempDir;
using test_db::text;
using Mode = DatabaseUrl::Mode;

// ---------------------------------------------------------------------------
// DATABASE_URL

struct UrlCase {
  std::string_view url;
  std::string_view path;
  std::optional<Mode> mode = std::nullopt;
};

TEST(DatabaseUrl, ReadsThePathOfEveryForm) {
  const UrlCase cases[] = {
      {"", "./data/tallvane.db"},  // empty: the default, never a temporary database
      {"sqlite:", "./data/tallvane.db"},
      {"sqlite:./data/tallvane.db", "./data/tallvane.db"},
      {"sqlite://./data/x.db", "./data/x.db"},
      {"sqlite:///var/lib/tallvane/x.db", "/var/lib/tallvane/x.db"},
      {"sqlite:C:/books/main.db", "C:/books/main.db"},
      {"sqlite:books.db", "books.db"},
      {"books.db", "books.db"},
      {"/srv/books.db", "/srv/books.db"},
      {"sqlite:./data/x.db?mode=rwc", "./data/x.db", Mode::ReadWriteCreate},
      {"sqlite:./data/x.db?mode=rw", "./data/x.db", Mode::ReadWrite},
      {"sqlite:x.db?mode=ro", "x.db", Mode::ReadOnly},
      {"sqlite:./my%20books%3F.db", "./my books?.db"},
      {"sqlite:./boekhouding-%C3%A9%C3%A9n.db", "./boekhouding-één.db"},
      {"sqlite:a+b.db", "a+b.db"},  // '+' is a space only in the query part
      {"sqlite::memory:", ":memory:"},
      {"sqlite:x.db?", "x.db"},
      {"sqlite:x.db?&mode=memory&", "x.db", Mode::Memory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    auto parsed = parse_database_url(c.url);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->mode, c.mode);
    auto path = database_path_from_url(c.url);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, c.path);
  }
}

TEST(DatabaseUrl, ReadsEveryOption) {
  auto parsed = parse_database_url("sqlite:x.db?mode=ro&cache=shared&immutable=1&vfs=unix-dotfile");
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->mode, Mode::ReadOnly);
  EXPECT_EQ(parsed->shared_cache, true);
  EXPECT_EQ(parsed->immutable, true);
  EXPECT_EQ(parsed->vfs, "unix-dotfile");

  parsed = parse_database_url("sqlite:x.db?cache=private&immutable=false");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->shared_cache, false);
  EXPECT_EQ(parsed->immutable, false);
  EXPECT_FALSE(parsed->in_memory());
  EXPECT_TRUE(parse_database_url("sqlite::memory:")->in_memory());
}

TEST(DatabaseUrl, RefusesWhatItCannotRead) {
  for (std::string_view url : {
           "sqlite:x.db?journal=wal",  // unknown option
           "sqlite:x.db?mode=bogus", "sqlite:x.db?cache=none", "sqlite:x.db?immutable=yes",
           "sqlite:x%ZZ.db",  // not an escape
           "sqlite:x%2",      // cut-off escape
           "sqlite:x%C3.db",  // decodes to invalid UTF-8
       }) {
    SCOPED_TRACE(std::string(url));
    auto parsed = parse_database_url(url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, DomainError::Kind::Storage);
    EXPECT_FALSE(database_path_from_url(url));
  }
}

// ---------------------------------------------------------------------------
// Connection

TEST(Connection, CreatesFileAndFolderAndSetsPragmas) {
  TempDir dir;
  const std::string path = dir.file("nested/deeper/books.db");
  auto db = open_db(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(text(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(*db, "PRAGMA busy_timeout"), 5000);
}

TEST(Connection, FailsWhenTheFileCannotBeOpened) {
  TempDir dir;
  // A folder where the database file should be.
  std::filesystem::create_directories(dir.path() / "taken.db");
  auto db = Connection::open(dir.file("taken.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, DomainError::Kind::Storage);
  EXPECT_NE(db.error().message.find("taken.db"), std::string::npos);
}

TEST(Connection, RoundTripsEveryValueKind) {
  TempDir dir;
  auto db = open_db(dir.file("t.db"));
  exec(*db, "CREATE TABLE t (a, b, c, d, e, f)");
  exec(*db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
       {Null{}, std::int64_t{-42}, 2.5, std::string("€ 12,50"), Blob{std::string("\0\x01z", 3)},
        Blob{}});
  auto row = db->query_one("SELECT a, b, c, d, e, f FROM t");
  ASSERT_TRUE(row && row->has_value());
  const Row& r = **row;
  EXPECT_TRUE(r.is_null(0));
  EXPECT_EQ(r.text(0), std::nullopt);
  EXPECT_EQ(std::get<std::int64_t>(r.at(1)), -42);
  EXPECT_EQ(std::get<double>(r.at(2)), 2.5);
  EXPECT_EQ(std::get<std::string>(r.at(3)), "€ 12,50");
  EXPECT_EQ(std::get<Blob>(r.at(4)).bytes, std::string("\0\x01z", 3));
  // An empty blob stays a blob rather than turning into NULL.
  EXPECT_TRUE(std::holds_alternative<Blob>(r.at(5)));
  EXPECT_EQ(r.names(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(r.str("d"), "€ 12,50");
  EXPECT_EQ(r.int64("b"), -42);
  EXPECT_EQ(r.find("nope"), nullptr);
  EXPECT_EQ(r.text("nope"), std::nullopt);
}

TEST(Connection, ConvertsBetweenTextAndNumbersAsSqliteDoes) {
  TempDir dir;
  auto db = open_db(dir.file("t.db"));
  auto row = db->query_one("SELECT '12abc', 'abc', ' -7', 2.9, 7, 1.0, NULL, '3.5'");
  ASSERT_TRUE(row && row->has_value());
  const Row& r = **row;
  EXPECT_EQ(r.integer(0), 12);
  EXPECT_EQ(r.integer(1), 0);
  EXPECT_EQ(r.integer(2), -7);
  EXPECT_EQ(r.integer(3), 2);
  EXPECT_EQ(r.text(4), "7");
  EXPECT_EQ(r.text(5), "1.0");
  EXPECT_EQ(r.integer(6), std::nullopt);
  EXPECT_EQ(r.int64(6), 0);
  EXPECT_EQ(r.str(6), "");
  EXPECT_EQ(r.real(7), 3.5);
  EXPECT_EQ(r.real(4), 7.0);
}

TEST(Connection, ReportsChangedRowsAndLastInsertId) {
  TempDir dir;
  auto db = open_db(dir.file("t.db"));
  exec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  auto inserted = db->execute("INSERT INTO t (v) VALUES ('a'), ('b'), ('c')");
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, 3);
  EXPECT_EQ(db->last_insert_rowid(), 3);
  auto updated = db->execute("UPDATE t SET v = 'x' WHERE id >= ?1", {std::int64_t{2}});
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 2);
  auto read = db->execute("SELECT * FROM t");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 0);
}

TEST(Connection, CachedStatementFollowsASchemaChange) {
  TempDir dir;
  auto db = open_db(dir.file("t.db"));
  exec(*db, "CREATE TABLE t (a TEXT)");
  exec(*db, "INSERT INTO t VALUES ('x')");
  auto before = db->query_one("SELECT * FROM t");
  ASSERT_TRUE(before && before->has_value());
  EXPECT_EQ((*before)->names(), (std::vector<std::string>{"a"}));
  exec(*db, "ALTER TABLE t ADD COLUMN b TEXT NOT NULL DEFAULT 'y'");
  auto after = db->query_one("SELECT * FROM t");
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ((*after)->names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*after)->str("b"), "y");
}

TEST(Connection, RefusesMisuseWithTheReason) {
  TempDir dir;
  auto db = open_db(dir.file("t.db"));
  exec(*db, "CREATE TABLE t (v TEXT NOT NULL)");
  EXPECT_EQ(failure(*db, "INSERT INTO t VALUES (?1)"), "statement takes 1 parameters, 0 given");
  EXPECT_EQ(failure(*db, "INSERT INTO t VALUES (?1)", {std::string("a"), std::string("b")}),
            "statement takes 1 parameters, 2 given");
  EXPECT_NE(
      failure(*db, "INSERT INTO t VALUES ('a'); DELETE FROM t").find("more than one statement"),
      std::string::npos);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 0);  // the first half did not run either
  EXPECT_EQ(failure(*db, "INSERT INTO t VALUES (NULL)"), "NOT NULL constraint failed: t.v");
  EXPECT_NE(failure(*db, "SELEC 1").find("syntax error"), std::string::npos);
  EXPECT_EQ(failure(*db, "  "), "empty statement");
  // A trailing comment is not a second statement.
  exec(*db, "INSERT INTO t VALUES ('a'); -- note");
  // After a failure the cached statement is usable again.
  exec(*db, "INSERT INTO t VALUES (?1)", {std::string("b")});
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 2);
}

TEST(Connection, ExecScriptRunsSeveralStatements) {
  TempDir dir;
  auto db = open_db(dir.file("t.db"));
  auto r =
      db->exec_script("CREATE TABLE t (v); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(count(*db, "SELECT SUM(v) FROM t"), 3);
  auto bad = db->exec_script("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such table: nowhere");
}

TEST(Connection, ForEachStopsEarlyAndAllowsNestedStatements) {
  TempDir dir;
  auto db = open_db(dir.file("t.db"));
  exec(*db, "CREATE TABLE t (v INTEGER)");
  exec(*db, "INSERT INTO t VALUES (1), (2), (3), (4)");
  std::vector<std::int64_t> seen;
  std::int64_t inner_total = 0;
  const std::string sql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  auto r = db->for_each(sql, {std::int64_t{1}}, [&](const Row& row) {
    seen.push_back(row.int64(0));
    // The same statement text again while the outer one is still stepping.
    auto inner = db->query(sql, {row.int64(0)});
    EXPECT_TRUE(inner);
    if (inner) inner_total += static_cast<std::int64_t>(inner->size());
    return row.int64(0) < 3;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(inner_total, 4 + 3 + 2);
  auto one = db->query_one(sql, {std::int64_t{9}});
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->has_value());
}

TEST(Connection, StreamsStepSideBySideWithOtherStatements) {
  TempDir dir;
  auto db = open_db(dir.file("t.db"));
  exec(*db, "CREATE TABLE t (v INTEGER, w TEXT)");
  exec(*db, "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')");
  const std::string sql = "SELECT v, w FROM t WHERE v >= ?1 ORDER BY v";
  auto low = db->stream(sql, {std::int64_t{1}});
  ASSERT_TRUE(low) << low.error().display();
  auto high = db->stream(sql, {std::int64_t{3}});
  ASSERT_TRUE(high) << high.error().display();
  // Taken in turns, each stream keeps its own place; the same text run in
  // between (through the statement cache) disturbs neither.
  std::vector<std::string> seen;
  for (int turn = 0; turn < 6; ++turn) {
    Stream& s = turn % 2 == 0 ? *low : *high;
    auto more = s.next();
    ASSERT_TRUE(more) << more.error().display();
    if (!*more) {
      seen.emplace_back("end");
      continue;
    }
    seen.push_back(std::to_string(s.row().int64(0)) + std::string(s.row().text(1)));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t WHERE v >= 2"), 3);
    auto again = db->query(sql, {std::int64_t{4}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1a", "3c", "2b", "4d", "3c", "end"}));
  // Past its end a stream stays there.
  auto done = high->next();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

TEST(Connection, StreamRefusesWhatItCannotRun) {
  TempDir dir;
  auto db = open_db(dir.file("t.db"));
  exec(*db, "CREATE TABLE t (v INTEGER)");
  const auto refusal = [&](const std::string& sql, const std::vector<Value>& params = {}) {
    auto s = db->stream(sql, params);
    return s ? std::string("opened") : s.error().message;
  };
  EXPECT_EQ(refusal("INSERT INTO t VALUES (1)"), "a stream runs only statements that read");
  EXPECT_EQ(refusal("BEGIN IMMEDIATE"), "a stream runs only statements that read");
  EXPECT_EQ(refusal("SELECT v FROM t WHERE v = ?1"), "statement takes 1 parameters, 0 given");
  EXPECT_NE(refusal("SELEC 1").find("syntax error"), std::string::npos);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 0);
  EXPECT_FALSE(db->in_transaction());
  // A step that fails is the database's message, and the stream ends there.
  auto overflow = db->stream("SELECT abs(-9223372036854775807 - 1)", {});
  ASSERT_TRUE(overflow) << overflow.error().display();
  auto step = overflow->next();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message, "integer overflow");
  auto after = overflow->next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(Connection, LogsStatementTextButNeverBoundValues) {
  StorageLog log;
  TempDir dir;
  auto db = open_db(dir.file("t.db"));
  exec(*db, "CREATE TABLE settings_t (key TEXT, value TEXT)");
  log.clear();
  exec(*db, "INSERT INTO settings_t (key, value) VALUES (?1, ?2)",
       {std::string("smtp_password"), std::string("hunter2-secret")});
  (void)db->query("SELECT value FROM settings_t WHERE value = ?1", {std::string("hunter2-secret")});
  EXPECT_TRUE(log.contains("INSERT INTO settings_t (key, value) VALUES (?1, ?2)"));
  EXPECT_TRUE(log.contains("SELECT value FROM settings_t WHERE value = ?1"));
  EXPECT_FALSE(log.contains("hunter2-secret"));
  EXPECT_FALSE(log.contains("smtp_password"));
  EXPECT_FALSE(log.at(spdlog::level::debug).empty());
}

// ---------------------------------------------------------------------------
// Tx

TEST(Tx, RollsBackUnlessCommitted) {
  TempDir dir;
  auto db = open_db(dir.file("t.db"));
  exec(*db, "CREATE TABLE t (v INTEGER)");
  {
    auto tx = Tx::begin(*db);
    ASSERT_TRUE(tx);
    exec(tx->conn(), "INSERT INTO t VALUES (1)");
    EXPECT_TRUE(db->in_transaction());
  }
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = Tx::begin(*db, Tx::Mode::Immediate);
    ASSERT_TRUE(tx);
    exec(tx->conn(), "INSERT INTO t VALUES (2)");
    Tx moved = std::move(*tx);  // the moved-from handle must not roll back
    ASSERT_TRUE(moved.commit());
    EXPECT_FALSE(moved.commit());  // only once
  }
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM t"), 1);
  // A transaction inside a transaction is refused, the outer one untouched.
  auto outer = Tx::begin(*db);
  ASSERT_TRUE(outer);
  EXPECT_FALSE(Tx::begin(*db));
  EXPECT_TRUE(db->in_transaction());
}

TEST(Tx, ImmediateTakesTheWriteLockAtOnce) {
  TempDir dir;
  auto a = open_db(dir.file("t.db"));
  auto b = open_db(dir.file("t.db"));
  exec(*a, "CREATE TABLE t (v INTEGER)");
  // No waiting in the test: the second connection gives up at once.
  ASSERT_TRUE(b->execute("PRAGMA busy_timeout = 0"));
  {
    auto deferred = Tx::begin(*a, Tx::Mode::Deferred);
    ASSERT_TRUE(deferred);
    exec(*b, "INSERT INTO t VALUES (1)");  // nothing held yet
  }
  auto immediate = Tx::begin(*a, Tx::Mode::Immediate);
  ASSERT_TRUE(immediate);
  EXPECT_EQ(failure(*b, "INSERT INTO t VALUES (2)"), "database is locked");
  exec(immediate->conn(), "INSERT INTO t VALUES (3)");
  ASSERT_TRUE(immediate->commit());
  EXPECT_EQ(count(*b, "SELECT SUM(v) FROM t"), 4);
}

// ---------------------------------------------------------------------------
// Pool

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> minutes =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    auto m = minutes;
    return [m] { return std::chrono::steady_clock::time_point(std::chrono::minutes(m->load())); };
  }
  void advance(std::int64_t by) { *minutes += by; }
};

void wait_for_waiters(Pool& pool, std::size_t n) {
  while (pool.stats().waiting < n) std::this_thread::yield();
}

TEST(Pool, LendsAtMostFiveAndServesWaitersInOrder) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db"), .max_connections = 5});
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_EQ((*pool)->stats().open, 1);  // opened at once, kept idle
  EXPECT_EQ((*pool)->stats().idle, 1);

  std::vector<PooledConnection> lent;
  for (int i = 0; i < 5; ++i) {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c) << c.error().display();
    lent.push_back(*std::move(c));
  }
  EXPECT_EQ((*pool)->stats().open, 5);

  // The sixth and seventh callers wait, in the order they came.
  auto sixth = std::async(std::launch::async, [&] {
    auto c = (*pool)->acquire();
    return c ? c->get() : nullptr;
  });
  wait_for_waiters(**pool, 1);
  std::promise<void> release_seventh;
  auto seventh = std::async(std::launch::async, [&] {
    auto c = (*pool)->acquire();
    Connection* got = c ? c->get() : nullptr;
    release_seventh.get_future().wait();
    return got;
  });
  wait_for_waiters(**pool, 2);

  Connection* first_back = lent[2].get();
  lent.erase(lent.begin() + 2);  // returns it to the pool
  EXPECT_EQ(sixth.get(), first_back);
  // The sixth caller's handle is gone again, so its connection serves the seventh.
  Connection* seventh_got = nullptr;
  release_seventh.set_value();
  seventh_got = seventh.get();
  EXPECT_EQ(seventh_got, first_back);
  EXPECT_EQ((*pool)->stats().open, 5);
  EXPECT_EQ((*pool)->stats().opened_total, 5);
}

// Reads leave the pool's last connection to writers: a writer is lent it at
// once, also past a reader who waits in line for one.
TEST(Pool, ReadersLeaveTheLastConnectionToWriters) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db"), .max_connections = 3});
  ASSERT_TRUE(pool) << pool.error().display();
  std::vector<PooledConnection> reading;
  {
    ReadLending as_reader;
    for (int i = 0; i < 2; ++i) {
      auto c = (*pool)->acquire();
      ASSERT_TRUE(c) << c.error().display();
      reading.push_back(*std::move(c));
    }
  }
  auto third_reader = std::async(std::launch::async, [&] {
    ReadLending as_reader;
    auto c = (*pool)->acquire();
    return c ? c->get() : nullptr;
  });
  wait_for_waiters(**pool, 1);
  {
    auto writer = (*pool)->acquire();
    ASSERT_TRUE(writer) << writer.error().display();
    exec(**writer, "CREATE TABLE t (v INTEGER)");
  }
  // Given back, the writer's connection is the one kept free again.
  EXPECT_EQ((*pool)->stats().waiting, 1);

  Connection* given_back = reading.back().get();
  reading.pop_back();
  EXPECT_EQ(third_reader.get(), given_back);
  EXPECT_EQ((*pool)->stats().open, 3);
}

// A scan under a meter: counted and let on when its callback says so; stopped
// with a storage error when it says no, and every later statement of the
// connection with it; once the connection is back in the pool, and without a
// meter, nothing is counted or stopped.
TEST(Pool, AStepMeterCountsTheLentConnectionsAndStopsThemWhenTold) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db"), .max_connections = 2});
  ASSERT_TRUE(pool) << pool.error().display();
  const std::string scan =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "SELECT count(*) FROM n";
  for (const bool go_on : {true, false}) {
    SCOPED_TRACE(go_on ? "let on" : "stopped");
    int asked = 0;
    StepMeter meter(5000, [&] {
      ++asked;
      return go_on;
    });
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c) << c.error().display();
    auto counted = (*c)->query_one(scan);
    EXPECT_EQ(asked, 1);
    EXPECT_GE(meter.steps(), 5000u);
    EXPECT_EQ(meter.stopped(), !go_on);
    EXPECT_EQ(counted.has_value(), go_on);
    if (!go_on) {
      EXPECT_FALSE((*c)->query_one(scan).has_value());
      EXPECT_EQ(asked, 1);
    }
  }
  // Given back and lent again outside any meter: it runs whole.
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c) << c.error().display();
  auto whole = (*c)->query_one(scan);
  ASSERT_TRUE(whole && whole->has_value());
  EXPECT_EQ((*whole)->int64(0), 20000);
}

TEST(Pool, SizesItsReadersByTheMachine) {
  const std::size_t readers = reading_connections();
  EXPECT_GE(readers, 6u);
  EXPECT_LE(readers, 16u);
  EXPECT_EQ(default_pool_connections(), readers + 1);
  EXPECT_EQ(PoolOptions{}.max_connections, readers + 1);
}

TEST(Pool, AcquireFailsAfterTheWaitLimit) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db"),
                                     .max_connections = 1,
                                     .acquire_timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(pool);
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held);
  auto late = (*pool)->acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "pool timed out while waiting for an open connection");
  EXPECT_EQ((*pool)->stats().waiting, 0);
}

TEST(Pool, EveryConnectionHasThePragmas) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db")});
  ASSERT_TRUE(pool);
  std::vector<PooledConnection> lent;
  for (int i = 0; i < 5; ++i) {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(text(**c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(count(**c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count(**c, "PRAGMA busy_timeout"), 5000);
    lent.push_back(*std::move(c));
  }
}

TEST(Pool, ClosesIdleAndOldConnections) {
  TempDir dir;
  ManualClock clock;
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db"), .clock = clock.fn()});
  ASSERT_TRUE(pool);
  Connection* first = nullptr;
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    first = c->get();
  }
  {
    // Nine idle minutes: the same connection comes back.
    clock.advance(9);
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get(), first);
  }
  // Ten idle minutes: closed; the next caller gets a new one.
  clock.advance(10);
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ((*pool)->stats().opened_total, 2);
    EXPECT_EQ((*pool)->stats().open, 1);
    // Kept busy past its thirty-minute life, it is closed when handed back.
    clock.advance(31);
  }
  EXPECT_EQ((*pool)->stats().open, 0);
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ((*pool)->stats().opened_total, 3);
}

TEST(Pool, RollsBackATransactionLeftOpen) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db"), .max_connections = 1});
  ASSERT_TRUE(pool);
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    exec(**c, "CREATE TABLE t (v)");
    exec(**c, "BEGIN");
    exec(**c, "INSERT INTO t VALUES (1)");
  }
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->in_transaction());
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM t"), 0);
}

void wait_for_writers(Pool& pool, std::size_t n) {
  while (pool.stats().writers_waiting < n) std::this_thread::yield();
}

TEST(Pool, WritersWaitForTheWriteLockInTheOrderTheyCame) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db")});
  ASSERT_TRUE(pool) << pool.error().display();
  auto holder = (*pool)->acquire();
  ASSERT_TRUE(holder);
  exec(**holder, "CREATE TABLE t (v INTEGER)");
  auto held = Tx::begin(**holder, Tx::Mode::Immediate);
  ASSERT_TRUE(held);

  std::mutex order_mu;
  std::vector<int> order;
  auto note = [&](int who) {
    std::lock_guard lock(order_mu);
    order.push_back(who);
  };
  std::vector<std::future<bool>> writers;
  // 1 gives its transaction up, 2 and 4 commit one, 3 writes one lone
  // statement: each ends its turn, and each waits for the one before it.
  for (int who = 1; who <= 4; ++who) {
    writers.push_back(std::async(std::launch::async, [&, who] {
      auto c = (*pool)->acquire();
      if (!c) return false;
      if (who == 3) return (*c)->execute("INSERT INTO t VALUES (3)").has_value();
      auto tx = Tx::begin(**c, Tx::Mode::Immediate);
      if (!tx) return false;
      note(who);
      if (!tx->conn().execute("INSERT INTO t VALUES (?1)", {std::int64_t{who}})) return false;
      return who == 1 || tx->commit().has_value();
    }));
    wait_for_writers(**pool, static_cast<std::size_t>(who));
  }
  exec(**holder, "INSERT INTO t VALUES (100)");
  ASSERT_TRUE(held->commit());
  for (auto& w : writers) EXPECT_TRUE(w.get());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  auto stored = (*holder)->query("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(stored);
  std::vector<std::int64_t> rows;
  for (const Row& r : *stored) rows.push_back(r.int64(0));
  EXPECT_EQ(rows, (std::vector<std::int64_t>{100, 2, 3, 4}));
  EXPECT_EQ((*pool)->stats().writers_waiting, 0);
}

TEST(Pool, GroupCommitSharesOneCommitAndAFailingWorkCostsOnlyItself) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db")});
  ASSERT_TRUE(pool) << pool.error().display();
  auto holder = (*pool)->acquire();
  ASSERT_TRUE(holder);
  exec(**holder, "CREATE TABLE t (v INTEGER CHECK (v <> 3))");
  const std::uint64_t before = (*pool)->write_generation().value_or(0);
  // While another writer holds the database the first caller waits for the
  // write lock and the others queue behind it; they are stored together.
  auto held = Tx::begin(**holder, Tx::Mode::Immediate);
  ASSERT_TRUE(held);
  std::vector<std::future<Result<void>>> writers;
  for (int who = 1; who <= 5; ++who) {
    writers.push_back(std::async(std::launch::async, [&, who] {
      return (*pool)->group_commit().run(**pool, [who](Connection& c) -> Result<void> {
        if (auto r = c.execute("INSERT INTO t VALUES (?1)", {std::int64_t{who}}); !r) {
          return std::unexpected(r.error());
        }
        return c.execute("INSERT INTO t VALUES (?1)", {std::int64_t{who * 10}})
                   ? Result<void>{}
                   : std::unexpected(DomainError::storage("second row"));
      });
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(held->commit());
  for (int who = 1; who <= 5; ++who) {
    const Result<void> r = writers[static_cast<std::size_t>(who - 1)].get();
    EXPECT_EQ(r.has_value(), who != 3) << who;
  }
  auto stored = (*holder)->query("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(stored);
  std::vector<std::int64_t> rows;
  for (const Row& r : *stored) rows.push_back(r.int64(0));
  EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 2, 4, 5, 10, 20, 40, 50}));
  // The holder's commit, the first caller's, one for the four queued behind it.
  EXPECT_LE((*pool)->write_generation().value_or(0) - before, 3U);
}

// Each caller of a shared commit is refused at its own bound: while another
// process holds the write lock, the first caller leads a batch alone and is
// refused at its bound; the two that queued behind it make the next batch,
// one with little time left and one with seconds. The first is refused at
// its bound; the other waits on, and is stored once the lock is given back.
// Only its row is stored, once.
TEST(Pool, ASharedCommitRefusesEachCallerAtItsOwnBound) {
  TempDir dir;
  auto pool = Pool::open(
      PoolOptions{.path = dir.file("p.db"), .write_wait = std::chrono::milliseconds(20000)});
  ASSERT_TRUE(pool) << pool.error().display();
  std::shared_ptr<WriteQueue> line;
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    exec(**c, "CREATE TABLE t (v INTEGER)");
    line = (*c)->write_queue();
  }
  auto other_process = open_db(dir.file("p.db"));
  exec(*other_process, "BEGIN IMMEDIATE");
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  auto caller = [&](int who, std::optional<Clock::time_point> bound) {
    return std::async(std::launch::async, [&pool, who, bound]() -> std::string {
      std::optional<WriteDeadline> scope;
      if (bound) scope.emplace(*bound);
      auto r = (*pool)->group_commit().run(**pool, [who](Connection& c) -> Result<void> {
        if (auto w = c.execute("INSERT INTO t VALUES (?1)", {std::int64_t{who}}); !w) {
          return std::unexpected(w.error());
        }
        return {};
      });
      if (r) return "stored";
      return is_storage_busy(r.error()) ? "busy" : r.error().message;
    });
  };
  auto first = caller(1, start + std::chrono::milliseconds(1000));
  while (!line->held()) std::this_thread::yield();
  auto near_its_bound = caller(2, start + std::chrono::milliseconds(2500));
  auto with_time_left = caller(3, std::nullopt);  // the pool's 20 s
  EXPECT_EQ(first.get(), "busy");
  EXPECT_EQ(near_its_bound.get(), "busy");
  exec(*other_process, "COMMIT");
  EXPECT_EQ(with_time_left.get(), "stored");
  EXPECT_EQ(text(*other_process, "SELECT group_concat(v) FROM t"), "3");
}

TEST(Pool, AThreadHoldingTheWriteLockIsNotQueuedBehindItself) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db")});
  ASSERT_TRUE(pool);
  auto a = (*pool)->acquire();
  auto b = (*pool)->acquire();
  ASSERT_TRUE(a && b);
  exec(**a, "CREATE TABLE t (v INTEGER)");
  ASSERT_TRUE((*b)->execute("PRAGMA busy_timeout = 0"));
  auto tx = Tx::begin(**a, Tx::Mode::Immediate);
  ASSERT_TRUE(tx);
  // SQLite answers the second connection at once instead of the line
  // waiting for a turn this thread would never give back.
  EXPECT_EQ(failure(**b, "INSERT INTO t VALUES (1)"), "database is locked");
  ASSERT_TRUE(tx->commit());
  exec(**b, "INSERT INTO t VALUES (2)");
  EXPECT_EQ(count(**a, "SELECT SUM(v) FROM t"), 2);
}

// A writer that stood in the line behind another waits for SQLite's lock
// only for what is left of its one wait: here a writer of another process
// (a connection outside the pool) holds the lock, the first writer of the
// pool waits for it with the turn, the second in the line behind. The lock is
// given back half a wait after the second asked: a second wait counted anew
// from its turn (at 0.7 of a wait after the second asked) would still be
// running then and take it.
TEST(Pool, AWriterWaitsOneBoundFromTheMomentItAsks) {
  TempDir dir;
  constexpr auto kWait = std::chrono::milliseconds(1000);
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db"), .write_wait = kWait});
  ASSERT_TRUE(pool) << pool.error().display();
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    exec(**c, "CREATE TABLE t (v INTEGER)");
  }
  auto other_process = open_db(dir.file("p.db"));
  exec(*other_process, "BEGIN IMMEDIATE");

  auto first_conn = (*pool)->acquire();
  auto second_conn = (*pool)->acquire();
  ASSERT_TRUE(first_conn && second_conn);
  const std::shared_ptr<WriteQueue> line = (*first_conn)->write_queue();
  auto first = std::async(std::launch::async, [&] {
    return (*first_conn)->execute("INSERT INTO t VALUES (1)").has_value();
  });
  while (!line->held()) std::this_thread::yield();
  // The second asks well after the first, so the first's turn ends well
  // within the second's wait.
  std::this_thread::sleep_for(kWait * 3 / 10);
  std::atomic<std::int64_t> second_asked_ns{0};
  auto second = std::async(std::launch::async, [&] {
    second_asked_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    auto written = (*second_conn)->execute("INSERT INTO t VALUES (2)");
    if (written) return std::string("written");
    // Refused in the line or at SQLite's lock: either way as busy.
    return is_storage_busy(written.error()) ? std::string("busy") : written.error().message;
  });
  wait_for_writers(**pool, 1);
  const std::chrono::steady_clock::time_point asked{
      std::chrono::steady_clock::duration(second_asked_ns.load())};
  std::this_thread::sleep_until(asked + kWait + kWait / 2);
  exec(*other_process, "COMMIT");

  EXPECT_FALSE(first.get());
  EXPECT_EQ(second.get(), "busy");
  EXPECT_EQ(count(*other_process, "SELECT COUNT(*) FROM t"), 0);
}

TEST(Pool, WarnsAboutASlowAcquire) {
  StorageLog log;
  TempDir dir;
  auto pool = Pool::open(
      PoolOptions{.path = dir.file("p.db"), .slow_acquire = std::chrono::milliseconds(-1)});
  ASSERT_TRUE(pool);
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c);
  const auto warnings = log.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("acquired connection, but time to acquire exceeded slow threshold"));
}

TEST(Pool, SharesOneInMemoryDatabase) {
  auto pool = connect_database("sqlite::memory:");
  ASSERT_TRUE(pool) << pool.error().display();
  auto a = (*pool)->acquire();
  auto b = (*pool)->acquire();
  ASSERT_TRUE(a && b);
  exec(**a, "CREATE TABLE t (v)");
  exec(**a, "INSERT INTO t VALUES (7)");
  EXPECT_EQ(count(**b, "SELECT v FROM t"), 7);
}

TEST(Pool, ConnectDatabaseReadsTheUrl) {
  TempDir dir;
  // "rw" on a missing file still creates it, with its folder.
  const std::string path = dir.file("new/folder/tallvane.db");
  auto pool = connect_database("sqlite:" + path + "?mode=rw");
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_EQ((*pool)->path(), path);
  EXPECT_TRUE(std::filesystem::exists(path));

  auto bad = connect_database("sqlite:" + path + "?colour=blue");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, DomainError::Kind::Storage);
}

}  // namespace
}  // namespace tallvane::storage

namespace tallvane::storage {
namespace {

using test_db::exec;
using test_db::TempDir;

TEST(Pool, CountsCommittedWritesOnly) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("p.db")});
  ASSERT_TRUE(pool);
  auto a = (*pool)->acquire();
  auto b = (*pool)->acquire();
  ASSERT_TRUE(a && b);
  exec(**a, "CREATE TABLE t (v)");
  const auto start = (*pool)->write_generation();
  ASSERT_TRUE(start);

  exec(**b, "SELECT COUNT(*) FROM t");
  EXPECT_EQ((*pool)->write_generation(), start) << "a read is no write";
  exec(**a, "BEGIN");
  exec(**a, "INSERT INTO t VALUES (1)");
  EXPECT_EQ((*pool)->write_generation(), start) << "not yet committed";
  exec(**a, "ROLLBACK");
  EXPECT_EQ((*pool)->write_generation(), start) << "rolled back";
  exec(**b, "INSERT INTO t VALUES (2)");
  EXPECT_EQ((*pool)->write_generation(), *start + 1) << "committed by another connection";
}

TEST(Pool, KeepsTheWalFileBoundedWhileCountingCommits) {
  // Counting commits takes SQLite's WAL hook, which also does the automatic
  // checkpoint; without it the WAL file would grow with every write.
  TempDir dir;
  const std::string path = dir.file("p.db");
  auto pool = Pool::open(PoolOptions{.path = path});
  ASSERT_TRUE(pool);
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c);
  exec(**c, "CREATE TABLE t (v)");
  for (int i = 0; i < 200; ++i) exec(**c, "INSERT INTO t VALUES (randomblob(100000))");
  // 200 writes of ~25 pages of 4 KiB each: some 20 MB without checkpoints.
  EXPECT_LT(std::filesystem::file_size(path + "-wal"), 8u * 1024 * 1024);
}

TEST(Pool, HasNoWriteCountWithoutWal) {
  auto pool = connect_database("sqlite::memory:");
  ASSERT_TRUE(pool);
  EXPECT_FALSE((*pool)->write_generation());
}

}  // namespace
}  // namespace tallvane::storage
