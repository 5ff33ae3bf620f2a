// setting_get: the company's own row, else company `default`, else the
// caller's fallback; never an error.
#include <gtest/gtest.h>

#include <string>

#include "seed_test_db.hpp"
#include "storage/companies.hpp"
#include "storage/settings.hpp"

namespace tallvane::storage {
namespace {

class SettingsTest : public test_db::SeedDbTest {
 protected:
  void SetUp() override {
    SeedDbTest::SetUp();
    for (const char* id : {"default", "bv", "Default"}) {
      ASSERT_TRUE(ensure_company(db(), id, id));
    }
    put("default", "legal_form", "vof");
    put("bv", "legal_form", "bv");
    put("default", "smtp_host", "mail.example.nl");
    put("bv", "smtp_host", "");
    put("default", "only_default", "d");
  }

  void put(const std::string& company, const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, ?2, ?3)",
         {company, key, value});
  }
};

TEST_F(SettingsTest, LookupTable) {
  struct Case {
    const char* company;
    const char* key;
    const char* fallback;
    const char* expected;
  };
  const Case cases[] = {
      {"bv", "legal_form", "x", "bv"},            // own row wins
      {"bv", "only_default", "x", "d"},           // falls back to `default`
      {"bv", "missing", "fallback", "fallback"},  // neither: the caller's fallback
      {"bv", "missing", "", ""},                  // an empty fallback too
      {"bv", "smtp_host", "x", ""},               // a stored empty value does not fall back
      {"default", "legal_form", "x", "vof"},
      {"default", "missing", "fb", "fb"},
      {"Default", "legal_form", "x", "vof"},  // not the default company: own row, then default
      {"unknown", "legal_form", "x", "vof"},  // a company without rows reads the defaults
      {"bv", "LEGAL_FORM", "x", "x"},         // keys compare exactly
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setting_get(db(), c.company, c.key, c.fallback), c.expected)
        << c.company << "/" << c.key;
  }
}

TEST_F(SettingsTest, ChangesAreSeenAtOnceAndThroughThePool) {
  EXPECT_EQ(setting_get(*pool_, "bv", "legal_form", "x"), "bv");
  put("bv", "legal_form", "nv");
  EXPECT_EQ(setting_get(*pool_, "bv", "legal_form", "x"), "nv");
  EXPECT_EQ(setting_get(db(), "bv", "legal_form", "x"), "nv");
  exec("DELETE FROM settings WHERE company_id = 'bv' AND key = 'legal_form'");
  EXPECT_EQ(setting_get(*pool_, "bv", "legal_form", "x"), "vof");
}

TEST_F(SettingsTest, NonTextValueCountsAsMissing) {
  exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('bv', 'blob', x'00ff')");
  EXPECT_EQ(setting_get(db(), "bv", "blob", "fb"), "fb");
}

TEST_F(SettingsTest, BrokenDatabaseGivesTheFallback) {
  exec("DROP TABLE settings");
  EXPECT_EQ(setting_get(db(), "bv", "legal_form", "fb"), "fb");
  EXPECT_EQ(setting_get(db(), "default", "legal_form", ""), "");
}

}  // namespace
}  // namespace tallvane::storage
