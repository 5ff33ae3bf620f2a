// The domain records: JSON forms (omitted vs null members, decimals keeping
// their scale), JSON reading, and the row readers' refusals.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "core/json_write.hpp"
#include "storage/records.hpp"
#include "storage/records/columns.hpp"
#include "storage/relations_repo.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::storage {
namespace {

using core::json::Json;
using testing::dec;

// Builds a row without a database, for feeding the row readers directly. Names and values are kept
// in two lists matched by position. Leaving a column out is not the same as passing Null{}: the
// first makes the column missing, the second makes it present without a value, and the tests below
// use both.
Row make_row(std::initializer_list<std::pair<std::string, Value>> columns) {
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Value> values;
  for (const auto& [name, value] : columns) {
    names->push_back(name);
    values.push_back(value);
  }
  return Row(std::move(names), std::move(values));
}

// A valid credit line with its optional members unset: doc_ref, relation_id, invoice_ref and
// base_amount. The amount ends in a zero so that a lost scale would show in the JSON.
TransactionLine sample_line() {
  TransactionLine l;
  l.line_nr = 1;
  l.account_id = "8000";
  l.effective_date = testing::date("2024-03-15");
  l.description = "Omzet";
  l.amount = dec("1250.50");
  l.debit_credit = DebitCredit::Credit;
  return l;
}

TEST(RecordJson, LineLeavesOutAbsentBaseAmountButWritesNullReferences) {
  TransactionLine l = sample_line();
  Json j = l;
  // Comparing the whole text pins the order of the members as well as their values. Absent
  // references are written as null, while an absent base_amount has no member at all.
  EXPECT_EQ(core::json::dump(j),
            R"({"line_nr":1,"account_id":"8000","doc_ref":null,"effective_date":"2024-03-15",)"
            R"("description":"Omzet","amount":"1250.50","debit_credit":"Credit",)"
            R"("relation_id":null,"invoice_ref":null})");
  EXPECT_EQ(j.size(), 9u);

  l.base_amount = dec("1000.0");
  l.doc_ref = "F-1";
  j = l;
  // Only base_amount adds a member, 9 + 1 = 10. Setting doc_ref replaces a null that was already
  // there.
  EXPECT_EQ(j.size(), 10u);
  // Amounts are written as strings with the scale they were given, so the single decimal stays and
  // is neither dropped nor padded to two.
  EXPECT_EQ(j["base_amount"], "1000.0");
  EXPECT_EQ(j["doc_ref"], "F-1");
}

TEST(RecordJson, TransactionHasEightToElevenMembers) {
  Transaction t;
  t.company_id = "default";
  t.id = 7;
  t.journal_id = "VERK";
  t.description = "Factuur";
  t.period_number = 3;
  t.fiscal_year = 2024;
  t.date = testing::date("2024-03-15");
  Json j = t;
  // The three optional members currency, exchange_rate and reverses_id are left out when absent,
  // which gives eight. An empty list of lines is still written, as [].
  EXPECT_EQ(core::json::dump(j),
            R"({"company_id":"default","id":7,"journal_id":"VERK","description":"Factuur",)"
            R"("period_number":3,"fiscal_year":2024,"date":"2024-03-15","lines":[]})");

  t.lines.push_back(sample_line());
  t.currency = "USD";
  t.exchange_rate = dec("0.9200");
  t.reverses_id = 3;
  j = t;
  // Eight fixed members plus the three optional ones now set.
  ASSERT_EQ(j.size(), 11u);
  EXPECT_EQ(j["exchange_rate"], "0.9200");
  EXPECT_EQ(j["reverses_id"], 3);
  EXPECT_EQ(j["lines"][0]["amount"], "1250.50");
}

TEST(RecordJson, NullableMembersOfOtherRecords) {
  // These records are filled by position, so the order of their fields matters here: swapping two
  // fields of the same type would still compile and put values under the wrong names. The two
  // empty braces are the absent category and rgs_code, which come out as null.
  Json account = LedgerAccount{"default", "8000", "Omzet", AccountType::ProfitLoss, {}, {}};
  EXPECT_EQ(core::json::dump(account),
            R"({"company_id":"default","id":"8000","description":"Omzet",)"
            R"("account_type":"ProfitLoss","category":null,"rgs_code":null})");

  Json vat = VatCode{"default", "H", "Hoog", dec("21.00"), "1520", std::nullopt};
  EXPECT_EQ(core::json::dump(vat),
            R"({"company_id":"default","id":"H","description":"Hoog","rate":"21.00",)"
            R"("to_pay_account_id":"1520","to_claim_account_id":null})");

  Relation r;
  r.company_id = "default";
  r.id = "DEB001";
  r.name = "Jansen BV";
  // Address takes street, city, postal code and country in that order.
  r.street_address = {"Dorpsstraat 1", "Utrecht", "3511 AA", "NL"};
  Json rel = r;
  // tax_registration_country comes out as "NL" although the test does not set it. The absent
  // postal address is a null member, not an object with empty texts.
  EXPECT_EQ(core::json::dump(rel),
            R"({"company_id":"default","id":"DEB001","name":"Jansen BV","contact":null,)"
            R"("telephone":null,"fax":null,"email":null,"website":null,"commerce_nr":null,)"
            R"("tax_registration_country":"NL","tax_ident":null,"street_address":{"street":)"
            R"("Dorpsstraat 1","city":"Utrecht","postal_code":"3511 AA","country":"NL"},)"
            R"("postal_address":null,"bank_accounts":[]})");
  // A bank account without a bank_id keeps the member as null.
  r.bank_accounts = {{"NL91ABNA0417164300", std::nullopt}};
  rel = r;
  EXPECT_EQ(core::json::dump(rel["bank_accounts"]),
            R"([{"account_nr":"NL91ABNA0417164300","bank_id":null}])");

  Json period = FiscalPeriod{"default",
                             2024,
                             2,
                             "Periode 2",
                             testing::date("2024-02-01"),
                             testing::date("2024-02-29"),
                             PeriodStatus::Closed};
  EXPECT_EQ(core::json::dump(period),
            R"({"company_id":"default","fiscal_year":2024,"period_number":2,)"
            R"("description":"Periode 2","start_date":"2024-02-01","end_date":"2024-02-29",)"
            R"("status":"Closed"})");

  // The balance is handed in and written as given, negative sign included. A debit of "0" stays
  // "0" and is not padded to match the credit's two decimals.
  Json balance = AccountBalance{"8000",   "Omzet",       AccountType::ProfitLoss,
                                dec("0"), dec("100.00"), dec("-100.00")};
  EXPECT_EQ(core::json::dump(balance),
            R"({"account_id":"8000","description":"Omzet","account_type":"ProfitLoss",)"
            R"("debit":"0","credit":"100.00","balance":"-100.00"})");

  // The total of 12 stands beside an empty items list, so it is written from its own field and
  // does not follow the number of items on the page.
  Json page = PaginatedResult<LedgerAccount>{{}, 12, 2, 5};
  EXPECT_EQ(core::json::dump(page), R"({"items":[],"total":12,"page":2,"per_page":5})");
  Json created = CreateResult{2, true};
  EXPECT_EQ(core::json::dump(created), R"({"count":2,"hard_locked":true})");
}

TEST(RecordJson, TransactionBodyReading) {
  // Leaves out doc_ref, relation_id, invoice_ref and base_amount, so a successful read also shows
  // that these may be missing from the input.
  const std::string line =
      R"({"line_nr":1,"account_id":"1100","effective_date":"2024-03-15","description":"x",)"
      R"("amount":"10.50","debit_credit":"Debit"})";
  // The member lines is required. Leaving it out is an error that names the field, and is not read
  // as an empty list.
  auto without_lines = core::json::read_text_as<Transaction>(
      R"({"company_id":"default","id":0,"journal_id":"MEM","description":"d",)"
      R"("period_number":3,"fiscal_year":2024,"date":"2024-03-15"})");
  ASSERT_FALSE(without_lines);
  EXPECT_NE(without_lines.error().message.find("missing field `lines`"), std::string::npos)
      << without_lines.error().to_string();

  // The unknown member holds an array, so the reader has to skip a nested value and still find the
  // members after it. Missing currency, exchange_rate and reverses_id read as absent.
  auto t = core::json::read_text_as<Transaction>(
      R"({"company_id":"default","id":0,"journal_id":"MEM","description":"d","unknown":[1],)"
      R"("period_number":3,"fiscal_year":2024,"date":"2024-03-15","lines":[)" +
      line + "]}");
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_FALSE(t->currency);
  EXPECT_FALSE(t->exchange_rate);
  EXPECT_FALSE(t->reverses_id);
  ASSERT_EQ(t->lines.size(), 1u);
  EXPECT_EQ(t->lines[0].amount.to_string(), "10.50");
  EXPECT_FALSE(t->lines[0].doc_ref);

  // The day comes first here, which is not the year-month-day order the reader expects. The check
  // looks for just one word of the date message, whose exact texts are covered by the ColumnDate
  // test.
  auto bad_date = core::json::read_text_as<TransactionLine>(
      R"({"line_nr":1,"account_id":"1100","effective_date":"15-03-2024","description":"x",)"
      R"("amount":"10.50","debit_credit":"Debit"})");
  ASSERT_FALSE(bad_date);
  EXPECT_NE(bad_date.error().message.find("input"), std::string::npos);

  // Variant names are case-sensitive: "Debit" reads, "debit" does not.
  auto bad_side = core::json::read_text_as<TransactionLine>(
      R"({"line_nr":1,"account_id":"1100","effective_date":"2024-03-15","description":"x",)"
      R"("amount":"10.50","debit_credit":"debit"})");
  ASSERT_FALSE(bad_side);
  EXPECT_NE(bad_side.error().message.find("unknown variant `debit`"), std::string::npos);
}

TEST(RecordJson, RelationRoundTrip) {
  Relation r;
  r.company_id = "default";
  r.id = "CRED01";
  r.name = "Bakker";
  r.tax_ident = "NL001234567B01";
  r.street_address = {"Markt 2", "Gouda", "2801 AA", "NL"};
  r.postal_address = Address{"Postbus 9", "Gouda", "2800 AA", "NL"};
  // One account has a bank_id and one has none, so both a text and a null make the trip.
  r.bank_accounts = {{"NL02RABO0123456789", "RABONL2U"}, {"NL20INGB0001234567", std::nullopt}};
  Json j = r;
  auto back = core::json::read_text_as<Relation>(core::json::dump(j));
  ASSERT_TRUE(back) << back.error().to_string();
  // Compares the whole record. Members that were never set, such as contact, go out as null and
  // must come back absent for the two to be equal.
  EXPECT_EQ(*back, r);
}

TEST(ColumnDate, ParseMessages) {
  struct Case {
    std::string_view text;
    std::string_view expected;  // date text, or the failure message
  };
  // Month and day may have one digit on input and are padded on output. Text that stops early, as
  // "2024-03" does before its day, has a different message from text with a wrong character. A
  // well-formed date that does not exist, such as 29 February 2023, is out of range.
  for (const Case& c : {
           Case{"2024-02-29", "2024-02-29"},
           Case{"2024-2-5", "2024-02-05"},
           Case{"", "premature end of input"},
           Case{"2024-03", "premature end of input"},
           Case{"2024/03/01", "input contains invalid characters"},
           Case{"abcd-01-01", "input contains invalid characters"},
           Case{"2024-03-01x", "trailing input"},
           Case{"2024-13-01", "input is out of range"},
           Case{"2023-02-29", "input is out of range"},
       }) {
    auto d = columns::parse_date(c.text);
    // On failure the error is the message text itself, so one expected column serves both
    // outcomes.
    EXPECT_EQ(d ? d->to_string() : d.error(), c.expected) << c.text;
  }
}

TEST(RowReaders, RefusalsAreStorageErrorsWithTheirTexts) {
  // Names stored in the database must match exactly, case included. The message repeats the stored
  // text, which lets a reader find the bad row.
  auto journal = journal_from_row(make_row({{"company_id", std::string("default")},
                                            {"id", std::string("MEM")},
                                            {"description", std::string("Memoriaal")},
                                            {"journal_type", std::string("memorial")}}));
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().kind, DomainError::Kind::Storage);
  EXPECT_EQ(journal.error().message, "Unknown journal type in DB: memorial");

  auto account = ledger_account_from_row(make_row({{"company_id", std::string("default")},
                                                   {"id", std::string("1")},
                                                   {"description", std::string("x")},
                                                   {"account_type", std::string("Asset")}}));
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message, "Unknown account type in DB: Asset");

  // Makes a transaction line row in which just the amount, side, day and base amount vary. The
  // other columns hold valid values, so a refusal can be traced to the one the case spoils.
  auto line_row = [](Value amount, Value side, Value day, Value base) {
    return make_row({{"company_id", std::string("default")},
                     {"transaction_id", std::int64_t{1}},
                     {"line_nr", std::int64_t{1}},
                     {"account_id", std::string("1100")},
                     {"doc_ref", Null{}},
                     {"effective_date", std::move(day)},
                     {"description", std::string("x")},
                     {"amount", std::move(amount)},
                     {"debit_credit", std::move(side)},
                     {"relation_id", Null{}},
                     {"invoice_ref", Null{}},
                     {"base_amount", std::move(base)}});
  };
  struct Case {
    Row row;
    std::string_view message;  // empty: reads
  };
  const std::string ok_day = "2024-01-02";
  // The first four rows spoil one column each: a decimal comma, a lower-case side, 30 February and
  // a base amount that is no number. The last row has an empty base_amount, which reads as absent,
  // where "n/a" is refused.
  for (const Case& c : {
           Case{line_row(std::string("12,50"), std::string("Debit"), ok_day, Null{}),
                "Invalid amount in DB: Invalid decimal: unknown character"},
           Case{line_row(std::string("12.50"), std::string("debit"), ok_day, Null{}),
                "Invalid debit_credit: debit"},
           Case{line_row(std::string("12.50"), std::string("Debit"), std::string("2024-02-30"),
                         Null{}),
                "Invalid date in DB: input is out of range"},
           Case{line_row(std::string("12.50"), std::string("Debit"), ok_day, std::string("n/a")),
                "Invalid base_amount in DB: Invalid decimal: unknown character"},
           Case{line_row(std::string("12.50"), std::string("Credit"), ok_day, std::string("")), ""},
       }) {
    auto line = transaction_line_from_row(c.row);
    if (c.message.empty()) {
      ASSERT_TRUE(line) << line.error().display();
      EXPECT_FALSE(line->base_amount);
      EXPECT_EQ(line->amount.to_string(), "12.50");
    } else {
      ASSERT_FALSE(line) << c.message;
      EXPECT_EQ(line.error().kind, DomainError::Kind::Storage);
      EXPECT_EQ(line.error().message, c.message);
    }
  }

  // The stored status is case-sensitive too: "open" is refused, where Open is the name of the
  // status.
  auto period = fiscal_period_from_row(make_row({{"company_id", std::string("default")},
                                                 {"fiscal_year", std::int64_t{2024}},
                                                 {"period_number", std::int64_t{1}},
                                                 {"description", std::string("Periode 1")},
                                                 {"start_date", std::string("2024-01-01")},
                                                 {"end_date", std::string("2024-01-31")},
                                                 {"status", std::string("open")}}));
  ASSERT_FALSE(period);
  EXPECT_EQ(period.error().message, "Invalid period status: open");

  // A percent sign makes the rate unreadable. The decimal parser's own message is kept behind the
  // name of the column.
  auto vat = vat_code_from_row(make_row({{"company_id", std::string("default")},
                                         {"id", std::string("H")},
                                         {"description", std::string("Hoog")},
                                         {"rate", std::string("21%")},
                                         {"to_pay_account_id", Null{}},
                                         {"to_claim_account_id", Null{}}}));
  ASSERT_FALSE(vat);
  EXPECT_EQ(vat.error().message, "Invalid rate: Invalid decimal: unknown character");
}

TEST(RowReaders, TolerantColumnsAndNarrowing) {
  // The row has no currency, exchange_rate or reverses_id column. Those may be missing without
  // failing the read, unlike a value of a known column that cannot be read.
  auto t = transaction_from_row(make_row({{"company_id", std::string("default")},
                                          {"id", std::int64_t{5}},
                                          {"journal_id", std::string("MEM")},
                                          {"description", std::string("x")},
                                          {"period_number", std::int64_t{259}},
                                          {"fiscal_year", std::int64_t{2024}},
                                          {"date", std::string("2024-03-01")}}));
  ASSERT_TRUE(t) << t.error().display();
  // 259 is 256 + 3, so narrowing to eight bits leaves 3. The reader does not refuse a period
  // number that is too large.
  EXPECT_EQ(t->period_number, 3);  // low 8 bits
  EXPECT_FALSE(t->currency);       // column missing: absent
  EXPECT_FALSE(t->exchange_rate);
  EXPECT_FALSE(t->reverses_id);

  // The category holds an integer where text is expected. For this optional column that counts as
  // absent and the rest of the account still reads.
  auto account = ledger_account_from_row(make_row({{"company_id", std::string("default")},
                                                   {"id", std::string("1")},
                                                   {"description", std::string("x")},
                                                   {"account_type", std::string("Balance")},
                                                   {"category", std::int64_t{4}}}));
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->category);  // another kind: absent
  EXPECT_FALSE(account->rgs_code);  // missing: absent
}

// Works on a ledger that already has bookings and relations. The tests spoil or change stored rows
// with plain SQL and then read them back through the repositories.
class RecordRowsTest : public testing::LedgerTest {};

TEST_F(RecordRowsTest, StoredCurrencyAndRateRules) {
  struct Case {
    Value currency;
    Value rate;
    std::optional<std::string> currency_read;
    std::optional<std::string> rate_read;
  };
  // "EUR" without a rate reads as no currency, but with a rate it is kept. An empty currency is
  // absent while its rate still reads. The comparison is on the exact text, so "eur" is kept even
  // without a usable rate. A rate that is no number reads as absent and does not fail the
  // transaction, unlike a bad line amount.
  for (const Case& c : {
           Case{std::string("EUR"), Null{}, std::nullopt, std::nullopt},
           // Booked in euros at a rate: a foreign currency wherever the books are kept.
           Case{std::string("EUR"), std::string("1.1000"), "EUR", "1.1000"},
           Case{std::string(""), std::string("1.0850"), std::nullopt, "1.0850"},
           Case{std::string("eur"), std::string("not a number"), "eur", std::nullopt},
           Case{std::string("USD"), std::string("0.9200"), "USD", "0.9200"},
       }) {
    // Both columns are written on every round, so nothing from the previous case is left in the
    // booking they share.
    exec(
        "UPDATE transactions SET currency = ?3, exchange_rate = ?4 WHERE company_id = ?1 AND "
        "id = ?2",
        {std::string(testing::kCompany), first_booking_id, c.currency, c.rate});
    auto t = get_transaction(db(), testing::kCompany, first_booking_id);
    ASSERT_TRUE(t) << t.error().display();
    // The first check covers the read itself, this one that the booking was found.
    ASSERT_TRUE(*t);
    EXPECT_EQ((*t)->currency, c.currency_read);
    EXPECT_EQ((*t)->exchange_rate ? std::optional((*t)->exchange_rate->to_string()) : std::nullopt,
              c.rate_read);
    // The first star unwraps the result, the second the optional inside it. The JSON must then
    // leave out exactly the members that read as absent.
    Json j = **t;
    EXPECT_EQ(j.contains("currency"), c.currency_read.has_value());
    EXPECT_EQ(j.contains("exchange_rate"), c.rate_read.has_value());
  }
}

TEST_F(RecordRowsTest, StoredAmountThatDoesNotReadFailsTheRead) {
  // Spoils just the second line. The whole transaction must then fail to read, with the row
  // reader's message passed on unchanged, and not come back with that line missing.
  exec(
      "UPDATE transaction_lines SET amount = 'twelve' WHERE company_id = ?1 AND "
      "transaction_id = ?2 AND line_nr = 2",
      {std::string(testing::kCompany), first_booking_id});
  auto t = get_transaction(db(), testing::kCompany, first_booking_id);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, DomainError::Kind::Storage);
  EXPECT_EQ(t.error().message, "Invalid amount in DB: Invalid decimal: unknown character");
}

TEST_F(RecordRowsTest, PostalAddressFollowsItsStreet) {
  // City and country are filled in but the street is NULL. The street decides whether there is a
  // postal address, so the other two are ignored.
  exec(
      "UPDATE relations SET postal_address_street = NULL, postal_address_city = 'Gouda', "
      "postal_address_country = 'NL' WHERE company_id = 'default' AND id = 'DEB001'");
  auto r = get_relation(db(), testing::kCompany, "DEB001");
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->postal_address);
  Json j = **r;
  EXPECT_TRUE(j["postal_address"].is_null());

  // Country is not set here and still holds the 'NL' of the first update, so this step depends on
  // the one before it. With a street present the address exists, and its NULL city reads as an
  // empty text.
  exec(
      "UPDATE relations SET postal_address_street = 'Postbus 1', postal_address_city = NULL "
      "WHERE company_id = 'default' AND id = 'DEB001'");
  r = get_relation(db(), testing::kCompany, "DEB001");
  ASSERT_TRUE(r && *r && (*r)->postal_address);
  EXPECT_EQ((*r)->postal_address->street, "Postbus 1");
  EXPECT_EQ((*r)->postal_address->city, "");
  EXPECT_EQ((*r)->postal_address->country, "NL");
  EXPECT_EQ((*r)->postal_address->postal_code, "");
}

}  // namespace
}  // namespace tallvane::storage
