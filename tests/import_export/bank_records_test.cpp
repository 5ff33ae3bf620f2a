// The JSON form of the statement records: member order, nulls, the two
// members left out when absent, decimals with their own scale and the
// confidence widened from 32 bits.
#include "import_export/bank/records.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>

#include "core/json_write.hpp"

namespace tallvane::import_export::bank {
namespace {

// The parse result is dereferenced unchecked, so `text` must be a valid decimal.
core::Decimal dec(const char* text) { return *core::Decimal::parse(text); }

// Sets the date, amount, direction and description and leaves the other fields at their defaults,
// which is where the nulls in the expected JSON come from.
BankEntry plain_entry() {
  BankEntry e;
  e.date = *core::Date::from_ymd(2024, 1, 15);
  e.amount = dec("12.50");
  e.credit_debit = CreditDebit::Debit;
  e.description = "Huur";
  return e;
}

TEST(BankRecordsJson, EntryWithoutInvoiceProposalHasFifteenMembersInOrder) {
  const auto j = bank_entry_to_json(plain_entry());
  // Compares the dumped text rather than the parsed values, because the order of the members and
  // the form of the numbers are under test. The amount is a string, so "12.50" keeps its final
  // zero.
  EXPECT_EQ(core::json::dump(j),
            R"({"entry_id":null,"date":"2024-01-15","value_date":null,"amount":"12.50",)"
            R"("credit_debit":"Debit","counterparty_name":null,"counterparty_iban":null,)"
            R"("counterparty_bic":null,"description":"Huur","reference":null,)"
            R"("transaction_type":null,"matched_relation_id":null,"matched_account_id":null,)"
            R"("match_confidence":0.0,"booked":false})");
  EXPECT_EQ(j.size(), 15U);
}

TEST(BankRecordsJson, InvoiceMembersComeLastOnlyWhenPresent) {
  BankEntry e = plain_entry();
  // One more member than the plain entry, 15 + 1 = 16. An absent reference is left out rather than
  // written as null, unlike the other optional fields.
  e.matched_invoice_ref = "F2024-1";
  auto j = bank_entry_to_json(e);
  ASSERT_EQ(j.size(), 16U);
  EXPECT_EQ(std::prev(j.end()).key(), "matched_invoice_ref");

  e.match_open_item_reason = "Factuur F2024-1 in omschrijving";
  j = bank_entry_to_json(e);
  ASSERT_EQ(j.size(), 17U);
  EXPECT_EQ(std::prev(j.end()).key(), "match_open_item_reason");
  // The order is fixed: the reference comes first and the reason after it.
  EXPECT_EQ(std::prev(j.end(), 2).key(), "matched_invoice_ref");
}

TEST(BankRecordsJson, ConfidenceIsTheWidenedFloat) {
  BankEntry e = plain_entry();
  // The float nearest to 0.95 lies just below it, and widening to double makes that visible:
  // 0.949999988079071. Written as a float it would read 0.95. The comma at the end of the searched
  // text makes sure that no further digits follow.
  e.match_confidence = 0.95F;
  EXPECT_NE(
      core::json::dump(bank_entry_to_json(e)).find(R"("match_confidence":0.949999988079071,)"),
      std::string::npos);
  e.match_confidence = 0.9F;
  EXPECT_NE(
      core::json::dump(bank_entry_to_json(e)).find(R"("match_confidence":0.8999999761581421,)"),
      std::string::npos);
  // JSON has no number for NaN, so it is written as null.
  e.match_confidence = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(bank_entry_to_json(e)["match_confidence"].is_null());
}

TEST(BankRecordsJson, StatementAndFile) {
  BankStatementFile file;
  file.source_format = SourceFormat::Mt940;
  EXPECT_EQ(core::json::dump(bank_statement_file_to_json(file)),
            R"({"statements":[],"source_format":"Mt940"})");

  BankStatement s;
  s.account_iban = "NL12BANK0123456789";
  s.closing_balance = dec("-7");
  // The opening balance is marked as given but keeps its default of 0. Without entries the closing
  // balance should then be 0 as well, so the difference is -7 - 0 = -7 and the balances don't
  // agree.
  s.opening_balance_given = true;
  s.closing_balance_given = true;
  file.statements.push_back(s);
  file.source_format = SourceFormat::Csv;
  EXPECT_EQ(core::json::dump(bank_statement_file_to_json(file)),
            R"({"statements":[{"account_iban":"NL12BANK0123456789","account_name":null,)"
            R"("currency":"EUR","opening_balance":"0","closing_balance":"-7",)"
            R"("from_date":null,"to_date":null,"balances_agree":false,)"
            R"("balance_difference":"-7","repeated_lines":[],"entries":[]}],)"
            R"("source_format":"Csv"})");
  // A file without a closing balance has none, not 0, and no check of it.
  file.statements[0].closing_balance_given = false;
  const auto none = bank_statement_file_to_json(file)["statements"][0];
  EXPECT_TRUE(none["closing_balance"].is_null());
  EXPECT_TRUE(none["balances_agree"].is_null());
  EXPECT_TRUE(none["balance_difference"].is_null());
  EXPECT_EQ(none["opening_balance"], "0");
  // Nor an opening balance it does not give: null beside the closing one,
  // and nothing to check the lines against.
  file.statements[0].opening_balance_given = false;
  file.statements[0].closing_balance_given = true;
  const auto no_opening = bank_statement_file_to_json(file)["statements"][0];
  EXPECT_TRUE(no_opening["opening_balance"].is_null());
  EXPECT_EQ(no_opening["closing_balance"], "-7");
  EXPECT_TRUE(no_opening["balances_agree"].is_null());
}

TEST(BankRecordsJson, StatementCheckSumsTheLinesAndNamesRepeatedOnes) {
  BankStatement s;
  s.opening_balance = dec("100.00");
  s.closing_balance = dec("80.00");
  s.opening_balance_given = true;
  s.closing_balance_given = true;
  // 100.00 - 25.00 + 5.00 = 80.00, the closing balance, so the difference is zero. Both lines
  // share their description but differ in amount and direction, so neither counts as a repeat.
  BankEntry paid;
  paid.amount = dec("25.00");
  paid.credit_debit = CreditDebit::Debit;
  paid.description = "Parkeren";
  BankEntry received = paid;
  received.amount = dec("5.00");
  received.credit_debit = CreditDebit::Credit;
  s.entries = {paid, received};
  StatementCheck check = check_statement(s);
  ASSERT_TRUE(check.balance_difference);
  EXPECT_TRUE(check.balance_difference->is_zero());
  EXPECT_TRUE(check.repeated_lines.empty());
  // The same payment twice: the second is named, and the sum is off by it.
  s.entries.push_back(paid);
  check = check_statement(s);
  // The lines now lead to 100.00 - 25.00 + 5.00 - 25.00 = 55.00. The difference is the stated
  // closing balance minus that: 80.00 - 55.00 = 25.00.
  EXPECT_EQ(check.balance_difference, dec("25.00"));
  // Repeats are given as positions counted from 0, so 2 is the third line; the first occurrence
  // isn't named.
  EXPECT_EQ(check.repeated_lines, std::vector<std::size_t>{2});
  // Another text is another line.
  s.entries[2].description = "Parkeren centrum";
  EXPECT_TRUE(check_statement(s).repeated_lines.empty());
}

TEST(BankRecordsJson, PeriodIsFirstAndLastEntryInFileOrder) {
  BankStatement s;
  // Without entries the period stays unset.
  set_period_from_entries(s);
  EXPECT_FALSE(s.from_date);
  BankEntry newer = plain_entry();
  BankEntry older = plain_entry();
  older.date = *core::Date::from_ymd(2024, 1, 2);
  // The entries run from new to old, and the period follows their position, not their dates.
  // from_date therefore falls after to_date here; sorting would break this expectation.
  s.entries = {newer, older};
  set_period_from_entries(s);
  EXPECT_EQ(s.from_date->to_string(), "2024-01-15");
  EXPECT_EQ(s.to_date->to_string(), "2024-01-02");
}

}  // namespace
}  // namespace tallvane::import_export::bank
