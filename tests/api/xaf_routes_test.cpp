// The audit-file routes through the server with the samples in tests/data/xaf:
// the peek, imports refused with nothing left behind, a corrected copy whose
// trial balance is the file's own sums, the same bytes refused a second time,
// the form part named "file" as the upload, the mode's exact spelling, bookings
// a hard rule holds, an entity bomb and the rate-limit scopes.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "approvals/engine.hpp"
#include "approvals/seam.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "http_client/client.hpp"
#include "journal/approval_seam.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

using XafJson = core::json::Json;

std::string xaf_test_file(const std::string& name) {
  return tallvane::testing::read_file(std::filesystem::path(TALLVANE_TESTDATA_DIR) / "xaf" / name);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. `from` must not be empty: an empty string is found at every position and the
// loop would not end. Text that does not occur leaves the copy unchanged without a failure.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The realistic sample with both of its faults put right.
std::string corrected_sample() {
  std::string xml = xaf_test_file("xaf-3.2-sample-with-findings.xaf");
  // The 0.80 evens out booking 2025-0003. The relation swapped in below cures booking 2025-0002,
  // whose D9999 the import does not know.
  xml = replace_all(xml, "<amnt>836.00</amnt>", "<amnt>836.80</amnt>");
  return replace_all(xml, "<custSupID>D9999</custSupID>", "<custSupID>D1001</custSupID>");
}

// Debit minus credit per account over the opening balance and every booking
// line, read from the XML itself.
std::map<std::string, std::string> xml_balances(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str()));
  std::map<std::string, core::Decimal> sums;
  // Opening lines and booking lines carry the same child elements, so one loop serves both. The
  // `//` finds them at any depth, whichever journal they stand in.
  for (const char* kind : {"//obLine", "//trLine"}) {
    for (const pugi::xpath_node& node : doc.select_nodes(kind)) {
      const pugi::xml_node line = node.node();
      const std::string account = line.child_value("accID");
      auto amount = core::Decimal::parse(line.child_value("amnt"));
      EXPECT_TRUE(amount) << line.child_value("amnt");
      // The first line of an account creates its entry here, so accounts need no list beforehand.
      core::Decimal& sum = sums[account];
      // Amounts carry no side of their own: "D" adds and anything else subtracts. A debit of
      // 100.00 and a credit of 30.00 on one account leave 70.00, and an account with more credit
      // than debit ends negative.
      sum = std::string(line.child_value("amntTp")) == "D" ? sum + *amount : sum - *amount;
    }
  }
  std::map<std::string, std::string> out;
  for (const auto& [account, sum] : sums) out[account] = sum.to_string();
  return out;
}

// Signs in one administrator but does not start the server: each test calls start() itself, which
// lets a test install the approval engine first.
class XafRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("root", {{"default", "Admin"}}, {"default"});
    root_ = add_session("root");
  }
  void TearDown() override {
    // These hooks are set through free functions and belong to no fixture object. Clearing them
    // after each test keeps an engine installed by one test from holding the bookings of the next.
    journal::set_transaction_rule_matcher(nullptr);
    journal::set_approver_notifier(nullptr);
    approvals::set_entity_approval_step(nullptr);
    ApiTest::TearDown();
  }

  // Sends a real multipart request over the loopback address. A transport failure is recorded as a
  // test failure and the caller gets an empty response, so its own checks still run.
  http::ClientResponse post_form(const std::string& target,
                                 std::vector<http::MultipartBody::Part> parts) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    request.headers = session_headers(root_);
    request.body = http::MultipartBody{std::move(parts)};
    http::ClientOptions options;
    options.timeout = std::chrono::minutes(2);
    auto response = http::Client(std::move(options)).send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response.value_or(http::ClientResponse{});
  }
  // The part must be named "file", the name the routes look for; the file name sent along is the
  // same for every upload.
  http::ClientResponse send_file(const std::string& target, const std::string& content) {
    return post_form(target, {{"file", content, "administratie.xaf", std::nullopt}});
  }

  // Parsing runs with exceptions off: an answer that is not JSON comes back as a discarded value
  // instead of throwing here.
  static XafJson body_of(const http::ClientResponse& r) {
    return XafJson::parse(r.body, nullptr, false);
  }

  // Rows per table of everything an import may write.
  std::map<std::string, std::int64_t> table_counts() {
    // Tests compare the whole map before and after a request, so a failure shows which table
    // gained or lost rows. Counts say nothing about values changed within a row.
    std::map<std::string, std::int64_t> out;
    for (const char* table :
         {"companies", "fiscal_periods", "relations", "relation_bank_accounts", "ledger_accounts",
          "vat_codes", "journals", "transactions", "transaction_lines", "approval_requests",
          "pending_changes", "xaf_imports", "groups", "user_companies"}) {
      out[table] = count(std::string("SELECT COUNT(*) FROM ") + table);
    }
    return out;
  }

  std::string root_;
};

TEST_F(XafRoutesTest, TheStandInOfTheOfficialFilePeeksButDoesNotImport) {
  start();
  const std::string file = xaf_test_file("voorbeeldbedrijf-2016.xaf");
  // The peek answers 200 although the file has a booking that does not balance: that check belongs
  // to the import, which refuses the same bytes below.
  auto peek = send_file("/api/v1/xaf/peek", file);
  ASSERT_EQ(peek.status, 200) << peek.body;
  const XafJson seen = body_of(peek);
  EXPECT_EQ(seen.value("fiscal_year", 0), 2016);
  EXPECT_EQ(seen.value("company_name", ""), "Voorbeeldbedrijf");

  const auto before = table_counts();
  auto refused = send_file("/api/v1/xaf/import?company_id=vb2016", file);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(body_of(refused).value("error_key", ""), "error.xaf.booking_not_balanced")
      << refused.body;
  EXPECT_EQ(table_counts(), before);
  // The equal counts above already rule out new rows; these two queries tie the result to the id
  // named in the request.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'vb2016'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'vb2016'"), 0);
}

TEST_F(XafRoutesTest, TheRealisticSampleIsRefusedAndItsCorrectedCopyBalancesAsTheFile) {
  start();
  const std::string faulty = xaf_test_file("xaf-3.2-sample-with-findings.xaf");
  const auto before = table_counts();
  // Each fault alone refuses the file, naming its booking.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {replace_all(faulty, "<custSupID>D9999</custSupID>", "<custSupID>D1001</custSupID>"),
       "error.xaf.booking_not_balanced|nr=2025-0003"},
      {replace_all(faulty, "<amnt>836.00</amnt>", "<amnt>836.80</amnt>"),
       "error.xaf.unknown_relation|nr=2025-0002"},
      {faulty, "error.xaf."},
  };
  for (const auto& [file, error] : faults) {
    auto refused = send_file("/api/v1/xaf/import?company_id=bakker", file);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_TRUE(body_of(refused).value("error", "").starts_with(error)) << refused.body;
    // Checked after every refusal: company "bakker" must not linger, because the import below uses
    // the same id and has to create the company itself.
    EXPECT_EQ(table_counts(), before);
  }

  const std::string corrected = corrected_sample();
  auto imported = send_file("/api/v1/xaf/import?company_id=bakker", corrected);
  ASSERT_EQ(imported.status, 200) << imported.body;
  const XafJson answer = body_of(imported);
  EXPECT_EQ(answer.value("status", ""), "imported");
  EXPECT_EQ(answer.value("fiscal_year", 0), 2025);

  auto trial = as(root_, "GET",
                  "/api/v1/reports/trial-balance?company_id=bakker&fiscal_year=2025&date=2025-12-31");
  ASSERT_EQ(trial.status, 200) << trial.body;
  const XafJson trial_body = body_of(trial);
  std::map<std::string, std::string> reported;
  for (const XafJson& line : trial_body.at("lines")) {
    // Reading the amount and writing it out again gives both sides the spelling of
    // Decimal::to_string, so the maps can be compared as text.
    const core::Decimal balance = *core::Decimal::parse(line.value("balance", "0"));
    if (!balance.is_zero()) reported[line.value("account_id", "")] = balance.to_string();
  }
  std::map<std::string, std::string> expected = xml_balances(corrected);
  // Accounts that net to zero are dropped here as they were from the report, so it does not matter
  // whether the report lists them.
  std::erase_if(expected, [](const auto& e) { return core::Decimal::parse(e.second)->is_zero(); });
  EXPECT_EQ(reported, expected);
  // Two empty maps would be equal as well; this makes sure the comparison above had figures in it.
  EXPECT_FALSE(expected.empty());

  // The same bytes again: refused, nothing booked twice.
  const auto imported_once = table_counts();
  auto again = send_file("/api/v1/xaf/import?company_id=bakker", corrected);
  // The file itself is sound, so this is a conflict with what is stored (409) and not the 400 of a
  // faulty file.
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(table_counts(), imported_once);
}

TEST_F(XafRoutesTest, TheUploadIsThePartNamedFile) {
  start();
  const std::string file = xaf_test_file("voorbeeldbedrijf-2016.xaf");
  // The same parts in both orders show that the upload is found by its name and not by its
  // position in the form.
  struct Case {
    const char* name;
    std::vector<http::MultipartBody::Part> parts;
    int status;
  };
  const std::vector<Case> cases = {
      {"a field before the file",
       {{"note", "januari", std::nullopt, std::nullopt},
        {"file", file, "a.xaf", std::nullopt}},
       200},
      {"a field after the file",
       {{"file", file, "a.xaf", std::nullopt}, {"note", "januari", std::nullopt, std::nullopt}},
       200},
      {"no part named file", {{"upload", file, "a.xaf", std::nullopt}}, 400},
      {"an empty file part", {{"file", "", "a.xaf", std::nullopt}}, 400},
  };
  for (const Case& c : cases) {
    auto r = post_form("/api/v1/xaf/peek", c.parts);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(body_of(r).value("fiscal_year", 0), 2016) << c.name;
    } else {
      // A missing part and a part without content get the same answer.
      EXPECT_EQ(body_of(r).value("error", ""), "No file uploaded") << c.name;
    }
  }
}

// Above the default 2 MiB: the body is spooled to a file, read there and
// the file removed with the request.
TEST_F(XafRoutesTest, AFileAboveTheDefaultBodyLimitIsReadFromItsSpoolFile) {
  start();
  std::string file = xaf_test_file("voorbeeldbedrijf-2016.xaf");
  // The padding goes between two elements, where white space carries no meaning, so the peek must
  // still read the same company. It adds 3,145,728 bytes, which alone exceeds the limit of
  // 2,097,152.
  const std::size_t at = file.find("<generalLedger>");
  ASSERT_NE(at, std::string::npos);
  file.insert(at, std::string(3 * 1024 * 1024, ' '));
  auto r = send_file("/api/v1/xaf/peek", file);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(body_of(r).value("company_name", ""), "Voorbeeldbedrijf");
  // The request (and with it the spool file) is let go just after the answer
  // is written: give the server a moment to finish.
  const auto files_left = [&] {
    std::size_t left = 0;
    // A spool directory that does not exist counts as empty, since the iterator would throw on it.
    if (std::filesystem::exists(spool_dir())) {
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(spool_dir())) ++left;
    }
    return left;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms and stops as soon as the directory is empty; the ten seconds are spent only
  // when a file stays behind, and the check below then fails.
  while (files_left() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(files_left(), 0U);
}

TEST_F(XafRoutesTest, AnUnknownOrMisCasedModeIsRefused) {
  start();
  // A file that would import, so the mode is the one reason left for a refusal.
  const std::string file = corrected_sample();
  const auto before = table_counts();
  // The empty value is refused too. It is not the same as leaving the parameter out, which the
  // other imports do with success.
  for (const char* mode : {"Merge", "OVERWRITE", "replace", ""}) {
    auto r = send_file(std::string("/api/v1/xaf/import?company_id=bakker&opening_balance_mode=") +
                           mode,
                       file);
    EXPECT_EQ(r.status, 400) << mode << ": " << r.body;
    EXPECT_EQ(body_of(r).value("error_key", ""), "error.xaf.invalid_opening_balance_mode") << mode;
  }
  EXPECT_EQ(table_counts(), before);
}

TEST_F(XafRoutesTest, AMillionCharacterCompanyNameIsRefusedAndNothingStored) {
  start();
  std::string file = corrected_sample();
  const std::size_t open = file.find("<companyName>");
  const std::size_t close = file.find("</companyName>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // Only the text between the first pair of tags is replaced, so the XML stays well formed and the
  // length of the name is what gets refused.
  const std::size_t from = open + std::string_view("<companyName>").size();
  file.replace(from, close - from, std::string(1000000, 'X'));
  const auto before = table_counts();
  for (const char* target : {"/api/v1/xaf/import?company_id=groot", "/api/v1/xaf/peek"}) {
    auto r = send_file(target, file);
    EXPECT_EQ(r.status, 400) << target << ": " << r.body.substr(0, 300);
    const XafJson body = body_of(r);
    EXPECT_EQ(body.value("error_key", ""), "error.xaf.text_too_long") << target;
    EXPECT_EQ(body["error_params"].value("field", ""), "companyName") << target;
    EXPECT_EQ(body["error_params"].value("max", ""), "999") << target;
    // The answer names the field and its limit but must not repeat the name, which alone is a
    // million characters.
    EXPECT_LT(r.body.size(), 1000U) << target;
  }
  EXPECT_EQ(table_counts(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'groot'"), 0);
}

TEST_F(XafRoutesTest, BookingsAHardRuleMatchesArriveHeld) {
  // Installed before the server starts, so the import already meets the rule matcher. TearDown
  // takes the hooks away again.
  approvals::install_approval_engine();
  start();
  // The company as its creator makes it, with its groups and him as administrator.
  auto made = as(root_, "POST", "/api/v1/companies", R"({"id":"bakker","name":"Bakkerij"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // The rule covers journal V alone, which gives the test both kinds of booking: sales that must
  // be held and others that must be posted.
  exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, approver_group_id, mode) "
       "VALUES ('verkoop', 'bakker', 'Verkoop', '{\"type\":\"journal\",\"journal_id\":\"V\"}', "
       "'Admin', 'hard')");
  auto imported = send_file("/api/v1/xaf/import?company_id=bakker", corrected_sample());
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::int64_t sales =
      count("SELECT COUNT(*) FROM transactions WHERE company_id = 'bakker' AND journal_id = 'V'");
  // Without a single sale the equalities below would hold as 0 = 0 and prove nothing.
  EXPECT_GT(sales, 0);
  // The default of -1 can never equal a count, so an answer without the field fails.
  EXPECT_EQ(body_of(imported).value("transactions_held", -1), sales);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'bakker' AND "
                  "journal_id = 'V' AND is_posted = 0"),
            sales);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'bakker' AND "
                  "journal_id <> 'V' AND is_posted = 0"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE company_id = 'bakker' AND "
                  "status = 'pending'"),
            sales);
}

TEST_F(XafRoutesTest, AnEntityBombIsRefusedAtOnce) {
  start();
  std::string bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE auditfile [\n<!ENTITY a \"aaaaaaaaaa\">\n";
  // Entity a is ten characters and each later one refers ten times to the one before: b stands for
  // 100, c for 1,000 and j for 10,000,000,000, out of less than a kilobyte of XML.
  for (int i = 1; i < 10; ++i) {
    const std::string prev(1, static_cast<char>('a' + i - 1));
    const std::string name(1, static_cast<char>('a' + i));
    bomb += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) bomb += "&" + prev + ";";
    bomb += "\">\n";
  }
  bomb += "]>\n<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\"><header><fiscalYear>&j;"
          "</fiscalYear></header></auditfile>";
  const auto before = table_counts();
  const auto started = std::chrono::steady_clock::now();
  auto r = send_file("/api/v1/xaf/import?company_id=bom", bomb);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(body_of(r).value("error_key", ""), "error.import") << r.body;
  // The time is checked besides the status, because a server that expanded the entities first
  // could still end in an error, only much later.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(table_counts(), before);
}

TEST_F(XafRoutesTest, ImportAndPeekAreCountedApart) {
  start();
  // A form without a file is refused with 400 before any import work, which makes it a cheap way
  // to use up the allowance.
  const std::vector<http::MultipartBody::Part> empty = {{"note", "x", std::nullopt, std::nullopt}};
  for (int i = 0; i < 20; ++i) {
    auto r = post_form("/api/v1/xaf/import?company_id=bakker", empty);
    ASSERT_EQ(r.status, 400) << i << ": " << r.body;
  }
  // Refused requests count as well: twenty got their 400, and the twenty-first is stopped by the
  // limit before its form is judged.
  auto limited = post_form("/api/v1/xaf/import?company_id=bakker", empty);
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_EQ(body_of(limited).value("error", ""), "error.xaf.rate_limited");
  // The 400 shows that the peek still looked at the form; with a counter shared with the import it
  // would have been a 429.
  auto peek = post_form("/api/v1/xaf/peek", empty);
  EXPECT_EQ(peek.status, 400) << peek.body;
  EXPECT_EQ(body_of(peek).value("error", ""), "No file uploaded");
}

}  // namespace
}  // namespace tallvane::api::testing
