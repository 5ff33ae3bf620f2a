// Values written into the SQL dump.
#include "backup/database_snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tallvane::backup {
namespace {

TEST(SqlLiteral, ValuesByStorageClass) {
  EXPECT_EQ(sql_literal(storage::Null{}), "NULL");
  EXPECT_EQ(sql_literal(std::int64_t{-42}), "-42");
  EXPECT_EQ(sql_literal(2.0), "2");
  EXPECT_EQ(sql_literal(0.1), "0.1");
  EXPECT_EQ(sql_literal(-0.0), "-0");
  // SQL has no literal for NaN, and SQLite itself stores a NaN as NULL.
  EXPECT_EQ(sql_literal(std::numeric_limits<double>::quiet_NaN()), "NULL");
  // Two hex digits per byte, leading zero kept: 0x0A gives "0A". In text, a quote is doubled so it
  // cannot end the literal.
  EXPECT_EQ(sql_literal(storage::Blob{"\x0A\xFF"}), "X'0AFF'");
  EXPECT_EQ(sql_literal(std::string("it's")), "'it''s'");
}

}  // namespace
}  // namespace tallvane::backup
