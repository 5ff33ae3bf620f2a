// Start-up seeding: companies, bank profiles, default settings, permission
// catalogue and built-in groups, on a real migrated database.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "seed_test_db.hpp"
#include "storage/long_write.hpp"
#include "storage/permission_catalogue.hpp"
#include "storage/seed.hpp"

namespace tallvane::storage {
namespace {

using test_db::admin_options;
using test_db::SeedDbTest;

// Cases seed the one database of the test, often twice, and read the rows back with plain SQL. The
// helpers use EXPECT and not ASSERT, since gtest's ASSERT macros work only in functions that
// return void.
class SeedTest : public SeedDbTest {
 protected:
  // Records a failure and carries on with a default outcome, so the error is never dereferenced as
  // a value. With no argument it asks for no administrator. Tests that expect an error call
  // seed_database or seed_permissions themselves.
  FirstAdminOutcome seed(const FirstAdminOptions& admin = {}) {
    auto r = seed_database(db(), admin);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return r.value_or(FirstAdminOutcome{});
  }

  // Every row of the seeded tables, as text, in a fixed order.
  std::vector<std::string> snapshot() {
    std::vector<std::string> out;
    // SQLite promises no row order without ORDER BY, so each query names one. The group ids,
    // created_at and password_hash are included because a row that was deleted and written anew,
    // or a password that was reset, would show there even when the names stay equal.
    for (const char* sql : {
             "SELECT id, name FROM companies ORDER BY id",
             "SELECT key, namespace, description FROM permissions ORDER BY key",
             "SELECT company_id, id, name, description, is_system, created_at FROM groups "
             "ORDER BY company_id, id",
             "SELECT company_id, group_id, permission_key FROM group_permissions "
             "ORDER BY 1, 2, 3",
             "SELECT company_id, key, value, description FROM settings ORDER BY 1, 2",
             "SELECT * FROM bank_profiles ORDER BY id",
             "SELECT id, username, password_hash FROM users ORDER BY id",
         }) {
      auto rows = db().query(sql);
      EXPECT_TRUE(rows) << sql;
      if (!rows) continue;
      for (const auto& row : *rows) {
        std::string line = sql;
        // The line begins with its query, so equal values from two tables can't be taken for each
        // other, as in "SELECT id, name FROM companies ORDER BY id|system|System". An SQL NULL
        // becomes the word NULL.
        for (std::size_t i = 0; i < row.size(); ++i) line += "|" + row.text(i).value_or("NULL");
        out.push_back(line);
      }
    }
    return out;
  }

  // Reads the keys in rowid order, which is the order they were inserted in, so callers that
  // compare whole vectors check the order as well as the set. A group that doesn't exist gives an
  // empty vector, not a failure.
  std::vector<std::string> group_keys(const std::string& company, const std::string& group) {
    std::vector<std::string> keys;
    auto rows = db().query(
        "SELECT gp.permission_key FROM group_permissions gp JOIN groups g "
        "ON g.company_id = gp.company_id AND g.id = gp.group_id "
        "WHERE g.company_id = ?1 AND g.name = ?2 ORDER BY gp.rowid",
        {company, group});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) keys.push_back(r.str(0));
    }
    return keys;
  }
};

TEST_F(SeedTest, FreshDatabaseGetsTheFixedRows) {
  seed();

  EXPECT_EQ(count("SELECT COUNT(*) FROM companies"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'default' AND "
                  "name = 'Mijn Administratie'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'system' AND name = 'System'"), 1);

  // These exact counts are a deliberate tripwire: adding a permission, group or default setting
  // means changing them here and in the later tests that repeat 27, 94, 61 or 122.
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions"), 27);
  // Five built-in groups for each of the two companies.
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE is_system = 1"), 10);
  // One company holds 27 + 21 + 2 + 6 + 5 = 61 keys over its five groups, and two companies make
  // 122.
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions"), 122);

  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'default'"), 94);
  // Every company has its mailbox filter mode from the first start on.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id <> 'default'"), 1);
  // One of the two rows is that of 'default' and is already among the 94 above; the other is the
  // single row counted for 'system'.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mailbox_filter_mode' "
                  "AND value = 'permissive'"),
            2);

  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE is_builtin = 1 AND "
                  "created_at IS NOT NULL"),
            10);

  // No administrator without ADMIN_PASSWORD or single-user mode.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
}

TEST_F(SeedTest, BuiltInGroupsHoldTheirDefaultKeysInEveryCompany) {
  seed();
  struct Case {
    const char* group;
    std::size_t keys;
  };
  for (const char* company : {"default", "system"}) {
    // The counts are written out because the comparison further down takes its expected keys from
    // default_group_permissions. If that function lost a key and the seed followed it, only the
    // literal would fail.
    for (const Case& c : {Case{"Admin", 27}, Case{"Boekhouder", 21}, Case{"Readonly", 2},
                          Case{"Api", 6}, Case{"Klant", 5}}) {
      SCOPED_TRACE(std::string(company) + "/" + c.group);
      const auto keys = group_keys(company, c.group);
      EXPECT_EQ(keys.size(), c.keys);
      const auto expected = default_group_permissions(c.group);
      // Copied into a vector of std::string to have the same type as the keys read back. Order
      // counts: the rows must have been inserted in the order the function lists them.
      EXPECT_EQ(keys, std::vector<std::string>(expected.begin(), expected.end()));
    }
  }
  auto klant = db().query_one(
      "SELECT description FROM groups WHERE company_id = 'default' AND "
      "name = 'Klant'");
  // The result has two layers: the query can fail, or it can run and find no row. Both are checked
  // before the double dereference, here and in the tests below.
  ASSERT_TRUE(klant && klant->has_value());
  // The dash and the accented letter must come back from the database unchanged. As escapes they
  // don't depend on the encoding this source file is read in.
  EXPECT_EQ((*klant)->str(0),
            "End-klant van een accountantskantoor \u2014 read-only eigen administratie, "
            "documenten uploaden, priv\u00e9-tag.");
}

TEST_F(SeedTest, CatalogueRowsMatchTheBuiltInList) {
  seed();
  auto rows = db().query("SELECT key, namespace, description FROM permissions");
  ASSERT_TRUE(rows);
  // Equal counts, together with a lookup of every listed key, also rule out extra rows, given that
  // the listed keys are distinct, which PermissionCatalogue.KnownKeys checks.
  ASSERT_EQ(rows->size(), ALL_PERMISSIONS.size());
  for (const auto& p : ALL_PERMISSIONS) {
    auto row = db().query_one("SELECT namespace, description FROM permissions WHERE key = ?1",
                              {std::string(p.key)});
    ASSERT_TRUE(row && row->has_value()) << p.key;
    EXPECT_EQ((*row)->str(0), p.namespace_);
    EXPECT_EQ((*row)->str(1), p.description);
  }
  auto priv =
      db().query_one("SELECT description FROM permissions WHERE key = 'client.tag_private'");
  ASSERT_TRUE(priv && priv->has_value());
  EXPECT_EQ((*priv)->str(0), "Boekingen als priv\u00e9 markeren");
}

TEST_F(SeedTest, GroupIdsAreGrpAndThirtyTwoHexDigits) {
  seed();
  auto rows = db().query("SELECT id FROM groups");
  ASSERT_TRUE(rows);
  std::set<std::string> ids;
  for (const auto& r : *rows) {
    const std::string id = r.str(0);
    ids.insert(id);
    // 4 characters of prefix plus 32 digits. A fatal check, because the digit test below starts at
    // begin() + 4 and needs a string at least that long.
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id.substr(0, 4), "grp_");
    // Lower-case hex only; an upper-case A to F fails.
    EXPECT_TRUE(std::all_of(id.begin() + 4, id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << id;
  }
  // The set drops duplicates, so ten entries mean that no id is shared, not even between the same
  // group in two companies.
  EXPECT_EQ(ids.size(), 10u);
}

TEST_F(SeedTest, BankProfileLayouts) {
  seed();
  // Columns count from 0, so 0 is a real column and can't mean "absent". The columns a profile may
  // lack are therefore held as text, with "NULL" for none. The underscore in signed_ avoids the
  // C++ keyword.
  struct Case {
    const char* id;
    const char* delimiter;
    std::int64_t has_header, date_column;
    const char* date_format;
    std::int64_t amount_column, description_column;
    const char *counterparty_name, *counterparty_iban, *reference;
    std::int64_t signed_;
    const char *credit_debit, *own_account;
  };
  // Every profile with unsigned amounts (ing, knab, triodos) names a credit/debit column, and
  // those with signed amounts have none; keep that pairing when adding one. For knab the amount is
  // in column 4 and its direction in column 3. The rows of sns, asn and regiobank are alike apart
  // from the id, so a change to one raises the question for the others.
  const Case cases[] = {
      {"camt053", ",", 1, 0, "%Y-%m-%d", 1, 2, "NULL", "NULL", "NULL", 1, "NULL", "NULL"},
      {"ing", ";", 1, 0, "%Y%m%d", 6, 8, "1", "3", "NULL", 0, "5", "2"},
      {"rabo", ",", 1, 4, "%Y-%m-%d", 6, 18, "9", "8", "NULL", 1, "NULL", "0"},
      {"abn", "\t", 0, 2, "%Y%m%d", 6, 7, "NULL", "NULL", "NULL", 1, "NULL", "0"},
      {"knab", ";", 1, 1, "%d-%m-%Y", 4, 9, "6", "5", "14", 0, "3", "0"},
      {"sns", ",", 0, 0, "%d-%m-%Y", 10, 17, "3", "2", "NULL", 1, "NULL", "1"},
      {"asn", ",", 0, 0, "%d-%m-%Y", 10, 17, "3", "2", "NULL", 1, "NULL", "1"},
      {"triodos", ",", 0, 0, "%d-%m-%Y", 2, 7, "4", "5", "NULL", 0, "3", "1"},
      {"bunq", ",", 1, 0, "%Y-%m-%d", 2, 6, "5", "4", "NULL", 1, "NULL", "3"},
      {"regiobank", ",", 0, 0, "%d-%m-%Y", 10, 17, "3", "2", "NULL", 1, "NULL", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto row = db().query_one(
        "SELECT delimiter, has_header, date_column, date_format, amount_column, "
        "description_column, counterparty_name_column, counterparty_iban_column, "
        "reference_column, amount_is_signed, credit_debit_column, own_account_column "
        "FROM bank_profiles "
        "WHERE id = ?1",
        {std::string(c.id)});
    ASSERT_TRUE(row && row->has_value());
    const Row& r = **row;
    EXPECT_EQ(r.str(0), c.delimiter);
    EXPECT_EQ(r.int64(1), c.has_header);
    EXPECT_EQ(r.int64(2), c.date_column);
    EXPECT_EQ(r.str(3), c.date_format);
    EXPECT_EQ(r.int64(4), c.amount_column);
    EXPECT_EQ(r.int64(5), c.description_column);
    // text() is empty for an SQL NULL and gives a number as its digits, so column 0 reads "0" and
    // stays distinct from a missing column, as own_account does for rabo and camt053.
    EXPECT_EQ(r.text(6).value_or("NULL"), c.counterparty_name);
    EXPECT_EQ(r.text(7).value_or("NULL"), c.counterparty_iban);
    EXPECT_EQ(r.text(8).value_or("NULL"), c.reference);
    EXPECT_EQ(r.int64(9), c.signed_);
    EXPECT_EQ(r.text(10).value_or("NULL"), c.credit_debit);
    EXPECT_EQ(r.text(11).value_or("NULL"), c.own_account);
  }
}

// The is_builtin flag decides. The asn row carries 1 and is overwritten, its amount column going
// from 6 to 10 and its description column from 15 to 17. The triodos row has a built-in id but
// carries 0, so the seed leaves it alone.
TEST_F(SeedTest, OldBuiltInBankProfilesTakeTheCorrectedLayoutButSavedOnesStay) {
  // The rows an earlier version seeded: ASN read the balance column as the
  // amount, and a user saved their own Triodos layout under the built-in id.
  ASSERT_TRUE(db().execute(
      "INSERT INTO bank_profiles (id, name, delimiter, has_header, date_column, date_format, "
      "amount_column, description_column, counterparty_name_column, counterparty_iban_column, "
      "amount_is_signed, is_builtin) VALUES "
      "('asn', 'ASN Bank', ',', 0, 0, '%d-%m-%Y', 6, 15, 3, 2, 1, 1), "
      "('triodos', 'Mijn Triodos', ',', 1, 0, '%d-%m-%Y', 2, 7, 4, 5, 0, 0)"));
  seed();
  auto asn = db().query_one(
      "SELECT amount_column, description_column, is_builtin, own_account_column "
      "FROM bank_profiles WHERE id = 'asn'");
  ASSERT_TRUE(asn && asn->has_value());
  EXPECT_EQ((*asn)->int64(0), 10);
  EXPECT_EQ((*asn)->int64(1), 17);
  EXPECT_EQ((*asn)->int64(2), 1);
  // The own account of each line, which the earlier row did not read.
  EXPECT_EQ((*asn)->text(3).value_or("NULL"), "1");
  auto triodos =
      db().query_one("SELECT name, has_header, is_builtin FROM bank_profiles WHERE id = 'triodos'");
  ASSERT_TRUE(triodos && triodos->has_value());
  EXPECT_EQ((*triodos)->str(0), "Mijn Triodos");
  // The built-in Triodos layout has 0 here, so the 1 can only be the user's own value.
  EXPECT_EQ((*triodos)->int64(1), 1);
  EXPECT_EQ((*triodos)->int64(2), 0);
}

// Unlike the Triodos case above, the user's row has an id of its own and merely shares its columns
// with the built-in one. Seeding must go by id and flag, not by a similar layout.
TEST_F(SeedTest, RabobankTitlesItsDescriptionColumnsAndAUsersRowKeepsItsOwn) {
  // The row an earlier version seeded (no heading, no titles) and a user's
  // own row of the same columns.
  ASSERT_TRUE(db().execute(
      "INSERT INTO bank_profiles (id, name, description, delimiter, has_header, date_column, "
      "date_format, amount_column, description_column, counterparty_name_column, "
      "counterparty_iban_column, amount_is_signed, is_builtin) VALUES "
      "('rabo', 'Rabobank', 'Comma-separated, signed amounts, no header', ',', 0, 4, "
      "'%Y-%m-%d', 6, 18, 9, 8, 1, 1), "
      "('mijn-rabo', 'Mijn Rabo', NULL, ',', 0, 4, '%Y-%m-%d', 6, 18, 9, 8, 1, 0)"));
  seed();
  auto rabo = db().query_one(
      "SELECT has_header, description_column, description_titles, description FROM "
      "bank_profiles WHERE id = 'rabo'");
  ASSERT_TRUE(rabo && rabo->has_value());
  EXPECT_EQ((*rabo)->int64(0), 1);
  EXPECT_EQ((*rabo)->int64(1), 18);
  // The titles are stored as one JSON array in a text column, so the comparison is on the exact
  // text, spacing and order included.
  EXPECT_EQ((*rabo)->text(2),
            R"(["Omschrijving-1","Omschrijving-2","Omschrijving-3","Betalingskenmerk"])");
  EXPECT_EQ((*rabo)->str(3), "Comma-separated, signed amounts, heading line optional");
  auto mine = db().query_one(
      "SELECT has_header, description_titles, is_builtin FROM bank_profiles "
      "WHERE id = 'mijn-rabo'");
  ASSERT_TRUE(mine && mine->has_value());
  EXPECT_EQ((*mine)->int64(0), 0);
  // An empty optional, meaning SQL NULL: the titles given to 'rabo' did not reach this row.
  EXPECT_FALSE((*mine)->text(1));
  EXPECT_EQ((*mine)->int64(2), 0);
  // No other built-in profile titles its description.
  auto titled =
      db().query_one("SELECT COUNT(*) FROM bank_profiles WHERE description_titles IS NOT NULL");
  ASSERT_TRUE(titled && titled->has_value());
  // Counted over eleven rows, the ten built-in ones and 'mijn-rabo'; the one with titles is
  // 'rabo'.
  EXPECT_EQ((*titled)->int64(0), 1);
}

TEST_F(SeedTest, DefaultSettingsCatalogue) {
  std::set<std::string_view> keys;
  for (const auto& s : DEFAULT_SETTINGS) keys.insert(s.key);
  // Checked on the list itself, because two entries with the same key, value and description would
  // both match the one stored row in the loop below and go unnoticed.
  EXPECT_EQ(keys.size(), DEFAULT_SETTINGS.size()) << "a key is listed twice";

  seed();
  for (const auto& s : DEFAULT_SETTINGS) {
    auto row = db().query_one(
        "SELECT value, description FROM settings WHERE company_id = 'default' AND key = ?1",
        {std::string(s.key)});
    ASSERT_TRUE(row && row->has_value()) << s.key;
    EXPECT_EQ((*row)->str(0), s.value) << s.key;
    EXPECT_EQ((*row)->str(1), s.description) << s.key;
  }

  struct Case {
    const char* key;
    const char* value;
  };
  // The loop above follows any edit of DEFAULT_SETTINGS, since it takes its expected values from
  // there. These literals don't, so changing one of these defaults on purpose means changing it
  // here as well.
  for (const Case& c :
       {Case{"default_currency", "EUR"}, Case{"session_duration_hours", "24"},
        Case{"pavro_service_url", "http://127.0.0.1:8081"}, Case{"backup_path", ""},
        Case{"backup_encryption_password", ""}, Case{"smtp_host", ""}, Case{"smtp_password", ""},
        Case{"mailbox_imap_password", ""}, Case{"kvk_api_key", ""},
        Case{"approval.notify.email", "true"}, Case{"ui_density", "comfortable"}}) {
    auto row =
        db().query_one("SELECT value FROM settings WHERE company_id = 'default' AND key = ?1",
                       {std::string(c.key)});
    ASSERT_TRUE(row && row->has_value()) << c.key;
    EXPECT_EQ((*row)->str(0), c.value) << c.key;
  }
  auto dc = db().query_one(
      "SELECT description FROM settings WHERE company_id = 'default' AND key = 'default_currency'");
  ASSERT_TRUE(dc && dc->has_value());
  EXPECT_EQ((*dc)->str(0), "Default currency");
  // Outbound addresses must be https (or http to loopback).
  for (const char* key : {"update_check_url", "kvk_api_url", "easy_vat_url"}) {
    auto row = db().query_one(
        "SELECT value FROM settings WHERE company_id = 'default' AND key = ?1", {std::string(key)});
    ASSERT_TRUE(row && row->has_value());
    EXPECT_TRUE((*row)->str(0).starts_with("https://")) << key;
  }
  // The master key never lives among the settings.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'integrations_master_key'"), 0);
}

TEST_F(SeedTest, SecondRunChangesNothing) {
  seed(admin_options("correct horse"));
  const auto first = snapshot();
  // A different password on purpose: if the second run reset the administrator, the password_hash
  // in the snapshot would differ. New groups would show through their ids.
  seed(admin_options("another one"));
  EXPECT_EQ(snapshot(), first);
}

// Covers three kinds of change with different outcomes: edited values stay, rows the user added
// stay, and deleted rows of the fixed set come back with their defaults.
TEST_F(SeedTest, UserChangesToSeededRowsSurvive) {
  seed();
  exec("UPDATE companies SET name = 'Bakkerij Jansen' WHERE id = 'default'");
  exec(
      "UPDATE settings SET value = '2525', description = 'mine' "
      "WHERE company_id = 'default' AND key = 'smtp_port'");
  // The flag is cleared together with the edit. With is_builtin still at 1 the seed would put the
  // built-in layout back, as it does for the old ASN row above.
  exec("UPDATE bank_profiles SET delimiter = ',', is_builtin = 0 WHERE id = 'ing'");
  exec(
      "INSERT INTO bank_profiles (id, name, description, delimiter, has_header, date_column, "
      "date_format, amount_column, description_column, amount_is_signed, is_builtin) "
      "VALUES ('own', 'Own', 'mine', ';', 1, 0, '%Y-%m-%d', 1, 2, 1, 0)");
  // The seed keeps no memory of deletions. It sees a missing row and writes it again, so a setting
  // can be changed for good but not removed for good.
  exec("DELETE FROM settings WHERE company_id = 'default' AND key = 'ocr_languages'");
  exec("DELETE FROM bank_profiles WHERE id = 'knab'");
  exec("DELETE FROM companies WHERE id = 'system'");

  seed();

  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'default' AND "
                  "name = 'Bakkerij Jansen'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'system' AND name = 'System'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'default' AND "
                  "key = 'smtp_port' AND value = '2525' AND description = 'mine'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'default' AND "
                  "key = 'ocr_languages' AND value = 'nld+eng'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE id = 'ing' AND delimiter = ',' "
                  "AND is_builtin = 0"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE id = 'knab' AND "
                  "reference_column = 14 AND is_builtin = 1"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE id = 'own'"), 1);
  // The ten built-in profiles, with 'knab' restored, plus 'own'.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles"), 11);
}

// The opposite rule to that for settings: the catalogue and the key sets of the built-in groups
// belong to the program, so edits to them are undone at the next start. Permissions outside the
// catalogue and groups with other names are left as they are.
TEST_F(SeedTest, CatalogueAndBuiltInGroupSetsAreResetOtherGroupsKept) {
  seed();
  exec(
      "UPDATE permissions SET namespace = 'x', description = 'changed' "
      "WHERE key = 'report.view'");
  exec("INSERT INTO permissions (key, namespace, description) VALUES ('custom.key', 'x', 'y')");
  // Looked up before the second seed, so that the check below can tell a group whose keys were
  // reset in place from one that was deleted and created again under a new id.
  const std::string boekhouder_id = [&] {
    auto r = db().query_one(
        "SELECT id FROM groups WHERE company_id = 'default' AND name = 'Boekhouder'");
    return r && r->has_value() ? (*r)->str(0) : std::string();
  }();
  exec(
      "DELETE FROM group_permissions WHERE company_id = 'default' AND group_id = ?1 AND "
      "permission_key = 'report.view'",
      {boekhouder_id});
  // Boekhouder doesn't hold admin.users by default, so this key has to go, while report.view,
  // removed just before, has to return.
  exec(
      "INSERT INTO group_permissions (company_id, group_id, permission_key) "
      "VALUES ('default', ?1, 'admin.users')",
      {boekhouder_id});
  exec(
      "INSERT INTO groups (id, company_id, name, description, is_system) "
      "VALUES ('grp_custom', 'default', 'Kassa', 'own', 0)");
  exec(
      "INSERT INTO group_permissions (company_id, group_id, permission_key) "
      "VALUES ('default', 'grp_custom', 'booking.create')");
  // Built-in groups are found by name. Once renamed, this one is no longer recognised, even though
  // its is_system is still 1, and the seed creates a fresh Admin.
  exec("UPDATE groups SET name = 'Beheer' WHERE company_id = 'system' AND name = 'Admin'");

  seed();

  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE key = 'report.view' AND "
                  "namespace = 'report' AND description = 'Rapportages bekijken'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE key = 'custom.key'"), 1);
  const auto expected = default_group_permissions("Boekhouder");
  // Order matters here too. A seed that merely appended the missing report.view would leave it
  // behind the other keys and fail, unless it is the last of the list.
  EXPECT_EQ(group_keys("default", "Boekhouder"),
            std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE company_id = 'default' AND "
                  "name = 'Boekhouder' AND id = ?1",
                  {boekhouder_id}),
            1);
  EXPECT_EQ(group_keys("default", "Kassa"), std::vector<std::string>{"booking.create"});
  // The renamed group keeps its keys; a new Admin group stands beside it.
  EXPECT_EQ(group_keys("system", "Beheer").size(), 27u);
  EXPECT_EQ(group_keys("system", "Admin").size(), 27u);
  // The five built-in groups plus the renamed one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE company_id = 'system'"), 6);
}

TEST_F(SeedTest, EveryCompanyGetsTheBuiltInGroups) {
  seed();
  // Inserted directly between two seeds, so its groups can only come from the second run: the seed
  // goes through the companies it finds in the table, not just the two fixed ones.
  exec("INSERT INTO companies (id, name) VALUES ('bv-jansen', 'Jansen BV')");
  seed();
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE company_id = 'bv-jansen' AND is_system = 1"),
            5);
  // 61 keys for each of 'default', 'system' and 'bv-jansen', 183 in all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions"), 3 * 61);
  // Of the settings only its own mailbox filter mode, as the schema gives every company.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'bv-jansen'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'bv-jansen' "
                  "AND key = 'mailbox_filter_mode'"),
            1);
}

// A stopped long write of `default` (and one of another company) stands
// when the database is first seeded: every seed reaches both, the first
// administrator included, and the registrations stay, guarding as before.
TEST_F(SeedTest, EverySeedReachesCompaniesWhoseLongWriteIsRegistered) {
  ASSERT_TRUE(ensure_company(db(), "default", "Mijn Administratie"));
  ASSERT_TRUE(ensure_company(db(), "bv-jansen", "Jansen BV"));
  // Removes the rows the companies already got on creation, so that the counts below prove what
  // the seed wrote. It has to come before the registrations, because after them a plain write for
  // these companies is refused.
  exec("DELETE FROM settings");
  exec(
      "INSERT INTO long_writes (id, company, kind, stopped) VALUES "
      "('lw-default', 'default', 'csv_import_relations', 'row of relations changed'), "
      "('lw-jansen', 'bv-jansen', 'statement_upload', 'row of bank_staging_lines changed')");
  const FirstAdminOutcome outcome = seed(admin_options("pw"));
  EXPECT_TRUE(outcome.admin_created);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'default'"), 94);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mailbox_filter_mode' AND "
                  "company_id IN ('default', 'bv-jansen', 'system')"),
            3);
  for (const char* company : {"default", "bv-jansen"}) {
    SCOPED_TRACE(company);
    EXPECT_EQ(group_keys(company, "Admin").size(), default_group_permissions("Admin").size());
  }
  // The membership is one more write for the guarded company 'default', made while its long write
  // is registered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups ug JOIN groups g ON g.id = ug.group_id "
                  "WHERE ug.company_id = 'default' AND g.name = 'Admin'"),
            1);
  // Fails when a registration is gone and also when a seed leaves writing at another value than 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE writing = 0"), 2);
  // The guards stand: a write of those companies is still refused.
  for (const char* company : {"default", "bv-jansen"}) {
    SCOPED_TRACE(company);
    // The key is new to both companies, so the insert can't fail on a duplicate, and
    // is_long_write_refusal tells the guard's error from any other.
    auto refused =
        db().execute("INSERT INTO settings (company_id, key, value) VALUES (?1, 'after_seed', 'x')",
                     {std::string(company)});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_long_write_refusal(refused.error())) << refused.error().display();
  }
}

TEST_F(SeedTest, CompanyWhoseGroupsFailIsRolledBackAndLoggedOthersSeeded) {
  // seed_permissions is called on its own below and not through seed_database, so the companies it
  // should serve have to be created first.
  ASSERT_TRUE(ensure_company(db(), "default", "Mijn Administratie"));
  ASSERT_TRUE(ensure_company(db(), "broken", "Broken"));
  // RAISE(ABORT) makes the matching insert fail with the given text. Just one key of one company
  // is refused; the others go through, so rows left behind for 'broken' would reveal a missing
  // rollback.
  exec(
      "CREATE TRIGGER test_refuse BEFORE INSERT ON group_permissions "
      "WHEN NEW.company_id = 'broken' AND NEW.permission_key = 'report.export' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");

  auto r = seed_permissions(db());
  // The call still returns the error although it finished the other company, so a caller learns of
  // the failure and must not read it as "nothing was seeded".
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("refused by test"), std::string::npos);

  // Nothing half-written for the failing company, everything for the other.
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE company_id = 'broken'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE company_id = 'broken'"), 0);
  // A full set for 'default' shows that each company is committed on its own and that one failure
  // doesn't end the loop.
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE company_id = 'default'"), 61);
  EXPECT_NE(logged().find("Seeding the built-in groups of company 'broken' failed"),
            std::string::npos)
      << logged();
}

TEST_F(SeedTest, FailingOptionalStepIsLoggedAndStartUpGoesOn) {
  exec(
      "CREATE TRIGGER test_refuse BEFORE INSERT ON bank_profiles WHEN NEW.id = 'knab' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto r = seed_database(db(), admin_options("pw"));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(r->admin_created);
  // Only 'knab' is refused, yet no profile is stored: the ten are written as a unit, all or none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'default'"), 94);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions"), 122);
  const std::string log = logged();
  EXPECT_NE(log.find("Seeding the built-in bank profiles failed"), std::string::npos) << log;
  EXPECT_NE(log.find("disk says no"), std::string::npos) << log;

  // A later start with the obstacle gone writes them.
  exec("DROP TRIGGER test_refuse");
  // Needs no clean-up of the failed run, since that left no profiles. No password is passed, as
  // the administrator exists from the first call.
  ASSERT_TRUE(seed_database(db(), admin_options(std::nullopt)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles"), 10);
}

// The counterpart of the test above: without the two fixed companies the start can't go on, so
// this error is returned to the caller and not just logged.
TEST_F(SeedTest, FixedCompanyFailureIsFatal) {
  struct Case {
    const char* company;
    const char* message;
  };
  for (const Case& c : {Case{"default", "Failed to create default company"},
                        Case{"system", "Failed to create system company"}}) {
    SCOPED_TRACE(c.company);
    // The trigger is made anew for each case. In the second round 'default' is let through, which
    // shows that the message names the company that failed and not simply the first step.
    exec(std::string("CREATE TRIGGER test_refuse BEFORE INSERT ON companies WHEN NEW.id = '") +
         c.company + "' BEGIN SELECT RAISE(ABORT, 'read-only'); END");
    auto r = seed_database(db(), admin_options("pw"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // The message is the fixed text for the step; SQLite's own reason is kept apart as its single
    // cause.
    ASSERT_EQ(r.error().causes.size(), 1u);
    EXPECT_NE(r.error().causes[0].find("read-only"), std::string::npos);
    // A password was given, so an administrator would have been created had the seed gone past the
    // companies.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
    // Without this the next round's CREATE TRIGGER would clash with the existing name.
    exec("DROP TRIGGER test_refuse");
  }
}

TEST(PermissionCatalogue, KnownKeys) {
  struct Case {
    const char* text;
    bool known;
  };
  // Matching is exact: a capital letter, a trailing space, a bare namespace and the empty text are
  // all unknown. The quotes in the failure message make such a space visible.
  for (const Case& c : {Case{"booking.create", true}, Case{"client.tag_private", true},
                        Case{"admin.audit", true}, Case{"Booking.create", false},
                        Case{"booking.create ", false}, Case{"booking", false}, Case{"", false}}) {
    EXPECT_EQ(is_known_permission(c.text), c.known) << '"' << c.text << '"';
  }
  std::set<std::string_view> keys;
  for (const auto& p : ALL_PERMISSIONS) keys.insert(p.key);
  EXPECT_EQ(keys.size(), 27u);
  std::set<std::string_view> namespaces;
  for (const auto& p : ALL_PERMISSIONS) namespaces.insert(p.namespace_);
  // A new namespace has to be added here; a new key in an existing one only changes the count of
  // 27.
  EXPECT_EQ(namespaces, (std::set<std::string_view>{"booking", "report", "data", "integration",
                                                    "workflow", "admin", "client"}));
}

TEST(PermissionCatalogue, DefaultGroupPermissions) {
  // Group names are case-sensitive, and an unknown name gives an empty list, not an error, so a
  // misspelt name looks like a group without rights.
  EXPECT_TRUE(default_group_permissions("admin").empty());
  EXPECT_TRUE(default_group_permissions("Kassa").empty());
  const auto admin = default_group_permissions("Admin");
  ASSERT_EQ(admin.size(), 27u);
  // Admin is the whole catalogue in catalogue order, so a new permission reaches it too and must
  // be listed in the same position.
  for (std::size_t i = 0; i < admin.size(); ++i) EXPECT_EQ(admin[i], ALL_PERMISSIONS[i].key);

  const auto boekhouder = default_group_permissions("Boekhouder");
  EXPECT_EQ(boekhouder.size(), 21u);
  auto has = [&](std::string_view k) {
    return std::ranges::find(boekhouder, k) != boekhouder.end();
  };
  EXPECT_TRUE(has("admin.audit"));
  EXPECT_FALSE(has("booking.delete"));
  EXPECT_FALSE(has("admin.users"));
  // Sorts by position in ALL_PERMISSIONS, not by alphabet: the projection turns each key into its
  // index. A key that isn't in the catalogue would get index 27, one past the last.
  EXPECT_TRUE(std::ranges::is_sorted(boekhouder, {}, [](std::string_view k) {
    return std::ranges::find(ALL_PERMISSIONS, k, &PermissionDef::key) - ALL_PERMISSIONS.begin();
  }));

  // Comparing vectors fixes the order of the keys as well, and that is the order the seeded rows
  // are inserted in.
  EXPECT_EQ(default_group_permissions("Readonly"),
            (std::vector<std::string_view>{"report.view", "report.export"}));
  EXPECT_EQ(
      default_group_permissions("Api"),
      (std::vector<std::string_view>{"booking.create", "booking.update", "report.view",
                                     "report.export", "relations.manage", "integration.confirm"}));
  EXPECT_EQ(default_group_permissions("Klant"),
            (std::vector<std::string_view>{"client.view", "client.upload", "client.tag_private",
                                           "report.view", "report.export"}));
}

}  // namespace
}  // namespace tallvane::storage
