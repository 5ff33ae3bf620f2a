// The accountant bundle through the real server, on the Dutch company of
// support/export_company: the download checked by the
// system's unzip and xmllint, its trial balance against the audit file it
// carries read back through the reader, the decoding refusals, and the
// mailing through the recording SMTP server's STARTTLS listener — the
// attachment byte for byte the download — with its refusals: no recipient,
// another recipient without `admin.settings`, no `report.export`, no SMTP
// host, and the rate limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/routes/exports/bundle_routes.hpp"
#include "approvals/seam.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"
#include "journal/approval_seam.hpp"
#include "mail_fixture.hpp"
#include "mailbox/smtp_test_mail.hpp"
#include "support/export_company.hpp"
#include "support/smtp_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/xaf_schema_check.hpp"
#include "support/zip_contents.hpp"
#include "xaf/read_auditfile.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kBundleAccountant = "accountant@kantoor.test";

// Runs the server over a freshly built export company, `exportbv`, with three callers: `root_`
// builds the company and has the widest rights, `clerk_` is its bookkeeper, and `linked_` is tied
// to the company without any role. Derived fixtures change the routes or the stall time by
// overriding virtual functions that are called during `SetUp`.
class BundleRoutesTest : public MailApiTest {
 protected:
  void SetUp() override {
    MailApiTest::SetUp();
    // By this clock the exported year 2025 lies wholly in the past.
    clock_.set(*core::Timestamp::parse_rfc3339("2026-04-20T10:00:00+00:00"));
    add_user("root", {{"default", "Admin"}}, {"default"});
    root_ = add_session("root");
    if (trusts_test_ca()) {
      start_bundle_routes();
    } else {
      start();
    }
    // The company is built through the running server, so the port and the session of `root_` must
    // exist by now. The other users come after it because they refer to `exportbv`.
    tallvane::testing::ExportCompanyServer server{port_, root_, &db(), docs_.path()};
    // A fatal assertion inside a helper only leaves that helper. The macro carries the failure
    // over to `SetUp`, which then stops instead of going on with a half-built company.
    ASSERT_NO_FATAL_FAILURE(company_ = tallvane::testing::build_export_company(server));
    add_user("clerk", {{"exportbv", "Boekhouder"}}, {"exportbv"});
    add_user("linked", {}, {"exportbv"});
    clerk_ = add_session("clerk");
    linked_ = add_session("linked");
  }
  void TearDown() override {
    // These hooks are set through free functions and not held by the fixture, so what is installed
    // there would outlast the test. They are cleared before the base class tears down the rest.
    journal::set_transaction_rule_matcher(nullptr);
    journal::set_approver_notifier(nullptr);
    approvals::set_entity_approval_step(nullptr);
    MailApiTest::TearDown();
  }

  // The real exports module, or (for mailings over TLS) the bundle routes
  // alone, their mailings trusting the test server's certificate authority.
  virtual bool trusts_test_ca() const { return false; }
  // Serves only the bundle routes, with mail client options that add the test server's authority
  // as a trusted root. The path is captured by value, so the route factory does not depend on
  // `smtp_` when it is called. Tests that need other export routes cannot use this start.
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

  // The settings are written for company `default`, although the mailings are made for `exportbv`.
  void use_starttls() {
    use_smtp("starttls");
    put_setting("default", "smtp_tls", "starttls");
  }

  // The stream is a temporary that closes at the end of its statement, so the bytes are on file
  // before the path goes to an outside tool. Binary mode keeps the archive unchanged.
  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    const std::filesystem::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  // The body is taken by value because the company is added to it here, replacing any `company_id`
  // a test might give.
  http::ClientResponse mail(const std::string& token, json body) {
    body["company_id"] = "exportbv";
    return as(token, "POST", "/api/v1/exports/accountant/email", body.dump());
  }
  // `query` is appended after the year, so it must be empty or start with `&`.
  http::ClientResponse download(const std::string& token, const std::string& query = "") {
    return as(token, "GET", "/api/v1/exports/accountant?company_id=exportbv&year=2025" + query);
  }

  tallvane::testing::TempDir docs_;
  tallvane::testing::ExportCompany company_;
  std::string root_;
  std::string clerk_;
  std::string linked_;
};

// Account -> (debit, credit) as the proefbalans lists them, in its Dutch form.
std::map<std::string, std::pair<std::string, std::string>> proefbalans_sums(
    const std::string& csv) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  // Starts after the header row.
  std::size_t pos = csv.find('\n') + 1;
  while (pos < csv.size()) {
    const std::size_t end = csv.find('\n', pos);
    std::vector<std::string> cells;
    std::size_t start = pos;
    // The loop includes the position of the newline, so the last cell, which no semicolon follows,
    // is pushed too. For `1000;Kas;x;12,50;0,00` this gives five cells, with the debit `12,50` at
    // index 3 and the credit `0,00` at index 4.
    for (std::size_t i = pos; i <= end; ++i) {
      if (i == end || csv[i] == ';') {
        cells.push_back(csv.substr(start, i - start));
        start = i + 1;
      }
    }
    // The total row has no counterpart among the accounts of the audit file, so it is left out of
    // the comparison. `at` throws on a row with too few cells instead of reading past them.
    if (cells.at(0) != "TOTAAL") out[cells.at(0)] = {cells.at(3), cells.at(4)};
    pos = end + 1;
  }
  return out;
}

// Brings the amount to two decimals and swaps the point for a comma, so 1234.5 becomes `1234,50`,
// with no thousands separator. The two sides are compared as text, so this must match the way the
// trial balance writes its amounts.
std::string dutch(const core::Decimal& amount) {
  std::string text = amount.rescale(2).value_or(amount).to_string();
  text[text.find('.')] = ',';
  return text;
}

// Account -> (debit, credit) of every line of the read file, in the Dutch
// form, accounts with neither left out.
std::map<std::string, std::pair<std::string, std::string>> read_back_sums(
    const xaf::ParsedAuditfile& file) {
  std::map<std::string, std::pair<core::Decimal, core::Decimal>> sums;
  auto add = [&](const std::string& account, const core::Decimal& amount,
                 storage::DebitCredit side) {
    // The first line of an account creates its pair of sums. `to` refers to one of the two in the
    // map, so the addition below changes the stored sum.
    auto& [debit, credit] = sums[account];
    auto& to = side == storage::DebitCredit::Debit ? debit : credit;
    to = *to.checked_add(amount);
  };
  for (const auto& t : file.transactions) {
    for (const auto& l : t.lines) add(l.account_id, l.amount, l.debit_credit);
  }
  // The opening balance is added to the movements because the trial balance columns include it.
  // Without it, accounts carried over from the year before would differ.
  if (file.opening_balance) {
    for (const auto& l : file.opening_balance->lines) add(l.account_id, l.amount, l.debit_credit);
  }
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& [account, dc] : sums) {
    if (dc.first.is_zero() && dc.second.is_zero()) continue;
    out[account] = {dutch(dc.first), dutch(dc.second)};
  }
  return out;
}

TEST_F(BundleRoutesTest, DownloadPassesUnzipAndXmllintAndAgreesWithItsAuditFile) {
  // The numbers are the company's own; company `default`'s never stand in.
  put_setting("default", "company_vat", "NL999999999B99");
  // `exportbv` gets a KvK number but no VAT number, while `default` has one. The README must
  // therefore show the first and have no `BTW-nummer` line at all.
  put_setting("exportbv", "company_kvk", "87654321");
  auto r = download(root_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/zip");
  EXPECT_NE(std::string(r.headers.get("content-disposition").value_or(""))
                .find("accountant-bundle-exportbv-2025.zip"),
            std::string::npos);
  const std::filesystem::path archive = write_file("bundle.zip", r.body);
  std::string report;
  ASSERT_TRUE(tallvane::testing::zip_tests_clean(archive, &report)) << report;
  const std::string b = std::to_string(company_.receipts_booking);
  // The order counts, as the lists are compared as vectors. Both receipts hang on the same booking
  // and are both called `factuur.pdf`, so the second gets its document id in the name to keep the
  // entries apart.
  const std::vector<std::string> names = {
      "xaf-2025.xml", "proefbalans-2025.csv", "README.txt", "documents/" + b + "__factuur.pdf",
      "documents/" + b + "__" + company_.receipt_documents.at(1) + "__factuur.pdf"};
  EXPECT_EQ(tallvane::testing::zip_entry_names(r.body), names);
  for (const tallvane::testing::ZipEntryInfo& entry : tallvane::testing::zip_directory(r.body)) {
    EXPECT_EQ(entry.method, 8) << entry.name;
    // A DOS date keeps the years since 1980 above bit 8, the month in bits 5 to 8 and the day in
    // bits 0 to 4, so (1 << 5) | 1 = 33 is 1 January 1980. A fixed stamp keeps the time of the
    // build out of the archive, which the comparison of a mailed bundle with a later download
    // relies on.
    EXPECT_EQ(entry.dos_date, (1 << 5) | 1) << entry.name;  // 1980-01-01
    EXPECT_EQ(entry.dos_time, 0) << entry.name;
  }
  EXPECT_EQ(tallvane::testing::zip_entry_bytes(archive, names[3]), "%PDF-1.4 eerste bon\n%%EOF\n");
  EXPECT_EQ(tallvane::testing::zip_entry_bytes(archive, names[4]), "%PDF-1.4 tweede bon\n%%EOF\n");

  const std::string readme = tallvane::testing::zip_entry_bytes(archive, "README.txt");
  EXPECT_NE(readme.find("Bedrijf:        Export & Zonen BV\n"), std::string::npos) << readme;
  EXPECT_NE(readme.find("KvK-nummer:     87654321\n"), std::string::npos) << readme;
  EXPECT_EQ(readme.find("BTW-nummer"), std::string::npos) << readme;
  EXPECT_NE(readme.find("Boekingen:      " + std::to_string(company_.posted_bookings) + "\n"),
            std::string::npos)
      << readme;
  // A document that was removed is still accounted for in the README, by name and by id.
  EXPECT_NE(readme.find(": " + company_.removed_document_name + " (document " +
                        company_.removed_document + ")\n"),
            std::string::npos)
      << readme;

  // The schema check returns its errors as text, so an empty string means the file is valid.
  const std::string xaf = tallvane::testing::zip_entry_bytes(archive, "xaf-2025.xml");
  EXPECT_EQ(tallvane::testing::xaf_schema_errors(xaf, std::filesystem::path(TALLVANE_TESTDATA_DIR) /
                                                          "xaf" / "XmlAuditfileFinancieel3.2.xsd"),
            "");
  // Read back, the audit file's sums per account are the proefbalans's, to the cent.
  auto parsed = tallvane::xaf::read_auditfile(xaf);
  ASSERT_TRUE(parsed) << parsed.error().display();
  const auto from_csv =
      proefbalans_sums(tallvane::testing::zip_entry_bytes(archive, "proefbalans-2025.csv"));
  // Two empty maps would be equal, so the comparison only means something once the trial balance
  // is known to have rows.
  EXPECT_FALSE(from_csv.empty());
  EXPECT_EQ(from_csv, read_back_sums(*parsed));
}

// The classic end record of a zip counts entries in 16 bits, up to 65,535. With the five usual
// entries this archive has 65,545, which would wrap round to 9 in that field, so it needs the
// ZIP64 records.
TEST_F(BundleRoutesTest, ABundleOfMoreDocumentsThanTheEndRecordCountsOpensWhole) {
  // A web shop's year: an invoice on every order, more than 65,535 of them.
  constexpr std::int64_t kDocuments = 65'540;
  // The recursive query yields the numbers 1 to 65,540, the last one included, and attaches each
  // document to the same booking. Every document has its own number as content, so an entry can be
  // matched to its name afterwards.
  ASSERT_TRUE(db().execute(
      "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, "
      "data) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "SELECT 'order-' || i, 'exportbv', ?1, 'order-' || i || '.pdf', 'application/pdf', "
      "length('%PDF ' || i), CAST('%PDF ' || i AS BLOB) FROM n",
      {company_.receipts_booking, kDocuments}));
  // 65,540 entries take longer than a client's usual half minute under the
  // sanitizers on a busy machine.
  http::ClientOptions patient;
  patient.timeout = std::chrono::minutes(5);
  // Goes through its own client instead of `download`, as the longer time-out is set on the
  // client.
  auto sent = http::Client(patient).get(
      "http://127.0.0.1:" + std::to_string(port_) +
          "/api/v1/exports/accountant?company_id=exportbv&year=2025",
      session_headers(root_));
  ASSERT_TRUE(sent) << sent.error().message;
  const http::ClientResponse& r = *sent;
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  const std::filesystem::path archive = write_file("busy-year.zip", r.body);
  const std::vector<std::string> names = tallvane::testing::zip_python_names(archive);
  // The audit file, the trial balance, the README and the two receipts besides.
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kDocuments) + 5);
  const std::string b = std::to_string(company_.receipts_booking);
  const std::set<std::string> held(names.begin(), names.end());
  // The first and the last of the added documents stand in for the rest, the last one lying beyond
  // the 16-bit count.
  for (const std::string& name :
       {std::string("xaf-2025.xml"), std::string("README.txt"), "documents/" + b + "__order-1.pdf",
        "documents/" + b + "__order-65540.pdf"}) {
    EXPECT_TRUE(held.contains(name)) << name;
  }
  std::string report;
  // The report can be very long for this many entries, so only its last 500 characters are
  // printed.
  EXPECT_TRUE(tallvane::testing::zip_tests_clean(archive, &report))
      << report.substr(report.size() > 500 ? report.size() - 500 : 0);
  EXPECT_EQ(tallvane::testing::zip_entry_bytes(archive, "documents/" + b + "__order-65540.pdf"),
            "%PDF 65540");
}

TEST_F(BundleRoutesTest, QueryDecodingAndKeys) {
  auto without = download(root_, "&include_attachments=false");
  ASSERT_EQ(without.status, 200) << without.body;
  EXPECT_EQ(tallvane::testing::zip_entry_names(without.body),
            (std::vector<std::string>{"xaf-2025.xml", "proefbalans-2025.csv", "README.txt"}));

  struct Case {
    bool linked;
    std::string query;
    int status;
    // Only the start of the body is compared, so the detail after a decoding message may be left
    // open, as for `include_attachments=1`.
    std::string body_start;
  };
  // `include_attachments` takes `false` but not `1`, and a repeated key is refused instead of the
  // last one winning. Decoding errors are plain text, while the missing right answers with a JSON
  // body, also with status 400.
  const std::vector<Case> cases = {
      {false, "company_id=exportbv", 400,
       "Failed to deserialize query string: missing field `year`"},
      {false, "company_id=exportbv&year=2025&include_attachments=1", 400,
       "Failed to deserialize query string: "},
      {false, "company_id=exportbv&year=2025&year=2026", 400,
       "Failed to deserialize query string: duplicate field `year`"},
      {true, "company_id=exportbv&year=2025", 400, "{\"error\":\"error.permission_denied\""},
  };
  for (const Case& c : cases) {
    auto r = as(c.linked ? linked_ : root_, "GET", "/api/v1/exports/accountant?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.query << " " << r.body;
  }
}

TEST_F(BundleRoutesTest, BuildsRunOnePerCallerAndAFewPerInstallation) {
  auto answer_of = [](const http::ClientResponse& r) { return json::parse(r.body, nullptr, false); };
  {
    // A build of the caller's own still runs: his next one is refused.
    auto mine = export_builds_->enter("user:root");
    // The test takes the place directly, under the key the server uses for this user's session,
    // and keeps it as long as `mine` lives. No real build has to be caught while it runs.
    ASSERT_TRUE(mine);
    auto refused = download(root_);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(answer_of(refused).value("error_key", ""), "error.export.busy") << refused.body;
    EXPECT_EQ(answer_of(refused)["error_params"].value("limit", ""), "1") << refused.body;
    EXPECT_EQ(refused.headers.get("retry-after").value_or(""), "5");
    // Every build of an archive takes the same places.
    struct Route {
      std::string method, target, body;
    };
    const std::vector<Route> routes = {
        {"GET", "/api/v1/exports/full?company_id=exportbv", ""},
        {"GET", "/api/v1/xaf/export?company_id=exportbv&year=2025", ""},
        {"POST", "/api/v1/workbench/bulk-jaarrekening",
         R"({"company_ids":["exportbv"],"fiscal_year":2025})"},
        {"POST", "/api/v1/exports/accountant/email",
         R"({"company_id":"exportbv","year":2025,"to":"accountant@kantoor.test"})"},
        // The database read into memory whole.
        {"GET", "/api/v1/companies/backup", ""},
        {"GET", "/api/v1/companies/backup-sql", ""},
        {"GET", "/api/v1/settings/backup/download", ""},
    };
    // Every route here must be refused while that single place is held. A new route that builds an
    // archive belongs in the list.
    for (const Route& route : routes) {
      auto busy = as(root_, route.method, route.target, route.body);
      EXPECT_EQ(busy.status, 503) << route.target << " " << busy.body;
      EXPECT_EQ(answer_of(busy).value("error_key", ""), "error.export.busy") << route.target;
    }
    // Another caller's build is not held up by it.
    add_user("other", {{"exportbv", "Admin"}}, {"exportbv"});
    // `mine` is still held at this point, so the place of one caller does not block another.
    EXPECT_EQ(download(add_session("other")).status, 200);
  }
  {
    // The installation's places all taken by others: refused with its limit.
    std::vector<CallerPlaces::Entered> others;
    // Each place is taken under a different key, since one caller gets only one. `root` holds none
    // himself, so his refusal must come from the total, and the limit in the answer says which of
    // the two applied.
    for (std::size_t i = 0; i < kExportBuildsAtOnce; ++i) {
      others.push_back(export_builds_->enter("user:someone-" + std::to_string(i)));
      ASSERT_TRUE(others.back());
    }
    auto refused = download(root_);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(answer_of(refused)["error_params"].value("limit", ""),
              std::to_string(kExportBuildsAtOnce))
        << refused.body;
  }
  // Every place given back: the build runs.
  EXPECT_EQ(download(root_).status, 200);
}

// `SetUp` asks `trusts_test_ca` after construction, so this override is the one that decides which
// routes are started.
class BundleMailTlsTest : public BundleRoutesTest {
 protected:
  bool trusts_test_ca() const override { return true; }
};

TEST_F(BundleMailTlsTest, MailedOverStartTlsTheAttachmentIsTheDownload) {
  use_starttls();
  put_setting("exportbv", "accountant_email", kBundleAccountant);
  // Messages are numbered from 1 per listener, so whatever count was there before, the new one is
  // `before + 1`.
  const int before = smtp_->message_count("starttls");
  // The clerk names no recipient, so the bundle goes to the accountant in the settings.
  auto r = mail(clerk_, {{"year", 2025}});
  ASSERT_EQ(r.status, 200) << r.body;
  // This is a second build, made after the mailed one. The byte comparison below therefore holds
  // only if two builds of the same books give the same archive.
  auto downloaded = download(clerk_);
  ASSERT_EQ(downloaded.status, 200);
  // `ordered_json` keeps its members in the order given, so comparing the dumped text checks the
  // order of the answer too.
  EXPECT_EQ(r.body, json({{"status", "sent"},
                          {"to", kBundleAccountant},
                          {"filename", "accountant-bundle-exportbv-2025.zip"},
                          {"size_bytes", downloaded.body.size()}})
                        .dump());

  ASSERT_EQ(smtp_->message_count("starttls"), before + 1);
  const std::string message = smtp_->message("starttls", before + 1);
  EXPECT_NE(smtp_->envelope("starttls", before + 1).find(kBundleAccountant), std::string::npos);
  // The subject holds a dash outside ASCII, so it travels as encoded words and has to be decoded
  // before it can be compared.
  EXPECT_EQ(tallvane::mailbox::decode_smtp_test_words(
                tallvane::mailbox::smtp_test_header(message, "Subject")),
            "Administratie 2025 \u2014 Export & Zonen BV");
  const auto files = tallvane::mailbox::smtp_test_attachments(message);
  ASSERT_EQ(files.size(), 1U);
  // Compared inside `EXPECT_TRUE`, so a difference does not print two whole archives.
  EXPECT_TRUE(files[0] == downloaded.body) << "the attachment differs from the download";
  EXPECT_NE(message.find("accountant-bundle-exportbv-2025.zip"), std::string::npos);
  EXPECT_NE(message.find("application/zip"), std::string::npos);
}

TEST_F(BundleRoutesTest, MailingRefusals) {
  struct Case {
    std::string name;
    const std::string* token;
    json body;
    bool accountant_set;
    int status;
    std::string error_key;
  };
  // No SMTP host is configured, so `error.email_send_failed` shows that a request passed the
  // checks on recipient and rights and got as far as sending. The clerk gets there when he names
  // the accountant but is refused for any other address, while `root` gets there with both.
  const std::vector<Case> cases = {
      {"no recipient", &root_, {{"year", 2025}}, false, 400, "error.accountant_email_missing"},
      {"empty to, no accountant",
       &root_,
       {{"year", 2025}, {"to", ""}},
       false,
       400,
       "error.accountant_email_missing"},
      {"another recipient without admin.settings",
       &clerk_,
       {{"year", 2025}, {"to", "ander@elders.test"}},
       true,
       400,
       "error.permission_denied"},
      {"no report.export", &linked_, {{"year", 2025}}, true, 400, "error.permission_denied"},
      {"the accountant by name, no smtp host",
       &clerk_,
       {{"year", 2025}, {"to", kBundleAccountant}},
       true,
       400,
       "error.email_send_failed"},
      {"another recipient with admin.settings, no smtp host",
       &root_,
       {{"year", 2025}, {"to", "ander@elders.test"}},
       true,
       400,
       "error.email_send_failed"},
  };
  for (const Case& c : cases) {
    // The setting would otherwise stay from the case before, and a case without an accountant
    // would find one.
    exec("DELETE FROM settings WHERE company_id = 'exportbv' AND key = 'accountant_email'");
    if (c.accountant_set) put_setting("exportbv", "accountant_email", kBundleAccountant);
    auto r = mail(*c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const json answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.value("error_key", ""), c.error_key) << c.name << ": " << r.body;
    if (c.error_key == "error.email_send_failed") {
      EXPECT_EQ(answer["error_params"],
                (json{{"reason", "Email not configured (smtp_host is empty)"}}))
          << c.name;
    }
  }
  // Company `default`'s accountant is never another company's.
  exec("DELETE FROM settings WHERE company_id = 'exportbv' AND key = 'accountant_email'");
  put_setting("default", "accountant_email", kBundleAccountant);
  auto r = mail(root_, {{"year", 2025}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("error.accountant_email_missing"), std::string::npos) << r.body;
}

// All twenty mailings fail for want of a recipient, yet they count: the limit is on attempts and
// not on messages sent. The twenty-first gets 429 instead of 400.
TEST_F(BundleRoutesTest, MailingsAreRateLimited) {
  for (int i = 0; i < 20; ++i) {
    auto r = mail(root_, {{"year", 2025}});
    ASSERT_EQ(r.status, 400) << i << " " << r.body;
  }
  auto r = mail(root_, {{"year", 2025}});
  EXPECT_EQ(r.status, 429) << r.body;
}

}  // namespace
}  // namespace tallvane::api::testing

namespace tallvane::api::testing {
namespace {

// A download that reads the answer's head and then nothing more, on a
// socket with a small receive window, as a reader at a byte a second does.
class SlowDownload {
 public:
  SlowDownload(std::uint16_t port, const std::string& request)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Set before `connect`, because the window the client offers is settled from the handshake on.
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `ADD_FAILURE` is used because the fatal assertions return from the function and cannot stand
    // in a constructor. `MSG_NOSIGNAL` turns a connection already closed into an error instead of
    // a signal that ends the test program.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      ADD_FAILURE() << "the download could not be asked for";
    }
  }
  ~SlowDownload() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the socket, so a copy would close the same descriptor twice.
  SlowDownload(const SlowDownload&) = delete;
  SlowDownload& operator=(const SlowDownload&) = delete;

  // Whether the server closed the connection: what is left to read ends (or
  // is reset) within 10 s.
  bool closed() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[16 * 1024];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      // Waits a second at a time so the deadline is looked at again even when nothing arrives.
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly end and a negative result a reset. Either shows only after the bytes
      // already received have been read, which is why the loop throws them away.
      if (n <= 0) return true;
    }
    return false;
  }

  // The answer's status line and headers, read a byte at a time so nothing
  // of the body is taken; empty when none came within 60 s.
  std::string head() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      // The 60 s count anew for each byte. When the wait runs out or the connection ends halfway,
      // the part read so far is returned.
      if (::poll(&p, 1, 60'000) <= 0) break;
      char c = 0;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      out += c;
    }
    return out;
  }

 private:
  int fd_;
};

class SlowExportTest : public BundleRoutesTest {
 protected:
  void SetUp() override {
    // Must come before the base `SetUp`, which starts the server.
    download_stall_ = stall();
    BundleRoutesTest::SetUp();
    // An audit file of several MiB: more than the sockets' buffers take.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
        "INSERT INTO relations (company_id, id, name, street_address_street, "
        "street_address_city) SELECT 'exportbv', 'R' || i, 'Relatie ' || i || ' ' || "
        "hex(randomblob(40)), hex(randomblob(80)), 'Utrecht' FROM n");
    // Several users are needed because places are counted per caller.
    for (int i = 0; i < 3; ++i) {
      const std::string name = "traag" + std::to_string(i);
      add_user(name, {{"exportbv", "Admin"}}, {"exportbv"});
      slow_.push_back(add_session(name));
    }
  }

  // A request written out by hand for the raw socket. It does not ask for the connection to be
  // closed, so a close seen by the client was the server's decision.
  std::string audit_file_request(const std::string& token) const {
    return "GET /api/v1/xaf/export?company_id=exportbv&year=2025 HTTP/1.1\r\nhost: "
           "127.0.0.1\r\nx-session-id: " +
           token + "\r\n\r\n";
  }

  // A reader who takes nothing is cut off after this: here longer than any
  // test waits.
  virtual std::chrono::milliseconds stall() const { return std::chrono::minutes(5); }

  std::vector<std::string> slow_;
};

class StalledExportTest : public SlowExportTest {
 protected:
  std::chrono::milliseconds stall() const override { return std::chrono::milliseconds(500); }
};

// The status code follows the 9 characters of `HTTP/1.1 `, so 12 are needed to hold it. A missing
// or cut-off head gives 0, which fails the comparison with 200 instead of throwing.
int head_status(const std::string& head) {
  return head.size() >= 12 && head.starts_with("HTTP/1.1 ") ? std::stoi(head.substr(9, 3)) : 0;
}

// The vector keeps the three sockets open, with their bodies unread, until the test ends. The
// stall time is five minutes here, so the bundle cannot succeed merely because the server cut the
// others off.
TEST_F(SlowExportTest, ThreeSlowDownloadsOfAnAuditFileLeaveAnotherUsersBundleAnswering) {
  std::vector<std::unique_ptr<SlowDownload>> downloads;
  for (const std::string& token : slow_) {
    downloads.push_back(std::make_unique<SlowDownload>(port_, audit_file_request(token)));
    const std::string head = downloads.back()->head();
    ASSERT_EQ(head_status(head), 200) << head;
    EXPECT_NE(head.find("content-length: "), std::string::npos) << head;
  }
  // While the three are (not) read, another user's bundle is built and sent.
  auto bundle = download(root_);
  EXPECT_EQ(bundle.status, 200) << bundle.body.substr(0, 300);
  EXPECT_EQ(bundle.headers.get("content-type").value_or(""), "application/zip");
}

TEST_F(SlowExportTest, ACallerHoldsAFewFinishedFilesOpenAtOnce) {
  std::vector<std::unique_ptr<SlowDownload>> downloads;
  for (std::size_t i = 0; i < kExportDownloadsPerCaller; ++i) {
    downloads.push_back(std::make_unique<SlowDownload>(port_, audit_file_request(slow_[0])));
    // Waiting for the head means the build is over before the next one is asked for. Otherwise the
    // request could be refused for a running build instead of for open files.
    ASSERT_EQ(head_status(downloads.back()->head()), 200);
  }
  // The caller's finished files are all open: the next is refused, naming the limit.
  auto refused = as(slow_[0], "GET", "/api/v1/exports/accountant?company_id=exportbv&year=2025");
  EXPECT_EQ(refused.status, 503) << refused.body.substr(0, 300);
  const json body = json::parse(refused.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << refused.body.substr(0, 300);
  EXPECT_EQ(body.value("error_key", ""), "error.export.busy") << refused.body;
  EXPECT_EQ(body["error_params"].value("limit", ""), std::to_string(kExportDownloadsPerCaller));
  EXPECT_EQ(refused.headers.get("retry-after").value_or(""), "5");
  // Another caller is not held up by them.
  EXPECT_EQ(download(slow_[1]).status, 200);
}

TEST_F(StalledExportTest, AStalledDownloadIsCutOffAndItsPlaceGivenBack) {
  std::vector<std::unique_ptr<SlowDownload>> downloads;
  // One after the other: a caller's builds run one at a time.
  for (std::size_t i = 0; i < kExportDownloadsPerCaller; ++i) {
    downloads.push_back(std::make_unique<SlowDownload>(port_, audit_file_request(slow_[0])));
    ASSERT_EQ(head_status(downloads.back()->head()), 200);
  }
  // Nothing more is read: the server cuts them off, and the caller's places
  // are free again long before a connection's idle time-out.
  int status = 0;
  // Early tries may still be refused while the places are held. A hundred tries with 200 ms
  // between them give the server at least 20 s.
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    status = as(slow_[0], "GET", "/api/v1/exports/accountant?company_id=exportbv&year=2025").status;
  }
  EXPECT_EQ(status, 200);
  // Checked only now, because `closed` reads from the socket. Reading earlier would have let the
  // download move on and it would no longer be stalled.
  for (auto& d : downloads) EXPECT_TRUE(d->closed());
}

// An HTTP/2 download (prior knowledge) that takes the answer's head and then
// nothing more. Its stream window stays at 4 KiB, so the server can send no
// more of the body than that; or, `wide_open`, the windows are opened as far
// as they go and the client stops reading its socket instead (a small
// receive buffer), so the server's writes of the body stop.
class SlowH2Download {
 public:
  // Only queues the settings and the request; nothing is sent until `pump_until` runs. If the
  // connection fails, `session_` stays empty, and `status` then returns 0 without waiting.
  SlowH2Download(std::uint16_t port, const std::string& path, const std::string& token,
                 bool wide_open = false)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (wide_open) {
      const int small = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "no connection for the download";
      return;
    }
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &SlowH2Download::on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &SlowH2Download::on_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // By default nghttp2 reopens the windows as data is taken in, and the 4 KiB window would never
    // stay shut.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session* raw = nullptr;
    nghttp2_session_client_new2(&raw, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    session_.reset(raw);
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                        wide_open ? NGHTTP2_MAX_WINDOW_SIZE : 4096u};
    nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, &window, 1);
    if (wide_open) {
      // The setting above covers stream windows only. The window of the connection, stream 0,
      // starts at 65,535 and is raised separately by 2,147,483,647 − 65,535 = 2,147,418,112, which
      // brings it exactly to the maximum; anything more would be a flow control error.
      nghttp2_submit_window_update(
          raw, NGHTTP2_FLAG_NONE, 0,
          NGHTTP2_MAX_WINDOW_SIZE - NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE);
    }
    // HTTP/2 wants the fields with a colon ahead of the ordinary ones. The strings must live until
    // the request is submitted, when nghttp2 makes its own copies.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "GET"},
        {":scheme", "http"},
        {":authority", "127.0.0.1:" + std::to_string(port)},
        {":path", path},
        {"x-session-id", token}};
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()),
                               reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    id_ = nghttp2_submit_request(raw, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id_ < 0) ADD_FAILURE() << "the download could not be asked for";
  }
  ~SlowH2Download() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlowH2Download(const SlowH2Download&) = delete;
  SlowH2Download& operator=(const SlowH2Download&) = delete;

  // The answer's status; 0 when none came within 60 s.
  int status() {
    // Also stops when the stream closes without a status, so a reset does not cost the full
    // minute.
    pump_until([this] { return status_ != 0 || closed_; }, std::chrono::seconds(60));
    return status_;
  }

  // Whether the server ended the download within 10 s: the stream reset, or
  // the connection closed (what is left to read is read meanwhile).
  bool ended() {
    pump_until([this] { return closed_ || eof_; }, std::chrono::seconds(10));
    // A stream that closes without an error code was delivered whole, so it does not count as cut
    // off.
    return (closed_ && close_code_ != NGHTTP2_NO_ERROR) || eof_;
  }

  // The stream's RST_STREAM code when the server reset it within 10 s.
  std::optional<std::uint32_t> reset_code() {
    pump_until([this] { return closed_; }, std::chrono::seconds(10));
    // A connection that ends without a reset gives no code. A stream that finished normally gives
    // `NGHTTP2_NO_ERROR`, so the caller still has to compare the value.
    if (!closed_) return std::nullopt;
    return close_code_;
  }

 private:
  struct SessionDel {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
  };

  template <class Done>
  void pump_until(Done done, std::chrono::seconds limit) {
    // Drives the session by hand: sends what nghttp2 has queued, feeds it what arrives, and looks
    // at `done` after each round. The callbacks run inside this loop, so the fields they set
    // change only while it runs. Between calls nothing is read or acknowledged, which is what
    // stalls the download.
    if (!session_) return;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      const uint8_t* data = nullptr;
      ssize_t n = 0;
      while ((n = nghttp2_session_mem_send(session_.get(), &data)) > 0) {
        if (::send(fd_, data, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The wait is cut into pieces of 200 ms so that `limit` is kept when the server stays
      // silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      std::array<uint8_t, 16 * 1024> buf{};
      const ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      if (got <= 0) {
        eof_ = true;
        return;
      }
      // A negative result means the session cannot go on. `eof_` stays false then, as the server
      // did not close the connection.
      if (nghttp2_session_mem_recv(session_.get(), buf.data(), static_cast<std::size_t>(got)) < 0) {
        return;
      }
    }
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user_data) {
    auto& self = *static_cast<SlowH2Download*>(user_data);
    if (frame->hd.stream_id != self.id_) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self.status_ = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }

  // Called both when a stream finishes and when it is reset; only the code tells them apart.
  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t code, void* user_data) {
    auto& self = *static_cast<SlowH2Download*>(user_data);
    if (stream_id != self.id_) return 0;
    self.closed_ = true;
    self.close_code_ = code;
    return 0;
  }

  int fd_;
  std::unique_ptr<nghttp2_session, SessionDel> session_;
  // No stream has the number -1, so the callbacks match nothing before the request is submitted.
  std::int32_t id_ = -1;
  int status_ = 0;
  bool closed_ = false;
  bool eof_ = false;
  std::uint32_t close_code_ = 0;
};

TEST_F(StalledExportTest, AStalledHttp2DownloadIsResetAndItsPlaceGivenBack) {
  const std::string path = "/api/v1/xaf/export?company_id=exportbv&year=2025";
  std::vector<std::unique_ptr<SlowH2Download>> downloads;
  for (std::size_t i = 0; i < kExportDownloadsPerCaller; ++i) {
    downloads.push_back(std::make_unique<SlowH2Download>(port_, path, slow_[0]));
    ASSERT_EQ(downloads.back()->status(), 200);
  }
  // Their windows stay shut: the server resets the streams, and the caller's
  // places are free again while the connections are still open.
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    status = as(slow_[0], "GET", "/api/v1/exports/accountant?company_id=exportbv&year=2025").status;
  }
  EXPECT_EQ(status, 200);
  // The reset is read only after the place was given back. It must arrive as a frame on a
  // connection that is still open, since a plain close would leave the code empty and fail the
  // test.
  for (auto& d : downloads) {
    const std::optional<std::uint32_t> code = d->reset_code();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  }
}

// Here flow control leaves room and the full socket is what stops the server. A reset frame might
// not get through such a connection either, so `ended` accepts a closed connection as well as a
// reset stream.
TEST_F(StalledExportTest, AnHttp2DownloadWhoseSocketIsNotReadIsEndedAndItsPlaceGivenBack) {
  const std::string path = "/api/v1/xaf/export?company_id=exportbv&year=2025";
  std::vector<std::unique_ptr<SlowH2Download>> downloads;
  for (std::size_t i = 0; i < kExportDownloadsPerCaller; ++i) {
    downloads.push_back(std::make_unique<SlowH2Download>(port_, path, slow_[0], true));
    ASSERT_EQ(downloads.back()->status(), 200);
  }
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    status = as(slow_[0], "GET", "/api/v1/exports/accountant?company_id=exportbv&year=2025").status;
  }
  EXPECT_EQ(status, 200);
  for (auto& d : downloads) EXPECT_TRUE(d->ended());
}

}  // namespace
}  // namespace tallvane::api::testing
