// A CSV export of several own accounts, through the real server: ING's "Alle
// rekeningen" file gives one statement per own account ("Rekening"), each
// line is staged under its own account and booked against its own bank
// account; a file of one account reads as before, and a file stored before the
// own account was read is not stored a second time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

const std::string kAllAccountsFile = "bankcsv/ing/ing-alle-rekeningen.csv";
const std::string kCurrent = "NL12INGB0001234567";
const std::string kSavings = "NL34INGB0007654321";

class BankOwnAccountsTest : public BankApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_bank_people();
    add_bank_books({"1100", "1110", "1300", "4000", "8000"});
    start();
  }

  json upload(const std::string& content, const std::string& query) {
    auto response = send_statement(content, "?company_id=acme" + query, "Alle_rekeningen.csv");
    EXPECT_TRUE(response && response->status == 200) << (response ? response->body : "");
    return response && response->status == 200 ? json::parse(response->body) : json();
  }

  // Each statement's account and number of lines, in answer order.
  static std::vector<std::pair<std::string, std::size_t>> statements_of(const json& answer) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& s : answer["statements"]) {
      out.emplace_back(s["account_iban"].get<std::string>(), s["entries"].size());
    }
    return out;
  }

  // The staging lines of acme as "account amount side", in the order stored.
  std::vector<std::string> staged() {
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT bank_account_iban || ' ' || amount || ' ' || debit_credit FROM "
        "bank_staging_lines WHERE company_id = 'acme' ORDER BY id");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.str(0));
    }
    return out;
  }
};

TEST_F(BankOwnAccountsTest, AnAllAccountsExportGivesOneStatementPerOwnAccount) {
  const std::string content = bank_sample_file(kAllAccountsFile);
  // Named and detected alike.
  for (const std::string& query : {std::string("&format=ing"), std::string()}) {
    SCOPED_TRACE(query);
    exec("DELETE FROM bank_staging_lines");
    const json answer = upload(content, query);
    using Statements = std::vector<std::pair<std::string, std::size_t>>;
    EXPECT_EQ(statements_of(answer), (Statements{{kCurrent, 3}, {kSavings, 2}}));
    EXPECT_EQ(answer["stored"], 5);
    EXPECT_EQ(answer["duplicates"], 0);
    // Each line under its own account, the same fee on both accounts included.
    EXPECT_EQ(staged(),
              (std::vector<std::string>{kCurrent + " 1.25 Debit", kCurrent + " 1250.00 Credit",
                                        kCurrent + " 500.00 Debit", kSavings + " 1.25 Debit",
                                        kSavings + " 500.00 Credit"}));
  }

  // Read again: nothing new.
  const json again = upload(content, "&format=ing");
  EXPECT_EQ(again["stored"], 0);
  EXPECT_EQ(again["duplicates"], 5);

  // Booked in one request, each line against the ledger account of its own
  // bank account; the transfer between them nets out.
  auto rows = db().query(
      "SELECT id, statement_date, amount, debit_credit, description, bank_account_iban "
      "FROM bank_staging_lines WHERE company_id = 'acme' ORDER BY id");
  ASSERT_TRUE(rows);
  json entries = json::array();
  for (const auto& r : *rows) {
    const std::string own = r.str("bank_account_iban");
    const std::string description = r.str("description");
    const bool transfer = description.find("Oranje") != std::string::npos &&
                          description.find("ING BANK") == std::string::npos;
    entries.push_back({{"date", r.str("statement_date")},
                       {"amount", r.str("amount")},
                       {"credit_debit", r.str("debit_credit")},
                       {"description", description},
                       {"counter_account_id", transfer ? "1300" : "4000"},
                       {"relation_id", nullptr},
                       {"staging_line_id", r.int64("id")},
                       {"bank_account_id", own == kCurrent ? "1100" : "1110"}});
  }
  ASSERT_EQ(entries.size(), 5U);
  const json body = {{"company_id", "acme"},
                     {"journal_id", "BNK"},
                     {"bank_account_id", "1100"},
                     {"fiscal_year", 2024},
                     {"entries", entries}};
  auto booked = as(clerk_, "POST", "/api/v1/bank/book?company_id=acme", body.dump());
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_EQ(json::parse(booked.body)["count"], 5);
  auto balance = [&](const std::string& account) {
    auto row = db().query_one(
        "SELECT printf('%.2f', SUM(CASE debit_credit WHEN 'Debit' THEN CAST(amount AS REAL) "
        "ELSE -CAST(amount AS REAL) END)) FROM transaction_lines "
        "WHERE company_id = 'acme' AND account_id = ?1",
        {account});
    return row && *row ? (*row)->str(0) : std::string();
  };
  EXPECT_EQ(balance("1100"), "748.75");  // -1.25 + 1250.00 - 500.00
  EXPECT_EQ(balance("1110"), "498.75");  // -1.25 + 500.00
  EXPECT_EQ(balance("1300"), "0.00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'acme' AND "
                  "status = 'booked'"),
            5);
}

TEST_F(BankOwnAccountsTest, AFileOfOneAccountReadsAsBefore) {
  const std::string bytes = bank_sample_file("bankcsv/ing/ing-windows-1252.csv");
  const json answer = upload(bytes, "&format=ing&account_iban=" + kCurrent);
  using Statements = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(statements_of(answer), (Statements{{kCurrent, 2}}));
  EXPECT_EQ(answer["stored"], 2);
  EXPECT_EQ(staged(),
            (std::vector<std::string>{kCurrent + " 38.60 Debit", kCurrent + " 1500.00 Credit"}));
  // A profile without the column keeps the account the upload names.
  const json other = upload(bank_sample_file("bankcsv/knab/"
                                             "ofxstatement-dutch_Knab_transactieoverzicht_ok.csv"),
                            "&format=knab&account_iban=NL99KNAB9999999999");
  EXPECT_EQ(statements_of(other), (Statements{{"NL99KNAB9999999999", 28}}));
}

TEST_F(BankOwnAccountsTest, AFileStoredBeforeTheOwnAccountWasReadIsNotStoredAgain) {
  // ING's layout without the own-account column: how the file was read before.
  auto saved = as(admin_, "POST", "/api/v1/bank/profiles",
                  R"({"id":"ing-vlak","name":"ING zonder rekening","delimiter":";",)"
                  R"("has_header":true,"date_column":0,"date_format":"%Y%m%d","amount_column":6,)"
                  R"("description_column":8,"counterparty_name_column":1,)"
                  R"("counterparty_iban_column":3,"amount_is_signed":false,)"
                  R"("credit_debit_column":5})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The profile list carries the column: ING's, and none for the copy.
  const json list = json::parse(as(admin_, "GET", "/api/v1/bank/profiles").body)["items"];
  for (const auto& p : list) {
    if (p["id"] == "ing") {
      EXPECT_EQ(p["own_account_column"], 2);
    } else if (p["id"] == "ing-vlak") {
      EXPECT_TRUE(p["own_account_column"].is_null());
    }
  }

  const std::string content = bank_sample_file(kAllAccountsFile);
  // With and without an account named in the upload.
  for (const std::string& account : {kCurrent, std::string()}) {
    SCOPED_TRACE(account);
    exec("DELETE FROM bank_staging_lines");
    const json before = upload(content, "&format=ing-vlak&account_iban=" + account);
    ASSERT_EQ(before["statements"].size(), 1U);
    EXPECT_EQ(before["stored"], 5);
    const json now = upload(content, "&format=ing&account_iban=" + account);
    EXPECT_EQ(now["statements"].size(), 2U);
    EXPECT_EQ(now["stored"], 0);
    EXPECT_EQ(now["duplicates"], 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'acme'"), 5);
  }

  // A saved profile may name the column.
  auto own = as(admin_, "POST", "/api/v1/bank/profiles",
                R"({"id":"ing-eigen","name":"ING eigen","delimiter":";","has_header":true,)"
                R"("date_column":0,"date_format":"%Y%m%d","amount_column":6,)"
                R"("description_column":8,"amount_is_signed":false,"credit_debit_column":5,)"
                R"("own_account_column":2})");
  ASSERT_EQ(own.status, 200) << own.body;
  exec("DELETE FROM bank_staging_lines");
  const json mine = upload(content, "&format=ing-eigen");
  using Statements = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(statements_of(mine), (Statements{{kCurrent, 3}, {kSavings, 2}}));
}

}  // namespace
}  // namespace tallvane::api::testing
