// Bank CSV exports read by what their headings say, through the real server's
// statement upload, with and without a named format: bunq's six-column
// exports in Dutch and English and its seven-column one, Rabobank's export
// with Dutch and with English titles, ING's savings export, exports of
// several own accounts (each its own statement), the own account of Knab's
// and Triodos' exports, and a user's profile that keeps reading its columns.
// Also what the answer says of a statement's balances and of a line the file
// holds twice, a CSV statement's balances from its lines' balance columns,
// ABN AMRO's account numbers read as IBANs, lines an earlier reading stored
// as one statement of two own accounts, and an MT940 text with a lone "-"
// line inside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank_fixture.hpp"
#include "banking/staging_identity.hpp"
#include "banking/statement_inputs.hpp"
#include "core/json.hpp"
#include "import_export/bank/csv_bank.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

class BankHeadingsTest : public BankApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_bank_people();
    start();
  }
};

// One line as the file writes it; "-" for a field the line has none of.
struct WantLine {
  const char* date;
  const char* amount;
  const char* side;
  const char* iban;
  const char* name;
  const char* description;
};

struct WantStatement {
  const char* account;
  std::vector<WantLine> lines;
  // The balances the file's balance columns give; none without them.
  const char* opening = nullptr;
  const char* closing = nullptr;
};

struct HeadingCase {
  const char* file;
  const char* format;
  std::vector<WantStatement> statements;
};

std::string text_or_dash(const json& value) {
  return value.is_null() ? "-" : value.get<std::string>();
}

void expect_statements(const json& answer, const std::vector<WantStatement>& want) {
  ASSERT_EQ(answer["statements"].size(), want.size()) << answer.dump();
  for (std::size_t s = 0; s < want.size(); ++s) {
    SCOPED_TRACE(want[s].account);
    const json& statement = answer["statements"][s];
    EXPECT_EQ(statement["account_iban"], want[s].account);
    // A CSV export without a balance column gives no closing balance: none, not 0.
    if (want[s].closing == nullptr) {
      EXPECT_TRUE(statement["closing_balance"].is_null());
    } else {
      EXPECT_EQ(statement["opening_balance"], want[s].opening);
      EXPECT_EQ(statement["closing_balance"], want[s].closing);
    }
    const json& entries = statement["entries"];
    ASSERT_EQ(entries.size(), want[s].lines.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      const WantLine& w = want[s].lines[i];
      const json& e = entries[i];
      EXPECT_EQ(e["date"], w.date);
      EXPECT_EQ(e["amount"], w.amount);
      EXPECT_EQ(e["credit_debit"], w.side);
      EXPECT_EQ(text_or_dash(e["counterparty_iban"]), w.iban);
      EXPECT_EQ(text_or_dash(e["counterparty_name"]), w.name);
      EXPECT_EQ(e["description"], w.description);
    }
  }
}

const std::vector<WantLine> kBunqDutchMain = {
    {"2024-05-02", "2.56", "Debit", "NL72BUNQ9900012345", "bunq", "invoice 410408"},
    {"2024-05-03", "1250.00", "Credit", "NL91ABNA0417164300", "Bakkerij Noord",
     "Betaling factuur 2024-031"},
    {"2024-05-06", "48.40", "Debit", "NL20INGB0001234567", "Hout & Bouw Oost B.V.",
     "Factuur 2024-112, eikenhout"},
};

const std::vector<WantLine> kRabobankPublic = {
    {"2020-07-01", "442.98", "Credit", "NL01RABO1234567890", "Tegenpartij 1",
     "Lorem ipsum dolor sit amet, consectetur adipiscing elit. Fusce a quam ac diam est."},
    {"2020-07-01", "30.00", "Debit", "NL01RABO1234567890", "Tegenpartij 2",
     "Lorem ipsum dolor sit amet, consectetur efficitur."},
    {"2020-07-01", "435.00", "Debit", "NL01RABO1234567890", "Tegenpartij 3", "Lorem ipsum"},
    {"2020-07-01", "41.93", "Debit", "NL01INGB1234567890", "Tegenpartij 4",
     "Lorem ipsum dolor sit amet, consectetur efficitur."},
    {"2020-07-01", "241.00", "Debit", "NL01INGB1234567890", "Tegenpartij 5",
     "Lorem ipsum dolor sit amet, consectetur adipiscing elit. Morbi eget tellus nec nisl "
     "mollis porttitor ac sed mauris. Sed fusce."},
};

TEST_F(BankHeadingsTest, EveryLayoutReadsByItsTitlesWithAndWithoutItsFormat) {
  const std::vector<HeadingCase> cases = {
      {"bankcsv/bunq/bunq-zes-kolommen.csv",
       "bunq",
       {{"NL11BUNQ2025123456", kBunqDutchMain},
        {"NL44BUNQ2025654321",
         {{"2024-05-07", "15.00", "Debit", "NL11BUNQ2025123456", "Zakelijk Spaar",
           "Naar buffer mei"}}}}},
      {"bankcsv/bunq/bunq-six-columns.csv",
       "bunq",
       {{"NL11BUNQ2025123456",
         {{"2024-06-03", "2.56", "Debit", "NL72BUNQ9900012345", "bunq", "invoice 412977"},
          {"2024-06-04", "312.50", "Credit", "NL02ABNA0123456789", "Lunchroom Noord",
           "Payment invoice 2024-044"},
          {"2024-06-05", "9.99", "Debit", "-", "Gemeente Zuidhaven", "Parking centre"}}}}},
      {"bankcsv/bunq/bunq-voorbeeld.csv",
       "bunq",
       {{"NL11BUNQ2025123456",
         {{"2024-03-01", "1034.75", "Debit", "NL20INGB0001234567", "Hout & Bouw Oost B.V.",
           "Factuur 2024-112 eikenhout"},
          {"2024-03-04", "2500.00", "Credit", "NL91ABNA0417164300", "Bakkerij Noord",
           "Betaling factuur 17"},
          {"2024-03-05", "12.50", "Debit", "-", "Gemeente Zuidhaven", "Parkeren centrum"}}}}},
      {"bankcsv/rabobank/beancount-rabobank_CSV_A_20201231_162236.csv",
       "rabo",
       {{"NL00RABO1234567890", kRabobankPublic, "2993.06", "2688.11"}}},
      {"bankcsv/rabobank/beancount-rabobank_CSV_A_20201231_162237.csv",
       "rabo",
       {{"NL00RABO1234567890", kRabobankPublic, "2993.06", "2688.11"}}},
      {"bankcsv/rabobank/rabobank-export-engels.csv",
       "rabo",
       {{"NL44RABO0123456789",
         {{"2026-05-02", "1250.00", "Credit", "NL02ABNA0123456789", "Lunchroom Noord",
           "Factuur 2026-014 Bestelling april"},
          {"2026-05-05", "49.99", "Debit", "NL12INGB0001234567", "KPN B.V.",
           "Abonnement mei 2026 Periode 01-05-2026 t/m 31-05-2026"},
          {"2026-06-02", "7.95", "Debit", "-", "-",
           "Kosten Rabo BasisPakket Periode 01-05-2026 t/m 31-05-2026"}},
         "2500.00",
         "2415.31"},
        {"NL55RABO0987654321",
         {{"2026-05-03", "242.00", "Debit", "NL91ABNA0417164300", "Bakkerij Meelmans",
           "Factuur I006 klantnr 5521"},
          {"2026-05-09", "1034.75", "Debit", "NL20INGB0009876543", "Groothandel Zuid B.V.",
           "1234567890123456"}},
         "3750.00",
         "2423.26"}}},
      {"bankcsv/ing/ing2ofx_ING_Enkele_spaar.csv",
       "ing",
       {{"K 444-12345",
         {{"2023-05-26", "2500.00", "Credit", "NL94COBA0678011583", "-",
           "Overboeking van betaalrekening NL94COBA0678011583"},
          {"2023-05-25", "250.00", "Debit", "NL94COBA0678011583", "-",
           "Overboeking naar betaalrekening NL94COBA0678011583"},
          {"2023-05-01", "0.75", "Credit", "-", "-", "Rente"}},
         "1650.00",
         "2750.00"}}},
      {"bankcsv/knab/ofxstatement-dutch_Knab_transactieoverzicht_ok.csv", "knab", {}},
      {"bankcsv/triodos/triodos-voorbeeld.csv", "triodos", {}},
  };
  for (const HeadingCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string content = bank_sample_file(c.file);
    const json named = upload_ok(content, std::string("&format=") + c.format);
    const json detected = upload_ok(content, "");
    if (!c.statements.empty()) {
      expect_statements(named, c.statements);
    } else {
      // The own account stands in the export's first or second column.
      ASSERT_FALSE(named["statements"].empty());
      for (const json& statement : named["statements"]) {
        EXPECT_TRUE(statement["account_iban"].get<std::string>().starts_with("NL"))
            << statement["account_iban"];
      }
    }
    EXPECT_EQ(detected["statements"], named["statements"]);
  }
}

TEST_F(BankHeadingsTest, AnExportOfSeveralSavingsAccountsGivesOneStatementEach) {
  const std::string content = bank_sample_file("bankcsv/ing/ing2ofx_Alle_spaarrekeningen.csv");
  for (const char* query : {"&format=ing", ""}) {
    SCOPED_TRACE(query);
    const json read = upload_ok(content, query);
    std::vector<std::string> accounts;
    std::size_t lines = 0;
    for (const json& statement : read["statements"]) {
      accounts.push_back(statement["account_iban"].get<std::string>());
      lines += statement["entries"].size();
      for (const json& e : statement["entries"]) {
        EXPECT_EQ(e["date"].get<std::string>().size(), 10U);
        EXPECT_TRUE(e["credit_debit"] == "Credit" || e["credit_debit"] == "Debit");
      }
    }
    EXPECT_EQ(accounts, (std::vector<std::string>{"K 444-12345", "K 555-12345", "K 111-12345",
                                                  "K 222-12345", "K 333-12345"}))
        << read.dump();
    EXPECT_EQ(lines, 24U);
  }
}

TEST_F(BankHeadingsTest, AUsersProfileKeepsItsColumnsUnderATitledHeading) {
  // A user's profile of bunq's seven columns: bunq's six-column file does not
  // fit it, and its own columns still read the seven-column export.
  const std::string mine =
      R"({"id":"mijn-bunq","name":"Mijn bunq","delimiter":",","has_header":true,)"
      R"("date_column":0,"date_format":"%Y-%m-%d","amount_column":2,"description_column":6,)"
      R"("counterparty_name_column":5,"counterparty_iban_column":4,"amount_is_signed":true})";
  ASSERT_EQ(as(admin_, "POST", "/api/v1/bank/profiles", mine).status, 200);
  const json seven = upload_ok(bank_sample_file("bankcsv/bunq/bunq-voorbeeld.csv"),
                               "&format=mijn-bunq");
  ASSERT_EQ(seven["statements"].size(), 1U);
  EXPECT_EQ(seven["statements"][0]["account_iban"], "");
  EXPECT_EQ(seven["statements"][0]["entries"][0]["counterparty_iban"], "NL20INGB0001234567");
  http::ClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port_) +
                "/api/v1/bank/parse?company_id=acme&format=mijn-bunq";
  request.headers = session_headers(clerk_);
  request.body = http::MultipartBody{
      {{"file", bank_sample_file("bankcsv/bunq/bunq-zes-kolommen.csv"), "bunq.csv", {}}}};
  auto six = http::Client().send(std::move(request));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->status, 400) << six->body;
}

TEST_F(BankHeadingsTest, TheAnswerSaysWhenBalancesDisagreeOrAreMissingAndNamesRepeatedLines) {
  const std::string head = ":20:1\n:25:NL12BANK0123456789EUR\n:60F:C240101EUR100,00\n";
  const std::string lines =
      ":61:2401020102D25,00NTRFNONREF\n:86:Parkeren\n"
      ":61:2401030103C5,00NTRFNONREF\n:86:Terug\n";
  // Non-const: a member the answer lacks reads as null.
  json agrees = upload_ok(head + lines + ":62F:C240103EUR80,00\n", "&format=mt940");
  json& a = agrees["statements"][0];
  EXPECT_EQ(a["closing_balance"], "80.00");
  EXPECT_EQ(a["balances_agree"], true);
  EXPECT_TRUE(a["balance_difference"].is_null());
  EXPECT_EQ(a["repeated_lines"], json::array());

  json differs = upload_ok(head + lines + ":62F:C240103EUR92,50\n", "&format=mt940");
  EXPECT_EQ(differs["statements"][0]["balances_agree"], false);
  EXPECT_EQ(differs["statements"][0]["balance_difference"], "12.50");
  EXPECT_EQ(differs["stored"], 2);

  json no_closing = upload_ok(head + lines, "&format=mt940");
  EXPECT_TRUE(no_closing["statements"][0]["closing_balance"].is_null());
  EXPECT_TRUE(no_closing["statements"][0]["balances_agree"].is_null());
  EXPECT_EQ(no_closing["stored"], 2);

  // The same line twice is said, and stored twice all the same.
  json twice = upload_ok(
      head + lines + ":61:2401020102D25,00NTRFNONREF\n:86:Parkeren\n:62F:C240103EUR55,00\n",
      "&format=mt940");
  EXPECT_EQ(twice["statements"][0]["repeated_lines"], json::array({2}));
  EXPECT_EQ(twice["statements"][0]["balances_agree"], true);
  EXPECT_EQ(twice["stored"], 3);
  const std::string csv = "date,amount,description,name,iban\n2024-03-01,-25.00,Parkeren,,\n";
  EXPECT_EQ(upload_ok(csv + csv.substr(csv.find('\n') + 1), "")["statements"][0]["repeated_lines"],
            json::array({1}));
}

TEST_F(BankHeadingsTest, ALoneDashInsideAnMt940TextKeepsTheTextAfterIt) {
  const std::string text =
      ":20:1\n:25:NL12INGB0001234567EUR\n:60F:C240101EUR100,00\n"
      ":61:2401020102D25,00NTRFNONREF\n:86:Betaling aan Bakkerij Noord\n-\n"
      "Factuur 2024-031\nklantnummer 5521\n"
      ":61:2401030103D5,00NTRFNONREF\n:86:Parkeren\n:62F:C240103EUR70,00\n-\n"
      ":20:2\n:25:NL12INGB0001234567EUR\n:60F:C240103EUR70,00\n"
      ":61:2401040104C1,00NTRFNONREF\n:86:Rente\n:62F:C240104EUR71,00\n-\n";
  const json read = upload_ok(text, "&format=mt940");
  ASSERT_EQ(read["statements"].size(), 2U) << read.dump();
  const json& entries = read["statements"][0]["entries"];
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_NE(entries[0]["description"].get<std::string>().find("Factuur 2024-031 klantnummer 5521"),
            std::string::npos)
      << entries[0].dump();
  EXPECT_EQ(entries[1]["description"], "Parkeren");
  EXPECT_EQ(read["statements"][0]["balances_agree"], true);
  EXPECT_EQ(read["statements"][1]["entries"][0]["description"], "Rente");
}

// Lines stored before the reader took the other party from ABN AMRO's texts
// carry the identity of that reading: the same file uploaded again stores
// none of them twice.
TEST_F(BankHeadingsTest, AFileStoredBeforeItsTextsWereReadIsNotStoredAgain) {
  const std::string text = bank_sample_file("bankcsv/abnamro/abnamro-incasso-kosten.TAB");
  const std::string account = "NL02ABNA0123456789";
  const json first = upload_ok(text, "&format=abn&account_iban=" + account, true);
  ASSERT_EQ(first["stored"], 2);
  // The rows as an earlier version stored them: under the reading without
  // the texts' parties.
  import_export::bank::BankCsvProfile before = banking::load_bank_csv_profile(db(), "abn");
  before.party_from_text = false;
  auto earlier = import_export::bank::parse_bank_csv(text, before, account);
  ASSERT_TRUE(earlier);
  ASSERT_EQ(earlier->statements.at(0).entries.size(), 2U);
  for (const auto& entry : earlier->statements[0].entries) {
    const banking::StagingIdentity identity = banking::staging_identity_of("acme", account, entry);
    exec("UPDATE bank_staging_lines SET dedup_hash = ?1 WHERE company_id = 'acme' AND amount = ?2",
         {banking::staging_dedup_hash(identity), banking::staging_amount_text(entry.amount)});
  }
  const json again = upload_ok(text, "&format=abn&account_iban=" + account, true);
  EXPECT_EQ(again["stored"], 0);
  EXPECT_EQ(again["duplicates"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines"), 2);
}

// An earlier version read ABN AMRO's file of two own accounts as one
// statement under the upload's account and its texts whole: each line stored
// so is found by the line of the file it came from, whatever statement it
// stands in now (the rows' texts left unlike the line's, so only that
// earlier reading can tell them).
TEST_F(BankHeadingsTest, LinesStoredAsOneStatementOfTwoAccountsAreNotStoredAgain) {
  const std::string text = bank_sample_file("bankcsv/abnamro/abnamro-saldo-verschil.TAB");
  const std::string account = "NL91ABNA0417164300";
  const json first = upload_ok(text, "&format=abn&account_iban=" + account, true);
  ASSERT_EQ(first["statements"].size(), 2U);
  ASSERT_EQ(first["stored"], 3);
  import_export::bank::BankCsvProfile before = banking::load_bank_csv_profile(db(), "abn");
  before.field_titles = {};
  before.party_from_text = false;
  before.own_account_column.reset();
  auto earlier = import_export::bank::parse_bank_csv(text, before, account);
  ASSERT_TRUE(earlier);
  ASSERT_EQ(earlier->statements.size(), 1U);
  ASSERT_EQ(earlier->statements[0].entries.size(), 3U);
  for (const auto& entry : earlier->statements[0].entries) {
    const banking::StagingIdentity identity = banking::staging_identity_of("acme", account, entry);
    exec(
        "UPDATE bank_staging_lines SET dedup_hash = ?1, bank_account_iban = ?3, "
        "description = 'anders gelezen', counterparty_name = NULL, counterparty_iban = NULL "
        "WHERE company_id = 'acme' AND amount = ?2",
        {banking::staging_dedup_hash(identity), banking::staging_amount_text(entry.amount),
         account});
  }
  const json again = upload_ok(text, "&format=abn&account_iban=" + account, true);
  EXPECT_EQ(again["stored"], 0);
  EXPECT_EQ(again["duplicates"], 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines"), 3);
}

// The balance each line leaves, read where the bank writes it (ING's "Saldo
// na mutatie", Rabobank's "Saldo na trn"/"Bal After Bkng", ABN AMRO's start
// and end balance), gives each statement its opening and closing balance,
// the oldest line first also in a file written newest first; a file whose
// balances do not add up is stored all the same.
TEST_F(BankHeadingsTest, ABalanceAfterEachLineGivesTheStatementsBalances) {
  struct BalanceCase {
    const char* file;
    const char* format;
    const char* account;
    const char* opening;
    const char* closing;
    const char* difference;  // nullptr: they agree
  };
  const std::vector<BalanceCase> cases = {
      {"bankcsv/rabobank/beancount-rabobank_CSV_A_20201231_162236.csv", "rabo",
       "NL00RABO1234567890", "2993.06", "2688.11", nullptr},
      {"bankcsv/rabobank/rabobank-export.csv", "rabo", "NL44RABO0123456789", "2500.00",
       "2415.31", nullptr},
      // Newest first, five savings accounts interleaved.
      {"bankcsv/ing/ing2ofx_Alle_spaarrekeningen.csv", "ing", "K 333-12345", "28725.51",
       "18451.15", nullptr},
      {"bankcsv/ing/ing2ofx_Alle_rekeningen.csv", "ing", "NL94COBA0678011583", "208.29",
       "117.00", nullptr},
      {"bankcsv/ing/ing2ofx_ING_Enkele_spaar.csv", "ing", "K 444-12345", "1650.00", "2750.00",
       "-1150.75"},
      {"bankcsv/abnamro/abnamro-saldo-verschil.TAB", "abn", "NL91ABNA0417164300", "1000.00",
       "1200.00", "-10.00"},
      {"bankcsv/abnamro/abnamro-saldo-verschil.TAB", "abn", "NL31ABNA1234567890", "500.00",
       "480.00", nullptr},
  };
  for (const BalanceCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.account);
    const json read = upload_ok(bank_sample_file(c.file), std::string("&format=") + c.format);
    json statement;
    std::size_t lines = 0;
    for (const json& s : read["statements"]) {
      lines += s["entries"].size();
      if (s["account_iban"] == c.account) statement = s;
    }
    ASSERT_TRUE(statement.is_object()) << read.dump();
    EXPECT_EQ(read["stored"], lines);
    EXPECT_EQ(statement["opening_balance"], c.opening);
    EXPECT_EQ(statement["closing_balance"], c.closing);
    EXPECT_EQ(statement["balances_agree"], c.difference == nullptr);
    if (c.difference == nullptr) {
      EXPECT_TRUE(statement["balance_difference"].is_null());
    } else {
      EXPECT_EQ(statement["balance_difference"], c.difference);
    }
  }
  // Several lines all of one day do not tell which came first: no balances.
  const std::string one_day =
      "123456789\tEUR\t20260501\t100,00\t90,00\t20260501\t-10,00\tParkeren\n"
      "123456789\tEUR\t20260501\t90,00\t70,00\t20260501\t-20,00\tParkeren\n";
  const json unknown = upload_ok(one_day, "&format=abn");
  ASSERT_EQ(unknown["statements"].size(), 1U);
  EXPECT_TRUE(unknown["statements"][0]["closing_balance"].is_null());
  EXPECT_TRUE(unknown["statements"][0]["balances_agree"].is_null());
  EXPECT_EQ(unknown["stored"], 2);
}

// ABN AMRO's TAB export names its own account by the old account number; it
// is read as that account's IBAN, one statement per account, and the
// upload's named account is the same account.
TEST_F(BankHeadingsTest, AbnAmroAccountNumbersAreReadAsTheirIbans) {
  const std::string abn = bank_sample_without_comments("bankcsv/abnamro/TXT_SAMPLE.TAB");
  for (const char* query : {"&format=abn", "", "&format=abn&account_iban=NL02ABNA0123456789"}) {
    SCOPED_TRACE(query);
    const json read = upload_ok(abn, query);
    ASSERT_EQ(read["statements"].size(), 2U) << read.dump();
    const json& first = read["statements"][0];
    const json& second = read["statements"][1];
    EXPECT_EQ(first["account_iban"], "NL02ABNA0123456789");
    EXPECT_EQ(second["account_iban"], "NL59ABNA0112233445");
    EXPECT_EQ(first["entries"].size(), 23U);
    EXPECT_EQ(second["entries"].size(), 3U);
    EXPECT_EQ(first["opening_balance"], "3025.00");
    EXPECT_EQ(first["closing_balance"], "1742.50");
    // The sample's balances jump between some lines.
    EXPECT_EQ(first["balance_difference"], "386.30");
    EXPECT_EQ(second["opening_balance"], "10000.00");
    EXPECT_EQ(second["closing_balance"], "9550.99");
    EXPECT_EQ(second["balance_difference"], "0.98");
    EXPECT_EQ(read["stored"], 26);
  }
  // An IBAN in the account column stays as written; a number of another
  // length is not converted.
  const std::string written =
      "NL91ABNA0417164300\tEUR\t20260501\t100,00\t90,00\t20260501\t-10,00\tParkeren\n"
      "12345678\tEUR\t20260502\t100,00\t90,00\t20260502\t-10,00\tParkeren\n";
  const json kept = upload_ok(written, "&format=abn");
  ASSERT_EQ(kept["statements"].size(), 2U);
  EXPECT_EQ(kept["statements"][0]["account_iban"], "NL91ABNA0417164300");
  EXPECT_EQ(kept["statements"][1]["account_iban"], "12345678");
  EXPECT_EQ(import_export::bank::dutch_iban_of_account_number("417164300", "ABNA"),
            "NL91ABNA0417164300");
  EXPECT_FALSE(import_export::bank::dutch_iban_of_account_number("41716430A", "ABNA"));
}

}  // namespace
}  // namespace tallvane::api::testing
