// A dry run's private copies: the company's rows with the table's keys and
// triggers, unqualified statements (cached ones too) running on them, other
// writers going on meanwhile, writes outside the copies refused, and the
// connection back on the real tables afterwards.
#include "storage/shadow_tables.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "db_test_util.hpp"
#include "storage/db.hpp"

namespace tallvane::storage {
namespace {

using test_db::TempDir;

class ShadowTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = Pool::open(PoolOptions{.path = dir_.file("tallvane.db")});
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script(
        "CREATE TABLE parents (company_id TEXT NOT NULL, id TEXT NOT NULL, v TEXT NOT NULL, "
        "  PRIMARY KEY (company_id, id));"
        "CREATE UNIQUE INDEX idx_parents_v ON parents (company_id, v);"
        "CREATE TRIGGER trg_parents_no_x BEFORE INSERT ON parents WHEN NEW.v = 'x' "
        "  BEGIN SELECT RAISE(ABORT, 'no x'); END;"
        "CREATE TABLE children (company_id TEXT NOT NULL, parent_id TEXT NOT NULL, n INTEGER, "
        "  FOREIGN KEY (company_id, parent_id) REFERENCES parents (company_id, id));"
        "CREATE TABLE shared_rows (code TEXT PRIMARY KEY);"
        "CREATE TABLE elsewhere (n INTEGER);"
        "INSERT INTO parents VALUES ('a', 'p1', 'one'), ('a', 'p2', 'two'), ('b', 'p1', 'bee');"
        "INSERT INTO children VALUES ('a', 'p1', 1);"
        "INSERT INTO shared_rows VALUES ('EUR');"));
  }

  std::string text(Connection& conn, std::string_view sql) {
    auto row = conn.query_one(sql);
    EXPECT_TRUE(row) << (row ? "" : row.error().display());
    return row && *row ? (**row).str(0) : "(none)";
  }

  TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

constexpr std::string_view kParentValues =
    "SELECT group_concat(company_id || id || '=' || v, ' ') FROM "
    "(SELECT * FROM parents ORDER BY company_id, id)";

TEST_F(ShadowTablesTest, TheCopiesTakeTheWritesAndNothingReachesTheDatabase) {
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  // Cached before the copies exist: it must read the copy while they do.
  EXPECT_EQ(text(**conn, kParentValues), "ap1=one ap2=two bp1=bee");
  {
    constexpr std::string_view tables[] = {"parents", "children", "shared_rows"};
    auto shadow = ShadowTables::begin(**conn, tables, "a");
    ASSERT_TRUE(shadow) << shadow.error().display();
    Connection& c = shadow->conn();
    EXPECT_EQ(text(c, kParentValues), "ap1=one ap2=two");
    ASSERT_TRUE(c.execute("UPDATE parents SET v = 'een' WHERE id = 'p1'"));
    ASSERT_TRUE(c.execute("INSERT INTO parents VALUES ('a', 'p3', 'three')"));
    ASSERT_TRUE(c.execute("INSERT INTO shared_rows VALUES ('USD')"));
    EXPECT_EQ(text(c, kParentValues), "ap1=een ap2=two ap3=three");
    EXPECT_EQ(text(c, "SELECT COUNT(*) FROM shared_rows"), "2");

    // The keys, indexes, triggers and foreign keys hold on the copies.
    struct Refused {
      std::string_view sql;
      std::string_view message;
    } refused[] = {
        {"INSERT INTO parents VALUES ('a', 'p1', 'dup')", "UNIQUE constraint failed"},
        {"INSERT INTO parents VALUES ('a', 'p9', 'two')", "UNIQUE constraint failed"},
        {"INSERT INTO parents VALUES ('a', 'p9', 'x')", "no x"},
        {"INSERT INTO children VALUES ('a', 'p7', 2)", "FOREIGN KEY constraint failed"},
        // Anything outside the copies is refused before it runs.
        {"INSERT INTO elsewhere VALUES (1)", "not authorized"},
        {"UPDATE main.parents SET v = 'w'", "not authorized"},
        {"CREATE TABLE made_now (n INTEGER)", "not authorized"},
    };
    for (const Refused& r : refused) {
      auto done = c.execute(r.sql);
      ASSERT_FALSE(done) << r.sql;
      EXPECT_NE(done.error().message.find(r.message), std::string::npos)
          << r.sql << ": " << done.error().message;
    }

    // Another writer has the write turn and the file meanwhile.
    auto other = pool_->acquire();
    ASSERT_TRUE(other);
    auto tx = Tx::begin(**other, Tx::Mode::Immediate);
    ASSERT_TRUE(tx) << tx.error().display();
    ASSERT_TRUE(tx->conn().execute("INSERT INTO parents VALUES ('b', 'p2', 'bee two')"));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(text(**other, kParentValues), "ap1=one ap2=two bp1=bee bp2=bee two");
    EXPECT_EQ(text(**other, "SELECT COUNT(*) FROM elsewhere"), "0");
  }
  // Back on the real tables, writes included; no copy is left.
  EXPECT_EQ(text(**conn, kParentValues), "ap1=one ap2=two bp1=bee bp2=bee two");
  EXPECT_EQ(text(**conn, "SELECT COUNT(*) FROM temp.sqlite_schema"), "0");
  EXPECT_EQ(text(**conn, "SELECT COUNT(*) FROM shared_rows"), "1");
  ASSERT_TRUE((*conn)->execute("INSERT INTO elsewhere VALUES (1)"));
  EXPECT_FALSE((*conn)->in_transaction());
}

TEST_F(ShadowTablesTest, ATableThatIsNotThereIsRefusedAndLeavesNoCopies) {
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  constexpr std::string_view tables[] = {"parents", "missing"};
  auto shadow = ShadowTables::begin(**conn, tables, std::nullopt);
  ASSERT_FALSE(shadow);
  EXPECT_EQ(shadow.error().message, "no table missing to copy");
  EXPECT_EQ(text(**conn, "SELECT COUNT(*) FROM temp.sqlite_schema"), "0");
  EXPECT_FALSE((*conn)->in_transaction());
  ASSERT_TRUE((*conn)->execute("INSERT INTO elsewhere VALUES (1)"));
}

}  // namespace
}  // namespace tallvane::storage
