// The exports routes through the real server: the full export as a streamed
// ZIP whose tables and counts match the database, without secrets or files
// outside the storage folder, limited to 20 per five minutes; the CSV answers
// with their byte-order mark; and the keys every export route asks for.
#include <gtest/gtest.h>

#include <set>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "exports/full_export.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_contents.hpp"

namespace tallvane::api::testing {
namespace {

// The key test tells the full export from the CSV answers by its "/full" ending, so a new entry is
// judged by how its path ends.
const std::vector<std::string> kExportRoutes = {"/api/v1/exports/full",
                                                "/api/v1/exports/csv/relations",
                                                "/api/v1/exports/csv/vat-codes",
                                                "/api/v1/exports/csv/templates",
                                                "/api/v1/exports/csv/exchange-rates",
                                                "/api/v1/exports/csv/currencies",
                                                "/api/v1/exports/csv/periods"};

// Gives the tests three sessions' worth of users on one company, each with a different role there
// or none, and a temporary folder for archives and planted files.
class ExportsRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base SetUp ends only that function, so without this check the users
    // would be added to a half-built fixture.
    if (HasFatalFailure()) return;
    add_company("acme");
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("client", {{"acme", "Klant"}}, {"acme"});
    // No role at all, but the same company list as the other two, so a refusal of this user comes
    // down to the missing role.
    add_user("nokeys", {}, {"acme"});
    start();
  }

  // The archive of an answer, kept in a file for unzip.
  std::filesystem::path keep(const http::ClientResponse& r) {
    // The counter rises before it is used, so the first archive is answer-1.zip and a second one
    // in the same test does not overwrite it.
    return files_.write("answer-" + std::to_string(++kept_) + ".zip", r.body);
  }

  tallvane::testing::TempDir files_;
  int kept_ = 0;
};

// Plants rows and files that must stay out next to ones that must appear, then reads the archive
// back and compares it with the database table by table.
TEST_F(ExportsRoutesTest, FullExportMatchesTheDatabaseAndKeepsSecretsAndStrayFilesOut) {
  // R9 belongs to another company, so a query that forgot the company filter would give three
  // relations instead of two.
  exec(
      "INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R1', 'Eerste'), "
      "('acme', 'R2', 'Tweede'), ('default', 'R9', 'Elders')");
  exec(
      "INSERT INTO vat_codes (company_id, id, description, rate) VALUES ('acme', 'H', 'Hoog', "
      "'21')");
  put_setting("acme", "company_name", "Acme BV");
  put_setting("acme", "smtp_password", "sealed:v1:AAAA");
  // Stored unsealed on purpose: the export must drop a secret by its key, whatever its value looks
  // like.
  put_setting("acme", "backup_encryption_password", "in clear by mistake");
  put_setting("acme", "integrations_master_key", "old key row");
  const auto stray = files_.write("elsewhere/secret.txt", "stray bytes");
  // The size column of doc2 says 9 while its data, %PDF-1.4, is 8 bytes long, which shows below
  // whether the total is taken from the real bytes. doc1 has empty data and a path to the stray
  // file, so its content could only come from there.
  exec(
      "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data, "
      "storage_path) VALUES ('doc1', 'acme', 'bon.pdf', 'application/pdf', 4, X'', ?1), "
      "('doc2', 'acme', 'factuur.pdf', 'application/pdf', 9, CAST('%PDF-1.4' AS BLOB), NULL)",
      {stray.string()});

  const auto r = as(add_session("clerk"), "GET", "/api/v1/exports/full?company_id=acme");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/zip");
  EXPECT_NE(r.headers.get("content-disposition").value_or("").find("tallvane-full-acme-"),
            std::string::npos);
  const auto archive = keep(r);
  std::string report;
  EXPECT_TRUE(tallvane::testing::zip_tests_clean(archive, &report)) << report;

  const auto names = tallvane::testing::zip_entry_names(r.body);
  // Exactly one document entry: doc2 has its bytes in the database, and doc1 must not appear under
  // any name.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("documents/"); }),
            1);
  EXPECT_NE(std::find(names.begin(), names.end(), "documents/doc2__factuur.pdf"), names.end());
  const auto manifest =
      nlohmann::ordered_json::parse(tallvane::testing::zip_entry_bytes(archive, "manifest.json"));
  // The loop below follows the exporter's own table list, so a table dropped from that list would
  // go unnoticed there; the fixed number catches it. Adding a table to the export means raising
  // it.
  ASSERT_EQ(manifest["row_counts"].size(), 30u);
  for (std::string_view table : tallvane::exports::kFullExportTables) {
    SCOPED_TRACE(table);
    const std::string name(table);
    const auto rows =
        nlohmann::json::parse(tallvane::testing::zip_entry_bytes(archive, name + ".json"));
    ASSERT_TRUE(rows.is_array());
    // Stays 0 for bank_profiles and exchange_rates, which are not counted by company: their files
    // must still be there, as empty arrays.
    std::int64_t expected = 0;
    if (name == "settings") {
      // The excluded keys are written out here rather than taken from the exporter, so a key lost
      // from its list makes the counts differ.
      expected = count(
          "SELECT COUNT(*) FROM settings WHERE company_id = 'acme' AND key NOT IN "
          "('smtp_password', 'mailbox_imap_password', 'backup_encryption_password', "
          "'kvk_api_key', 'integrations_master_key')");
    } else if (name != "bank_profiles" && name != "exchange_rates") {
      expected = count("SELECT COUNT(*) FROM " + name + " WHERE company_id = 'acme'");
    }
    // The manifest's number and the length of the array are each held against the database, so
    // they cannot agree on the same wrong figure.
    EXPECT_EQ(manifest["row_counts"][name], expected);
    EXPECT_EQ(static_cast<std::int64_t>(rows.size()), expected);
  }
  // A figure known from the insert above, so the comparisons cannot all pass on empty tables.
  EXPECT_EQ(manifest["row_counts"]["relations"], 2);
  // Equal counts would not show a secret exported in place of an ordinary row, so the keys
  // themselves are looked at as well.
  std::set<std::string> keys;
  for (const auto& row :
       nlohmann::json::parse(tallvane::testing::zip_entry_bytes(archive, "settings.json"))) {
    keys.insert(row["key"].get<std::string>());
  }
  EXPECT_TRUE(keys.contains("company_name"));
  for (const char* secret : {"smtp_password", "backup_encryption_password",
                             "integrations_master_key", "mailbox_imap_password", "kvk_api_key"}) {
    EXPECT_FALSE(keys.contains(secret)) << secret;
  }
  // A document whose file may not be read is listed by id and does not fail the export.
  ASSERT_EQ(manifest["missing_documents"].size(), 1u);
  EXPECT_EQ(manifest["missing_documents"][0]["id"], "doc1");
  // The 8 bytes of doc2 alone: neither its recorded size of 9 nor the 4 recorded for doc1 is
  // counted.
  EXPECT_EQ(manifest["attachments_total_bytes"], 8);
}

TEST_F(ExportsRoutesTest, TheTwentyFirstFullExportWithinFiveMinutesIsRefused) {
  const std::string clerk = add_session("clerk");
  for (int i = 1; i <= 20; ++i) {
    // Stops at the first early refusal and prints which request it was, so a lower limit is not
    // mistaken for the expected one.
    ASSERT_EQ(as(clerk, "GET", "/api/v1/exports/full?company_id=acme").status, 200) << i;
  }
  const auto refused = as(clerk, "GET", "/api/v1/exports/full?company_id=acme");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error_key"], "error.rate_limited");
  // Another scope of the limiter is not used up by it.
  EXPECT_EQ(as(clerk, "GET", "/api/v1/exports/csv/relations?company_id=acme").status, 200);
}

// Walks every route with two users: one without a role, refused everywhere, and one whose role
// opens the CSV routes only.
TEST_F(ExportsRoutesTest, EveryRouteNeedsTheExportKeyAndTheFullExportTheAuditKey) {
  const std::string nokeys = add_session("nokeys");
  const std::string client = add_session("client");
  for (const std::string& route : kExportRoutes) {
    SCOPED_TRACE(route);
    const auto refused = as(nokeys, "GET", route + "?company_id=acme");
    EXPECT_EQ(refused.status, 400) << refused.body;
    // A missing key answers 400, the same status as a malformed request, so only the error key
    // proves the reason for the refusal.
    EXPECT_EQ(nlohmann::json::parse(refused.body)["error_key"], "error.permission_denied");
    // A client of the portal holds the export key, not the audit key.
    const auto by_client = as(client, "GET", route + "?company_id=acme");
    // For the client the six CSV routes answer 200 and only the full export 400.
    EXPECT_EQ(by_client.status, route.ends_with("/full") ? 400 : 200) << by_client.body;
  }
}

// Compares a whole CSV body byte for byte, then checks that a repeated query parameter is refused.
TEST_F(ExportsRoutesTest, CsvAnswersCarryTheByteOrderMarkAndGuardedCells) {
  // The name starts with = and the telephone with +, both of which a spreadsheet may take as the
  // start of a formula.
  exec(
      "INSERT INTO relations (company_id, id, name, telephone) VALUES "
      "('acme', 'R1', '=SUM(A1)', '+31 20 123 4567')");
  const auto r = as(add_session("clerk"), "GET", "/api/v1/exports/csv/relations?company_id=acme");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_NE(r.headers.get("content-disposition").value_or("").find("relaties.csv"),
            std::string::npos);
  // Both guarded cells get a leading apostrophe. The row has 13 fields like the header: the empty
  // ones keep their semicolons, and NL stands in btw_land and land although the insert names
  // neither.
  EXPECT_EQ(r.body,
            "\xEF\xBB\xBF"
            "id;naam;contact;telefoon;email;website;kvk;btw_land;btw_nummer;straat;postcode;"
            "plaats;land\n"
            "R1;'=SUM(A1);;'+31 20 123 4567;;;;NL;;;;;NL\n");
  // The parameter given twice fails while the query string is read, so the answer is that plain
  // message and not a JSON body with an error key.
  const auto twice = as(add_session("clerk"), "GET",
                        "/api/v1/exports/csv/periods?company_id=acme&company_id=acme");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
}

}  // namespace
}  // namespace tallvane::api::testing
