// The API test fixture for backups: the backup folder beside the test's
// database and a backup password stored sealed, as the settings routes store it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "api_fixture.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"
#include "support/backup_cost.hpp"

namespace tallvane::api::testing {

using tallvane::testing::kLightBackupCost;

class BackupApiTest : public ApiTest {
 protected:
  void TearDown() override {
    storage::set_secret_settings_key(nullptr);
    ApiTest::TearDown();
  }
  std::filesystem::path folder() const { return dir_ / "backups"; }
  void seal_password(const std::string& password) {
    storage::set_secret_settings_key(
        std::make_shared<const storage::MasterKey>(storage::MasterKey{7}));
    ASSERT_TRUE(
        storage::seal_secret_setting(*pool_, "default", "backup_encryption_password", password));
  }
};

}  // namespace tallvane::api::testing
