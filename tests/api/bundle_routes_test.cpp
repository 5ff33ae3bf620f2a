// The accountant bundle through the real server: the download checked by the
// system's unzip and xmllint, its trial balance against the audit file it
// carries read back through the reader, the decoding refusals, and the
// mailing through the recording SMTP server's STARTTLS listener — the
// attachment byte for byte the download — with its refusals: no recipient,
// another recipient without `admin.settings`, no `report.export`, no SMTP
// host, and the rate limit.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/routes/exports/bundle_routes.hpp"
#include "core/json.hpp"
#include "mail_fixture.hpp"
#include "mailbox/smtp_test_mail.hpp"
#include "platform/child_process.hpp"
#include "support/dutch_books.hpp"
#include "support/smtp_test_server.hpp"
#include "support/zip_contents.hpp"
#include "xaf/read_auditfile.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kBundleAccountant = "accountant@kantoor.test";

class BundleRoutesTest : public MailApiTest {
 protected:
  void SetUp() override {
    MailApiTest::SetUp();
    add_company("acme");
    tallvane::testing::book_a_dutch_year(db(), "acme");
    add_user("boss", {{"acme", "Admin"}}, {"acme"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("linked", {}, {"acme"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    linked_ = add_session("linked");
    put_setting("acme", "company_name", "Bakkerij Acme");
    // A receipt on each side of one booking's name rule, and one whose file is gone.
    booking_ = count("SELECT MIN(id) FROM transactions WHERE company_id = 'acme'");
    add_document("r1", "factuur.pdf", "%PDF-1.4 eerste", {});
    add_document("r2", "factuur.pdf", "%PDF-1.4 tweede", {});
    add_document("r3", "weg.pdf", "", (dir_ / "documents" / "acme" / "r3_weg.pdf").string());
  }

  void add_document(const std::string& id, const std::string& filename, const std::string& bytes,
                    std::optional<std::string> path) {
    exec(
        "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, "
        "data, storage_path) VALUES (?1, 'acme', ?2, ?3, 'application/pdf', ?4, ?5, ?6)",
        {id, booking_, filename, static_cast<std::int64_t>(bytes.size()), storage::Blob{bytes},
         path ? storage::Value(*path) : storage::Value()});
  }

  // The exports module with the bundle routes, its mailings trusting the
  // test server's certificate authority.
  void start_bundle_routes() {
    const std::filesystem::path ca = smtp_->ca_file();
    start({{"/api/v1/exports", [ca](const SharedState& state) {
              http::Router router;
              tallvane::mailbox::SmtpClientOptions client;
              client.extra_trusted_root_for_tests = ca;
              routes::exports::add_bundle_routes(router, state, client);
              return router;
            }}});
  }

  void use_starttls() {
    use_smtp("starttls");
    put_setting("default", "smtp_tls", "starttls");
  }

  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    const std::filesystem::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  http::ClientResponse mail(const std::string& token, json body) {
    return as(token, "POST", "/api/v1/exports/accountant/email?company_id=acme", body.dump());
  }

  std::string boss_;
  std::string clerk_;
  std::string linked_;
  std::int64_t booking_ = 0;
};

// Account -> (debit, credit) as the proefbalans lists them, in its Dutch form.
std::map<std::string, std::pair<std::string, std::string>> proefbalans_sums(
    const std::string& csv) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  std::size_t pos = csv.find('\n') + 1;
  while (pos < csv.size()) {
    const std::size_t end = csv.find('\n', pos);
    std::vector<std::string> cells;
    std::size_t start = pos;
    for (std::size_t i = pos; i <= end; ++i) {
      if (i == end || csv[i] == ';') {
        cells.push_back(csv.substr(start, i - start));
        start = i + 1;
      }
    }
    if (cells.at(0) != "TOTAAL") out[cells.at(0)] = {cells.at(3), cells.at(4)};
    pos = end + 1;
  }
  return out;
}

std::string dutch(const core::Decimal& amount) {
  std::string text = amount.rescale(2).value_or(amount).to_string();
  text[text.find('.')] = ',';
  return text;
}

TEST_F(BundleRoutesTest, DownloadPassesUnzipAndXmllintAndAgreesWithItsAuditFile) {
  start_bundle_routes();
  auto r = as(boss_, "GET", "/api/v1/exports/accountant?company_id=acme&year=2024");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/zip");
  EXPECT_NE(std::string(r.headers.get("content-disposition").value_or(""))
                .find("accountant-bundle-acme-2024.zip"),
            std::string::npos);
  const std::filesystem::path archive = write_file("bundle.zip", r.body);
  std::string report;
  ASSERT_TRUE(tallvane::testing::zip_tests_clean(archive, &report)) << report;
  const std::string b = std::to_string(booking_);
  EXPECT_EQ(tallvane::testing::zip_entry_names(r.body),
            (std::vector<std::string>{"xaf-2024.xml", "proefbalans-2024.csv", "README.txt",
                                      "documents/" + b + "__factuur.pdf",
                                      "documents/" + b + "__r2__factuur.pdf"}));
  const std::string readme = tallvane::testing::zip_entry_bytes(archive, "README.txt");
  EXPECT_NE(readme.find("Bedrijf:        Bakkerij Acme\n"), std::string::npos) << readme;
  EXPECT_NE(readme.find("- boeking " + b + ": weg.pdf (document r3)\n"), std::string::npos)
      << readme;

  const std::string xaf = tallvane::testing::zip_entry_bytes(archive, "xaf-2024.xml");
  const std::filesystem::path xaf_file = write_file("bundle.xml", xaf);
  auto lint = platform::run_process(
      {"xmllint",
       {"--noout", "--schema",
        std::string(TALLVANE_TESTDATA_DIR) + "/xaf/XmlAuditfileFinancieel3.2.xsd",
        xaf_file.string()}});
  ASSERT_TRUE(lint);
  EXPECT_TRUE(lint->succeeded()) << lint->err;

  // Read back, the audit file's sums per account are the proefbalans's.
  auto parsed = tallvane::xaf::parse_xaf32_auditfile(xaf);
  ASSERT_TRUE(parsed) << parsed.error().display();
  std::map<std::string, std::pair<core::Decimal, core::Decimal>> sums;
  for (const auto& t : parsed->transactions) {
    for (const auto& line : t.lines) {
      auto& [debit, credit] = sums[line.account_id];
      auto& side = line.debit_credit == storage::DebitCredit::Debit ? debit : credit;
      side = *side.checked_add(line.amount);
    }
  }
  std::map<std::string, std::pair<std::string, std::string>> from_xaf;
  for (const auto& [account, dc] : sums) {
    if (dc.first.is_zero() && dc.second.is_zero()) continue;
    from_xaf[account] = {dutch(dc.first), dutch(dc.second)};
  }
  const auto from_csv =
      proefbalans_sums(tallvane::testing::zip_entry_bytes(archive, "proefbalans-2024.csv"));
  EXPECT_FALSE(from_csv.empty());
  EXPECT_EQ(from_csv, from_xaf);
}

TEST_F(BundleRoutesTest, QueryDecodingAndKeys) {
  start_bundle_routes();
  auto without =
      as(boss_, "GET",
         "/api/v1/exports/accountant?company_id=acme&year=2024&include_attachments=false");
  ASSERT_EQ(without.status, 200) << without.body;
  EXPECT_EQ(tallvane::testing::zip_entry_names(without.body),
            (std::vector<std::string>{"xaf-2024.xml", "proefbalans-2024.csv", "README.txt"}));

  struct Case {
    std::string token_of;
    std::string query;
    int status;
    std::string body_start;
  };
  const std::vector<Case> cases = {
      {"boss", "company_id=acme", 400, "Failed to deserialize query string: missing field `year`"},
      {"boss", "company_id=acme&year=2024&include_attachments=1", 400,
       "Failed to deserialize query string: "},
      {"boss", "company_id=acme&year=2024&year=2025", 400,
       "Failed to deserialize query string: duplicate field `year`"},
      {"linked", "company_id=acme&year=2024", 400, "{\"error\":\"error.permission_denied\""},
  };
  for (const Case& c : cases) {
    auto r =
        as(c.token_of == "boss" ? boss_ : linked_, "GET", "/api/v1/exports/accountant?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.query << " " << r.body;
  }
}

TEST_F(BundleRoutesTest, MailedOverStartTlsTheAttachmentIsTheDownload) {
  use_starttls();
  put_setting("acme", "accountant_email", kBundleAccountant);
  start_bundle_routes();
  const int before = smtp_->message_count("starttls");
  auto r = mail(clerk_, {{"company_id", "acme"}, {"year", 2024}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json answer = json::parse(r.body);
  auto download = as(clerk_, "GET", "/api/v1/exports/accountant?company_id=acme&year=2024");
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(answer, (json{{"status", "sent"},
                          {"to", kBundleAccountant},
                          {"filename", "accountant-bundle-acme-2024.zip"},
                          {"size_bytes", download.body.size()}}));

  ASSERT_EQ(smtp_->message_count("starttls"), before + 1);
  const std::string message = smtp_->message("starttls", before + 1);
  EXPECT_NE(smtp_->envelope("starttls", before + 1).find(kBundleAccountant), std::string::npos);
  EXPECT_EQ(tallvane::mailbox::decode_smtp_test_words(
                tallvane::mailbox::smtp_test_header(message, "Subject")),
            "Administratie 2024 \u2014 Bakkerij Acme");
  const auto files = tallvane::mailbox::smtp_test_attachments(message);
  ASSERT_EQ(files.size(), 1U);
  EXPECT_TRUE(files[0] == download.body) << "the attachment differs from the download";
  EXPECT_NE(message.find("accountant-bundle-acme-2024.zip"), std::string::npos);
  EXPECT_NE(message.find("application/zip"), std::string::npos);
}

TEST_F(BundleRoutesTest, MailingRefusals) {
  start_bundle_routes();
  struct Case {
    std::string name;
    std::string token_of;
    json body;
    bool accountant_set;
    int status;
    std::string error_key;
  };
  const std::vector<Case> cases = {
      {"no recipient", "boss", {{"year", 2024}}, false, 400, "error.accountant_email_missing"},
      {"empty to, no accountant",
       "boss",
       {{"year", 2024}, {"to", ""}},
       false,
       400,
       "error.accountant_email_missing"},
      {"another recipient without admin.settings",
       "clerk",
       {{"year", 2024}, {"to", "ander@elders.test"}},
       true,
       400,
       "error.permission_denied"},
      {"no report.export", "linked", {{"year", 2024}}, true, 400, "error.permission_denied"},
      {"no smtp host",
       "clerk",
       {{"year", 2024}, {"to", kBundleAccountant}},
       true,
       400,
       "error.email_send_failed"},
      {"another recipient with admin.settings, no smtp host",
       "boss",
       {{"year", 2024}, {"to", "ander@elders.test"}},
       true,
       400,
       "error.email_send_failed"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM settings WHERE company_id = 'acme' AND key = 'accountant_email'");
    if (c.accountant_set) put_setting("acme", "accountant_email", kBundleAccountant);
    json body = c.body;
    body["company_id"] = "acme";
    const std::string& token =
        c.token_of == "boss" ? boss_ : (c.token_of == "clerk" ? clerk_ : linked_);
    auto r = mail(token, body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const json answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.value("error_key", ""), c.error_key) << c.name << ": " << r.body;
    if (c.error_key == "error.email_send_failed") {
      EXPECT_EQ(answer["error_params"],
                (json{{"reason", "Email not configured (smtp_host is empty)"}}))
          << c.name;
    }
  }
  // Company `default`'s accountant is never acme's.
  exec("DELETE FROM settings WHERE company_id = 'acme' AND key = 'accountant_email'");
  put_setting("default", "accountant_email", kBundleAccountant);
  auto r = mail(boss_, {{"company_id", "acme"}, {"year", 2024}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("error.accountant_email_missing"), std::string::npos) << r.body;
}

TEST_F(BundleRoutesTest, MailingsAreRateLimited) {
  start_bundle_routes();
  for (int i = 0; i < 20; ++i) {
    auto r = mail(boss_, {{"company_id", "acme"}, {"year", 2024}});
    ASSERT_EQ(r.status, 400) << i << " " << r.body;
  }
  auto r = mail(boss_, {{"company_id", "acme"}, {"year", 2024}});
  EXPECT_EQ(r.status, 429) << r.body;
}

}  // namespace
}  // namespace tallvane::api::testing
