// The start-up sequence through the real executable: each test runs
// `tallvane` in a folder of its own with a chosen environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "storage/db.hpp"
#include "support/http_client.hpp"
#include "support/tallvane_process.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Environment;
using testing::Finished;
using testing::lines_with;
using testing::ProcessOptions;
using testing::read_file;
using testing::TallvaneProcess;
using testing::TempDir;

// Each test gets its own temporary root, a working folder in it and one port. What passes from one
// start to the next lives on disk under `work_`, so a second process started with the same options
// meets the database, key file and log the first one left.
class StartupTest : public ::testing::Test {
 protected:
  // The folder must exist before `options` is used, since each process is started in it.
  void SetUp() override { work_ = root_.mkdir("work"); }

  // A test that changes where the log goes passes the expected path as `log_file`. Without one,
  // the process helper's own choice of log file holds.
  ProcessOptions options(Environment env, std::optional<fs::path> log_file = std::nullopt) const {
    return ProcessOptions{testing::tallvane_binary(), work_, std::move(env), std::move(log_file)};
  }
  Environment env_with_port() const { return {{"PORT", std::to_string(port_)}}; }

  // Reads the first column of the first row over a connection of its own, closed again on return.
  // A database that does not open, a failing query and an empty result all give -1, so a check
  // against 0 fails instead of passing on an unreadable database. It looks at the default database
  // path, so it does not fit a test that sets DATABASE_URL elsewhere.
  std::int64_t count(std::string_view sql) const {
    auto conn = storage::Connection::open((work_ / "data" / "tallvane.db").string());
    if (!conn) return -1;
    auto row = (*conn)->query_one(sql);
    return row && row->has_value() ? (*row)->int64(0) : -1;
  }

  TempDir root_;
  fs::path work_;
  // Chosen once per test, so that every start in it can be given the same port and the expected
  // addresses can be built from it.
  std::uint16_t port_ = testing::free_loopback_port();
};

// `text` has the shape of `pattern`, where each 'd' stands for one digit.
bool matches_shape(std::string_view text, std::string_view pattern) {
  // Equal lengths are required first, which also keeps `pattern[i]` in range below.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A 'd' accepts any digit and every other character must be equal: "dd:dd" takes "14:25" but
    // not "14-25" or "1x:25". A pattern therefore cannot ask for a literal letter d.
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

// The log text written by the last start only.
std::string last_start(const std::string& log) {
  // The log grows over several starts, so the last banner marks where the newest one begins.
  const std::size_t at = log.rfind("Tallvane v0.95.25 starting...");
  // Steps back from the banner to the start of its line, to keep the timestamp. When the banner is
  // on the first line, `rfind` gives npos, and npos + 1 wraps to 0, the start of the log. A log
  // without a banner is returned whole.
  return at == std::string::npos ? log : log.substr(log.rfind('\n', at) + 1);
}

// The first start makes the database, seeds and key file in an empty folder. The second runs over
// them and must leave the counted rows as they are.
TEST_F(StartupTest, FreshStartThenSecondStartOnTheSameDatabase) {
  {
    TallvaneProcess server(options(env_with_port()));
    ASSERT_TRUE(server.wait_for_log("Open http://")) << server.standard_error();
    ASSERT_TRUE(testing::wait_for_port(port_));
    EXPECT_EQ(server.stop(), 0) << server.standard_error();

    const std::string log = server.log();
    // The banner has to be the very first line. If the log had no line end, the whole text would
    // be compared.
    const std::string first_line = log.substr(0, log.find('\n'));
    EXPECT_TRUE(matches_shape(first_line,
                              "dddd-dd-ddTdd:dd:dd.ddddddZ  INFO tallvane: Tallvane v0.95.25 "
                              "starting..."))
        << first_line;
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(lines_with(log, "Server listening on http://" + address).size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "Open http://" + address + " in your browser").size(), 1u);
    EXPECT_EQ(lines_with(log, "ERROR").size(), 0u) << log;
    EXPECT_EQ(lines_with(log, " WARN ").size(), 0u) << log;
    EXPECT_TRUE(fs::is_regular_file(work_ / "data" / "tallvane.db"));
    // The integration master key sits beside the database, owner-only.
    const fs::path key = work_ / "data" / "tallvane.db.key";
    EXPECT_TRUE(fs::is_regular_file(key));
    // The mask drops the set-id and sticky bits, and the equality then demands exactly mode 0600:
    // read and write for the owner, nothing for group or others.
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(server.standard_error(), "");
  }

  // Seven counts and the ordered group ids are folded into one string, so a single comparison
  // covers them all. The ids show a group that was swapped for another while the count stayed at
  // 10.
  const std::string seeded_counts =
      "SELECT (SELECT COUNT(*) FROM companies) || '/' || (SELECT COUNT(*) FROM permissions) || "
      "'/' || (SELECT COUNT(*) FROM groups) || '/' || (SELECT COUNT(*) FROM group_permissions) "
      "|| '/' || (SELECT COUNT(*) FROM settings) || '/' || "
      "(SELECT COUNT(*) FROM bank_profiles) "
      "|| '/' || (SELECT COUNT(*) FROM users) || '/' || (SELECT group_concat(id) FROM "
      "(SELECT id FROM groups ORDER BY id))";
  // A query that fails or gives no row yields an empty string, which the prefix check on the first
  // snapshot rejects.
  auto snapshot = [&] {
    auto conn = storage::Connection::open((work_ / "data" / "tallvane.db").string());
    EXPECT_TRUE(conn);
    auto row = (*conn)->query_one(seeded_counts);
    return row && row->has_value() ? (*row)->text(0).value_or("") : std::string();
  };
  const std::string after_first = snapshot();
  // Companies, catalogue, groups, group keys, settings, bank profiles, users.
  // Settings: the 94 of `default` and the mailbox filter mode of `system`.
  EXPECT_TRUE(after_first.starts_with("2/27/10/122/95/10/0/")) << after_first;
  // One row for each of the two seeded companies, `default` and `system`.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mailbox_filter_mode' AND value = "
                  "'permissive'"),
            2);

  Environment env = env_with_port();
  // The log level is raised for this start, whose log is then searched for the skipped-statement
  // message.
  env["TALLVANE_LOG"] = "debug";
  TallvaneProcess again(options(env));
  ASSERT_TRUE(again.wait_for_log("Open http://")) << again.standard_error();
  EXPECT_EQ(again.stop(), 0);

  // A second start adds nothing.
  EXPECT_EQ(snapshot(), after_first);
  const std::string log = again.log();
  // Two banners show that the second start appended to the log instead of replacing it, which is
  // why the checks below cut out the last start.
  EXPECT_EQ(lines_with(log, "Tallvane v0.95.25 starting...").size(), 2u);
  const std::string second = last_start(log);
  // The second start runs schema statements again. Those already applied must be passed over with
  // this message and not reported as errors or warnings.
  EXPECT_FALSE(lines_with(second, "Migration statement skipped (already applied)").empty());
  EXPECT_EQ(lines_with(second, "ERROR").size(), 0u) << second;
  EXPECT_EQ(lines_with(second, " WARN ").size(), 0u) << second;
}

TEST_F(StartupTest, SecretSettingsLeftInClearAreSealedAtStart) {
  {
    // The first start makes the schema and the seeded settings that the update below changes.
    TallvaneProcess first(options(env_with_port()));
    ASSERT_TRUE(first.wait_for_log("Open http://")) << first.standard_error();
    EXPECT_EQ(first.stop(), 0);
  }
  {
    auto conn = storage::Connection::open((work_ / "data" / "tallvane.db").string());
    ASSERT_TRUE(conn);
    // The update relies on the seeded `smtp_password` row. Were there none, it would change
    // nothing and the count of sealed values below would be 0.
    ASSERT_TRUE((*conn)->execute(
        "UPDATE settings SET value = 'in-clear' WHERE company_id = 'default' AND "
        "key = 'smtp_password'"));
  }
  TallvaneProcess again(options(env_with_port()));
  ASSERT_TRUE(again.wait_for_log("Open http://")) << again.standard_error();
  EXPECT_EQ(again.stop(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'default' AND "
                  "key = 'smtp_password' AND value LIKE 'sealed:v1:%'"),
            1);
  // Searches the values of all settings and not just this key, so a copy of the clear text left
  // under another key or company would show as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE value LIKE '%in-clear%'"), 0);
  EXPECT_EQ(lines_with(last_start(again.log()), " WARN ").size(), 0u) << again.log();
}

// What a scenario copy stopped by a crash leaves (its committed slices under
// an id with no company row, registered as a build) is removed at the next
// start, before the integrity check would count it as orphaned.
TEST_F(StartupTest, AStartRemovesWhatAStoppedCopyLeft) {
  {
    // This start is there to make the schema; the leftovers are then written by hand.
    TallvaneProcess first(options(env_with_port()));
    ASSERT_TRUE(first.wait_for_log("Open http://")) << first.standard_error();
    EXPECT_EQ(first.stop(), 0);
  }
  {
    auto conn = storage::Connection::open((work_ / "data" / "tallvane.db").string());
    ASSERT_TRUE(conn);
    // The copy writes with the company checks off, as here.
    ASSERT_EQ(sqlite3_db_config((*conn)->raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr),
              SQLITE_OK);
    // The rows carry a company id without a row in `companies`; the matching `company_builds` row
    // is what ties them to a stopped copy. Switching triggers off holds for this connection alone,
    // so the next start works with its own checks on.
    ASSERT_TRUE((*conn)->exec_script(R"sql(
      INSERT INTO company_builds (id, kind, started_at)
        VALUES ('default__scn_20250131_142507', 'build', '2025-01-31T14:25:07+00:00');
      INSERT INTO ledger_accounts (company_id, id, description, account_type)
        VALUES ('default__scn_20250131_142507', '1000', 'Kas', 'Balance');
      INSERT INTO journals (company_id, id, description, journal_type)
        VALUES ('default__scn_20250131_142507', 'MEMO', 'Memoriaal', 'Memorial');
    )sql"));
  }
  // Confirms that the leftovers are really stored, as the zero expected after the restart would
  // otherwise prove nothing.
  ASSERT_GT(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = "
                  "'default__scn_20250131_142507'"),
            0);
  TallvaneProcess again(options(env_with_port()));
  ASSERT_TRUE(again.wait_for_log("Open http://")) << again.standard_error();
  EXPECT_EQ(again.stop(), 0);
  // Counts cannot be negative, so a sum of 0 means that both tables are free of the copy's rows
  // and that its registration is gone too.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM ledger_accounts WHERE company_id = "
                  "'default__scn_20250131_142507') + (SELECT COUNT(*) FROM journals WHERE "
                  "company_id = 'default__scn_20250131_142507') + (SELECT COUNT(*) FROM "
                  "company_builds)"),
            0);
  // The integrity check would report the orphaned rows with this text, so its absence shows that
  // the removal came first.
  EXPECT_EQ(lines_with(last_start(again.log()), "no longer matches any company").size(), 0u)
      << again.log();
}

// What a long write in one company stopped by a crash leaves (its committed
// slices with their undo records, still registered) is set back at the next
// start.
TEST_F(StartupTest, AStartSetsBackWhatAStoppedLongWriteLeft) {
  {
    // Makes the schema, including the tables `long_writes` and `long_write_undo` that the script
    // below fills.
    TallvaneProcess first(options(env_with_port()));
    ASSERT_TRUE(first.wait_for_log("Open http://")) << first.standard_error();
    EXPECT_EQ(first.stop(), 0);
  }
  {
    auto conn = storage::Connection::open((work_ / "data" / "tallvane.db").string());
    ASSERT_TRUE(conn);
    // An inserted row and a changed value, each with its undo record, in a
    // slice of the write (its guard's mark set until the commit).
    ASSERT_TRUE((*conn)->exec_script(R"sql(
      BEGIN IMMEDIATE;
      INSERT INTO long_writes (id, company, kind, writing)
        VALUES ('lw-1', 'default', 'csv_import', 1);
      INSERT INTO settings (company_id, key, value) VALUES ('default', 'half_imported', 'x');
      INSERT INTO long_write_undo (write_id, table_name, column_name, row_key)
        SELECT 'lw-1', 'settings', NULL, rowid FROM settings WHERE key = 'half_imported';
      INSERT INTO settings (company_id, key, value) VALUES ('default', 'half_changed', 'new');
      INSERT INTO long_write_undo (write_id, table_name, column_name, row_key, old_value)
        SELECT 'lw-1', 'settings', 'value', rowid, 'old' FROM settings WHERE key = 'half_changed';
      UPDATE long_writes SET writing = 0 WHERE id = 'lw-1';
      COMMIT;
    )sql"));
  }
  TallvaneProcess again(options(env_with_port()));
  // Waits for the end of the recovery and not for the address line, because the checks below need
  // its work done before the server is stopped.
  ASSERT_TRUE(again.wait_for_log("Recovery at start-up finished")) << again.standard_error();
  EXPECT_EQ(again.stop(), 0);
  // The undo record with a NULL column_name stands for an inserted row, which is undone by
  // deleting it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'half_imported'"), 0);
  // The record that names a column carries the earlier value: `half_changed` was stored as 'new'
  // with old_value 'old', so it must read 'old' again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'half_changed' AND value = 'old'"),
            1);
  // A completed set-back also clears the undo records and the registration, leaving nothing for a
  // later start to repeat.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM long_writes) + (SELECT COUNT(*) FROM "
                  "long_write_undo)"),
            0);
}

// Runs one failing start per case and compares where it stopped: the description goes to standard
// error, while the log shows how far the start came. The bind address is judged after the database
// work and a bad database URL before it, which is what `seeded` tells apart.
TEST_F(StartupTest, FatalErrorsEndWithStatus101AndStayOutOfTheLog) {
  struct Case {
    std::string name;
    Environment env;
    // Follows from the case's DATABASE_URL: ./data/x.db puts the log in `data`, while ./dbdir has
    // the working folder as its parent.
    fs::path log_file;
    // The fixed beginning of the message; the cause that follows it is checked just for being
    // there.
    std::string message;
    bool seeded;  // the database was migrated and seeded before the failure
  };
  // The last case points the database URL at this folder, which exists but cannot be opened as a
  // database file.
  fs::create_directories(work_ / "dbdir");
  const Case cases[] = {
      {"host name as bind address",
       {{"TALLVANE_BIND", "localhost"}},
       work_ / "tallvane.log",
       "TALLVANE_BIND must be a valid IP address (e.g. 127.0.0.1 or 0.0.0.0): ",
       true},
      {"bind address with a blank",
       {{"TALLVANE_BIND", " 127.0.0.1"}},
       work_ / "tallvane.log",
       "TALLVANE_BIND must be a valid IP address (e.g. 127.0.0.1 or 0.0.0.0): ",
       true},
      {"unknown database option",
       {{"DATABASE_URL", "sqlite:./data/x.db?bogus=1"}},
       work_ / "data" / "tallvane.log",
       "Failed to connect to database: ",
       false},
      {"database is a folder",
       {{"DATABASE_URL", "sqlite:./dbdir"}},
       work_ / "tallvane.log",
       "Failed to connect to database: ",
       false},
  };
  for (const Case& c : cases) {
    // Three cases share the same log path. Without the removal, a later one would find the banners
    // of the earlier ones and the count of 1 would fail. Removing a file that is not there is no
    // error.
    fs::remove(c.log_file);
    Environment env = c.env;
    env["PORT"] = std::to_string(port_);
    TallvaneProcess server(options(env, c.log_file));
    EXPECT_EQ(server.wait_exit(), 101) << c.name;
    const std::string err = server.standard_error();
    EXPECT_TRUE(err.starts_with(c.message)) << c.name << ": " << err;
    // Something must follow the prefix beyond one more character, so a bare prefix with its line
    // end does not count as a description.
    EXPECT_GT(err.size(), c.message.size() + 1) << c.name << ": no description";
    const std::string log = server.log();
    // The first 20 characters are enough to recognise the message, for example "Failed to connect
    // to". They must be absent because fatal errors go to standard error alone.
    EXPECT_EQ(log.find(c.message.substr(0, 20)), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(lines_with(log, "Tallvane v0.95.25 starting...").size(), 1u) << c.name;
    // Both sides are booleans: the "Database initialized at" line must be present when `seeded` is
    // true and absent when it is false.
    EXPECT_EQ(!lines_with(log, "Database initialized at").empty(), c.seeded) << c.name;
    EXPECT_TRUE(lines_with(log, "Server listening").empty()) << c.name;
    if (!c.seeded) {
      // An empty search text is found in every line, so this counts all the lines of the log.
      EXPECT_EQ(lines_with(log, "").size(), 1u) << c.name << ": only the banner\n" << log;
    }
  }
}

// A schema update that a failure rolled back (as a full disk does) ends the
// start with a clear message, and leaves the database as it was.
TEST_F(StartupTest, ASchemaUpdateThatRollsBackIsFatalAndChangesNothing) {
  // A complete first start, so that the failing one below is an update of an existing database and
  // not the making of a new one.
  Finished run = testing::run_until_serving_or_exit(options(env_with_port()));
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const std::string db_file = (work_ / "data" / "tallvane.db").string();
  {
    auto conn = storage::Connection::open(db_file);
    ASSERT_TRUE(conn);
    // An index an early script makes, gone; a statement of a later script that
    // fails as a full disk does, rolling back the whole update.
    ASSERT_TRUE((*conn)->execute("DROP INDEX idx_relations_name"));
    // RAISE(ROLLBACK) ends the whole transaction and not just the failing statement, so the work
    // of the earlier scripts is lost with it. The trigger fires on the key `mailbox_filter_mode`
    // alone, which lets the scripts before that insert run first.
    ASSERT_TRUE(
        (*conn)->exec_script("CREATE TRIGGER test_full_disk BEFORE INSERT ON settings "
                             "WHEN NEW.key = 'mailbox_filter_mode' "
                             "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END;"));
  }
  TallvaneProcess server(options(env_with_port()));
  EXPECT_EQ(server.wait_exit(), 101);
  const std::string err = server.standard_error();
  // The whole text is compared, including the script number. Moving the first insert of
  // `mailbox_filter_mode` to another script changes the expected message.
  EXPECT_EQ(err,
            "Failed to apply the database schema: Storage error: schema script 034 failed and "
            "rolled back the "
            "schema update (the database is as it was before this start): database or disk is "
            "full\n")
      << err;
  // `new_log` is used because the full log also holds the "Server listening" line of the
  // successful first run.
  EXPECT_TRUE(lines_with(server.new_log(), "Server listening").empty()) << server.new_log();
  auto conn = storage::Connection::open(db_file);
  ASSERT_TRUE(conn);
  auto index =
      (*conn)->query_one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_relations_name'");
  // Two conditions are tested: that the query succeeded and that it returned a row.
  ASSERT_TRUE(index && *index);
  EXPECT_EQ((**index).int64(0), 0);  // the update that made it again was undone
}

TEST_F(StartupTest, UnusableMasterKeyIsFatalBeforeTheServerListens) {
  // The first run makes the database and its key file. The file is then removed, so that the
  // settings row written below is the key the next start finds.
  Finished run = testing::run_until_serving_or_exit(options(env_with_port()));
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  // An older installation's key row that holds 16 bytes, and no key file yet.
  fs::remove(work_ / "data" / "tallvane.db.key");
  {
    auto conn = storage::Connection::open((work_ / "data" / "tallvane.db").string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        (*conn)->execute("INSERT INTO settings (company_id, key, value) VALUES ('default', "
                         "'integrations_master_key', 'AAAAAAAAAAAAAAAAAAAAAA==')"));
  }
  TallvaneProcess server(options(env_with_port()));
  EXPECT_EQ(server.wait_exit(), 101);
  // The full text is compared, so the description must name both lengths, the 16 found and the 32
  // expected.
  EXPECT_EQ(server.standard_error(),
            "integraties: master-key initialisatie mislukt: Crypto(\"master-key has wrong length "
            "16 (expected 32)\")\n");
  EXPECT_TRUE(lines_with(server.new_log(), "Server listening").empty()) << server.new_log();
  // The failed start must not leave a key file, neither a freshly made one nor one holding the
  // unusable key.
  EXPECT_FALSE(fs::exists(work_ / "data" / "tallvane.db.key"));
}

TEST_F(StartupTest, PortInUseEndsAfterTheAnnouncement) {
  // The test itself occupies the port. SOCK_CLOEXEC keeps the descriptor from passing to the
  // server process at exec, so the test's own `close` releases it.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket must be bound and listening before the server starts, so that the server's bind to
  // the same address and port is refused.
  ASSERT_EQ(::listen(holder, 1), 0);

  TallvaneProcess server(options(env_with_port()));
  EXPECT_EQ(server.wait_exit(), 101);
  ::close(holder);
  // The text after this prefix comes from the system's error, so just the beginning is compared.
  EXPECT_TRUE(server.standard_error().starts_with("Failed to bind address: "))
      << server.standard_error();
  const std::string log = server.log();
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  // Both address lines are already in the log although the bind failed, which shows that they are
  // written before it. A test that sends requests has to wait for the port as well.
  EXPECT_EQ(lines_with(log, "Server listening on http://" + address).size(), 1u) << log;
  EXPECT_EQ(lines_with(log, "Open http://" + address + " in your browser").size(), 1u);
  EXPECT_EQ(log.find("Failed to bind"), std::string::npos);
}

// Without a configured log folder, the log sits beside the database file named in the URL. A URL
// without a path leads to the APPDATA folder, and with no URL at all the working folder is used.
TEST_F(StartupTest, LogFolderFollowsTheDatabaseUrl) {
  struct Case {
    Environment env;
    fs::path log_file;
  };
  const fs::path appdata = root_.mkdir("appdata");
  // The order matters: the last case leaves tallvane.log in the working folder, and a case placed
  // after it would find that file and fail the check that it is absent. Each case has a log path
  // of its own, so one banner per log is expected without removing anything in between.
  const Case cases[] = {
      {{{"DATABASE_URL", "sqlite:./books/main.db"}}, work_ / "books" / "tallvane.log"},
      {{{"DATABASE_URL", "sqlite:./data/tallvane.db"}}, work_ / "data" / "tallvane.log"},
      {{{"DATABASE_URL", "sqlite:"}, {"APPDATA", appdata.string()}},
       appdata / "Tallvane" / "tallvane.log"},
      {{}, work_ / "tallvane.log"},
  };
  // All cases can share one port because each run has ended before the next begins.
  for (const Case& c : cases) {
    Environment env = c.env;
    env["PORT"] = std::to_string(port_);
    const Finished run = testing::run_until_serving_or_exit(options(env, c.log_file));
    EXPECT_EQ(run.exit_status, 0) << c.log_file << run.standard_error;
    EXPECT_EQ(lines_with(run.log, "Tallvane v0.95.25 starting...").size(), 1u) << c.log_file;
    EXPECT_EQ(run.standard_output, "");
    // The working folder gets a log only when nothing else serves.
    EXPECT_EQ(fs::exists(work_ / "tallvane.log"), c.log_file == work_ / "tallvane.log");
  }
}

TEST_F(StartupTest, ConfigEnvBesideTheExecutableWins) {
  const fs::path bin = root_.mkdir("bin");
  // The executable is copied so that the folder beside it belongs to the test and differs from the
  // working folder.
  fs::copy_file(testing::tallvane_binary(), bin / "tallvane");
  fs::permissions(bin / "tallvane", fs::perms::owner_exec, fs::perm_options::add);
  // The working folder's file names this second port. If that file were the one read, the expected
  // "Server listening" line with `port_` would be missing.
  const std::uint16_t other_port = testing::free_loopback_port();
  // The comment line and the blanks around the equals sign are deliberate input: the file must be
  // accepted with both.
  root_.write("bin/config.env", "# beside the executable\nPORT = " + std::to_string(port_) + "\n");
  root_.write("work/config.env", "PORT=" + std::to_string(other_port) + "\n");

  // The environment is left empty here, so the port has to come from a config file.
  ProcessOptions opts{bin / "tallvane", work_, {}, std::nullopt};
  Finished run = testing::run_until_serving_or_exit(opts);
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(
      lines_with(run.log, "Server listening on http://127.0.0.1:" + std::to_string(port_)).size(),
      1u)
      << run.log;

  // A folder of that name beside the executable is chosen and applies
  // nothing; the working folder's file (which would be fatal) is not read.
  fs::remove(bin / "config.env");
  fs::create_directory(bin / "config.env");
  // As the test of fatal errors shows, this bind address ends a start with status 101, so exit
  // status 0 below proves that the file was not applied.
  root_.write("work/config.env", "TALLVANE_BIND=localhost\n");
  // The folder named config.env supplies no settings, so the port now comes from the environment.
  opts.env = env_with_port();
  run = testing::run_until_serving_or_exit(opts);
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  // The log now holds two starts, and the first already has a line with this beginning, so just
  // the last one is searched.
  EXPECT_EQ(lines_with(last_start(run.log), "Server listening on http://127.0.0.1:").size(), 1u);
}

TEST_F(StartupTest, SingleUserModeOnlyOnLoopback) {
  Environment env = env_with_port();
  // The blanks around the value test that it is trimmed before it is compared.
  env["TALLVANE_SINGLE_USER"] = " yes ";
  Finished run = testing::run_until_serving_or_exit(options(env));
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(lines_with(run.log,
                       "Single-user mode enabled (TALLVANE_SINGLE_USER): login screen "
                       "will be bypassed")
                .size(),
            1u)
      << run.log;
  EXPECT_EQ(lines_with(run.log, "Single-user kiosk: lokale admin aangemaakt").size(), 1u);
  EXPECT_EQ(lines_with(run.log, " WARN ").size(), 0u) << run.log;
  // An ordinary first start leaves no users (the count of 0 in the fresh-start test), so this one
  // is the local admin the kiosk made.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);

  // A new folder gives the exposed run an empty database and log. In the first one, the kiosk
  // admin and the "enabled" line would still be there.
  TempDir other;
  const fs::path exposed_work = other.mkdir("work");
  // `env` still asks for single-user mode; the address that is not loopback is what must switch it
  // off.
  env["TALLVANE_BIND"] = "0.0.0.0";
  run = testing::run_until_serving_or_exit(
      ProcessOptions{testing::tallvane_binary(), exposed_work, env, std::nullopt});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(lines_with(run.log, "Single-user mode (TALLVANE_SINGLE_USER) is ignored").size(), 1u)
      << run.log;
  EXPECT_EQ(lines_with(run.log, "Single-user mode enabled").size(), 0u);
  EXPECT_EQ(lines_with(run.log, "Single-user kiosk").size(), 0u);
  // On an address that is not loopback this line takes the place of "Server listening", which is
  // checked to be absent below.
  EXPECT_EQ(lines_with(run.log, "Server bound on 0.0.0.0:" + std::to_string(port_) +
                                    " (not loopback) — exposed to network.")
                .size(),
            1u);
  EXPECT_EQ(lines_with(run.log, "Server listening").size(), 0u);
}

TEST_F(StartupTest, PendingRestoreIsActivatedAtStart) {
  const fs::path data = root_.mkdir("work/data");
  // Makes a small database whose single row tells later which of the two files became the live
  // one. The lambda returns nothing, as the ASSERT macros require.
  auto make = [](const fs::path& file, std::string_view marker) {
    auto conn = storage::Connection::open(file.string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("CREATE TABLE marker (v TEXT)"));
    ASSERT_TRUE((*conn)->execute("INSERT INTO marker VALUES (?1)", {std::string(marker)}));
  };
  make(data / "tallvane.db", "live");
  make(data / "pending_restore.db", "restored");
  // SQLite finds the -wal and -shm files by the database's name, so those of the old database must
  // move away with it and not end up beside the restored one.
  root_.write("work/data/tallvane.db-wal", "");
  root_.write("work/data/tallvane.db-shm", "");

  const Finished run = testing::run_until_serving_or_exit(
      options(env_with_port(), std::optional<fs::path>(work_ / "tallvane.log")));
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;

  // Just the beginning of the new name is compared here; the files themselves are counted by the
  // same prefix at the end.
  const auto kept = lines_with(run.log, "Huidige database bewaard als ./data/pre_restore_");
  const auto activated =
      lines_with(run.log, "Pending restore geactiveerd — nieuwe live database: ./data/tallvane.db");
  ASSERT_EQ(kept.size(), 1u) << run.log;
  ASSERT_EQ(activated.size(), 1u) << run.log;
  // The old database must be set aside before the restored one takes its name, and the order of
  // the two log lines shows it.
  EXPECT_LT(run.log.find(kept[0]), run.log.find(activated[0]));
  EXPECT_FALSE(fs::exists(data / "pending_restore.db"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM marker WHERE v = 'restored'"), 1);
  // The restored file held nothing but the marker table, so the two companies show that the schema
  // and seeds were applied after the activation and not before.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies"), 2);

  int kept_files = 0;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("pre_restore_")) ++kept_files;
  }
  EXPECT_EQ(kept_files, 3);  // the database with its -wal and -shm
}

// Sends a table of requests to one running server and compares the full set of headers for static
// files, raw docs, an API route and unknown API paths.
TEST_F(StartupTest, HeaderTableThroughTheRealServer) {
  root_.write("static/index.html", "<!doctype html><title>Tallvane</title>");
  // At 200 bytes both this file and logo.png are long enough to be compressed, so the different
  // results expected for them come from the file type and not from the size.
  root_.write("static/app.js", std::string(200, 'x'));
  root_.write("static/logo.png", std::string(200, 'p'));
  root_.write("static/tiny.txt", "below 32 bytes");
  root_.write("docs/guide.md", "# Guide\n");
  root_.write("work/secret.txt", "outside the static folder");
  Environment env = env_with_port();
  env["STATIC_DIR"] = (root_ / "static").string();
  env["DOCS_DIR"] = (root_ / "docs").string();
  TallvaneProcess server(options(env));
  ASSERT_TRUE(server.wait_for_log("Open http://")) << server.standard_error();
  ASSERT_TRUE(testing::wait_for_port(port_));

  const std::string csp(
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self'; media-src 'self' blob:; connect-src 'self'; "
      "frame-ancestors 'none'; base-uri 'self'; form-action 'self'");
  const std::string static_cache = "public, max-age=300, must-revalidate";
  const std::string no_cache = "no-cache, no-store, must-revalidate";
  const std::string shell_pp = "camera=(self), microphone=(), geolocation=(), payment=()";
  // In the last two fields an empty string means that the header is missing or empty, as the
  // checks read it with `value_or("")`.
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string cache_control;
    std::string permissions_policy;
    std::string xss;
    std::string encoding;
  };
  // The monitor route is the one row with the API's own headers: its own permissions policy, the
  // x-xss-protection value and no caching. Its 401 comes from sending no session. The unknown API
  // paths carry the same headers as static files.
  const Case cases[] = {
      // index.html is 38 bytes: long enough to be compressed.
      {"GET", "/", 200, static_cache, shell_pp, "", "gzip"},
      {"GET", "/app.js", 200, static_cache, shell_pp, "", "gzip"},
      {"GET", "/tiny.txt", 200, static_cache, shell_pp, "", ""},
      {"GET", "/logo.png", 200, static_cache, shell_pp, "", ""},
      {"GET", "/docs-raw/guide.md", 200, no_cache, shell_pp, "", ""},
      {"GET", "/api/v1/no-such-route", 404, static_cache, shell_pp, "", ""},
      {"POST", "/api/v1/no-such-route", 405, static_cache, shell_pp, "", ""},
      {"GET", "/api/v1/monitor/status", 401, no_cache, "camera=(), microphone=(), geolocation=()",
       "1; mode=block", ""},
      {"GET", "/..%2fsecret.txt", 404, static_cache, shell_pp, "", ""},
  };
  for (const Case& c : cases) {
    // Each request offers gzip and names an origin. Without the first no answer would be
    // compressed, and without the second a missing access-control-allow-origin header would say
    // nothing.
    const auto answer = testing::http_request(
        port_, c.method, c.target, {{"accept-encoding", "gzip"}, {"origin", "http://localhost"}});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer.header("cache-control").value_or(""), c.cache_control) << c.target;
    EXPECT_EQ(answer.header("content-security-policy").value_or(""), csp) << c.target;
    EXPECT_EQ(answer.header("x-frame-options").value_or(""), "DENY") << c.target;
    EXPECT_EQ(answer.header("x-content-type-options").value_or(""), "nosniff") << c.target;
    EXPECT_EQ(answer.header("referrer-policy").value_or(""), "strict-origin-when-cross-origin");
    EXPECT_EQ(answer.header("permissions-policy").value_or(""), c.permissions_policy) << c.target;
    EXPECT_EQ(answer.header("x-xss-protection").value_or(""), c.xss) << c.target;
    EXPECT_EQ(answer.header("content-encoding").value_or(""), c.encoding) << c.target;
    if (c.target.starts_with("/api/v1/no-such")) {
      // Unknown API paths never pass the API's layers.
      EXPECT_FALSE(answer.header("access-control-allow-origin").has_value());
    }
  }
  // This request does not offer gzip, so the body comes back as plain text and can be compared
  // with the file.
  EXPECT_EQ(testing::http_request(port_, "GET", "/").body,
            "<!doctype html><title>Tallvane</title>");

  // HTTP/2 with prior knowledge: the server answers the preface with its SETTINGS.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  // The preface is followed by an empty SETTINGS frame, as HTTP/2 requires of a client: three
  // length bytes, the type 4, the flags and four bytes of stream id. Its length of 9 is passed
  // explicitly because the literal contains zero bytes, at which a plain conversion would stop.
  const std::string reply = testing::exchange_raw(port_, preface, 9);
  ASSERT_GE(reply.size(), 9u);
  // The type follows the three length bytes of the server's own frame header, which puts it at
  // index 3.
  EXPECT_EQ(reply[3], '\x04');  // frame type SETTINGS

  EXPECT_EQ(server.stop(), 0);
  // None of the refused requests above (401, 404 and 405) may be logged as an error.
  EXPECT_EQ(lines_with(server.log(), "ERROR").size(), 0u) << server.log();
}

}  // namespace
}  // namespace tallvane::web
