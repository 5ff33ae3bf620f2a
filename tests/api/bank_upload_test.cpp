// The bank statement upload through the real server: which reader a file
// goes to, the one file part of the form, what is stored once (a second
// upload stores nothing, two identical payments stay two lines), the counts in
// the answer, the limits, the fallback accounts of the company's own chart,
// the staging list and count, dismissal and the keys every route needs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/admission/heavy_reads.hpp"
#include "bank_fixture.hpp"
#include "banking/open_items.hpp"
#include "banking/staging_writer.hpp"
#include "banking/staging_identity.hpp"
#include "banking/statement_inputs.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "platform/allocator.hpp"
#include "storage/long_write.hpp"
#include "support/slice_scope.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
namespace bank = tallvane::banking;

// These paths go to bank_sample_file(). The server doesn't see them: each test sends a file name
// of its own, so the name and the content can be varied apart from each other.
const std::string kCamt = "camt053/moiristo-camt/abnamro-camt053-dagafschrift.xml";
const std::string kRabo = "mt940/zilverline-mt940/rabobank_mt940_structured.txt";
const std::string kTriodos = "mt940/zilverline-mt940/triodos.txt";
const std::string kIng = "bankcsv/ing/ing2ofx_Alle_rekeningen.csv";
const std::string kKnab = "bankcsv/knab/ofxstatement-dutch_Knab_transactieoverzicht_ok.csv";

// The default CSV layout: date, amount (signed), description, name, IBAN.
const std::string kCsvHeader = "date,amount,description,name,iban\n";

class BankUploadTest : public BankApiTest {
 protected:
  // The people and the robot's session are added before start(), so the server comes up with them
  // in place. start() comes last, and a subclass that must set something before it needs its own
  // SetUp().
  void SetUp() override {
    ApiTest::SetUp();
    add_bank_people();
    robot_ = add_session("robot");
    start();
  }

  // Sends one multipart POST with its own client, so threads can call it side by side. The query
  // is appended as it stands and has to bring its own "?".
  http::ClientResponse upload_parts(const std::string& token, const std::string& query,
                                    std::vector<http::MultipartBody::Part> parts) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/bank/parse" + query;
    request.headers = session_headers(token);
    request.body = http::MultipartBody{std::move(parts)};
    auto response = http::Client().send(std::move(request));
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a transport failure the caller gets a default response, and its own check of
    // the status then reports the case.
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response.value_or(http::ClientResponse{});
  }
  http::ClientResponse upload(const std::string& content, const std::string& file_name,
                              const std::string& query = "?company_id=acme",
                              const std::string& token = "") {
    // An empty token stands for clerk_, since a default argument can't name a member of the
    // object. A session token that was never filled in would therefore upload as the clerk.
    return upload_parts(token.empty() ? clerk_ : token, query, {{"file", content, file_name, {}}});
  }
  // Counts the company's lines of every status, so booked and dismissed lines are in it too. The
  // count route of the API gives only the waiting ones.
  std::int64_t staged(const std::string& company = "acme") {
    return count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1", {company});
  }
  void account(const std::string& company, const std::string& id) {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES (?1, ?2, ?3, 'Balance')",
        {company, id, "Rekening " + id});
  }
  // A staging line written directly, with its status.
  std::int64_t staging_line(const std::string& company, const std::string& status,
                            const std::string& description,
                            const std::string& date = "2024-03-01") {
    // The dedup_hash is made from company and description only, for example "acme|A", so lines of
    // one company need different descriptions to have different hashes.
    exec(
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
        "description, status, dedup_hash) VALUES (?1, ?2, '10.00', 'Credit', ?3, ?4, ?5)",
        {company, date, description, status, company + "|" + description});
    // The highest id is that of the row just inserted, as long as ids rise and nobody else inserts
    // between the two statements.
    return count("SELECT MAX(id) FROM bank_staging_lines");
  }

  // Session token of a caller who may list and count the lines but is refused the upload and the
  // dismissal, as EveryRouteNeedsItsKeyAndTheCompany shows.
  std::string robot_;
};

// Covers the ways a reader is chosen: by file name (in either case), by a format in the query that
// wins over a name such as x.bin, and with neither, where the Triodos text named x.txt must still
// come out as Mt940. The formats "ing" and "csv_knab" name a bank's CSV layout.
TEST_F(BankUploadTest, ReadsEachFormatByItsReader) {
  struct Case {
    std::string file;
    std::string file_name;
    std::string format;  // empty: none
    std::string source_format;
  };
  const std::vector<Case> cases = {
      {kCamt, "afschrift.xml", "", "Camt053"}, {kCamt, "afschrift.XML", "", "Camt053"},
      {kCamt, "x.bin", "camt053", "Camt053"},  {kRabo, "afschrift.sta", "", "Mt940"},
      {kRabo, "x.txt", "mt940", "Mt940"},      {kTriodos, "x.txt", "", "Mt940"},
      {kIng, "x.csv", "ing", "Csv"},           {kKnab, "x.csv", "csv_knab", "Csv"},
  };
  for (const Case& c : cases) {
    // The same sample comes back in several cases (kCamt three times). Without the delete its
    // lines would count as duplicates from the second time on, and "stored" would be 0.
    exec("DELETE FROM bank_staging_lines");
    const std::string query = "?company_id=acme" + (c.format.empty() ? "" : "&format=" + c.format);
    auto r = upload(bank_sample_file(c.file), c.file_name, query);
    ASSERT_EQ(r.status, 200) << c.file << " " << r.body;
    json body = json::parse(r.body);
    EXPECT_EQ(body["source_format"], c.source_format) << c.file;
    // A file may hold more than one statement, while "stored" is one number for the whole file, so
    // the entries are summed over all of them before they are compared.
    std::int64_t lines = 0;
    for (const auto& s : body["statements"])
      lines += static_cast<std::int64_t>(s["entries"].size());
    // Keeps the comparisons below from passing as 0 == 0 when a reader finds nothing.
    EXPECT_GT(lines, 0) << c.file;
    EXPECT_EQ(body["stored"], lines) << c.file;
    EXPECT_EQ(body["duplicates"], 0) << c.file;
    EXPECT_EQ(body["failed"], 0) << c.file;
    EXPECT_EQ(staged(), lines) << c.file;
  }
  // An upper-case format is a profile id: MT940 text read as CSV fails.
  auto wrong = upload(bank_sample_file(kRabo), "x.sta", "?company_id=acme&format=MT940");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(json::parse(wrong.body)["error_key"], "error.import");
}

// Uploads one file twice to acme and once to another company. The comparisons use the count from
// the first answer and not a fixed number, so the sample can change without the test changing.
TEST_F(BankUploadTest, SecondUploadStoresNothingNew) {
  const std::string camt = bank_sample_file(kCamt);
  auto first = upload(camt, "afschrift.xml");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::int64_t stored = json::parse(first.body)["stored"];
  // With nothing stored the first time, the checks on the second upload would hold without proving
  // anything.
  ASSERT_GT(stored, 0);
  // Lines keep the statement's currency and the bank's own reference.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE currency = 'EUR'"), stored);
  EXPECT_GT(count("SELECT COUNT(*) FROM bank_staging_lines WHERE entry_reference IS NOT NULL"), 0);

  auto second = upload(camt, "afschrift.xml");
  ASSERT_EQ(second.status, 200) << second.body;
  json body = json::parse(second.body);
  EXPECT_EQ(body["stored"], 0);
  EXPECT_EQ(body["duplicates"], stored);
  // The answer describes the file and not what was written: the second upload lists the same
  // statements with the same entries, though it stored none of them.
  EXPECT_EQ(body["statements"], json::parse(first.body)["statements"]);
  EXPECT_EQ(staged(), stored);
  // The same file in another company is that company's own.
  auto other = upload(camt, "afschrift.xml", "?company_id=default", admin_);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(json::parse(other.body)["stored"], stored);
}

// What is known is counted per number of equal lines. With two stored, a file that holds the line
// twice gives 2 duplicates, once gives 1, and three times gives 2 duplicates and 1 new line, which
// brings the total to 3.
TEST_F(BankUploadTest, TwoIdenticalPaymentsStayTwoLines) {
  const std::string line = "2024-03-01,-25.00,Parkeren,Gemeente,NL01BANK0123456789\n";
  auto first = upload(kCsvHeader + line + line, "a.csv");
  ASSERT_EQ(first.status, 200) << first.body;
  json body = json::parse(first.body);
  EXPECT_EQ(body["stored"], 2);
  EXPECT_EQ(body["duplicates"], 0);
  EXPECT_EQ(staged(), 2);
  // Again: both known. An export that holds the payment once: known.
  EXPECT_EQ(json::parse(upload(kCsvHeader + line + line, "a.csv").body)["duplicates"], 2);
  EXPECT_EQ(json::parse(upload(kCsvHeader + line, "a.csv").body)["duplicates"], 1);
  // A third equal payment in a later export is new.
  auto third = json::parse(upload(kCsvHeader + line + line + line, "a.csv").body);
  EXPECT_EQ(third["stored"], 1);
  EXPECT_EQ(third["duplicates"], 2);
  EXPECT_EQ(staged(), 3);
  // The same payment to another account is another line.
  const std::string other = "2024-03-01,-25.00,Parkeren,Gemeente,NL02BANK0123456789\n";
  EXPECT_EQ(json::parse(upload(kCsvHeader + other, "a.csv").body)["stored"], 1);
}

// The uploads build on each other: the first stores the CSV's one line, and the later upload
// without a file name proves that it read the same content by finding that line as a duplicate.
TEST_F(BankUploadTest, ReadsOnlyTheFilePart) {
  const std::string csv = kCsvHeader + "2024-03-01,-25.00,Parkeren,Gemeente,NL01\n";
  // A form field after the file is not appended to it.
  auto after = upload_parts(clerk_, "?company_id=acme",
                            {{"file", csv, "a.csv", {}}, {"note", "nog een regel", {}, {}}});
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(json::parse(after.body)["stored"], 1);
  // Nor one before it; the file's name still chooses the reader.
  auto before =
      upload_parts(clerk_, "?company_id=acme",
                   {{"note", "x", {}, {}}, {"file", bank_sample_file(kCamt), "a.xml", {}}});
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(json::parse(before.body)["source_format"], "Camt053");
  // Without a file name the first part is the file.
  auto plain = upload_parts(clerk_, "?company_id=acme", {{"file", csv, {}, {}}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(json::parse(plain.body)["duplicates"], 1);

  // A file part without content is refused as if there were no file. The answer carries a sentence
  // in "error" here, where the other refusals of an upload in these tests are checked by
  // "error_key".
  auto empty = upload_parts(clerk_, "?company_id=acme", {{"file", "", "a.csv", {}}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(json::parse(empty.body)["error"], "No file uploaded");
  // A CSV file in a single-byte encoding is read as Windows-1252.
  auto latin1 = upload("date,amount,description\n2024-03-01,1.00,caf\xE9\n", "a.csv");
  ASSERT_EQ(latin1.status, 200) << latin1.body;
  EXPECT_EQ(json::parse(latin1.body)["statements"][0]["entries"][0]["description"], "caf\xC3\xA9");
}

TEST_F(BankUploadTest, CountsARefusedInsertAsFailed) {
  // The trigger lets the database itself refuse one line out of three. In SQLite, RAISE(ABORT)
  // undoes only the statement that failed, so the lines before and after it can still be stored.
  exec(
      "CREATE TRIGGER test_refuse_line BEFORE INSERT ON bank_staging_lines "
      "WHEN NEW.description = 'weiger' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = upload(
      kCsvHeader + "2024-03-01,1.00,goed\n2024-03-02,2.00,weiger\n2024-03-03,3.00,ook\n", "a.csv");
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["stored"], 2);
  EXPECT_EQ(body["duplicates"], 0);
  EXPECT_EQ(body["failed"], 1);
  // The refused line is still in the answer's entries, so their number is stored + duplicates +
  // failed: 2 + 0 + 1.
  EXPECT_EQ(body["statements"][0]["entries"].size(), 3u);
  EXPECT_EQ(staged(), 2);
}

// None of the three refusals may leave a line behind, which the count at the end checks for all of
// them together. The limits therefore have to be checked before the first line is staged, or what
// was written has to be undone.
TEST_F(BankUploadTest, RefusesFilesOverTheLimits) {
  std::string many = kCsvHeader;
  // The loop runs up to and including the limit and so writes one line more than is allowed.
  for (std::size_t i = 0; i <= bank::kMaxUploadEntries; ++i) many += "2024-03-01,1.00,x\n";
  auto too_many = upload(many, "a.csv");
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(json::parse(too_many.body)["error_key"], "error.bank.too_many_lines");

  auto too_long = upload(kCsvHeader + "2024-03-01,1.00," + std::string(70000, 'x') + "\n", "a.csv");
  EXPECT_EQ(too_long.status, 400);
  json body = json::parse(too_long.body);
  EXPECT_EQ(body["error_key"], "error.bank.line_too_long");
  EXPECT_EQ(body["error_params"]["line"], "2");

  // A file beyond the server's default 2 MiB is read: the line cap refuses it.
  auto long_file = upload(std::string(3 * 1024 * 1024, 'x'), "a.csv");
  EXPECT_EQ(long_file.status, 400);
  EXPECT_EQ(json::parse(long_file.body)["error_key"], "error.bank.line_too_long");
  EXPECT_EQ(staged(), 0);
}

// Uploads the same two lines, one debit and one credit, against a chart that grows. A fallback
// account is proposed only when the company's own chart has it, and the two directions are decided
// apart from each other.
TEST_F(BankUploadTest, FallbackAccountsOnlyFromTheCompanysChart) {
  const std::string csv = kCsvHeader + "2024-03-01,-10.00,Uit,,\n2024-03-02,20.00,In,,\n";
  auto none = json::parse(upload(csv, "a.csv").body);
  EXPECT_TRUE(none["statements"][0]["entries"][0]["matched_account_id"].is_null());
  EXPECT_TRUE(none["statements"][0]["entries"][1]["matched_account_id"].is_null());
  EXPECT_EQ(none["statements"][0]["entries"][0]["match_confidence"], 0.0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE suggested_account_id IS NULL"), 2);

  // These two are the built-in fallbacks: 47990 for money that goes out and 80002 for money that
  // comes in. Adding them to the chart is enough, no setting is needed.
  account("acme", "47990");
  account("acme", "80002");
  // The lines must be staged anew. If they stayed, the next upload would find them as duplicates
  // and the stored suggestions would remain those of the first upload.
  exec("DELETE FROM bank_staging_lines");
  auto builtin = json::parse(upload(csv, "a.csv").body);
  EXPECT_EQ(builtin["statements"][0]["entries"][0]["matched_account_id"], "47990");
  EXPECT_EQ(builtin["statements"][0]["entries"][1]["matched_account_id"], "80002");

  // The installation default names an account acme's chart lacks: none.
  put_setting("default", "default_debit_account", "4999");
  put_setting("acme", "default_credit_account", "8100");
  account("acme", "8100");
  exec("DELETE FROM bank_staging_lines");
  auto set = json::parse(upload(csv, "a.csv").body);
  EXPECT_TRUE(set["statements"][0]["entries"][0]["matched_account_id"].is_null());
  EXPECT_EQ(set["statements"][0]["entries"][1]["matched_account_id"], "8100");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE suggested_account_id = '8100'"),
            1);
}

// One upload goes through three ways of matching: the IBAN gives the relation, the reference in
// the description gives its open invoice, and the name gives a booking template with its account.
TEST_F(BankUploadTest, MatchesRelationsTemplatesAndOpenItems) {
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R1', 'Bakkerij Jansen')");
  exec(
      "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) "
      "VALUES ('acme', 'R1', 'NL01BANK0123456789')");
  account("acme", "1300");
  account("acme", "8000");
  account("acme", "4500");
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) "
      "VALUES ('acme', 'VK', 'Verkoop', 'Sales')");
  exec(
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date) VALUES ('acme', 1, 'VK', 'Factuur', 2, 2024, '2024-02-01')");
  // The debit line on 1300 with relation R1 and reference F2024-7 is the open invoice of 121.00.
  // The credit line on 8000 balances it and has no relation or reference, so it can't be taken for
  // a second one.
  exec(
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit, relation_id, invoice_ref) VALUES "
      "('acme', 1, 1, '1300', '2024-02-01', 'F', '121.00', 'Debit', 'R1', 'F2024-7'), "
      "('acme', 1, 2, '8000', '2024-02-01', 'F', '121.00', 'Credit', NULL, NULL)");
  // The template looks for "energie" in the counterparty's name, in any case, so "Energie BV"
  // matches. The account proposed is the one in its lines, 4500.
  exec(
      "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, "
      "match_name_contains) VALUES ('t1', 'acme', 'Energie', 'VK', "
      "'[{\"account_id\":\"4500\"}]', 'energie')");
  auto r = upload(kCsvHeader +
                      "2024-03-01,121.00,Betaling F2024-7,Jansen,NL01BANK0123456789\n"
                      "2024-03-02,-80.00,Maart,Energie BV,NL09OTHR0000000001\n",
                  "a.csv");
  ASSERT_EQ(r.status, 200) << r.body;
  json entries = json::parse(r.body)["statements"][0]["entries"];
  EXPECT_EQ(entries[0]["matched_relation_id"], "R1");
  EXPECT_EQ(entries[0]["matched_invoice_ref"], "F2024-7");
  EXPECT_EQ(entries[1]["matched_account_id"], "4500");
  // What the answer proposes must also be kept with the line, under the suggested_ columns,
  // because the staging list is read later and without the file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE suggested_relation_id = 'R1' "
                  "AND suggested_invoice_ref = 'F2024-7'"),
            1);
}

// All three rules match the text "Huur maart", again without regard to case. Each has its own
// target account, so the result tells which rule was used: 4200 would mean that a disabled rule
// ran, 4300 that another company's did.
TEST_F(BankUploadTest, AppliesTheCompanysEnabledMatchRules) {
  exec(
      "INSERT INTO bank_match_rules (id, company_id, name, enabled, priority, "
      "description_pattern, target_account_id, target_relation_id) VALUES "
      "('r1', 'acme', 'Huur', 1, 10, '%huur%', '4100', NULL), "
      "('r2', 'acme', 'Uit', 0, 5, '%huur%', '4200', NULL), "
      "('r3', 'default', 'Elders', 1, 1, '%huur%', '4300', NULL)");
  auto r =
      upload(kCsvHeader + "2024-03-01,-900.00,Huur maart,,\n2024-03-02,-5.00,Koffie,,\n", "a.csv");
  ASSERT_EQ(r.status, 200) << r.body;
  json entries = json::parse(r.body)["statements"][0]["entries"];
  EXPECT_EQ(entries[0]["matched_account_id"], "4100");
  // No rule matches "Koffie", and this test sets up no fallback account either, so the proposal
  // stays empty.
  EXPECT_TRUE(entries[1]["matched_account_id"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE suggested_account_id = '4100'"),
            1);
}

// Of the five lines only A and B are unbooked and of acme. The later date comes first, so B is
// listed before A although it was written after it.
TEST_F(BankUploadTest, ListsAndCountsWaitingLines) {
  const std::int64_t a = staging_line("acme", "unbooked", "A", "2024-03-01");
  const std::int64_t b = staging_line("acme", "unbooked", "B", "2024-03-05");
  staging_line("acme", "booked", "C");
  staging_line("acme", "dismissed", "D");
  staging_line("default", "unbooked", "E");
  auto list = as(viewer_, "GET", "/api/v1/bank/staging?company_id=acme");
  ASSERT_EQ(list.status, 200) << list.body;
  json items = json::parse(list.body)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], b);
  EXPECT_EQ(items[1]["id"], a);
  // The number of fields is fixed: a field added to the list must be added here as well. It is
  // read before the null checks because operator[] on a changeable json object adds a missing key
  // as null, which would alter the count.
  EXPECT_EQ(items[0].size(), 12u);
  EXPECT_EQ(items[0]["date"], "2024-03-05");
  EXPECT_EQ(items[0]["amount"], "10.00");
  EXPECT_EQ(items[0]["credit_debit"], "Credit");
  EXPECT_TRUE(items[0]["counterparty_name"].is_null());
  EXPECT_TRUE(items[0]["suggested_invoice_ref"].is_null());
  auto n = as(viewer_, "GET", "/api/v1/bank/staging/count?company_id=acme");
  ASSERT_EQ(n.status, 200);
  EXPECT_EQ(json::parse(n.body), json({{"count", 2}}));
  // Without a company_id in the query the admin's count is that of the default company, which
  // holds only line E.
  EXPECT_EQ(json::parse(as(admin_, "GET", "/api/v1/bank/staging/count").body)["count"], 1);
  EXPECT_EQ(as(clerk_, "GET", "/api/v1/bank/staging?company_id=default").status, 403);
}

// Runs each case against an empty staging table. The count in the answer is the number of lines
// that changed, not the number of ids sent: booked, already dismissed, foreign and unknown ids are
// passed over with status 200 and no error.
TEST_F(BankUploadTest, DismissalMovesOnlyUnbookedLinesOfTheCompany) {
  struct Case {
    std::string name;
    std::string company;  // empty: no company_id in the body
    std::vector<std::string>
        ids;  // "u" unbooked, "b" booked, "d" dismissed, "o" other company, "x" unknown
    std::int64_t count;
    std::vector<std::string> after;  // statuses of the named lines afterwards
  };
  // The last case sends no company in the body, while the query still says acme. The line of
  // "default" is dismissed all the same, so the body decides the company and the query doesn't. In
  // "unknown" the expected status is empty because there is no such row.
  const std::vector<Case> cases = {
      {"empty", "acme", {}, 0, {}},
      {"unbooked and booked", "acme", {"u", "b"}, 1, {"dismissed", "booked"}},
      {"twice", "acme", {"u", "u"}, 1, {"dismissed", "dismissed"}},
      {"dismissed", "acme", {"d"}, 0, {"dismissed"}},
      {"other company", "acme", {"o"}, 0, {"unbooked"}},
      {"unknown", "acme", {"x"}, 0, {""}},
      {"default company", "", {"o"}, 1, {"dismissed"}},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM bank_staging_lines");
    std::vector<std::int64_t> ids;
    for (const std::string& k : c.ids) {
      // Only the case "twice" sends the same id again. It must count once, since after the first
      // change the line is no longer unbooked.
      if (k == "u" && !ids.empty() && c.name == "twice") {
        ids.push_back(ids.front());
      } else if (k == "u") {
        // The position goes into the description so that each line gets its own dedup_hash, see
        // staging_line().
        ids.push_back(staging_line("acme", "unbooked", "u" + std::to_string(ids.size())));
      } else if (k == "b") {
        ids.push_back(staging_line("acme", "booked", "b"));
      } else if (k == "d") {
        ids.push_back(staging_line("acme", "dismissed", "d"));
      } else if (k == "o") {
        ids.push_back(staging_line("default", "unbooked", "o"));
      } else {
        ids.push_back(987654);
      }
    }
    json body = {{"ids", ids}};
    if (!c.company.empty()) body["company_id"] = c.company;
    auto r = as(admin_, "POST", "/api/v1/bank/staging/dismiss?company_id=acme", body.dump());
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    // An ordered_json object compares its keys in their order too, so the answer has to give
    // "status" before "count". A count of 0 still says "dismissed".
    EXPECT_EQ(json::parse(r.body), json({{"status", "dismissed"}, {"count", c.count}})) << c.name;
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(status_of(ids[i]), c.after[i]) << c.name << " #" << i;
    }
  }
}

// A dismissed line keeps its row and changes only its status. That row is what makes the next
// upload see the payment as known, so deleting it on dismissal would bring the line back.
TEST_F(BankUploadTest, DismissedLineStaysAwayAfterAnotherUpload) {
  const std::string csv = kCsvHeader + "2024-03-01,1.00,Een\n2024-03-02,2.00,Twee\n";
  ASSERT_EQ(upload(csv, "a.csv").status, 200);
  auto list = json::parse(as(clerk_, "GET", "/api/v1/bank/staging?company_id=acme").body);
  ASSERT_EQ(list["items"].size(), 2u);
  // The list starts with the latest date, so this is the line "Twee". "Een" is the one still
  // counted as waiting at the end.
  const std::int64_t id = list["items"][0]["id"];
  auto r = as(clerk_, "POST", "/api/v1/bank/staging/dismiss?company_id=acme",
              json({{"company_id", "acme"}, {"ids", {id}}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(upload(csv, "a.csv").body)["duplicates"], 2);
  EXPECT_EQ(
      json::parse(as(clerk_, "GET", "/api/v1/bank/staging/count?company_id=acme").body)["count"],
      1);
  EXPECT_EQ(status_of(id), "dismissed");
}

// Two kinds of refusal occur. The robot, and bare_ on the lists, get 400 with
// error.permission_denied, while the outsider and the viewer get 403. A client that handles only
// one of them misses the other.
TEST_F(BankUploadTest, EveryRouteNeedsItsKeyAndTheCompany) {
  const std::string csv = kCsvHeader + "2024-03-01,1.00,Een\n";
  // Upload: bank.import in the query's company.
  auto robot = upload(csv, "a.csv", "?company_id=acme", robot_);
  EXPECT_EQ(robot.status, 400);
  EXPECT_EQ(json::parse(robot.body)["error_key"], "error.permission_denied");
  EXPECT_EQ(upload(csv, "a.csv", "?company_id=acme", outsider_).status, 403);
  EXPECT_EQ(upload(csv, "a.csv", "?company_id=acme", viewer_).status, 403);
  // Read before the admin's upload, so it covers the three refused ones together.
  EXPECT_EQ(staged(), 0);
  EXPECT_EQ(upload(csv, "a.csv", "?company_id=acme", admin_).status, 200);

  // List and count: the company and report.view.
  for (const std::string path : {"/api/v1/bank/staging", "/api/v1/bank/staging/count"}) {
    EXPECT_EQ(as(viewer_, "GET", path + "?company_id=acme").status, 200) << path;
    EXPECT_EQ(as(robot_, "GET", path + "?company_id=acme").status, 200) << path;
    auto bare = as(bare_, "GET", path + "?company_id=acme");
    EXPECT_EQ(bare.status, 400) << path;
    EXPECT_EQ(json::parse(bare.body)["error_key"], "error.permission_denied") << path;
    EXPECT_EQ(as(outsider_, "GET", path + "?company_id=acme").status, 403) << path;
  }

  // Dismissal: the body's company, then bank.import there.
  const std::int64_t line = staging_line("acme", "unbooked", "weg");
  const std::string body = json({{"company_id", "acme"}, {"ids", {line}}}).dump();
  // The query names the caller's own company; the body's company is refused.
  auto outsider = as(outsider_, "POST", "/api/v1/bank/staging/dismiss", body);
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(json::parse(outsider.body)["error"], "error.access_denied.company");
  auto robot_dismiss = as(robot_, "POST", "/api/v1/bank/staging/dismiss?company_id=acme", body);
  EXPECT_EQ(robot_dismiss.status, 400);
  EXPECT_EQ(json::parse(robot_dismiss.body)["error_key"], "error.permission_denied");
  EXPECT_EQ(as(viewer_, "POST", "/api/v1/bank/staging/dismiss?company_id=acme", body).status, 403);
  // Must stand before the clerk's request: it shows that none of the three refused calls touched
  // the line.
  EXPECT_EQ(status_of(line), "unbooked");
  EXPECT_EQ(as(clerk_, "POST", "/api/v1/bank/staging/dismiss?company_id=acme", body).status, 200);
  EXPECT_EQ(status_of(line), "dismissed");
}

// A body without "ids" is refused with 422, and so is an id given as text: "5" isn't turned into
// the number 5.
TEST_F(BankUploadTest, DismissBodyShapes) {
  auto missing = as(admin_, "POST", "/api/v1/bank/staging/dismiss?company_id=acme",
                    R"({"company_id":"acme"})");
  EXPECT_EQ(missing.status, 422);
  auto text_id =
      as(admin_, "POST", "/api/v1/bank/staging/dismiss?company_id=acme", R"({"ids":["5"]})");
  EXPECT_EQ(text_id.status, 422);
  const std::int64_t line = staging_line("acme", "unbooked", "arr");
  // Dumps as a list of two, the company and then the list of ids. The fields are taken by position
  // here and do the same as the object form.
  auto array_form = as(admin_, "POST", "/api/v1/bank/staging/dismiss?company_id=acme",
                       json::array({"acme", {line}}).dump());
  ASSERT_EQ(array_form.status, 200) << array_form.body;
  EXPECT_EQ(json::parse(array_form.body)["count"], 1);
}

}  // namespace
}  // namespace tallvane::api::testing

namespace tallvane::api::testing {
namespace {

// A CSV statement of `count` lines, each `pad` characters of description long.
std::string long_csv_statement(std::size_t count, std::size_t pad = 0) {
  // The lines of one call are all different because the index is in the description. Calls with
  // the same pad share their lines from the start, so a second statement in the same test needs
  // another pad to count as new.
  std::string out = kCsvHeader;
  for (std::size_t i = 0; i < count; ++i) {
    out += "2024-03-" + std::to_string(10 + i % 18) + "," + std::to_string(1 + i % 900) +
           ".00,betaling " + std::to_string(i) + std::string(pad, 'x') + "\n";
  }
  return out;
}

// The callback tries a write of its own at each pause of the upload. An immediate transaction asks
// for SQLite's write lock at once, so it succeeds only if the upload has really let go of the lock
// by then.
TEST_F(BankUploadTest, AStatementGivesTheWriteTurnBackBetweenSlicesAndIsStoredWhole) {
  // Between the slices another company's writer gets the turn.
  std::atomic<int> slices{0};
  std::atomic<int> written_between{0};
  // The other writer needs a connection of its own, taken before the upload starts, so that the
  // callback doesn't have to wait for one.
  auto other = pool_->acquire();
  ASSERT_TRUE(other);
  {
    tallvane::testing::SliceScope scope([&] {
      const int n = ++slices;
      auto tx = storage::Tx::begin(**other, storage::Tx::Mode::Immediate);
      // A failed begin leaves only written_between behind, and so do a failed insert and commit.
      // The comparison of the two counters after the upload then shows it.
      if (!tx) return;
      if (tx->conn()
              .execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) "
                       "VALUES ('default', ?1, 'tussendoor', 'Balance')",
                       {"T" + std::to_string(n)})
              .has_value() &&
          tx->commit()) {
        ++written_between;
      }
    });
    auto r = upload(long_csv_statement(300), "groot.csv");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    json body = json::parse(r.body);
    EXPECT_EQ(body["stored"], 300);
    EXPECT_EQ(body["statements"][0]["entries"].size(), 300u);
  }
  EXPECT_GE(slices.load(), 2);
  EXPECT_EQ(written_between.load(), slices.load());
  EXPECT_EQ(staged(), 300);
  // The upload keeps a row in long_writes while it is under way. Once it has finished, none may be
  // left, or a later sweep would take back a complete statement.
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
}

// Breaks the upload off at its second pause, with an exception out of the callback. What was
// committed by then stays visible until the sweep, which reports one unfinished write and removes
// its lines.
TEST_F(BankUploadTest, AStatementStoppedBetweenSlicesLeavesNoLineOnceSwept) {
  {
    int slices = 0;
    tallvane::testing::SliceScope scope([&] {
      if (++slices == 2) throw tallvane::testing::StopHere{};
    });
    auto r = upload(long_csv_statement(300), "groot.csv");
    EXPECT_EQ(r.status, 500) << r.body.substr(0, 300);
  }
  // The slices before the stop were committed; the sweep sets them back.
  EXPECT_GT(staged(), 0);
  EXPECT_EQ(storage::sweep_long_writes(*pool_), 1u);
  EXPECT_EQ(staged(), 0);
  // And the statement goes in whole when sent again.
  auto again = upload(long_csv_statement(300), "groot.csv");
  ASSERT_EQ(again.status, 200) << again.body.substr(0, 300);
  // The full 300 also proves that the sweep left nothing: any line still there would count as a
  // duplicate and lower this number.
  EXPECT_EQ(json::parse(again.body)["stored"], 300);
}

// Measures the counter around a small and a large upload. The pad of 300 also makes the lines of
// the large one differ from the three stored before it.
TEST_F(BankUploadTest, ALargeStatementGivesItsFreeMemoryBackWhenDone) {
  const std::uint64_t before = platform::free_memory_given_back();
  auto small = upload(long_csv_statement(3), "klein.csv");
  ASSERT_EQ(small.status, 200) << small.body.substr(0, 300);
  const std::string large = long_csv_statement(4'000, 300);
  ASSERT_GT(large.size(), 1024u * 1024);
  auto r = upload(large, "groot.csv");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  // The request is let go just after its answer went out.
  for (int i = 0; i < 200 && platform::free_memory_given_back() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(platform::free_memory_given_back(), before + 1) << "once, for the large one only";
}

}  // namespace
}  // namespace tallvane::api::testing

namespace tallvane::api::testing {
namespace {

// A statement's parse and match take their share of the server's memory
// before they hold it.
class BankStatementShareTest : public BankUploadTest {
 protected:
  void SetUp() override {
    // Doesn't call BankUploadTest::SetUp(), because that starts the server and the budget has to
    // be set before the start. robot_ therefore stays empty here, and upload() would take it for
    // the clerk.
    ApiTest::SetUp();
    add_bank_people();
    memory_budget_ =
        std::make_shared<MemoryBudget>(shared_budget(kBudget, std::chrono::milliseconds(500)));
    start();
  }
  MemoryBudget& budget() { return *memory_budget_; }

  // 16 MiB, small enough for one large statement to need a good part of it.
  static constexpr std::uint64_t kBudget = 16ull * 1024 * 1024;
};

// Three steps on one budget: a large statement is refused while another holds 14 of the 16 MiB, a
// small one still goes through, and the large one succeeds once the bytes come free during its
// wait.
TEST_F(BankStatementShareTest, AStatementWaitsForItsShareAndIsRefusedWhenOthersHoldTheBudget) {
  // Another person's read holds all of the budget but 2 MiB.
  std::shared_ptr<void> held = budget().take(kBudget - 2 * 1024 * 1024, std::nullopt, "ander").share;
  ASSERT_NE(held, nullptr);
  // 5,000 lines hold far more than 2 MiB while they are read and matched.
  const std::string large = long_csv_statement(5'000);
  auto refused = upload(large, "groot.csv");
  EXPECT_EQ(refused.status, 503) << refused.body.substr(0, 300);
  EXPECT_EQ(json::parse(refused.body, nullptr, false).value("error_key", ""), "error.report.busy")
      << refused.body.substr(0, 300);
  // The refusal is temporary, so the answer has to tell the client when to try again.
  EXPECT_FALSE(refused.headers.get("retry-after").value_or("").empty());
  EXPECT_EQ(staged(), 0);
  // A few lines (of their own) fit what is left.
  auto small = upload(long_csv_statement(3, 1), "klein.csv");
  ASSERT_EQ(small.status, 200) << small.body.substr(0, 300);
  EXPECT_EQ(json::parse(small.body)["stored"], 3);
  // Once the budget frees, the large one goes in, waiting for the other
  // read's bytes while they are held.
  std::thread frees([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.reset();
  });
  auto stored = upload(large, "groot.csv");
  frees.join();
  ASSERT_EQ(stored.status, 200) << stored.body.substr(0, 300);
  EXPECT_EQ(json::parse(stored.body)["stored"], 5'000);
  // Its share went back with its answer.
  for (int i = 0; i < 100 && budget().lent() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(budget().lent(), 0u);
}

// One client's large statements, three at once, beside another company's
// person reading its open items: the uploads take no more than their
// client's part of the budget, and the open items their lines match are
// counted within it, so the other person's reads never wait for them.
TEST_F(BankStatementShareTest, OneClientsStatementsAtOnceNeverRefuseAnotherCompanysOpenItems) {
  // Lines of no relation: each may match several open items of no relation.
  const std::string large = long_csv_statement(6'000);
  std::atomic<int> uploads_done{0};
  // Sized beforehand so that each thread writes only its own element. The results are read after
  // the join.
  std::vector<int> upload_status(3, 0);
  std::vector<std::thread> uploads;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value, because the loop variable has moved on, or is gone, by the
    // time the thread uses it.
    uploads.emplace_back([&, i] {
      upload_status[i] = upload(large, "groot" + std::to_string(i) + ".csv").status;
      ++uploads_done;
    });
  }
  // The other company's person reads while they run (and once after).
  std::vector<std::string> refused;
  int reads = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The time limit ends the reading even if an upload doesn't finish.
  while (std::chrono::steady_clock::now() < until) {
    // Taken before the request, so when it is true one more read still follows after the last
    // upload has ended.
    const bool last = uploads_done.load() == 3;
    auto r = as(outsider_, "GET", "/api/v1/bank/open-items?company_id=default");
    ++reads;
    if (r.status != 200) refused.push_back(std::to_string(r.status) + " " + r.body.substr(0, 200));
    if (last) break;
  }
  for (std::thread& t : uploads) t.join();
  EXPECT_TRUE(refused.empty()) << refused.size() << " of " << reads << " refused, first: "
                               << (refused.empty() ? "" : refused.front());
  // The client's own uploads go in one after another, or are refused him.
  EXPECT_EQ(upload_status[0] == 200 || upload_status[1] == 200 || upload_status[2] == 200, true);
  // All three send the same statement. One that gets in after another finds its lines as
  // duplicates and still answers 200, so 503 is the only other outcome allowed.
  for (int status : upload_status) EXPECT_TRUE(status == 200 || status == 503) << status;
  for (int i = 0; i < 100 && budget().lent() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(budget().lent(), 0u);
}

// A company with many open items: relations K0..K59, each with twenty
// invoices (two of one amount), and a hundred invoices of no relation.
class BankMatchableItemsTest : public BankUploadTest {
 protected:
  // Together these make 60 x 20 + 100 = 1,300 open items, the number the test below expects when
  // all are loaded.
  static constexpr int kRelations = 60;
  static constexpr int kInvoicesEach = 20;
  static constexpr int kWithoutRelation = 100;

  void SetUp() override {
    BankUploadTest::SetUp();
    account("acme", "1300");
    account("acme", "8000");
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'VK', 'Verkoop', 'Sales')");
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES ('acme', 1, 'VK', 'Facturen', 2, 2024, '2024-02-01')");
    int line = 0;
    std::string values;
    // relation and doc_ref go into the SQL as they are, so the caller passes either a quoted text
    // or NULL. ref and amount get their quotes here. The line number runs on over all invoices, as
    // they belong to one transaction.
    const auto add_line = [&](const std::string& relation, const std::string& ref,
                              const std::string& amount, const std::string& doc_ref) {
      if (!values.empty()) values += ',';
      values += "('acme', 1, " + std::to_string(++line) + ", '1300', '2024-02-01', 'F', '" +
                amount + "', 'Debit', " + relation + ", '" + ref + "', " + doc_ref + ")";
    };
    for (int r = 0; r < kRelations; ++r) {
      const std::string id = "K" + std::to_string(r);
      exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', ?1, ?2)",
           {id, "Klant nummer " + std::to_string(r)});
      exec(
          "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) "
          "VALUES ('acme', ?1, ?2)",
          {id, "NL" + std::to_string(10 + r) + "BANK00000000" + std::to_string(10 + r)});
      for (int k = 0; k < kInvoicesEach; ++k) {
        // Invoices 0 and 1 of a relation are both of 50.00.
        const int cents = k < 2 ? 5000 : 10000 + 100 * k + r;
        add_line("'" + id + "'", "F" + std::to_string(r) + "-" + std::to_string(k),
                 std::to_string(cents / 100) + "." + std::to_string(cents % 100 / 10) +
                     std::to_string(cents % 10),
                 "NULL");
      }
    }
    for (int k = 0; k < kWithoutRelation; ++k) {
      // All hundred have the same amount, so 75.00 alone can't choose between them. The name in
      // doc_ref goes round by three: X-1007 is of "Leverancier 1".
      add_line("NULL", "X-" + std::to_string(1000 + k), "75.00",
               "'Leverancier " + std::to_string(k % 3) + "'");
    }
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit, relation_id, invoice_ref, doc_ref) "
        "VALUES " +
        values);
  }

  struct Line {
    std::string amount;  // signed
    std::string description;
    std::string name;
    std::string iban;
  };
  static std::string iban_of(int r) {
    // Must build the same number as SetUp() stores for the relation. For relation 3 both give
    // NL13BANK0000000013.
    return "NL" + std::to_string(10 + r) + "BANK00000000" + std::to_string(10 + r);
  }
  // By reference, by amount, by one of two equal amounts, by no relation's
  // reference (one of several parties, and one of one), by name, and nothing.
  static std::vector<Line> lines() {
    // The first finds F3-5 though the amount differs. 107.04 is invoice 7 of K4, and 50.00 fits
    // both F5-0 and F5-1. X-1007 and X-1010 are found by reference, the second in lower case and
    // under another name. 116.07 is invoice 16 of K7, which is known by its name only. The last
    // two match nothing.
    return {{"1.00", "Betaling F3-5 dank", "Klant", iban_of(3)},
            {"107.04", "maart", "Klant", iban_of(4)},
            {"50.00", "termijn", "Klant", iban_of(5)},
            {"75.00", "factuur X-1007", "Leverancier 1", ""},
            {"75.00", "factuur x-1010 en meer", "Iemand", ""},
            {"116.07", "april", "Klant nummer 7", ""},
            {"-12.50", "koffie", "Bakker", "NL99OTHR0000000001"},
            {"9.99", "niets", "", ""}};
  }
  static std::string statement_text() {
    std::string out = kCsvHeader;
    for (const Line& l : lines()) {
      // The fields are joined without quotes, so none of the texts in lines() may hold a comma.
      out += "2024-03-01," + l.amount + "," + l.description + "," + l.name + "," + l.iban + "\n";
    }
    return out;
  }
  // The lines as the reader gives them.
  static std::vector<import_export::bank::BankEntry> entries() {
    std::vector<import_export::bank::BankEntry> out;
    for (const Line& l : lines()) {
      import_export::bank::BankEntry e;
      e.date = core::Date::parse("2024-03-01").value();
      const core::Decimal amount = core::Decimal::parse(l.amount).value();
      // The reader gives an amount without its sign and keeps the direction apart: -12.50 becomes
      // 12.50 with Debit. An empty name or IBAN is left unset and not stored as empty text.
      e.amount = amount.abs();
      e.credit_debit = amount.is_negative() ? import_export::bank::CreditDebit::Debit
                                            : import_export::bank::CreditDebit::Credit;
      e.description = l.description;
      if (!l.name.empty()) e.counterparty_name = l.name;
      if (!l.iban.empty()) e.counterparty_iban = l.iban;
      out.push_back(std::move(e));
    }
    return out;
  }
};

// Compares two ways to the same proposals: a matcher that holds all 1,300 open items, and the
// upload, which may load only those its lines can match. The narrower read must save memory
// without changing a result.
TEST_F(BankMatchableItemsTest, TheMatchReadsOnlyTheItemsItsLinesCanMatchWithTheSameProposals) {
  // What every open item of the company proposes.
  auto everything = bank::StagingMatcher::load(db(), "acme");
  ASSERT_TRUE(everything);
  std::vector<import_export::bank::BankEntry> expected = entries();
  everything->propose(expected);

  // The items the statement's lines can match: those of the four relations
  // they name, and of no relation the two whose references they hold.
  auto all_items = bank::load_posted_open_item_candidates(db(), "acme");
  ASSERT_TRUE(all_items);
  EXPECT_EQ(all_items->size(), std::size_t{kRelations * kInvoicesEach + kWithoutRelation});
  auto matcher = bank::StagingMatcher::load_without_open_items(db(), "acme");
  ASSERT_TRUE(matcher);
  std::vector<import_export::bank::BankEntry> found = entries();
  // Must come before the needs are gathered: the relations that the lines are matched to here are
  // part of what decides which open items to load.
  matcher->propose_accounts(found);
  import_export::bank::OpenItemNeeds needs;
  import_export::bank::add_open_item_needs(found, needs);
  auto matchable = bank::load_matchable_open_item_candidates(db(), "acme", needs);
  ASSERT_TRUE(matchable);
  // The lines lead to K3, K4, K5 and K7, each with all its twenty invoices, and to X-1007 and
  // X-1010: 4 x 20 + 2 = 82 of the 1,300.
  EXPECT_EQ(matchable->size(), std::size_t{4 * kInvoicesEach + 2});

  // The upload proposes what all of them did.
  auto r = upload(statement_text(), "a.csv");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const json got = json::parse(r.body)["statements"][0]["entries"];
  // The loop below reads both lists by the same index, so a difference in length has to stop the
  // test here.
  ASSERT_EQ(got.size(), expected.size());
  const auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
  };
  int settled = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& want = expected[i];
    const json& entry = got[i];
    EXPECT_EQ(entry["matched_relation_id"], text_or_null(want.matched_relation_id)) << i;
    EXPECT_EQ(entry["matched_account_id"], text_or_null(want.matched_account_id)) << i;
    // value() with a default lets the answer leave the field out when there is no proposal, which
    // counts the same as null.
    EXPECT_EQ(entry.value("matched_invoice_ref", json(nullptr)),
              text_or_null(want.matched_invoice_ref))
        << i;
    EXPECT_EQ(entry.value("match_open_item_reason", json(nullptr)),
              text_or_null(want.match_open_item_reason))
        << i;
    EXPECT_FLOAT_EQ(entry.value("match_confidence", 0.0F), want.match_confidence) << i;
    if (want.matched_invoice_ref) ++settled;
  }
  // The table's cases hold: five lines settle an invoice, one finds two.
  EXPECT_EQ(settled, 5);
  EXPECT_EQ(text_or_null(expected[0].matched_invoice_ref), json("F3-5"));
  EXPECT_EQ(text_or_null(expected[3].matched_invoice_ref), json("X-1007"));
  // Two invoices of 50.00 fit, so the line gets a reason but no reference: the choice is left open
  // and neither invoice is picked.
  EXPECT_TRUE(expected[2].match_open_item_reason.has_value());
  EXPECT_FALSE(expected[2].matched_invoice_ref.has_value());
}

}  // namespace
}  // namespace tallvane::api::testing
