// The test fixture for backups without a server: a fresh migrated database
// in its own folder (companies "default" and "acme"), the backup folder beside it, a
// manual clock, and a backup password stored sealed, as the settings routes
// store it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"
#include "support/backup_cost.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::testing {

class BackupDbTest : public LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("acme", "acme");
    dir_ = db_path().parent_path();
    pool_ = pool();
    clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T12:00:00+00:00"));
  }
  void TearDown() override {
    storage::set_secret_settings_key(nullptr);
    pool_.reset();
    LedgerDbTest::TearDown();
  }

  std::filesystem::path folder() const { return dir_ / "backups"; }
  // Keeps the stored description, as saving a setting does.
  void put_setting(const std::string& company, const std::string& key, const std::string& value) {
    exec(
        "INSERT INTO settings (company_id, key, value) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value",
        {company, key, value});
  }
  void seal_password(const std::string& password) {
    storage::set_secret_settings_key(
        std::make_shared<const storage::MasterKey>(storage::MasterKey{7}));
    ASSERT_TRUE(
        storage::seal_secret_setting(*pool_, "default", "backup_encryption_password", password));
  }

  std::filesystem::path dir_;
  std::shared_ptr<storage::Pool> pool_;
  core::ManualClock clock_;
};

}  // namespace tallvane::testing
