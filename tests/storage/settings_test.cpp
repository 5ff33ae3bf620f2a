// setting_get: the company's own row, else company `default`, else the
// caller's fallback; never an error.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "seed_test_db.hpp"
#include "storage/companies.hpp"
#include "storage/settings.hpp"

namespace tallvane::storage {
namespace {

// Seeds three companies with settings rows and checks that a setting reads the same by connection,
// by pool and from column values the test has selected itself. SetUp stores the rows in a database
// of the test's own, so a test is free to overwrite them or drop the whole table. The table of
// cases fixes the order of lookup; the other tests deal with rows read by the caller, fresh
// changes, and values or tables that cannot be read.
class SettingsTest : public test_db::SeedDbTest {
 protected:
  void SetUp() override {
    SeedDbTest::SetUp();
    // "Default" differs from "default" only in its capital, which lets the tests show that company
    // ids compare exactly.
    for (const char* id : {"default", "bv", "Default"}) {
      ASSERT_TRUE(ensure_company(db(), id, id));
    }
    put("default", "legal_form", "vof");
    put("bv", "legal_form", "bv");
    put("default", "smtp_host", "mail.example.nl");
    // An empty value over a filled default row tells "stored but empty" apart from "not stored".
    put("bv", "smtp_host", "");
    put("default", "only_default", "d");
  }

  void put(const std::string& company, const std::string& key, const std::string& value) {
    // Replacing lets a test change a seeded row with the same call that first wrote it.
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

// A caller that reads the rows in a statement of its own gets the answers of
// setting_get and base_currency from setting_from and base_currency_from.
TEST_F(SettingsTest, RowsReadByTheCallerGiveTheSameAnswers) {
  put("bv", "base_currency", " usd");
  put("default", "base_currency", "gbp ");
  put("Default", "base_currency", "");
  exec("INSERT INTO settings (company_id, key, value) VALUES ('bv', 'blob', x'00ff')");
  // The two subqueries always give exactly one row, with NULL where a setting is not stored, so
  // the row check below holds for "unknown" too.
  auto rows = [&](const char* company, const char* key) {
    auto row = db().query_one(
        "SELECT (SELECT value FROM settings WHERE company_id = ?1 AND key = ?2), "
        "(SELECT value FROM settings WHERE company_id = 'default' AND key = ?2)",
        {std::string(company), std::string(key)});
    EXPECT_TRUE(row && *row);
    return std::pair{setting_text((**row).at(0)), setting_text((**row).at(1))};
  };
  for (const char* company : {"bv", "default", "Default", "unknown"}) {
    for (const char* key : {"legal_form", "only_default", "smtp_host", "missing", "blob"}) {
      auto [own, installation] = rows(company, key);
      EXPECT_EQ(setting_from(company, own, installation, "fb"),
                setting_get(db(), company, key, "fb"))
          << company << "/" << key;
    }
    auto [own, installation] = rows(company, "base_currency");
    EXPECT_EQ(base_currency_from(company, own, installation), base_currency(db(), company))
        << company;
  }
  // The stored " usd" comes back trimmed and in capitals.
  EXPECT_EQ(base_currency(db(), "bv"), "USD");
  EXPECT_EQ(base_currency(db(), "unknown"), "GBP");
  // The company's own empty row leads to EUR, not to the GBP of company `default`, so an empty
  // currency does not fall through to the next row.
  EXPECT_EQ(base_currency(db(), "Default"), "EUR");
  exec("DELETE FROM settings WHERE key = 'base_currency'");
  auto [own, installation] = rows("bv", "base_currency");
  EXPECT_EQ(base_currency_from("bv", own, installation), "EUR");
}

TEST_F(SettingsTest, ChangesAreSeenAtOnceAndThroughThePool) {
  EXPECT_EQ(setting_get(*pool_, "bv", "legal_form", "x"), "bv");
  put("bv", "legal_form", "nv");
  // The write went through the fixture's connection and this read goes through the pool; a value
  // remembered from the first read would still be "bv".
  EXPECT_EQ(setting_get(*pool_, "bv", "legal_form", "x"), "nv");
  EXPECT_EQ(setting_get(db(), "bv", "legal_form", "x"), "nv");
  exec("DELETE FROM settings WHERE company_id = 'bv' AND key = 'legal_form'");
  EXPECT_EQ(setting_get(*pool_, "bv", "legal_form", "x"), "vof");
}

TEST_F(SettingsTest, NonTextValueCountsAsMissing) {
  // The x'..' literal stores a blob, which SQLite keeps as a blob even in a text column.
  exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('bv', 'blob', x'00ff')");
  EXPECT_EQ(setting_get(db(), "bv", "blob", "fb"), "fb");
}

TEST_F(SettingsTest, BrokenDatabaseGivesTheFallback) {
  // Without the table the query itself fails, and that error must not reach the caller.
  exec("DROP TABLE settings");
  EXPECT_EQ(setting_get(db(), "bv", "legal_form", "fb"), "fb");
  EXPECT_EQ(setting_get(db(), "default", "legal_form", ""), "");
}

}  // namespace
}  // namespace tallvane::storage
