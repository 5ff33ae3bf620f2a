/*
 * Checks that staging a restore writes a database image to pending_restore.db next to the given
 * database path, and only when the image is a whole database with the product's tables. A helper
 * builds such an image from a real database file and returns its bytes; the tests hand these over
 * complete, in pieces or damaged. The folder is then listed and the pending file read back, so
 * leftovers and changed bytes are both noticed. Each test has its own temporary folder, and the
 * helper removes its source file so that the listing shows only what staging left.
 */
#include "storage/restore_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/db.hpp"
#include "support/ledger_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::storage {
namespace {

namespace fs = std::filesystem;
// Named apart from the storage tests' own folder helper (they share a unity batch).
using RestoreDir = tallvane::testing::TempDir;

// The bytes of a closed database file of this installation's schema (or,
// when `core_tables` is false, of a database without the product's tables)
// with a few hundred rows spread over many pages.
std::string restorable_image(const RestoreDir& dir, bool core_tables = true) {
  const fs::path file = dir / "source-image.db";
  if (core_tables) {
    EXPECT_TRUE(tallvane::testing::copy_migrated_database(file));
  }
  {
    // The inner block closes the connection before the file is read as plain bytes and removed.
    auto conn = Connection::open(file.string());
    EXPECT_TRUE(conn) << conn.error().display();
    if (!conn) return {};
    // 400 rows of 200 digits come to about 80,000 bytes, enough to fill many pages, so that an
    // image can be cut or damaged well past its first page.
    std::string script =
        core_tables
            ? "INSERT OR IGNORE INTO companies (id, name) VALUES ('default', 'Mijn');"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
              "INSERT INTO settings (company_id, key, value) "
              "SELECT 'default', 'rij_' || i, printf('%0200d', i) FROM n;"
            : "CREATE TABLE rows_of_text (v TEXT);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
              "INSERT INTO rows_of_text SELECT printf('%0200d', i) FROM n;";
    // Moves everything from the write-ahead log into the main file and leaves that mode. Rows
    // still in the log would be absent from the bytes read below, because only the main file is
    // read.
    script += "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;";
    auto done = (*conn)->exec_script(script);
    EXPECT_TRUE(done) << done.error().display();
  }
  std::string bytes = tallvane::testing::read_file(file);
  fs::remove(file);
  return bytes;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RestoreFiles, StagesAnUndamagedDatabase) {
  RestoreDir dir;
  const std::string image = restorable_image(dir);
  auto staged = stage_pending_restore(dir / "tallvane.db", image);
  ASSERT_TRUE(staged) << staged.error().detail;
  EXPECT_EQ(staged->path, dir / "pending_restore.db");
  EXPECT_EQ(staged->bytes, image.size());
  EXPECT_EQ(tallvane::testing::read_file(staged->path), image);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"pending_restore.db"});
}

TEST(RestoreFiles, JoinsThePiecesInOrder) {
  RestoreDir dir;
  const std::string image = restorable_image(dir);
  const std::size_t cut = image.size() / 3;
  const std::string_view whole(image);
  // A third of the image, then seven bytes, then the rest: pieces of very unequal size must still
  // join into exactly the same bytes.
  const std::string_view pieces[] = {whole.substr(0, cut), whole.substr(cut, 7),
                                     whole.substr(cut + 7)};
  auto staged = stage_pending_restore(dir / "tallvane.db", pieces);
  ASSERT_TRUE(staged) << staged.error().detail;
  EXPECT_EQ(tallvane::testing::read_file(staged->path), image);
}

TEST(RestoreFiles, RefusesWhatIsNoWholeDatabaseAndKeepsTheEarlierPendingFile) {
  RestoreDir dir;
  const std::string good = restorable_image(dir);
  ASSERT_GT(good.size(), 8u * 4096u);
  std::string damaged_page = good;
  // A b-tree page of the rows: its header and cell pointers are noise now.
  for (std::size_t i = 0; i < 600; ++i) damaged_page[10 * 4096 + i] = '\xA5';
  std::string garbled_header = good;
  // Byte 5 is the "e" in the "SQLite format 3" text that opens every database file, so this one
  // byte makes the header unknown while the rest stays intact.
  garbled_header[5] = 'X';

  struct Case {
    std::string name;
    std::string image;
  };
  // The images fail for different reasons: too few pages, less than one page, a broken page
  // inside, a sound database without the product's tables, a wrong header, no bytes at all, and
  // plain text.
  const std::vector<Case> cases = {
      {"cut short", good.substr(0, good.size() / 2)},
      {"cut inside the first page", good.substr(0, 1000)},
      {"a damaged page", damaged_page},
      {"no core tables", restorable_image(dir, false)},
      {"not an SQLite header", garbled_header},
      {"empty", ""},
      {"text", "this is not a database at all, just words"},
  };

  // An earlier staging stays as it was after every refusal.
  ASSERT_TRUE(stage_pending_restore(dir / "tallvane.db", good));
  for (const Case& c : cases) {
    auto staged = stage_pending_restore(dir / "tallvane.db", c.image);
    ASSERT_FALSE(staged) << c.name;
    // Each refusal has the same kind and some detail text. The listing then shows that no
    // half-written file stays behind, and the pending file still holds the good image byte for
    // byte.
    EXPECT_EQ(staged.error().kind, StageFailure::NotADatabase) << c.name;
    EXPECT_FALSE(staged.error().detail.empty()) << c.name;
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"pending_restore.db"}) << c.name;
    EXPECT_EQ(tallvane::testing::read_file(dir / "pending_restore.db"), good) << c.name;
  }
}

TEST(RestoreFiles, UnwritableFolderIsAWriteFailure) {
  RestoreDir dir;
  const std::string image = restorable_image(dir);
  // The image is good but its folder was never created, so the failure must be reported as a
  // failed write and not blamed on the image.
  auto staged = stage_pending_restore(dir / "missing-folder" / "tallvane.db", image);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind, StageFailure::WriteFailed);
}

}  // namespace
}  // namespace tallvane::storage
