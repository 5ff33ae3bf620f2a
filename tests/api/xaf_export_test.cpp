// The audit-file export through the server: the Dutch company of
// support/export_company with its fiscal year from April, the document
// checked against the published schema by xmllint, read back through the
// reader and held against the trial-balance report; a corrected realistic
// sample imported, exported and imported into a second company; the
// query, key and rate-limit refusals; and what the file carries: every road
// that stores a typed-in identifier or text refuses one over its bound with a
// coded 400 naming the field and the bound, a company holding ids from before
// the bounds (inserted below the API, as older books hold them) still gets
// its audit file, which the system's own peek reads, and a number the file
// cannot shorten is refused by the export and the bundle naming its record.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "approvals/seam.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"
#include "journal/approval_seam.hpp"
#include "support/booking_body.hpp"
#include "support/export_company.hpp"
#include "support/temp_dir.hpp"
#include "support/xaf_schema_check.hpp"
#include "xaf/read_auditfile.hpp"

namespace tallvane::api::testing {
namespace {

using ExportTestJson = nlohmann::ordered_json;
using core::Decimal;

// TALLVANE_TESTDATA_DIR is a macro that must expand to a string literal or something else a path
// can be made from. The schema below it is the one each schema check in these tests uses.
const std::filesystem::path kXafExportTestSchema =
    std::filesystem::path(TALLVANE_TESTDATA_DIR) / "xaf" / "XmlAuditfileFinancieel3.2.xsd";

// The two sides are kept apart and not netted, so 10.00 debit plus 10.00 credit on an account
// still differs from an account without lines.
struct XafAccountSums {
  Decimal debit;
  Decimal credit;
};

// Per account, the debit and credit of every line of the read file (its
// bookings and its opening balance).
std::map<std::string, XafAccountSums> xaf_read_back_sums(const xaf::ParsedAuditfile& file) {
  std::map<std::string, XafAccountSums> sums;
  auto add = [&](const std::string& account, const Decimal& amount, storage::DebitCredit side) {
    // operator[] makes the account's entry at its first line, so an account with debits alone
    // still gets an entry, with its credit left at the starting value.
    Decimal& to = side == storage::DebitCredit::Debit ? sums[account].debit : sums[account].credit;
    to = *to.checked_add(amount);
  };
  for (const xaf::ParsedTransaction& t : file.transactions) {
    // Amounts are added as they were read; the debit or credit mark alone picks the column, and no
    // sign is turned.
    for (const xaf::ParsedTransactionLine& l : t.lines) add(l.account_id, l.amount, l.debit_credit);
  }
  // The opening balance is optional in a read file. Its lines go into the same sums as the
  // bookings, because an opening amount left out here would show up as a difference against the
  // report.
  if (file.opening_balance) {
    for (const xaf::ParsedOpeningLine& l : file.opening_balance->lines) {
      add(l.account_id, l.amount, l.debit_credit);
    }
  }
  return sums;
}

// Takes an amount either as JSON text or as a JSON number, which is parsed from its dumped form:
// "12.50" and 12.5 give the same value. What does not parse, such as null, becomes a default
// Decimal, so a missing amount surfaces as a wrong sum and not as a stopped test.
Decimal xaf_dec_of(const ExportTestJson& j) {
  return Decimal::parse(j.is_string() ? j.get<std::string>() : j.dump()).value_or(Decimal());
}

// Runs the export against a started server as an administrator of `default`. The tests fill
// companies through the API or the import, fetch the file, and compare it with what the reader and
// the trial-balance report say.
class XafExportTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Twenty days after the end of the fiscal year the first test exports, which runs from 1 April
    // 2025 to 31 March 2026.
    clock_.set(*core::Timestamp::parse_rfc3339("2026-04-20T10:00:00+00:00"));
    add_user("root", {{"default", "Admin"}}, {"default"});
    root_ = add_session("root");
    start();
  }
  // The matcher, the notifier and the approval step are set through free functions and not held by
  // the fixture, so whatever a test leaves in them would outlast it. They are emptied before the
  // base class takes its own parts down.
  void TearDown() override {
    journal::set_transaction_rule_matcher(nullptr);
    journal::set_approver_notifier(nullptr);
    approvals::set_entity_approval_step(nullptr);
    ApiTest::TearDown();
  }

  // Needs the running server, since the company is built with its port and the session token as
  // well as the database. The result carries the posted bookings and lines that the file is later
  // counted against.
  tallvane::testing::ExportCompany build() {
    tallvane::testing::ExportCompanyServer server{port_, root_, &db(), docs_.path()};
    return tallvane::testing::build_export_company(server);
  }

  http::ClientResponse get_as(const std::string& token, const std::string& target) {
    return as(token, "GET", target);
  }

  // company -> account -> (debit, credit) of the trial-balance report.
  std::map<std::string, XafAccountSums> report_sums(const std::string& company, int year,
                                                    const std::string& date) {
    // The map is keyed by account id alone; company, year and closing date go into the query, so
    // each call covers one company at one date.
    auto r = get_as(root_, "/api/v1/reports/trial-balance?company_id=" + company +
                               "&fiscal_year=" + std::to_string(year) + "&date=" + date);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, XafAccountSums> sums;
    // A refused report has already been marked as a failure above, and ASSERT cannot be used in a
    // function that returns a value. Callers that compare two reports check for an empty map
    // themselves.
    if (r.status != 200) return sums;
    const ExportTestJson report = ExportTestJson::parse(r.body);
    for (const auto& line : report["lines"]) {
      // Assigned and not added up: the report is taken to give one line per account, and a second
      // line for the same account would replace the first.
      sums[line["account_id"]] = {xaf_dec_of(line["debit"]), xaf_dec_of(line["credit"])};
    }
    return sums;
  }

  // Uploads the content as a multipart form with one part named `file`, under the administrator's
  // session. If no answer comes back at all, the failure is recorded and a default response is
  // returned, so the caller's status check still runs.
  http::ClientResponse post_file(const std::string& target, const std::string& content) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    request.headers = session_headers(root_);
    request.body = http::MultipartBody{{{"file", content, "administratie.xaf", std::nullopt}}};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response.value_or(http::ClientResponse{});
  }

  // The session token of the user `root`, not his name.
  std::string root_;
  tallvane::testing::TempDir docs_;
};

// Each account of the report equal to the file's sums to the cent (the
// report's sums rounded as the file rounds its amounts), and the file
// holding no account the report lacks.
void expect_xaf_sums_to_the_cent(const std::map<std::string, XafAccountSums>& file,
                                 const std::map<std::string, XafAccountSums>& report) {
  // Rounding is applied to the account's total, while the file rounds line by line. The two agree
  // as long as the halves of a cent do not pile up: two lines of 0.005 total 0.01, but rounded one
  // by one they make 0.00 or 0.02. Books with such lines need a tolerance instead of this check.
  for (const auto& [account, want] : report) {
    SCOPED_TRACE(account);
    const auto it = file.find(account);
    // Every account of the report must occur in the file, even one with zero on both sides. The
    // ASSERT leaves this helper at the first missing account; the calling test goes on.
    ASSERT_NE(it, file.end());
    EXPECT_EQ(it->second.debit, want.debit.round_dp(2))
        << it->second.debit.to_string() << " vs " << want.debit.to_string();
    EXPECT_EQ(it->second.credit, want.credit.round_dp(2))
        << it->second.credit.to_string() << " vs " << want.credit.to_string();
  }
  // The other direction is milder: an account the report does not list may occur in the file,
  // provided both its sums are zero.
  for (const auto& [account, sums] : file) {
    if (!report.contains(account)) {
      EXPECT_TRUE(sums.debit.is_zero() && sums.credit.is_zero()) << account;
    }
  }
}

TEST_F(XafExportTest, TheYearPassesTheSchemaAndAgreesWithTheTrialBalance) {
  tallvane::testing::ExportCompany company;
  // The assignment stands inside the macro so that a fatal failure while building the company ends
  // the test here, before counts that were never filled in are compared.
  ASSERT_NO_FATAL_FAILURE(company = build());
  auto r = get_as(root_, "/api/v1/xaf/export?company_id=exportbv&year=2025");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/xml; charset=utf-8");
  EXPECT_NE(r.headers.get("content-disposition").value_or("").find("exportbv_2025.xaf"),
            std::string::npos);
  const std::string& doc = r.body;
  // The helper returns the validator's complaints as text, so an empty string means the document
  // is valid.
  EXPECT_EQ(tallvane::testing::xaf_schema_errors(doc, kXafExportTestSchema), "");

  // What the schema's facets forced the writer to do with this company.
  const std::vector<std::pair<std::string, bool>> fragments = {
      {"<startDate>2025-04-01</startDate>", true},
      {"<endDate>2026-03-31</endDate>", true},
      {"<curCode>EUR</curCode>", true},
      {"<taxRegIdent>NL001234567B01</taxRegIdent>", true},
      {"<streetname>Stationsplein 1</streetname>", true},
      {"<companyName>Export &amp; Zonen BV</companyName>", true},
      {"<custSupName>Bakkerij Jansen &amp; Zn</custSupName>", true},
      {"<custSupName>" + std::string(50, 'L') + "</custSupName>", true},
      {"<taxRegistrationCountry>DE</taxRegistrationCountry>", true},
      {"<taxRegistrationCountry></taxRegistrationCountry>", false},
      {"<country></country>", false},
      {"<amnt>50.00</amnt>", true},
      {"49.995", false},
      {"<amnt>1137.40</amnt>", true},
      {"<curCode>USD</curCode>", true},
      {"<curAmnt>1234.56</curAmnt>", true},
      {"<desc>Levering laag tarief F002</desc>", true},
      {"\x01", false},
      {"<periodNumber>0</periodNumber>", true},
      {"Oven (wacht op akkoord)", false},
  };
  // The flag turns the check round: a fragment marked false may occur nowhere in the document.
  // Some work in pairs, as with 50.00 present and 49.995 absent, which shows the amount was
  // rounded and not written twice. The tags around the fifty L's prove that the name is exactly
  // fifty long.
  for (const auto& [fragment, present] : fragments) {
    EXPECT_EQ(doc.find(fragment) != std::string::npos, present) << fragment;
  }

  auto file = xaf::read_auditfile(doc);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->header.fiscal_year, 2025);
  // Counted against the posted bookings alone, so a booking still waiting for approval that
  // slipped into the file would make this one too many.
  EXPECT_EQ(static_cast<std::int64_t>(file->transactions.size()), company.posted_bookings);
  // Count and totals are taken from the bookings without the opening balance, and the header must
  // agree with that. The opening lines join in later, in the comparison per account.
  std::int64_t lines = 0;
  Decimal debit;
  Decimal credit;
  for (const auto& t : file->transactions) {
    for (const auto& l : t.lines) {
      ++lines;
      Decimal& to = l.debit_credit == storage::DebitCredit::Debit ? debit : credit;
      to = *to.checked_add(l.amount);
    }
  }
  EXPECT_EQ(lines, company.posted_lines);
  EXPECT_EQ(file->lines_count, lines);
  EXPECT_EQ(file->total_debit, debit);
  EXPECT_EQ(file->total_credit, credit);
  // The report is asked for the last day of the fiscal year. With a year that starts in April, 31
  // December would leave its last three months out.
  expect_xaf_sums_to_the_cent(xaf_read_back_sums(*file),
                              report_sums("exportbv", 2025, "2026-03-31"));
}

TEST_F(XafExportTest, ACorrectedSampleComesBackWithTheSameTrialBalance) {
  const std::string sample = tallvane::testing::read_file(
      std::filesystem::path(TALLVANE_TESTDATA_DIR) / "xaf" / "xaf-3.2-sample-corrected.xaf");
  // Stops on an empty sample, so that it is not taken for a refusal by the import.
  ASSERT_FALSE(sample.empty());
  auto imported = post_file("/api/v1/xaf/import?company_id=eerste", sample);
  ASSERT_EQ(imported.status, 200) << imported.body;
  // The year comes from the import's answer and not from a constant, so the export and both
  // reports follow whatever year the sample holds. The closing date below does assume a year that
  // ends in December.
  const int year = ExportTestJson::parse(imported.body).value("fiscal_year", 0);
  const std::string date = std::to_string(year) + "-12-31";

  auto exported =
      get_as(root_, "/api/v1/xaf/export?company_id=eerste&year=" + std::to_string(year));
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(tallvane::testing::xaf_schema_errors(exported.body, kXafExportTestSchema), "");

  // The exported document goes in unchanged, so this also shows that the import accepts what the
  // export writes.
  auto again = post_file("/api/v1/xaf/import?company_id=tweede", exported.body);
  ASSERT_EQ(again.status, 200) << again.body;
  const auto first = report_sums("eerste", year, date);
  const auto second = report_sums("tweede", year, date);
  // Two failed reports would be two empty maps and compare as equal, hence this check first. Equal
  // sizes together with the lookup of each account below mean that both companies have the same
  // set of accounts.
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.size(), second.size());
  for (const auto& [account, sums] : first) {
    SCOPED_TRACE(account);
    ASSERT_TRUE(second.contains(account));
    // Compared exactly, without rounding: a trip through the file may not move these amounts at
    // all.
    EXPECT_EQ(second.at(account).debit, sums.debit);
    EXPECT_EQ(second.at(account).credit, sums.credit);
  }
}

// A booking in three decimals (D 0.015 against C 0.005 + C 0.010) is written
// in cents that still balance: the file passes the schema, its header totals
// are the sums of its lines, and it imports into an empty company whose
// trial balance is the first one's to the cent.
TEST_F(XafExportTest, AThreeDecimalBookingIsWrittenBalancedAndComesBack) {
  const std::string sample = tallvane::testing::read_file(
      std::filesystem::path(TALLVANE_TESTDATA_DIR) / "xaf" / "xaf-3.2-sample-corrected.xaf");
  auto imported = post_file("/api/v1/xaf/import?company_id=eerste", sample);
  ASSERT_EQ(imported.status, 200) << imported.body;
  const int year = ExportTestJson::parse(imported.body).value("fiscal_year", 0);
  // The journal and the accounts are the first ones by id in the imported books, so the test does
  // not depend on particular ids in the sample.
  auto journal = db().query_one(
      "SELECT id FROM journals WHERE company_id = 'eerste' ORDER BY id LIMIT 1");
  auto accounts = db().query(
      "SELECT id FROM ledger_accounts WHERE company_id = 'eerste' ORDER BY id LIMIT 3");
  // Guards three things before the rows are used: the queries succeeded, there is a journal, and
  // there are three accounts, one for each line of the booking.
  ASSERT_TRUE(journal && *journal && accounts && accounts->size() == 3);
  const std::string day = std::to_string(year) + "-06-15";
  ExportTestJson booking = {{"company_id", "eerste"},     {"id", 0},
                            {"journal_id", (*journal)->str(0)}, {"description", "Drie decimalen"},
                            {"period_number", 6},         {"fiscal_year", year},
                            {"date", day},                {"lines", ExportTestJson::array()}};
  // The booking balances exactly, but rounding each line by itself need not: with halves going to
  // the even cent it becomes 0.02 debit against 0.00 + 0.01 credit, one cent off. The amounts are
  // text because 0.015 has no exact binary form.
  const std::pair<const char*, const char*> lines[] = {
      {"0.015", "Debit"}, {"0.005", "Credit"}, {"0.010", "Credit"}};
  for (std::size_t i = 0; i < 3; ++i) {
    booking["lines"].push_back({{"line_nr", i + 1},
                                {"account_id", (*accounts)[i].str(0)},
                                {"effective_date", day},
                                {"description", "Drie decimalen"},
                                {"amount", lines[i].first},
                                {"debit_credit", lines[i].second}});
  }
  auto booked = as(root_, "POST", "/api/v1/journals/book?force=true", booking.dump());
  ASSERT_EQ(booked.status, 200) << booked.body;

  auto exported =
      get_as(root_, "/api/v1/xaf/export?company_id=eerste&year=" + std::to_string(year));
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(tallvane::testing::xaf_schema_errors(exported.body, kXafExportTestSchema), "");
  auto file = xaf::read_auditfile(exported.body);
  ASSERT_TRUE(file) << file.error().message;
  Decimal debit;
  Decimal credit;
  for (const auto& t : file->transactions) {
    // Declared inside the loop so that each booking has to balance on its own; over the whole
    // file, a cent too much in one booking could hide a cent too little in another.
    Decimal balance;
    for (const auto& l : t.lines) {
      const bool is_debit = l.debit_credit == storage::DebitCredit::Debit;
      (is_debit ? debit : credit) += l.amount;
      balance += is_debit ? l.amount : -l.amount;
    }
    EXPECT_TRUE(balance.is_zero()) << t.description << ": " << balance.to_string();
  }
  EXPECT_EQ(file->total_debit, debit);
  EXPECT_EQ(file->total_credit, credit);

  auto again = post_file("/api/v1/xaf/import?company_id=tweede", exported.body);
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string date = std::to_string(year) + "-12-31";
  const auto first = report_sums("eerste", year, date);
  const auto second = report_sums("tweede", year, date);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.size(), second.size());
  // The first company still holds the three-decimal amounts and the second whole cents, so exact
  // equality cannot be asked. The bound is strict: 0.015 that came back as 0.02 differs by 0.005
  // and passes, a full cent does not.
  const Decimal cent = Decimal::parse("0.01").value();
  for (const auto& [account, sums] : first) {
    SCOPED_TRACE(account);
    ASSERT_TRUE(second.contains(account));
    EXPECT_LT((second.at(account).debit - sums.debit).abs(), cent)
        << second.at(account).debit.to_string() << " vs " << sums.debit.to_string();
    EXPECT_LT((second.at(account).credit - sums.credit).abs(), cent)
        << second.at(account).credit.to_string() << " vs " << sums.credit.to_string();
  }
}

TEST_F(XafExportTest, RefusalsComeBeforeTheDocument) {
  add_user("zonder", {{"default", "Readonly"}}, {"default"});
  // The right is taken from the group and nothing else about the user is changed, so the refusal
  // can be put down to `report.export`.
  exec(
      "DELETE FROM group_permissions WHERE permission_key = 'report.export' AND group_id IN "
      "(SELECT id FROM groups WHERE company_id = 'default' AND name = 'Readonly')");
  const std::string without_key = add_session("zonder");
  struct Case {
    std::string token;
    std::string target;
    int status;
    std::string says;
  };
  // The first two go out as the administrator, so that the query alone can be at fault: a year
  // that is missing and one that is no number. The third has a valid year, so the permission
  // decides. A denied permission is answered 400 here, not 403.
  const std::vector<Case> cases = {
      {root_, "/api/v1/xaf/export", 400, "Failed to deserialize query string"},
      {root_, "/api/v1/xaf/export?year=abc", 400, "Failed to deserialize query string"},
      {without_key, "/api/v1/xaf/export?year=2025", 400, "error.permission_denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get_as(c.token, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
}

// The limit is pinned from both sides. If it were nineteen, the loop would stop at i = 19; if it
// were twenty-one, the last request would get 200 instead of 429.
TEST_F(XafExportTest, TheTwentyFirstExportOfAClientIsRefused) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(get_as(root_, "/api/v1/xaf/export?year=2025").status, 200) << i;
  }
  auto r = get_as(root_, "/api/v1/xaf/export?year=2025");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_NE(r.body.find("error.xaf.rate_limited"), std::string::npos) << r.body;
}

using BoundsJson = nlohmann::ordered_json;

// Works in one company, `grens`, set up through the API. Its helpers build bodies that are valid
// as they stand, so a test can spoil a single field and know what a refusal is about.
class AuditFileBoundsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("root", {{"default", "Admin"}}, {"default"});
    root_ = add_session("root");
    start();
    call("POST", "/api/v1/companies", BoundsJson{{"id", "grens"}, {"name", "Grens BV"}});
    call("POST", "/api/v1/coa-templates/apply",
         BoundsJson{{"company_id", "grens"}, {"template_id", "algemeen"}});
    // The clock is not set in this fixture, so the year is read from the periods the company was
    // given. Bookings and exports both use it, which keeps them in the same fiscal year.
    year_ = static_cast<int>(
        count("SELECT MIN(fiscal_year) FROM fiscal_periods WHERE company_id = 'grens'"));
  }

  // For steps that must succeed: anything but 200 is a failure. A null body is sent as an empty
  // string, and an answer that is not JSON gives a discarded value instead of an exception.
  BoundsJson call(const std::string& method, const std::string& target,
                  const BoundsJson& body = BoundsJson()) {
    auto r = as(root_, method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << ' ' << target << ' ' << r.body;
    return BoundsJson::parse(r.body, nullptr, false);
  }

  // The name takes at most the first five characters of the id, so an overlong id does not make
  // the name long as well.
  BoundsJson relation(const std::string& id) {
    return {{"company_id", "grens"},
            {"id", id},
            {"name", "Klant " + id.substr(0, 5)},
            {"tax_registration_country", "NL"},
            {"street_address",
             {{"street", "Markt 1"}, {"city", "Gouda"}, {"postal_code", "2801JA"}, {"country", "NL"}}},
            {"bank_accounts", BoundsJson::array()}};
  }

  // A balanced booking of 121.00 on 10 March, in period 3. The relation goes on the debit line
  // alone, and the credit account is the second line, which a later test replaces by position.
  BoundsJson booking(const std::string& description, const std::string& relation_id = "") {
    return tallvane::testing::booking_body(
        {"grens", "MEMO", std::to_string(year_) + "-03-10", year_, 3, description},
        {{"13000", "121.00", "Debit", relation_id}, {"80000", "121.00", "Credit"}});
  }

  http::ClientResponse export_xaf() {
    return as(root_, "GET", "/api/v1/xaf/export?company_id=grens&year=" + std::to_string(year_));
  }

  http::ClientResponse peek(const std::string& file) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/xaf/peek";
    request.headers = session_headers(root_);
    request.body = http::MultipartBody{{{"file", file, "grens.xaf", std::nullopt}}};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response.value_or(http::ClientResponse{});
  }

  std::string root_;
  int year_ = 0;
};

TEST_F(AuditFileBoundsTest, EveryTypedInTextOverItsBoundIsRefusedNamingTheFieldAndTheBound) {
  // One character over the bound of 30; apart from that the relation is valid.
  BoundsJson long_tax = relation("R2");
  long_tax["tax_ident"] = std::string(31, '1');
  BoundsJson long_bank = relation("R3");
  long_bank["bank_accounts"] = {{{"account_nr", std::string(36, '1')}}};
  BoundsJson long_template = {
      {"company_id", "grens"},
      {"name", std::string(1000, 's')},
      {"journal_id", "MEMO"},
      {"lines", {{{"account_id", "13000"}, {"description", "x"}, {"amount", "1.00"},
                  {"debit_credit", "Debit"}, {"relation_id", nullptr}}}}};
  struct Case {
    std::string target;
    BoundsJson body;
    std::string field;
    std::string max;
    std::string table;
  };
  // Each value is one over its bound: "rel_" plus 32 characters makes 36 against 35, and the
  // setting has 16385 against 16384. The last column is the table the row would have landed in.
  const std::vector<Case> cases = {
      // The CRM's ids were 36 characters: one more than the file carries.
      {"/api/v1/relations", relation("rel_" + std::string(32, 'a')), "id", "35", "relations"},
      {"/api/v1/relations", long_tax, "tax_ident", "30", "relations"},
      {"/api/v1/relations", long_bank, "bank_accounts.account_nr", "35", "relations"},
      {"/api/v1/ledger",
       {{"company_id", "grens"}, {"id", std::string(36, '4')}, {"description", "Lang"},
        {"account_type", "Balance"}, {"category", nullptr}, {"rgs_code", nullptr}},
       "id", "35", "ledger_accounts"},
      {"/api/v1/journals",
       {{"company_id", "grens"}, {"id", std::string(36, 'J')}, {"description", "Lang"},
        {"journal_type", "Memorial"}},
       "id", "35", "journals"},
      {"/api/v1/vat/codes",
       {{"company_id", "grens"}, {"id", std::string(36, 'V')}, {"description", "Lang"},
        {"rate", "21"}},
       "id", "35", "vat_codes"},
      {"/api/v1/companies", {{"id", std::string(36, 'c')}, {"name", "Lang BV"}}, "id", "35",
       "companies"},
      {"/api/v1/journals/book?company_id=grens&force=true", booking(std::string(1000, 'b')),
       "description", "999", "transactions"},
      {"/api/v1/templates?company_id=grens", long_template, "name", "999", "booking_templates"},
      {"/api/v1/settings?company_id=grens",
       {{"company_id", "grens"}, {"key", "company_note"}, {"value", std::string(16385, 'w')}},
       "value", "16384", "settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.field);
    // Counted anew for each case, as several share a table and the company's setup has already put
    // rows in some of them.
    const std::int64_t before = count("SELECT COUNT(*) FROM " + c.table);
    auto r = as(root_, "POST", c.target, c.body.dump());
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    const BoundsJson answer = BoundsJson::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.value("error_key", ""), "error.text_too_long") << r.body.substr(0, 300);
    // The whole object is compared, so an extra parameter fails as well. The bound is expected as
    // text: the number 35 would not equal "35". With ordered_json the order of the members counts
    // too.
    EXPECT_EQ(answer.value("error_params", BoundsJson()),
              (BoundsJson{{"field", c.field}, {"max", c.max}}))
        << r.body.substr(0, 300);
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + c.table), before);
  }
  // At the bound itself each is stored.
  call("POST", "/api/v1/relations", relation("rel_" + std::string(31, 'a')));
  // The bound is also tried from the inside, where `call` expects a 200: the relation id above has
  // 4 + 31 = 35 characters and this description has 999.
  BoundsJson at_bound = booking(std::string(999, 'b'));
  call("POST", "/api/v1/journals/book?company_id=grens&force=true", at_bound);
}

TEST_F(AuditFileBoundsTest, IdsFromBeforeTheBoundsStillGiveAnAuditFileThePeekReads) {
  // What the CRM sync stored before its ids fitted, and a typed-in account
  // of 40 characters, as older books hold them.
  const std::string crm_id = "rel_0123456789abcdef0123456789abcdef";
  // Both ids are over the bound of 35, the relation's with 36 characters and this one with 40. The
  // API would refuse to create them, so the rows are inserted by SQL.
  const std::string account(40, '7');
  exec("INSERT INTO relations (company_id, id, name, tax_registration_country, "
       "street_address_street, street_address_city, street_address_postal_code, "
       "street_address_country) VALUES ('grens', ?1, 'Uit het CRM', 'NL', '', '', '', 'NL')",
       {crm_id});
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) "
       "VALUES ('grens', ?1, 'Lange rekening', 'Balance')",
       {account});
  BoundsJson body = booking("Factuur aan het CRM", crm_id);
  // Puts the long account in place of 80000 on the credit line. The booking goes through the API
  // and must be accepted: naming an existing long id is allowed, creating one is not.
  body["lines"][1]["account_id"] = account;
  call("POST", "/api/v1/journals/book?company_id=grens&force=true", body);
  // A description stored before bookings were bounded.
  exec("UPDATE transactions SET description = ?1 WHERE company_id = 'grens'",
       {std::string(1500, 'd')});

  auto r = export_xaf();
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  // The full id may not occur anywhere, in the list of relations or in a booking line.
  EXPECT_EQ(r.body.find(crm_id), std::string::npos);
  // The shortened form is the first 26 characters followed by a tilde. No closing tag is given, so
  // what follows the tilde is left open; within 35 characters there is room for eight more.
  EXPECT_NE(r.body.find("<custSupID>" + crm_id.substr(0, 26) + "~"), std::string::npos);
  // The stored description has 1500 characters; no run of 1000 in the file means it was cut to 999
  // or fewer.
  EXPECT_EQ(r.body.find(std::string(1000, 'd')), std::string::npos);
  auto peeked = peek(r.body);
  EXPECT_EQ(peeked.status, 200) << peeked.body.substr(0, 300);

  // A number the file cannot shorten: refused naming the record, by the
  // export and by the bundle alike.
  exec("UPDATE relations SET tax_ident = ?1 WHERE company_id = 'grens' AND id = ?2",
       {std::string(31, '9'), crm_id});
  // The field carries the file's element name, `taxRegIdent`, where the API's own refusal says
  // `tax_ident`. The id is given in full and not shortened, so the record can be found in the
  // books.
  const BoundsJson expected_params = {
      {"field", "taxRegIdent"}, {"max", "30"}, {"entity", "relation"}, {"id", crm_id}};
  // The same company was exported successfully a moment ago, with the long ids and the long
  // description. The tax number is all that changed since, so it must be what both routes refuse.
  for (const std::string& target :
       {"/api/v1/xaf/export?company_id=grens&year=" + std::to_string(year_),
        "/api/v1/exports/accountant?company_id=grens&year=" + std::to_string(year_)}) {
    SCOPED_TRACE(target);
    auto refused = as(root_, "GET", target);
    EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 300);
    const BoundsJson answer = BoundsJson::parse(refused.body, nullptr, false);
    EXPECT_EQ(answer.value("error_key", ""), "error.xaf.text_too_long") << refused.body;
    EXPECT_EQ(answer.value("error_params", BoundsJson()), expected_params) << refused.body;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
