// The full export: its entries in order, every table as the company's rows,
// counts that match, no secret setting, documents read only where the path
// rule allows and the ones that cannot be read named in the manifest.
#include "exports/full_export.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/json.hpp"
#include "support/ledger_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_contents.hpp"

namespace tallvane::exports {
namespace {

using tallvane::testing::LedgerTest;
using tallvane::testing::TempDir;

// Each test fills the ledger through exec and add_document, then calls build and reads the
// finished archive back. The archive is made below scratch_, which is a member so that the folder
// outlives the FullExport a test holds as a local.
class FullExportTest : public LedgerTest {
 protected:
  FullExport build(std::string_view company = "default") {
    FullExportRequest request;
    request.company = std::string(company);
    // Half an hour before midnight UTC. With the offset of 3600 seconds the local time is 00:30 on
    // 2 March, so the file name and the readme must show the next day while the manifest keeps the
    // UTC instant with its half second.
    request.now = *core::Timestamp::parse_rfc3339("2025-03-01T23:30:00.5+00:00");
    request.local_offset = 3600;
    request.temp_parent = scratch_.path();
    auto built = build_full_export(db(), request);
    EXPECT_TRUE(built) << (built ? "" : built.error().display());
    // EXPECT_TRUE records the failure but goes on, and ASSERT cannot be used in a function that
    // returns a value. The throw ends the test before an empty result is dereferenced.
    if (!built) throw std::runtime_error("no export");
    return std::move(*built);
  }

  // The stored size follows the data argument, so a document kept on disk (empty data plus a path)
  // has size_bytes 0 in its row. A nullopt path is stored as NULL.
  void add_document(std::string_view id, std::string_view filename, std::string_view data,
                    std::optional<std::string> storage_path, std::string_view uploaded_at) {
    exec(
        "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, "
        "size_bytes, data, storage_path, uploaded_at) VALUES (?1, 'default', NULL, ?2, "
        "'application/pdf', ?3, ?4, ?5, ?6)",
        {std::string(id), std::string(filename), static_cast<std::int64_t>(data.size()),
         storage::Blob{std::string(data)},
         storage_path ? storage::Value(*storage_path) : storage::Value(storage::Null{}),
         std::string(uploaded_at)});
  }

  TempDir scratch_;
};

TEST_F(FullExportTest, HoldsEveryTableTheDocumentsAndTheManifestWithoutSecrets) {
  TempDir files;
  // A file where the path rule accepts it: the company's folder, named after the row.
  const auto kept = files.write("store/default/d2_bon.pdf", "%PDF kept on disk");
  // Written and then removed, so the path passes the rule on folder and name and only the reading
  // fails. That keeps d4 apart from d3, whose file can be read but lies outside the company's
  // folder.
  const auto removed = files.write("store/default/d4_weg.pdf", "gone");
  std::filesystem::remove(removed);
  const auto outside = files.write("secret.txt", "NOT FOR THE ARCHIVE");
  // Both separators in the name must become underscores, or the entry would unpack into folders of
  // its own: a/b\c.pdf gives a_b_c.pdf.
  add_document("d1", "a/b\\c.pdf", "%PDF in the row", std::nullopt, "2024-01-01 10:00:00");
  add_document("d2", "bon.pdf", "", kept.string(), "2024-01-02 10:00:00");
  add_document("d3", "secret.txt", "", outside.string(), "2024-01-03 10:00:00");
  add_document("d4", "weg.pdf", "", removed.string(), "2024-01-04 10:00:00");
  // Neither data nor a path: this counts as an empty document and gets an entry of zero bytes, not
  // a line among the missing ones.
  add_document("d5", "leeg.pdf", "", std::nullopt, "2024-01-05 10:00:00");
  // The secrets cover both ways of being left out: kvk_api_key has a plain value and must go by
  // its key, other_secret has no listed key and must go by its sealed value. company_name has to
  // stay.
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
      "('default', 'smtp_password', 'sealed:v1:AAAA'), ('default', 'kvk_api_key', 'plain'), "
      "('default', 'integrations_master_key', 'k'), ('default', 'other_secret', 'sealed:v1:B'),"
      "('default', 'company_name', 'Acme')");
  // A second company with a relation of its own, so that a table read without the company filter
  // shows up in the row check and in the relations count.
  add_company("other", "Other BV");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('other', 'X1', 'Elders')");

  FullExport out = build();
  EXPECT_EQ(out.file_name, "tallvane-full-default-2025-03-02.zip");
  auto bytes = out.archive.read_all();
  ASSERT_TRUE(bytes);
  std::string report;
  EXPECT_TRUE(testing::zip_tests_clean(out.archive.path(), &report)) << report;

  // The whole list is compared, order included, so an entry too many fails as well. d3 and d4 have
  // no entry at all.
  std::vector<std::string> expected_names{"company.json"};
  for (std::string_view t : kFullExportTables) expected_names.push_back(std::string(t) + ".json");
  for (const char* d : {"documents/d1__a_b_c.pdf", "documents/d2__bon.pdf",
                        "documents/d5__leeg.pdf", "manifest.json", "README.txt"})
    expected_names.emplace_back(d);
  EXPECT_EQ(testing::zip_entry_names(*bytes), expected_names);

  auto entry = [&](std::string_view name) {
    return testing::zip_entry_bytes(out.archive.path(), name);
  };
  // ordered_json keeps the keys as they stand in the file. The plain json type sorts them, and the
  // comparison with the order of kFullExportTables would then mean nothing.
  const auto manifest = nlohmann::ordered_json::parse(entry("manifest.json"));
  EXPECT_EQ(manifest["format"], "tallvane-full-export");
  EXPECT_EQ(manifest["exported_at"], "2025-03-01T23:30:00.500+00:00");
  // An ASSERT, because the loop below indexes kFullExportTables once per key and would run past
  // its end if the manifest held more.
  ASSERT_EQ(manifest["row_counts"].size(), kFullExportTables.size());
  std::size_t i = 0;
  for (const auto& [table, count] : manifest["row_counts"].items()) {
    SCOPED_TRACE(table);
    EXPECT_EQ(table, kFullExportTables[i++]);
    const auto rows = nlohmann::json::parse(entry(table + ".json"));
    ASSERT_TRUE(rows.is_array());
    EXPECT_EQ(count.get<std::int64_t>(), static_cast<std::int64_t>(rows.size()));
    for (const auto& row : rows) EXPECT_EQ(row["company_id"], "default");
  }
  EXPECT_EQ(manifest["row_counts"]["relations"],
            count("SELECT COUNT(*) FROM relations WHERE company_id = 'default'"));
  EXPECT_EQ(manifest["row_counts"]["transaction_lines"],
            count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'"));
  // Guards the comparison above it, which would also pass if both sides were zero.
  EXPECT_GT(manifest["row_counts"]["transaction_lines"].get<std::int64_t>(), 0);
  // The five fixed keys plus other_secret, which the query must name because it does not look at
  // values.
  EXPECT_EQ(manifest["row_counts"]["settings"],
            count("SELECT COUNT(*) FROM settings WHERE company_id = 'default' AND key NOT IN "
                  "('smtp_password', 'mailbox_imap_password', 'backup_encryption_password', "
                  "'kvk_api_key', 'integrations_master_key', 'other_secret')"));
  // A table without rows still has its key in the manifest, with a count of 0.
  EXPECT_EQ(manifest["row_counts"]["exchange_rates"], 0);
  EXPECT_EQ(manifest["row_counts"]["bank_profiles"], 0);

  std::set<std::string> setting_keys;
  for (const auto& row : nlohmann::json::parse(entry("settings.json"))) {
    setting_keys.insert(row["key"].get<std::string>());
    EXPECT_FALSE(row["value"].get<std::string>().starts_with("sealed:")) << row["key"];
  }
  EXPECT_TRUE(setting_keys.contains("company_name"));
  // This test inserts the first three keys only; the last two are checked by name all the same.
  for (const char* secret : {"smtp_password", "kvk_api_key", "integrations_master_key",
                             "mailbox_imap_password", "backup_encryption_password"}) {
    EXPECT_FALSE(setting_keys.contains(secret)) << secret;
  }
  // The bytes are in the archive as entries of their own, so the rows leave the data column out.
  // storage_path stays as a key even where its value is null, as for d1 and d5.
  for (const auto& row : nlohmann::json::parse(entry("documents.json"))) {
    EXPECT_FALSE(row.contains("data"));
    EXPECT_TRUE(row.contains("storage_path"));
  }

  EXPECT_EQ(entry("documents/d1__a_b_c.pdf"), "%PDF in the row");
  EXPECT_EQ(entry("documents/d2__bon.pdf"), "%PDF kept on disk");
  EXPECT_EQ(entry("documents/d5__leeg.pdf"), "");
  // d1 gives 15 bytes, d2 gives 17 and d5 none. The row of d2 says size_bytes 0, so the total has
  // to come from the bytes archived and not from that column.
  EXPECT_EQ(manifest["attachments_total_bytes"], 15 + 17);
  std::vector<std::string> missing;
  for (const auto& m : manifest["missing_documents"]) missing.push_back(m["id"]);
  EXPECT_EQ(missing, (std::vector<std::string>{"d3", "d4"}));

  const std::string readme = entry("README.txt");
  // The heading is checked to the letter, with a rule of 40 signs, and the date is the local one:
  // 23:30 UTC plus one hour.
  EXPECT_TRUE(readme.starts_with("Tallvane volledige administratie-export\n" +
                                 std::string(40, '=') +
                                 "\n\nBedrijf:    default\nVersie:     Tallvane 0.95.25\n"
                                 "Datum:      2025-03-02 00:30\n\n"))
      << readme;
  EXPECT_TRUE(readme.ends_with("- ocr_supplier_rules.json\n- budgets.json\n"));
  EXPECT_EQ(nlohmann::ordered_json::parse(entry("company.json"))["id"], "default");
}

// No company "ghost" is added here: the export still succeeds, with the requested id as the only
// field of company.json.
TEST_F(FullExportTest, ACompanyWithoutARowGetsItsIdAndEmptyTables) {
  FullExport out = build("ghost");
  const auto company = testing::zip_entry_bytes(out.archive.path(), "company.json");
  // Compared as text, which fixes the indent of two spaces and the absence of a final newline.
  EXPECT_EQ(company, "{\n  \"id\": \"ghost\"\n}");
  const auto manifest =
      nlohmann::json::parse(testing::zip_entry_bytes(out.archive.path(), "manifest.json"));
  for (const auto& [table, n] : manifest["row_counts"].items()) EXPECT_EQ(n, 0) << table;
  // An empty table is written as an empty array, not as null or as an absent entry.
  EXPECT_EQ(testing::zip_entry_bytes(out.archive.path(), "relations.json"), "[]");
}

}  // namespace
}  // namespace tallvane::exports
