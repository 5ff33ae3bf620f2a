// The API test fixture for backups: the backup folder beside the test's
// database and a backup password stored sealed, as the settings routes store it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "api_fixture.hpp"
#include "core/crypto.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"

namespace tallvane::api::testing {

// The smallest key-derivation cost a backup container accepts, for the
// containers of tests that are about what a container holds or how it is
// refused, not about what opening one costs: the opener reads the cost from
// the header, so these open through the same code as the server's own.
inline constexpr core::Argon2Cost kLightBackupCost{
    .memory_kib = 8, .iterations = 1, .parallelism = 1};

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
