// Secret settings: sealed under the master key, bound to their row, never
// stored or read back in clear.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "seed_test_db.hpp"
#include "storage/companies.hpp"
#include "storage/secret_settings.hpp"

namespace tallvane::storage {
namespace {

class SecretSettingsTest : public test_db::SeedDbTest {
 protected:
  void SetUp() override {
    SeedDbTest::SetUp();
    for (const char* id : {"default", "acme"}) ASSERT_TRUE(ensure_company(db(), id, id));
    set_secret_settings_key(std::make_shared<const MasterKey>(key(7)));
  }
  void TearDown() override {
    set_secret_settings_key(nullptr);
    SeedDbTest::TearDown();
  }
  static MasterKey key(std::uint8_t fill) {
    MasterKey k{};
    k.fill(fill);
    return k;
  }
  std::string stored(const std::string& company, const std::string& name) {
    auto row = db().query_one("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                              {company, name});
    return row && *row ? (**row).str(0) : std::string("<none>");
  }
};

TEST_F(SecretSettingsTest, SealsAndOpensWithoutKeepingTheClearText) {
  ASSERT_TRUE(seal_secret_setting(*pool_, "default", "smtp_password", "Geheim-42"));
  const std::string sealed = stored("default", "smtp_password");
  EXPECT_TRUE(sealed.starts_with("sealed:v1:"));
  EXPECT_EQ(sealed.find("Geheim"), std::string::npos);
  auto opened = open_secret_setting(*pool_, "default", "smtp_password");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, std::optional<std::string>("Geheim-42"));
  // A fresh nonce per seal: the same secret never gives the same text.
  ASSERT_TRUE(seal_secret_setting(*pool_, "default", "smtp_password", "Geheim-42"));
  EXPECT_NE(stored("default", "smtp_password"), sealed);
  // Missing and empty rows are no secret; there is no fallback to `default`.
  EXPECT_EQ(*open_secret_setting(*pool_, "default", "imap_password"), std::nullopt);
  exec("INSERT INTO settings (company_id, key, value) VALUES ('default', 'imap_password', '')");
  EXPECT_EQ(*open_secret_setting(*pool_, "default", "imap_password"), std::nullopt);
  EXPECT_EQ(*open_secret_setting(*pool_, "acme", "smtp_password"), std::nullopt);
}

TEST_F(SecretSettingsTest, RefusesClearCopiedOrForeignValues) {
  exec(
      "INSERT INTO settings (company_id, key, value) VALUES ('default', 'smtp_password', 'clear')");
  auto clear = open_secret_setting(*pool_, "default", "smtp_password");
  ASSERT_FALSE(clear);
  EXPECT_NE(clear.error().display().find("is not sealed"), std::string::npos);
  EXPECT_EQ(clear.error().display().find("clear"), std::string::npos);

  // A sealed value copied to another row does not open there.
  ASSERT_TRUE(seal_secret_setting(*pool_, "default", "smtp_password", "Geheim-42"));
  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'smtp_password', ?1)",
       {stored("default", "smtp_password")});
  EXPECT_FALSE(open_secret_setting(*pool_, "acme", "smtp_password"));
  // Nor under another key, nor without one.
  set_secret_settings_key(std::make_shared<const MasterKey>(key(8)));
  EXPECT_FALSE(open_secret_setting(*pool_, "default", "smtp_password"));
  set_secret_settings_key(nullptr);
  EXPECT_FALSE(open_secret_setting(*pool_, "default", "smtp_password"));
  EXPECT_FALSE(seal_secret_setting(*pool_, "default", "smtp_password", "x"));
}

TEST_F(SecretSettingsTest, BoundSecretsOpenOnlyUnderTheirOwnBinding) {
  auto sealed = seal_bound_secret("totp:u1", "JBSWY3DPEHPK3PXP");
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_TRUE(is_sealed_text(*sealed));
  EXPECT_EQ(sealed->find("JBSWY3DP"), std::string::npos);
  auto opened = open_bound_secret("totp:u1", *sealed);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, "JBSWY3DPEHPK3PXP");
  // Another row's binding, a settings row's, a clear text and a damaged text
  // all refuse, without the value in the error.
  EXPECT_FALSE(open_bound_secret("totp:u2", *sealed));
  EXPECT_FALSE(open_bound_secret("setting:default", *sealed));
  auto clear = open_bound_secret("totp:u1", "JBSWY3DPEHPK3PXP");
  ASSERT_FALSE(clear);
  EXPECT_FALSE(is_sealed_text("JBSWY3DPEHPK3PXP"));
  EXPECT_EQ(clear.error().display().find("JBSWY3DP"), std::string::npos);
  EXPECT_FALSE(open_bound_secret("totp:u1", "sealed:v1:@@@"));
}

}  // namespace
}  // namespace tallvane::storage
