// Backup files: where they go, their names, the writer (consistent, complete,
// owner-only, sealed when a password is set), pruning and the listing.
#include "backup/backup_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "backup/backup_container.hpp"
#include "backup_db_fixture.hpp"
#include "storage/secret_settings.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::backup {
namespace {

namespace fs = std::filesystem;
using tallvane::testing::read_file;

// The explicit length keeps the closing NUL byte: built from the bare literal, the string would
// stop at that NUL and hold 15 bytes, so comparing it with the first 16 bytes of a file would
// fail.
const std::string kBackupFileSqliteHeader("SQLite format 3\0", 16);

// Counts rows of `sql` in the SQLite file at `file`.
std::int64_t count_in_backup(const fs::path& file, const std::string& sql) {
  // A failed open or query gives -1, which no COUNT(*) can return, so a broken file never passes
  // for one with zero rows.
  auto conn = storage::Connection::open(file.string());
  if (!conn) return -1;
  auto row = (*conn)->query_one(sql);
  if (!row || !*row) return -1;
  return (**row).int64(0);
}

std::string backup_integrity_of(const fs::path& file) {
  auto conn = storage::Connection::open(file.string());
  if (!conn) return "cannot open";
  auto row = (*conn)->query_one("PRAGMA integrity_check");
  if (!row || !*row) return "no answer";
  return (**row).str(0);
}

// Replaces a file that exists and reports no failure. The folder has to exist already, which is
// why the tests create it first.
void touch_backup_file(const fs::path& file, std::string_view content = "x") {
  std::ofstream out(file, std::ios::binary);
  out << content;
}

// Lists every entry, hidden ones included, so a leftover temporary file shows up in the
// comparisons. The folder must exist, as directory_iterator throws otherwise.
std::vector<std::string> backup_folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting gives the tests one fixed order to compare with.
  std::sort(names.begin(), names.end());
  return names;
}

using BackupFilesTest = tallvane::testing::BackupDbTest;

TEST(BackupFileNames, FolderBesideTheDatabaseAndFileNames) {
  // Paths compare element by element, so "./backups" and "backups" are not equal: a bare file name
  // and an empty one both have to give the form with the leading dot.
  EXPECT_EQ(default_backup_folder("/srv/data/tallvane.db"), fs::path("/srv/data/backups"));
  EXPECT_EQ(default_backup_folder("./data/tallvane.db"), fs::path("./data/backups"));
  EXPECT_EQ(default_backup_folder("tallvane.db"), fs::path("./backups"));
  EXPECT_EQ(default_backup_folder(""), fs::path("./backups"));

  // 09:05:59 becomes "09-05": seconds are dropped, not rounded up to 09-06. Zero padding makes the
  // order of the names the order of the times, which pruning and listing depend on.
  const core::CivilTime t{core::Date::from_ymd(2025, 3, 7).value(), 9, 5, 59, 0};
  EXPECT_EQ(backup_file_name(t, false), "tallvane_2025-03-07_09-05.db");
  EXPECT_EQ(backup_file_name(t, true), "tallvane_2025-03-07_09-05.db.enc");

  struct Case {
    const char* name;
    bool backup;
  };
  // The start and the ending decide, not a valid time stamp, so "tallvane_x.db" counts as a
  // backup. "tallvane.db" lacks the underscore and does not count, which keeps the live database's
  // name out of what pruning may remove.
  const Case cases[] = {
      {"tallvane_2025-03-07_09-05.db", true},
      {"tallvane_2025-03-07_09-05.db.enc", true},
      {"tallvane_x.db", true},
      {"tallvane_.db", true},
      {"Tallvane_2025-03-07_09-05.db", false},
      {"tallvane_2025.db.bak", false},
      {"tallvane_2025.db-wal", false},
      {"pending_restore.db", false},
      {".tallvane-backup-1.partial", false},
      {"tallvane.db", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_backup_file_name(c.name), c.backup) << c.name;
}

TEST(BackupFileNames, UnsignedSettingsAreReadStrictly) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  // No text here spells 9, so a result of 9 always means the fallback was taken. The last two rows
  // sit on either side of the 64-bit limit: the largest value is read, and one more gives the
  // fallback instead of wrapping to 0.
  const Case cases[] = {
      {"3", 3},
      {"+3", 3},
      {"0", 0},
      {"007", 7},
      {"", 9},
      {"+", 9},
      {"-1", 9},
      {"3 ", 9},
      {" 3", 9},
      {"3a", 9},
      {"++3", 9},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 9},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned_setting(c.text, 9), c.value) << c.text;
}

TEST_F(BackupFilesTest, FolderComesFromTheDefaultCompanyOnlyAndIsNeverCreated) {
  EXPECT_EQ(database_file_path(*pool_), dir_ / "tallvane.db");
  EXPECT_EQ(backup_folder(*pool_), dir_ / "backups");
  // The other company's row is written while the default company's folder is still untouched, so a
  // lookup that ignored the company would show here.
  put_setting("acme", "backup_path", (dir_ / "acme-backups").string());
  EXPECT_EQ(backup_folder(*pool_), dir_ / "backups") << "a company's own row plays no part";
  put_setting("default", "backup_path", (dir_ / "elders").string());
  EXPECT_EQ(backup_folder(*pool_), dir_ / "elders");
  EXPECT_FALSE(fs::exists(dir_ / "elders"));
  EXPECT_FALSE(fs::exists(dir_ / "backups"));

  EXPECT_EQ(backup_keep_count(*pool_), 7u);
  put_setting("acme", "backup_keep_count", "2");
  EXPECT_EQ(backup_keep_count(*pool_), 7u);
  // The stored text is read by the same rules as parse_unsigned_setting, where one leading plus is
  // allowed: "+3" gives 3.
  put_setting("default", "backup_keep_count", "+3");
  EXPECT_EQ(backup_keep_count(*pool_), 3u);
}

// A commit that still lies in the write-ahead log (no checkpoint yet) is part
// of the database; a copy of the main file alone would lose it.
TEST_F(BackupFilesTest, PlainBackupHoldsCommitsStillInTheWriteAheadLog) {
  // With automatic checkpoints off, SQLite leaves the commits below in the -wal file and does not
  // move them into the main file.
  exec("PRAGMA wal_autocheckpoint=0");
  exec("CREATE TABLE wal_probe (marker TEXT)");
  exec("INSERT INTO wal_probe VALUES ('boeking-in-wal-4711')");
  ASSERT_EQ(read_file(dir_ / "tallvane.db").find("boeking-in-wal-4711"), std::string::npos)
      << "the commit must still be in the log for this test to mean anything";

  // 12:34:56 UTC with an offset of 3600 seconds is 13:34:56 local time, hence "13-34" in the name:
  // backups are named by local time.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T12:34:56+00:00"));
  clock_.set_local_offset(3600);
  // The empty password selects a plain backup, so the name ends in ".db" and the encrypted flag
  // stays false.
  auto written = write_backup(*pool_, folder(), 7, "", clock_);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->file_name, "tallvane_2025-06-01_13-34.db");
  EXPECT_EQ(written->path, folder() / "tallvane_2025-06-01_13-34.db");
  EXPECT_FALSE(written->encrypted);
  EXPECT_EQ(written->bytes, fs::file_size(written->path));

  EXPECT_EQ(read_file(written->path).substr(0, 16), kBackupFileSqliteHeader);
  EXPECT_EQ(count_in_backup(written->path,
                            "SELECT COUNT(*) FROM wal_probe WHERE marker = 'boeking-in-wal-4711'"),
            1);
  // Compared with the live database, so the copy has to carry the existing tables and not just the
  // probe.
  EXPECT_EQ(count_in_backup(written->path, "SELECT COUNT(*) FROM companies"),
            count("SELECT COUNT(*) FROM companies"));
  EXPECT_EQ(backup_integrity_of(written->path), "ok");

  struct stat st {};
  // The mask strips the file type bits and leaves the permissions. An ordinary create with mode
  // 0666 under a umask of 022 would give 0644 and fail here.
  ASSERT_EQ(::stat(written->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "backups hold every company's books";
  // Runs after the helpers have opened and closed the backup, so it also shows that reading it
  // left no -wal or -shm file behind.
  EXPECT_EQ(backup_folder_names(folder()), std::vector<std::string>{"tallvane_2025-06-01_13-34.db"})
      << "no temporary or companion file is left";
}

TEST_F(BackupFilesTest, EncryptedBackupOpensWithThePasswordAndHoldsTheWal) {
  exec("PRAGMA wal_autocheckpoint=0");
  exec("CREATE TABLE wal_probe (marker TEXT)");
  exec("INSERT INTO wal_probe VALUES ('versleuteld-4712')");
  // Has to come before backup_password: it installs the master key and stores the sealed value
  // which that call opens again.
  seal_password("Sterk-Wachtwoord");
  auto password = backup_password(*pool_);
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(*password, "Sterk-Wachtwoord");

  auto written = write_backup(*pool_, folder(), 7, *password, clock_);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(written->encrypted);
  EXPECT_TRUE(written->file_name.ends_with(".db.enc"));
  const std::string container = read_file(written->path);
  EXPECT_EQ(container.size(), written->bytes);
  ASSERT_TRUE(is_backup_container(container));
  // The marker is known to be in the data, so finding it in the raw bytes would mean the contents
  // were written unencrypted.
  EXPECT_EQ(container.find("versleuteld-4712"), std::string::npos);
  auto image = decrypt_backup(container, "Sterk-Wachtwoord");
  ASSERT_TRUE(image.has_value()) << image.error().display_text();
  EXPECT_EQ(image->substr(0, 16), kBackupFileSqliteHeader);
  // The installation's master key travels inside, ahead of the image.
  EXPECT_EQ(container.size(), image->size() + 64 + kBackupKeyBlockSize);
  // decrypt_backup yields the image alone, open_backup the image with the master key. Both must
  // agree on the image, and the key must be the one seal_password installed.
  auto whole = open_backup(container, "Sterk-Wachtwoord");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->image, *image);
  EXPECT_EQ(whole->master_key, storage::MasterKey{7});
  // The helpers open a database by path, so the image is written out first. It goes beside the
  // backup folder, not into it, to keep the listing at the end of the test exact.
  const fs::path opened = dir_ / "opened.db";
  touch_backup_file(opened, *image);
  EXPECT_EQ(count_in_backup(opened, "SELECT COUNT(*) FROM wal_probe"), 1);
  EXPECT_EQ(backup_integrity_of(opened), "ok");
  EXPECT_EQ(backup_folder_names(folder()), std::vector<std::string>{written->file_name});
}

TEST_F(BackupFilesTest, PasswordStoredInClearIsRefusedNotUsedOrIgnored) {
  // put_setting writes the row directly, without sealing. The master key is installed afterwards,
  // so the refusal cannot come from a missing key.
  put_setting("default", "backup_encryption_password", "in-klare-tekst");
  storage::set_secret_settings_key(
      std::make_shared<const storage::MasterKey>(storage::MasterKey{7}));
  auto password = backup_password(*pool_);
  ASSERT_FALSE(password.has_value());
  // The error text must not repeat the stored password, since messages may be shown or logged.
  EXPECT_EQ(password.error().message.find("in-klare-tekst"), std::string::npos);
  // An empty setting means plain backups.
  put_setting("default", "backup_encryption_password", "");
  // The "?" stands for a failure, so an error cannot be mistaken for the empty password.
  EXPECT_EQ(backup_password(*pool_).value_or("?"), "");
}

TEST_F(BackupFilesTest, FolderThatCannotBeMadeIsReported) {
  // A regular file in place of the parent folder makes creation fail for every user; withheld
  // permissions would not stop a test run as root.
  touch_backup_file(dir_ / "in-the-way");
  auto written = write_backup(*pool_, dir_ / "in-the-way" / "backups", 7, "", clock_);
  ASSERT_FALSE(written.has_value());
  // Only the start is compared, as what follows the colon depends on the cause.
  EXPECT_TRUE(written.error().starts_with("Failed to create backup directory: "))
      << written.error();
}

TEST_F(BackupFilesTest, PruningKeepsTheNewestAndLeavesOtherFiles) {
  fs::create_directories(folder());
  for (const char* name :
       {"tallvane_2025-01-01_10-00.db", "tallvane_2025-01-02_10-00.db.enc",
        "tallvane_2025-01-03_10-00.db", "notities.txt", "tallvane_2025.db.bak"}) {
    touch_backup_file(folder() / name);
  }
  // Plain and encrypted backups share one count: of the three, only 2025-01-01 goes. The other two
  // files do not have backup names, so they are neither counted nor removed.
  prune_backups(folder(), 2);
  EXPECT_EQ(backup_folder_names(folder()),
            (std::vector<std::string>{"notities.txt", "tallvane_2025-01-02_10-00.db.enc",
                                      "tallvane_2025-01-03_10-00.db", "tallvane_2025.db.bak"}));
  // A keep count of 0 still keeps the newest backup.
  prune_backups(folder(), 0);
  EXPECT_EQ(backup_folder_names(folder()),
            (std::vector<std::string>{"notities.txt", "tallvane_2025-01-03_10-00.db",
                                      "tallvane_2025.db.bak"}));
}

TEST_F(BackupFilesTest, KeepCountZeroNeverRemovesTheBackupJustWritten) {
  // Takes the zero the whole way: from the stored setting through backup_keep_count into the
  // pruning that write_backup does itself.
  put_setting("default", "backup_keep_count", "0");
  auto written = write_backup(*pool_, folder(), backup_keep_count(*pool_), "", clock_);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(fs::exists(written->path));
  EXPECT_EQ(backup_folder_names(folder()), std::vector<std::string>{written->file_name});
}

// A name that sorts after every time stamp ("tallvane_x.db") is the last to
// go; with a keep count of 1 the fresh backup must still stay.
TEST_F(BackupFilesTest, PruningNeverTakesTheBackupItFollows) {
  fs::create_directories(folder());
  // The fixture's clock gives the new file a 2025-06-01 stamp, so by name it lies between these
  // two. Keeping just the greatest name would retain "tallvane_zelfgemaakt.db" and delete the file
  // whose path write_backup is about to return.
  touch_backup_file(folder() / "tallvane_2024-12-31_23-59.db");
  touch_backup_file(folder() / "tallvane_zelfgemaakt.db");
  auto written = write_backup(*pool_, folder(), 1, "", clock_);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(fs::exists(written->path));
  EXPECT_EQ(backup_folder_names(folder()), std::vector<std::string>{written->file_name});
}

TEST_F(BackupFilesTest, PartialFilesAreNeitherListedNorCountedAndStaleOnesGo) {
  fs::create_directories(folder());
  const fs::path fresh = folder() / ".tallvane-backup-fresh.partial";
  const fs::path stale = folder() / ".tallvane-backup-stale.partial";
  touch_backup_file(fresh);
  touch_backup_file(stale);
  // Age is judged by the modification time, so setting it back 25 hours makes the file stale
  // without waiting.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(25));
  touch_backup_file(folder() / "tallvane_2025-01-01_10-00.db");
  prune_backups(folder(), 1);
  EXPECT_TRUE(fs::exists(fresh)) << "a write may still be busy with it";
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(folder() / "tallvane_2025-01-01_10-00.db"));
  auto items = list_backup_files(folder());
  ASSERT_TRUE(items.has_value());
  // Stops the test on a wrong size, because front() on an empty list is undefined.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().file_name, "tallvane_2025-01-01_10-00.db");
}

TEST_F(BackupFilesTest, ListingIsNewestNameFirstAndDoesNotCreateTheFolder) {
  // A missing folder is an empty list, not an error: no backup has been made yet.
  auto none = list_backup_files(folder());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(folder()));

  fs::create_directories(folder());
  // Each file has a different length, so the size reported below also shows which file an entry
  // describes.
  touch_backup_file(folder() / "tallvane_2025-01-01_10-00.db", "abc");
  touch_backup_file(folder() / "tallvane_2025-01-02_10-00.db", "abcd");
  touch_backup_file(folder() / "tallvane_2025-01-02_10-00.db.enc", "abcde");
  touch_backup_file(folder() / "tallvane_later.db", "ab");
  touch_backup_file(folder() / "iets-anders.db", "a");
  auto items = list_backup_files(folder());
  ASSERT_TRUE(items.has_value());
  std::vector<std::string> order;
  for (const auto& i : *items) order.push_back(i.file_name);
  // Descending by name, not by time: "l" sorts after the digits, which puts "tallvane_later.db"
  // first, and ".db.enc" comes before ".db" because the longer of two names with the same start
  // sorts higher.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "tallvane_later.db", "tallvane_2025-01-02_10-00.db.enc",
                       "tallvane_2025-01-02_10-00.db", "tallvane_2025-01-01_10-00.db"}));
  EXPECT_EQ((*items)[1].bytes, 5u);
  EXPECT_EQ((*items)[1].path, folder() / "tallvane_2025-01-02_10-00.db.enc");
  EXPECT_TRUE((*items)[1].modified.has_value());
}

}  // namespace
}  // namespace tallvane::backup
