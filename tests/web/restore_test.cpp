/*
 * Drives the hand-over of a pending restore inside the test process, on real SQLite files in a
 * temporary folder. The tests lay out a live and a pending file, call activate_pending_restore and
 * then compare the outcome, the files and the log lines. A marker row in each database tells which
 * one ended up under which name, a clock that stands still fixes the name of the kept copy, and a
 * rename function passed in makes chosen steps fail. The key tests add master key files to the
 * same layout, and the last tests check how a database URL becomes a file and a folder.
 */
#include "web/restore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/encoding.hpp"
#include "storage/db.hpp"
#include "storage/master_key.hpp"
#include "storage/restore_files.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;

// 2025-01-31 23:59:07 local time, one hour east of UTC.
core::ManualClock restore_clock() {
  // 22:59:07 UTC plus the offset of 3600 seconds is 23:59:07 local. The kept copy is named after
  // local time; a name made from UTC would read 22-59-07 and miss kept_.
  const auto utc = core::Timestamp::from_civil(
      core::CivilTime{*core::Date::from_ymd(2025, 1, 31), 22, 59, 7, 0}, 0);
  return core::ManualClock(*utc, 3600);
}

// A real SQLite file holding one marker row, closed again.
void make_database(const fs::path& file, std::string_view marker) {
  // The connection closes when the function returns, so the file can be renamed or read
  // afterwards. The name must not hold such a database already, since CREATE TABLE would then
  // fail.
  auto conn = storage::Connection::open(file.string());
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_TRUE((*conn)->execute("CREATE TABLE marker (v TEXT)"));
  ASSERT_TRUE((*conn)->execute("INSERT INTO marker VALUES (?1)", {std::string(marker)}));
}

// Each way to fail gives a text of its own, so a failed comparison shows whether the file, the row
// or the value was missing.
std::string marker_of(const fs::path& file) {
  auto conn = storage::Connection::open(file.string());
  if (!conn) return "<unopenable>";
  auto row = (*conn)->query_one("SELECT v FROM marker");
  if (!row || !row->has_value()) return "<no marker>";
  return (*row)->text(0).value_or("<null>");
}

class RestoreTest : public ::testing::Test {
 protected:
  // The paths below are built from dir_, so it has to stay declared before them.
  TempDir dir_;
  fs::path live_ = dir_ / "tallvane.db";
  fs::path pending_ = dir_ / "pending_restore.db";
  // Spells out the name that clock_ leads to; change the two together.
  fs::path kept_ = dir_ / "pre_restore_2025-01-31_23-59-07.db";
  core::ManualClock clock_ = restore_clock();
  LogCapture log_{"info"};
};

TEST_F(RestoreTest, NoPendingFileDoesNothing) {
  make_database(live_, "live");
  EXPECT_EQ(activate_pending_restore(live_, clock_), RestoreOutcome::None);
  EXPECT_EQ(marker_of(live_), "live");
  // A start with nothing pending is the normal case and must log nothing at info level or above.
  EXPECT_EQ(log_.text(), "");
}

TEST_F(RestoreTest, ActivationSetsLiveFileAsideWithItsCompanions) {
  make_database(live_, "live");
  // Both companions are plain text, written after the database was closed, so the test can follow
  // them by content.
  dir_.write("tallvane.db-wal", "wal of the live database");
  dir_.write("tallvane.db-shm", "shm of the live database");
  make_database(pending_, "restored");

  EXPECT_EQ(activate_pending_restore(live_, clock_), RestoreOutcome::Activated);

  EXPECT_EQ(marker_of(live_), "restored");
  EXPECT_FALSE(fs::exists(pending_));
  EXPECT_EQ(read_file(dir_ / "pre_restore_2025-01-31_23-59-07.db-wal"), "wal of the live database");
  EXPECT_EQ(read_file(dir_ / "pre_restore_2025-01-31_23-59-07.db-shm"), "shm of the live database");
  // SQLite would look for a log and shared memory under these names when it opens the kept copy,
  // and these hold mere text, so they go first.
  fs::remove(dir_ / "pre_restore_2025-01-31_23-59-07.db-wal");
  fs::remove(dir_ / "pre_restore_2025-01-31_23-59-07.db-shm");
  EXPECT_EQ(marker_of(kept_), "live");

  // The order counts: the live file is set aside before the pending one takes its name.
  const auto lines = log_.lines("INFO");
  ASSERT_EQ(lines.size(), 2u) << log_.text();
  EXPECT_NE(lines[0].find("Huidige database bewaard als " + kept_.string()), std::string::npos);
  EXPECT_NE(lines[1].find("Pending restore geactiveerd — nieuwe live database: " + live_.string()),
            std::string::npos);
}

TEST_F(RestoreTest, ActivationWithoutLiveFileKeepsNoCopy) {
  make_database(pending_, "restored");
  EXPECT_EQ(activate_pending_restore(live_, clock_), RestoreOutcome::Activated);
  EXPECT_EQ(marker_of(live_), "restored");
  // With no live file there is nothing to set aside, so neither a copy nor a log line about one
  // may appear.
  EXPECT_FALSE(fs::exists(kept_));
  EXPECT_EQ(log_.lines("Huidige database bewaard").size(), 0u);
  EXPECT_EQ(log_.lines("Pending restore geactiveerd").size(), 1u);
}

TEST_F(RestoreTest, StaleCompanionsNeverMeetTheRestoredFile) {
  // The live file is gone but its write-ahead log is not: it must not be
  // applied to the restored database.
  dir_.write("tallvane.db-wal", "stale");
  make_database(pending_, "restored");
  EXPECT_EQ(activate_pending_restore(live_, clock_), RestoreOutcome::Activated);
  EXPECT_FALSE(fs::exists(dir_ / "tallvane.db-wal"));
  // The stale log is kept under the pre_restore name rather than deleted, even though no database
  // goes with it.
  EXPECT_EQ(read_file(dir_ / "pre_restore_2025-01-31_23-59-07.db-wal"), "stale");
}

TEST_F(RestoreTest, SecondHandOverInTheSameSecondKeepsBothCopies) {
  make_database(live_, "first");
  make_database(pending_, "second");
  ASSERT_EQ(activate_pending_restore(live_, clock_), RestoreOutcome::Activated);
  // The first hand-over moved the pending file away, so its name is free for a new database.
  make_database(pending_, "third");
  ASSERT_EQ(activate_pending_restore(live_, clock_), RestoreOutcome::Activated);
  EXPECT_EQ(marker_of(live_), "third");
  EXPECT_EQ(marker_of(kept_), "first");
  // The clock has not moved, so both copies want the same name. The first keeps it and the second
  // gets "_2" before the extension; without that it would overwrite "first".
  EXPECT_EQ(marker_of(dir_ / "pre_restore_2025-01-31_23-59-07_2.db"), "second");
}

TEST_F(RestoreTest, FailedActivationPutsTheLiveFileBack) {
  make_database(live_, "live");
  dir_.write("tallvane.db-wal", "wal");
  make_database(pending_, "restored");
  const RenameFn fail_activation = [&](const fs::path& from, const fs::path& to) {
    // Only the rename that would activate the pending file fails. Setting the live files aside and
    // moving them back still go through the real rename.
    if (from == pending_) return std::make_error_code(std::errc::permission_denied);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };

  EXPECT_EQ(activate_pending_restore(live_, clock_, fail_activation),
            RestoreOutcome::ActivationFailed);

  // Never a fresh empty database at the live name: the live data is back,
  // the pending file waits for the next start.
  EXPECT_EQ(read_file(dir_ / "tallvane.db-wal"), "wal");
  // The text is no real write-ahead log, so it is removed before SQLite opens the database beside
  // it.
  fs::remove(dir_ / "tallvane.db-wal");
  EXPECT_EQ(marker_of(live_), "live");
  EXPECT_EQ(marker_of(pending_), "restored");
  EXPECT_FALSE(fs::exists(kept_));
  EXPECT_EQ(log_.lines("ERROR").size(), 1u);
  EXPECT_EQ(log_.lines("Restore activation failed: ").size(), 1u);
  // One error for the failure and one line for the way back: the log has to show that the old
  // database is in place again.
  EXPECT_EQ(log_.lines("Huidige database teruggezet").size(), 1u);
}

TEST_F(RestoreTest, FailedSetAsideLeavesEverythingInPlace) {
  make_database(live_, "live");
  dir_.write("tallvane.db-shm", "shm");
  make_database(pending_, "restored");
  // The database moves, its -shm refuses: the database must come back.
  const RenameFn fail_shm = [&](const fs::path& from, const fs::path& to) {
    // The check is on the source name, so the database can still be moved both ways while its -shm
    // stays where it is.
    if (from.string().ends_with("-shm"))
      return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };

  // The failure comes before the pending file is touched, and that has an outcome of its own,
  // apart from ActivationFailed.
  EXPECT_EQ(activate_pending_restore(live_, clock_, fail_shm), RestoreOutcome::SetAsideFailed);
  EXPECT_EQ(marker_of(live_), "live");
  EXPECT_EQ(marker_of(pending_), "restored");
  EXPECT_FALSE(fs::exists(kept_));
  EXPECT_EQ(log_.lines("Kon huidige database niet opzij zetten: ").size(), 1u);
  EXPECT_EQ(log_.lines("Pending restore geactiveerd").size(), 0u);
}

TEST_F(RestoreTest, RollbackThatFailsIsReported) {
  make_database(live_, "live");
  make_database(pending_, "restored");
  int calls = 0;
  const RenameFn only_first = [&](const fs::path& from, const fs::path& to) {
    // Call 1 puts the live database aside. Every later call fails, so neither the activation nor
    // the way back can succeed.
    if (++calls > 1) return std::make_error_code(std::errc::io_error);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  EXPECT_EQ(activate_pending_restore(live_, clock_, only_first), RestoreOutcome::RollbackFailed);
  // The data is not lost: it stays under the kept name, where it can be put back by hand.
  EXPECT_EQ(marker_of(kept_), "live");
  EXPECT_EQ(log_.lines("Kon huidige database niet terugzetten").size(), 1u);
}

TEST_F(RestoreTest, PendingFileThatIsNoDatabaseIsLeftAlone) {
  make_database(live_, "live");
  dir_.write("pending_restore.db", "this is not a database");
  // The content is checked before anything moves, so the live file stays and the pending one keeps
  // its bytes.
  EXPECT_EQ(activate_pending_restore(live_, clock_), RestoreOutcome::NotADatabase);
  EXPECT_EQ(marker_of(live_), "live");
  EXPECT_EQ(read_file(pending_), "this is not a database");
  EXPECT_EQ(log_.lines("Restore activation failed: ").size(), 1u);
}

TEST_F(RestoreTest, StagedFileIsWholeAndActivates) {
  {
    // Staging takes only a database of this installation's schema.
    ASSERT_TRUE(tallvane::testing::copy_migrated_database(dir_ / "source.db"));
    auto conn = storage::Connection::open((dir_ / "source.db").string());
    ASSERT_TRUE(conn);
    // The checkpoint writes the log into the main file and DELETE mode ends the use of a log, so
    // source.db alone holds the new row when its bytes are read below.
    ASSERT_TRUE(
        (*conn)->exec_script("INSERT INTO companies (id, name) VALUES ('staged', 'Gestaagd'); "
                             "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;"));
  }
  const std::string bytes = read_file(dir_ / "source.db");
  auto staged = storage::stage_pending_restore(live_, bytes);
  ASSERT_TRUE(staged) << staged.error().detail;
  EXPECT_EQ(staged->path, pending_);
  EXPECT_EQ(staged->bytes, bytes.size());
  EXPECT_EQ(read_file(pending_), bytes);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  // The two are source.db and pending_restore.db; no live file has been made in this test.
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(activate_pending_restore(live_, clock_), RestoreOutcome::Activated);
  auto conn = storage::Connection::open(live_.string());
  ASSERT_TRUE(conn);
  auto staged_company = (*conn)->query_one("SELECT name FROM companies WHERE id = 'staged'");
  ASSERT_TRUE(staged_company && staged_company->has_value());
  EXPECT_EQ((*staged_company)->str(0), "Gestaagd");
}

// The master key a restored backup carried moves in with the restored file;
// the live key goes aside with the live file; a failed hand-over puts both
// back; a staged key that names another file is never installed.
class RestoreKeyTest : public RestoreTest {
 protected:
  // A key of one repeated byte: 1 stands for the live key and 2 for the carried one, so the two
  // are easy to tell apart.
  static storage::MasterKey key_of(std::uint8_t fill) {
    storage::MasterKey k{};
    k.fill(fill);
    return k;
  }
  // The text an installed key file must hold: the key in base64 with a newline at the end.
  static std::string key_text(std::uint8_t fill) {
    return core::base64_encode(key_of(fill)) + "\n";
  }
  // Device, inode and size of the file as it is now, so take it after the file has been written in
  // full.
  storage::FileIdentity identity_of(const fs::path& file) const {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size)};
  }
  void SetUp() override {
    make_database(live_, "live");
    dir_.write("tallvane.db.key", key_text(1));
    make_database(pending_, "restored");
  }
  fs::path live_key_ = dir_ / "tallvane.db.key";
  fs::path pending_key_ = dir_ / "pending_restore.db.key";
  fs::path kept_key_ = dir_ / "pre_restore_2025-01-31_23-59-07.db.key";
};

TEST_F(RestoreKeyTest, TheCarriedKeyMovesInWithTheRestoredFile) {
  // The staged key records which file it belongs to; here that is the pending database itself, so
  // the key may be installed.
  ASSERT_TRUE(storage::write_pending_master_key(pending_key_, key_of(2), identity_of(pending_)));
  EXPECT_EQ(activate_pending_restore(live_, clock_), RestoreOutcome::Activated);
  EXPECT_EQ(marker_of(live_), "restored");
  EXPECT_EQ(read_file(live_key_), key_text(2));
  // The installed key must be readable and writable by its owner and by no one else.
  EXPECT_EQ(fs::status(live_key_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(marker_of(kept_), "live");
  // Secrets in the set-aside database are sealed under the old key, so the copy would be of little
  // use without it.
  EXPECT_EQ(read_file(kept_key_), key_text(1)) << "the kept copy keeps its own key";
  EXPECT_FALSE(fs::exists(pending_key_));
}

TEST_F(RestoreKeyTest, AFailedHandOverPutsTheOldKeyBack) {
  ASSERT_TRUE(storage::write_pending_master_key(pending_key_, key_of(2), identity_of(pending_)));
  const RenameFn fail_activation = [&](const fs::path& from, const fs::path& to) {
    // The key files can still be moved, so this shows that a failure of the database alone also
    // undoes the key's part.
    if (from == pending_) return std::make_error_code(std::errc::permission_denied);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  EXPECT_EQ(activate_pending_restore(live_, clock_, fail_activation),
            RestoreOutcome::ActivationFailed);
  EXPECT_EQ(marker_of(live_), "live");
  EXPECT_EQ(read_file(live_key_), key_text(1));
  EXPECT_FALSE(fs::exists(kept_key_));
  // Both wait for the next start.
  EXPECT_EQ(marker_of(pending_), "restored");
  // The staged key has to stay with its database, or the next start would activate the file
  // without the key to its secrets.
  EXPECT_TRUE(fs::exists(pending_key_));
}

TEST_F(RestoreKeyTest, AKeyStagedForAnotherFileIsNotInstalled) {
  // As after a crash between a staging's two renames: the key names the file
  // that never arrived.
  storage::FileIdentity other = identity_of(pending_);
  // Device and inode still match; a difference in size alone is enough to refuse the key.
  other.size += 4096;
  ASSERT_TRUE(storage::write_pending_master_key(pending_key_, key_of(2), other));
  EXPECT_EQ(activate_pending_restore(live_, clock_), RestoreOutcome::Activated);
  EXPECT_EQ(marker_of(live_), "restored");
  // The restore itself goes on. The live key stays in place and is not set aside, and the staged
  // key is dropped with a log line.
  EXPECT_EQ(read_file(live_key_), key_text(1));
  EXPECT_FALSE(fs::exists(kept_key_));
  EXPECT_FALSE(fs::exists(pending_key_));
  EXPECT_EQ(log_.lines("does not belong to").size(), 1u) << log_.text();
}

TEST(DatabaseLocation, FromUrl) {
  struct Case {
    // No value means the variable is not set. For the expected file, no value means the URL leads
    // to no database file.
    std::optional<std::string> url;
    std::string expected_url;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {std::nullopt, "sqlite:./data/tallvane.db", "./data/tallvane.db"},
      {"", "sqlite:./data/tallvane.db", "./data/tallvane.db"},
      {"sqlite:books.db", "sqlite:books.db", "books.db"},
      {"sqlite:/srv/books/main.db", "sqlite:/srv/books/main.db", "/srv/books/main.db"},
      // The pool's own reading: the query is no part of the file name.
      {"sqlite:./data/x.db?mode=rwc", "sqlite:./data/x.db?mode=rwc", "./data/x.db"},
      {"sqlite://srv/a%20b.db", "sqlite://srv/a%20b.db", "srv/a b.db"},
      {"sqlite::memory:", "sqlite::memory:", std::nullopt},
      {"sqlite:x.db?bogus=1", "sqlite:x.db?bogus=1", std::nullopt},
  };
  // Relative folders are made in the working folder: work in a fresh one.
  TempDir dir;
  // The working folder belongs to the whole process, so it is put back after the loop. The checks
  // in between are EXPECTs, which do not return early and skip that step.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> table;
    // The entry is left out when there is no URL, so an unset variable and an empty one are really
    // two cases.
    if (c.url) table["DATABASE_URL"] = *c.url;
    const DatabaseLocation location = locate_database(platform::table_environment(table));
    EXPECT_EQ(location.url, c.expected_url);
    EXPECT_EQ(location.file.has_value(), c.file.has_value()) << c.expected_url;
    if (location.file && c.file) {
      EXPECT_EQ(location.file->string(), *c.file);
    }
  }
  fs::current_path(before);
  // Only a "sqlite:./" URL makes its folder here.
  EXPECT_TRUE(fs::is_directory(dir / "data"));
  EXPECT_FALSE(fs::exists(dir / "srv"));
}

TEST(DatabaseLocation, FolderOfBareFileIsWorkingFolder) {
  // A bare file name has an empty parent path; it becomes "." so that paths built on it stay in
  // the working folder.
  EXPECT_EQ(storage::database_folder("books.db"), fs::path("."));
  EXPECT_EQ(storage::pending_restore_path("books.db"), fs::path(".") / "pending_restore.db");
  EXPECT_EQ(storage::pending_restore_path("/srv/b/main.db"), fs::path("/srv/b/pending_restore.db"));
}

}  // namespace
}  // namespace tallvane::web
