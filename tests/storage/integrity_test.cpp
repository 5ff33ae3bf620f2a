// Company integrity: the insert triggers, the start-up check that every
// listed table has its trigger, and the scan for rows of vanished companies.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "db_test_util.hpp"
#include "storage/db.hpp"
#include "storage/integrity.hpp"
#include "storage/migrate.hpp"

namespace tallvane::storage {
namespace {

using test_db::count;
using test_db::exec;
using test_db::failure;
using test_db::open_db;
using test_db::StorageLog;
using test_db::TempDir;

// Compared with the whole error message, so a changed trigger text fails the tests as well.
constexpr std::string_view kUnknownCompany = "company_id does not reference an existing company";

class IntegrityTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests can use db() without
  // checking it.
  void SetUp() override {
    db_ = open_db(dir_.file("tallvane.db"));
    ASSERT_TRUE(db_);
    auto report = migrate(*db_);
    ASSERT_TRUE(report);
  }
  Connection& db() { return *db_; }

  // Declared before the connection on purpose: members are destroyed in reverse order, so the
  // database is closed before its folder is removed.
  TempDir dir_;
  std::unique_ptr<Connection> db_;
};

// Has to match the logged warning character for character, since the tests compare whole messages.
std::string missing_trigger_warning(std::string_view table) {
  return "TENANT_TABLES integriteit: tabel '" + std::string(table) +
         "' heeft geen BEFORE INSERT-trigger. Voeg 'em toe in een nieuwe migratie of haal 'm "
         "uit TENANT_TABLES.";
}

TEST_F(IntegrityTest, TriggersRefuseRowsOfUnknownCompanies) {
  // One insert per kind of company-scoped table; each names company 'ghost'.
  const std::vector<std::string> inserts = {
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date) VALUES ('ghost', 1, 'MEM', 'x', 1, 2025, '2025-01-01')",
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('ghost', '1000', 'Kas', 'Balance')",
      "INSERT INTO settings (company_id, key, value) VALUES ('ghost', 'k', 'v')",
      "INSERT INTO sequences (company_id, name) VALUES ('ghost', 'transaction_id')",
      "INSERT INTO user_companies (user_id, company_id) VALUES ('u1', 'ghost')",
      "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('ghost', 'u1', 'g')",
      "INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES "
      "('ghost', 'g', 'booking.create')",
      "INSERT INTO api_keys (id, name, key_hash, user_id, company_id) VALUES "
      "('k1', 'n', 'h', 'u1', 'ghost')",
      "INSERT INTO mailbox_filters (company_id, name) VALUES ('ghost', 'f')",
      "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
      "dedup_hash) VALUES ('ghost', '2025-01-01', '1.00', 'Debit', 'h')",
      "INSERT INTO user_recap_state (user_id, company_id) VALUES ('u1', 'ghost')",
      "INSERT INTO saved_reports (id, company_id, name) VALUES ('r', 'ghost', 'n')",
      "INSERT INTO audit_log (company_id, action, entity_type, entity_id) VALUES "
      "('ghost', 'create', 'x', '1')",
  };
  exec(db(),
       "INSERT INTO users (id, username, password_hash, display_name, role) VALUES "
       "('u1', 'anna', 'x', 'Anna', 'Admin')");
  // The trace adds the statement to a failure, as the expected text is the same for each of them.
  for (const auto& sql : inserts) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(failure(db(), sql), kUnknownCompany);
  }
  // Nothing was stored; once the company exists the same inserts pass.
  EXPECT_EQ(test_db::count(db(), "SELECT COUNT(*) FROM settings"), 0);
  // Replaying the very same statements shows that the missing company alone caused the refusals,
  // and not some other constraint on those tables.
  exec(db(), "INSERT INTO companies (id, name) VALUES ('ghost', 'Nu wel')");
  for (const auto& sql : inserts) exec(db(), sql);
}

TEST_F(IntegrityTest, TriggerVariantsAndUnguardedTables) {
  // The bank match rules trigger has its own text.
  EXPECT_EQ(failure(db(),
                    "INSERT INTO bank_match_rules (id, company_id, name, target_account_id) "
                    "VALUES ('m1', 'ghost', 'n', '1000')"),
            "company_id_missing");
  // An audit row without a company passes its trigger and fails on the column.
  EXPECT_EQ(failure(db(),
                    "INSERT INTO audit_log (company_id, action, entity_type, entity_id) "
                    "VALUES (NULL, 'a', 'b', 'c')"),
            "NOT NULL constraint failed: audit_log.company_id");
  // Attachments belong to their company through the message and carry no trigger.
  exec(db(), "INSERT INTO companies (id, name) VALUES ('acme', 'Acme')");
  exec(db(),
       "INSERT INTO mailbox_messages (company_id, imap_uid, received_at) VALUES "
       "('acme', 1, '2025-01-01')");
  // Message 1 is the row inserted just above, the first one in a new database.
  exec(db(),
       "INSERT INTO mailbox_attachments (message_id, filename, bytes) VALUES "
       "(1, 'bon.pdf', x'25504446')");
  // Only inserts are guarded.
  exec(db(), "INSERT INTO settings (company_id, key, value) VALUES ('acme', 'k', 'v')");
  // No company 'ghost' exists in this test, yet the update passes. Rows can therefore lose their
  // company without a trigger firing, which is why the scan for orphan rows is needed next to the
  // triggers.
  exec(db(), "UPDATE settings SET company_id = 'ghost'");
}

TEST_F(IntegrityTest, VerifyWarnsForEachListedTableWithoutItsTrigger) {
  // Attached after SetUp has migrated, so the log holds only what the calls below write.
  StorageLog log;
  verify_tenant_triggers(db());
  EXPECT_TRUE(log.at(spdlog::level::warn).empty());

  exec(db(), "DROP TRIGGER trg_settings_company_fk");
  // A name that differs only in letter case does not count.
  exec(db(), "DROP TRIGGER trg_sequences_company_fk");
  // SQLite ignores letter case in trigger names, so this one takes the place of the dropped
  // trigger, while the check compares names exactly and still reports the table as unguarded.
  ASSERT_TRUE(db().exec_script(
      "CREATE TRIGGER TRG_SEQUENCES_COMPANY_FK BEFORE INSERT ON sequences BEGIN SELECT 1; END;"));
  verify_tenant_triggers(db());
  // Comparing the whole list also fixes the order of the warnings and rules out a warning for any
  // other table.
  EXPECT_EQ(log.at(spdlog::level::warn),
            (std::vector<std::string>{missing_trigger_warning("settings"),
                                      missing_trigger_warning("sequences")}));

  // The next start puts the dropped trigger back.
  log.clear();
  auto report = migrate(db());
  ASSERT_TRUE(report);
  // migrate runs the check itself, as nothing else here calls it. The settings trigger is back, so
  // its warning is gone; for sequences the upper-case name still occupies the slot, so the table
  // stays without the expected trigger and is reported again.
  EXPECT_EQ(log.at(spdlog::level::warn),
            (std::vector<std::string>{missing_trigger_warning("sequences")}));
}

TEST_F(IntegrityTest, VerifyReportsEveryTableWhenTheTriggerListCannotBeRead) {
  StorageLog log;
  // One connection and a 10 ms timeout make each later acquire fail quickly instead of stalling
  // the test.
  auto pool = Pool::open(PoolOptions{.path = dir_.file("tallvane.db"),
                                     .max_connections = 1,
                                     .acquire_timeout = std::chrono::milliseconds(10)});
  ASSERT_TRUE(pool);
  // Must stay alive until the last check below; once it is released, the queries would get a
  // connection and succeed.
  auto held = (*pool)->acquire();  // the pool has nothing left to lend
  ASSERT_TRUE(held);
  verify_tenant_triggers(**pool);
  const auto warnings = log.at(spdlog::level::warn);
  // Fatal, because the loop below indexes the warnings by table position.
  ASSERT_EQ(warnings.size(), TENANT_TABLES.size());
  for (std::size_t i = 0; i < TENANT_TABLES.size(); ++i) {
    EXPECT_EQ(warnings[i], missing_trigger_warning(TENANT_TABLES[i]));
  }
  // A result of 0 therefore does not prove that there are no orphan rows; it is also what a
  // database that cannot be queried gives.
  EXPECT_EQ(check_company_integrity(**pool), 0u);  // counts that cannot run count 0
}

// Rows are orphaned here by inserting them while the company exists and deleting the company
// afterwards, since the insert triggers refuse them in any other order.
TEST_F(IntegrityTest, CheckCountsRowsOfVanishedCompaniesInListOrder) {
  StorageLog log;
  EXPECT_EQ(check_company_integrity(db()), 0u);
  EXPECT_TRUE(log.at(spdlog::level::warn).empty());

  exec(db(), "INSERT INTO companies (id, name) VALUES ('gone', 'Opgeheven'), ('kept', 'Blijft')");
  for (int i = 1; i <= 12; ++i) {
    exec(db(),
         "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
         "fiscal_year, date) VALUES ('gone', ?1, 'MEM', 'x', 1, 2025, '2025-01-01')",
         {std::int64_t{i}});
  }
  for (const char* key : {"a", "b", "c"}) {
    exec(db(), "INSERT INTO settings (company_id, key, value) VALUES ('gone', ?1, 'v')",
         {std::string(key)});
  }
  exec(db(), "INSERT INTO settings (company_id, key, value) VALUES ('kept', 'a', 'v')");
  // Deleting a company is not refused or cascaded by the schema.
  exec(db(), "DELETE FROM companies WHERE id = 'gone'");

  // The sum over all tables: 12 transactions plus 3 settings. The settings row of 'kept' still has
  // its company and is left out. Tables without orphans log nothing, so two warnings remain.
  EXPECT_EQ(check_company_integrity(db()), 15u);
  EXPECT_EQ(log.at(spdlog::level::warn),
            (std::vector<std::string>{
                "company_id integrity: 12 orphan rows in table 'transactions' (company_id not "
                "in companies)",
                "company_id integrity: 3 orphan rows in table 'settings' (company_id not in "
                "companies)"}));
}

// transactions is counted through its company index, user_companies (no index
// that begins with company_id) row by row: both give the plain NOT IN count,
// also with vanished companies sorting before, between and after kept ones.
TEST_F(IntegrityTest, CheckCountsEveryVanishedCompanyWithOrWithoutACompanyIndex) {
  exec(db(),
       "INSERT INTO companies (id, name) VALUES ('a-gone', 'A'), ('b-kept', 'B'), ('c-gone', 'C'), "
       "('d-kept', 'D'), ('e-gone', 'E')");
  exec(db(),
       "INSERT INTO users (id, username, password_hash, display_name, role) VALUES "
       "('u1', 'u1', 'x', 'U', 'Admin'), ('u2', 'u2', 'x', 'U', 'Admin')");
  int id = 0;
  // Four of these six rows lose their company: one of a-gone, two of c-gone and one of e-gone. The
  // repeated c-gone tells counting rows apart from counting companies, which would give 3.
  for (const char* company : {"a-gone", "b-kept", "c-gone", "c-gone", "d-kept", "e-gone"}) {
    exec(db(),
         "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
         "fiscal_year, date) VALUES (?1, ?2, 'MEM', 'x', 1, 2025, '2025-01-01')",
         {std::string(company), std::int64_t{++id}});
  }
  for (const char* company : {"a-gone", "b-kept", "c-gone", "e-gone"}) {
    exec(db(), "INSERT INTO user_companies (user_id, company_id) VALUES ('u1', ?1)",
         {std::string(company)});
  }
  // A second row for e-gone brings the orphans in user_companies to 4 as well: a-gone, c-gone and
  // twice e-gone. Counting each vanished company once would give 3.
  exec(db(), "INSERT INTO user_companies (user_id, company_id) VALUES ('u2', 'e-gone')");
  exec(db(), "DELETE FROM companies WHERE id LIKE '%-gone'");

  const std::int64_t plain_transactions = count(
      db(), "SELECT COUNT(*) FROM transactions WHERE company_id NOT IN (SELECT id FROM companies)");
  const std::int64_t plain_links = count(
      db(),
      "SELECT COUNT(*) FROM user_companies WHERE company_id NOT IN (SELECT id FROM companies)");
  // Pins the plain counts first, so that a mistake in the test data is not taken for a fault in
  // the check.
  ASSERT_EQ(plain_transactions, 4);
  ASSERT_EQ(plain_links, 4);

  StorageLog log;
  // 4 transactions plus 4 user_companies rows, the same totals as the plain queries above.
  EXPECT_EQ(check_company_integrity(db()), 8u);
  EXPECT_EQ(log.at(spdlog::level::warn),
            (std::vector<std::string>{
                "company_id integrity: 4 orphan rows in table 'transactions' (company_id not "
                "in companies)",
                "company_id integrity: 4 orphan rows in table 'user_companies' (company_id not "
                "in companies)"}));
}

TEST_F(IntegrityTest, CheckScansAuditLogApartAndSkipsMissingTables) {
  exec(db(), "INSERT INTO companies (id, name) VALUES ('gone', 'Opgeheven')");
  exec(db(),
       "INSERT INTO audit_log (company_id, action, entity_type, entity_id) VALUES "
       "('gone', 'create', 'transaction', '1'), ('gone', 'update', 'transaction', '1')");
  exec(db(), "DELETE FROM companies WHERE id = 'gone'");
  // A listed table that does not exist must neither stop the scan nor add a warning.
  exec(db(), "DROP TABLE user_invites");

  StorageLog log;
  // Both audit rows count towards the total although audit_log is not in TENANT_TABLES. Its
  // warning has a shorter wording than that of the listed tables.
  EXPECT_EQ(check_company_integrity(db()), 2u);
  EXPECT_EQ(log.at(spdlog::level::warn),
            (std::vector<std::string>{"company_id integrity: 2 orphan rows in audit_log"}));
}

TEST(TenantTables, ListsFiftyTwoTablesOnceEach) {
  // The set folds repeated names together, so its size is the number of different tables.
  std::set<std::string_view> unique(TENANT_TABLES.begin(), TENANT_TABLES.end());
  EXPECT_EQ(unique.size(), 52u);
  EXPECT_EQ(TENANT_TABLES.front(), "transactions");
  EXPECT_EQ(TENANT_TABLES.back(), "ob_rubriek_mapping");
  // These two are left out for different reasons: audit_log has a trigger but is scanned on its
  // own, while mailbox_attachments reaches its company through the message.
  EXPECT_FALSE(unique.contains("audit_log"));
  EXPECT_FALSE(unique.contains("mailbox_attachments"));
  // The check finds a trigger by this exact name, so a migration that adds one for a listed table
  // has to follow the same pattern.
  EXPECT_EQ(company_trigger_name("transactions"), "trg_transactions_company_fk");
}

}  // namespace
}  // namespace tallvane::storage
