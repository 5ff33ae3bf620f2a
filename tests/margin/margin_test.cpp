// The margin-scheme register against a real database: the VAT rule, booked
// purchases and sales with their lines worked out by hand, the fiscal year
// and period of a booking beside the calendar month of the totals, refusals
// that leave the good in stock and nothing booked, one winner among
// simultaneous sales and write-offs of one good, the month totals and the
// report.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "journal/booking_checks.hpp"
#include "margin/margin_vat.hpp"
#include "margin/register.hpp"
#include "storage/periods_repo.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::margin {
namespace {

using storage::DebitCredit;
using testing::dec;

TEST(MarginVatRule, NetAndVatRoundHalfEvenToCents) {
  struct Case {
    const char* purchase;
    const char* sale;
    const char* margin;
    const char* vat;
  } cases[] = {
      {"100.00", "150.00", "50.00", "8.68"}, {"0", "19.50", "19.50", "3.38"},
      {"0", "1.00", "1.00", "0.17"},         {"0", "121", "121", "21"},
      {"0", "0.03025", "0.03025", "0.01"},   {"0", "0.01", "0.01", "0.00"},
      {"0", "0.03", "0.03", "0.01"},         {"300", "250", "-50", "0"},
      {"12.50", "12.50", "0.00", "0"},
  };
  for (const Case& c : cases) {
    auto r = compute_margin_vat(dec(c.purchase), dec(c.sale));
    ASSERT_TRUE(r) << c.sale;
    EXPECT_EQ(r->margin.to_string(), c.margin) << c.sale;
    EXPECT_EQ(r->vat_on_margin.to_string(), c.vat) << c.sale;
  }
  // Sale minus purchase would be twice the sale price here, which does not fit the decimal type.
  // The rule must return an error and no figure.
  EXPECT_FALSE(compute_margin_vat(dec("-79228162514264337593543950335"),
                                  dec("79228162514264337593543950335")));
}

// 2024 is a leap year, so 29 February exists and the 30th does not. The other cases are a
// different order, a month of one digit, text after the date, and nothing at all.
TEST(MarginDateRule, OnlyRealDatesInTheIsoForm) {
  EXPECT_EQ(parse_margin_date("2024-02-29").value().to_string(), "2024-02-29");
  for (const char* bad : {"2024-02-30", "31-12-2024", "2024-1-05", "2024-01-05x", ""}) {
    auto r = parse_margin_date(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "Validation error: error.margin.invalid_date") << bad;
  }
}

// Gives each test the company "default" with complete books, plus short ways to buy, sell and
// write off. Rows that the register would refuse are put in directly with SQL by the tests that
// need them.
class MarginTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // looked at here before the database is used.
    if (HasFatalFailure()) return;
    add_books("default", "1");
  }

  // Sets up what a booking needs: the month the fiscal year starts, the accounts, a purchase and a
  // sales journal, and the fiscal periods. A company that only went through add_company has none
  // of these, which ARefusedSaleLeavesTheGoodInStockAndBooksNothing uses.
  void add_books(const std::string& company, const std::string& start_month) {
    exec(
        "INSERT OR REPLACE INTO settings (company_id, key, value) "
        "VALUES (?1, 'fiscal_year_start_month', ?2)",
        {company, start_month});
    // These are the accounts that the expected lines below use. A purchase touches 30000 and
    // 11000; a sale touches 13000, 80000, 15030, 30000 and 30100.
    for (const char* account : {"11000", "13000", "80000", "15030", "30000", "30100"}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES (?1, ?2, 'Marge', 'Balance')",
          {company, std::string(account)});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES (?1, 'INKOOP', 'Inkoop', 'Purchase'), (?1, 'VERKAE', 'Verkoop', 'Sales')",
        {company});
    // Both years are needed: for a fiscal year that starts in April, February 2025 still belongs
    // to 2024.
    for (int year : {2024, 2025}) {
      auto periods = storage::ensure_fiscal_periods(db(), company, year);
      ASSERT_TRUE(periods) << periods.error().display();
    }
  }

  // Does not book the purchase unless asked, so bookings() then counts the sales alone. On failure
  // it records the error and returns an empty id, as ASSERT cannot be used in a function that
  // returns a value.
  std::string buy(const std::string& price, const std::string& date = "2025-01-10",
                  bool book = false, const std::string& company = "default") {
    auto r = create_margin_good(
        *pool(), company,
        {.description = "Kast", .purchase_date = date, .purchase_price = price, .auto_book = book});
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->id : std::string();
  }

  // Sells for "default" and hands back the result unchecked, so tests can use it for refusals as
  // well. The default date falls in period 2 of 2025.
  storage::Result<MarginSold> sell(const std::string& id, const std::string& price,
                                   const std::string& date = "2025-02-10") {
    return sell_margin_good(*pool(), "default",
                            {.good_id = id, .sale_date = date, .sale_price = price});
  }

  std::string status_of(const std::string& id) {
    return text("SELECT status FROM margin_goods WHERE id = ?1", {id});
  }
  // Counts the bookings of all companies together.
  std::int64_t bookings() { return count("SELECT COUNT(*) FROM transactions"); }
  // Takes a connection of its own from the pool, so that threads do not share db(). No free
  // connection and a refused write-off both give false.
  bool write_off_pooled(const std::string& id) {
    auto conn = pool()->acquire();
    return conn && static_cast<bool>(write_off_margin_good(**conn, "default", id));
  }
};

struct ExpectedLine {
  const char* account;
  DebitCredit side;
  const char* amount;
  const char* description;
};

// Order matters: line i must have number i + 1 and match entry i. Amounts are compared as text, so
// "250" and "250.00" differ.
void expect_lines(const storage::Transaction& t, const std::vector<ExpectedLine>& expected) {
  // Guards the indexing below. A failure here returns from this helper and not from the test that
  // called it.
  ASSERT_EQ(t.lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(t.lines[i].line_nr, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(t.lines[i].account_id, expected[i].account) << i;
    EXPECT_EQ(t.lines[i].debit_credit, expected[i].side) << i;
    EXPECT_EQ(t.lines[i].amount.to_string(), expected[i].amount) << i;
    EXPECT_EQ(t.lines[i].description, expected[i].description) << i;
    EXPECT_EQ(t.lines[i].effective_date, t.date) << i;
  }
}

TEST_F(MarginTest, ABookedPurchaseStoresTheGoodWithItsBooking) {
  // The last day of December pins the edge of the year: the booking must land in period 12 of
  // 2024.
  auto r = create_margin_good(*pool(), "default",
                              {.description = "Kast",
                               .purchase_date = "2024-12-31",
                               .purchase_price = "100.00",
                               .auto_book = true});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->transaction_id);
  auto stored = storage::get_transaction(db(), "default", *r->transaction_id);
  // The outer check is for a failed query, the inner one for a booking that was not found.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->journal_id, "INKOOP");
  EXPECT_EQ((*stored)->fiscal_year, 2024);
  EXPECT_EQ((*stored)->period_number, 12);
  // The purchase price moves from the payment account to the stock account, so both lines carry
  // the same amount.
  expect_lines(**stored, {{"30000", DebitCredit::Debit, "100.00", "Inkoop margegoed: Kast"},
                          {"11000", DebitCredit::Credit, "100.00", "Inkoop margegoed: Kast"}});
  // The good must point to its booking, so the two can be found from each other.
  EXPECT_EQ(count("SELECT purchase_transaction_id FROM margin_goods WHERE id = ?1", {r->id}),
            *r->transaction_id);
  EXPECT_EQ(text("SELECT purchase_price FROM margin_goods WHERE id = ?1", {r->id}), "100.00");
}

TEST_F(MarginTest, APurchaseWhoseBookingIsRefusedLeavesNoGood) {
  // Closes March for case "d", the only one with a date in that month.
  exec(
      "UPDATE fiscal_periods SET status = 'Closed' WHERE fiscal_year = 2025 AND period_number = 3");
  // Each case asks for a booking and breaks one thing: the price, the payment account, the
  // journal, the period or the category. An empty error means that just the refusal is checked and
  // not its text.
  struct Case {
    NewMarginPurchase purchase;
    const char* error;
  } cases[] = {
      {{.description = "a",
        .purchase_date = "2025-01-02",
        .purchase_price = "-5",
        .auto_book = true},
       ""},
      {{.description = "b",
        .purchase_date = "2025-01-02",
        .purchase_price = "5",
        .auto_book = true,
        .payment_account = "99999"},
       "Validation error: error.booking.unknown_account|account_id=99999"},
      {{.description = "c",
        .purchase_date = "2025-01-02",
        .purchase_price = "5",
        .auto_book = true,
        .journal_id = "MEMO"},
       "Validation error: error.booking.unknown_journal|journal_id=MEMO"},
      {{.description = "d",
        .purchase_date = "2025-03-02",
        .purchase_price = "5",
        .auto_book = true},
       ""},
      {{.description = "e",
        .purchase_date = "2025-01-02",
        .purchase_price = "5",
        .category = "furniture",
        .auto_book = true},
       ""},
  };
  for (const Case& c : cases) {
    auto r = create_margin_good(*pool(), "default", c.purchase);
    ASSERT_FALSE(r) << c.purchase.description;
    if (*c.error) {
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // The good and its booking stand or fall together. A good stored before its booking was refused
  // would show up in this count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM margin_goods"), 0);
  EXPECT_EQ(bookings(), 0);
}

// A price is stored only when it is a decimal, not negative and within the
// bound of a booked amount: the report's sums and the month's totals of the
// goods then always fit. Booked or not, nothing is stored for a refused one.
TEST_F(MarginTest, PricesAreBoundedAndNeverNegative) {
  // One digit more than the fifteen allowed before the decimal point.
  const std::string too_large = "1000000000000000";  // 16 digits
  const struct {
    std::string price;
    bool book;
    std::string error;
  } purchases[] = {
      {"-5", false, "Validation error: error.margin.negative_price|field=purchase_price"},
      {"-0.01", true, "Validation error: error.margin.negative_price|field=purchase_price"},
      {too_large, false,
       "Validation error: error.margin.price_out_of_range|field=purchase_price&"
       "max_integer_digits=15&max_fraction_digits=8"},
      {"79228162514264337593543950335", true,
       "Validation error: error.margin.price_out_of_range|field=purchase_price&"
       "max_integer_digits=15&max_fraction_digits=8"},
      {"1.000000001", false,
       "Validation error: error.margin.price_out_of_range|field=purchase_price&"
       "max_integer_digits=15&max_fraction_digits=8"},
  };
  // The cases run with and without a booking, so the limits must belong to the register and not
  // come from the journal. They cover a negative price, too many integer digits and, with
  // 1.000000001, a ninth decimal.
  for (const auto& c : purchases) {
    auto r = create_margin_good(
        *pool(), "default",
        {.description = "x", .purchase_date = "2025-01-10", .purchase_price = c.price,
         .auto_book = c.book});
    ASSERT_FALSE(r) << c.price;
    EXPECT_EQ(r.error().display(), c.error) << c.price;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM margin_goods"), 0);
  EXPECT_EQ(bookings(), 0);

  // Fifteen digits before the point are still accepted, for the purchase and for the sale.
  const std::string good = buy("999999999999999.99");
  auto refused = sell(good, too_large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Validation error: error.margin.price_out_of_range|field=sale_price&"
            "max_integer_digits=15&max_fraction_digits=8");
  // The refusal must come before the good changes state; it can still be sold on the next line.
  EXPECT_EQ(status_of(good), "in_stock");
  ASSERT_TRUE(sell(good, "999999999999999.99"));
  auto conn = pool()->acquire();
  ASSERT_TRUE(conn);
  // Sums a price at the limit through the report, which must neither overflow nor lose the cents.
  auto report = margin_report(**conn, "default", 2025, std::nullopt);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->total_sales.to_string(), "999999999999999.99");
}

// The register books through the journal without the booking checks: their
// warnings have no answer to go to (only the create road answers them).
TEST_F(MarginTest, BookingsOfTheRegisterRunNoBookingChecks) {
  int runs = 0;
  // Swaps in a runner that counts its calls and keeps the one that was installed. The lambda
  // refers to the local counter, so it must be gone before this test ends.
  auto previous = journal::set_booking_checks_runner(
      [&](const journal::ChecksConfig&, const journal::CheckContext&) {
        ++runs;
        return std::vector<journal::CheckWarning>{};
      });
  const std::string good = buy("100.00", "2025-01-10", true);
  auto sold = sell(good, "150.00");
  // Put back before the first ASSERT, which could leave the test and let later tests call into a
  // counter that no longer exists.
  journal::set_booking_checks_runner(std::move(previous));
  ASSERT_TRUE(sold) << sold.error().display();
  // Proves that the purchase and the sale were both booked; without it, zero runs could simply
  // mean that nothing happened.
  EXPECT_EQ(bookings(), 2);
  EXPECT_EQ(runs, 0);
}

TEST_F(MarginTest, SalesBookFiveLinesWithAMarginAndFourWithout) {
  // Both goods are bought in January and sold in February, so neither purchase counts in
  // February's totals.
  const std::string profit = buy("100.00");
  const std::string loss = buy("300");
  auto sold = sell(profit, "150.00");
  ASSERT_TRUE(sold) << sold.error().display();
  EXPECT_EQ(sold->figures.margin.to_string(), "50.00");
  EXPECT_EQ(sold->figures.vat_on_margin.to_string(), "8.68");
  auto t = storage::get_transaction(db(), "default", sold->transaction_id);
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->journal_id, "VERKAE");
  EXPECT_EQ((*t)->description, "Verkoop margegoed: Kast");
  // The sale price is split into 141.32 revenue and 8.68 VAT, and the cost of 100.00 moves out of
  // stock. Debits are 150.00 + 100.00 and credits 141.32 + 8.68 + 100.00, so both sides come to
  // 250.00.
  expect_lines(**t, {{"13000", DebitCredit::Debit, "150.00", "Verkoop margegoed: Kast"},
                     {"80000", DebitCredit::Credit, "141.32", "Verkoop margegoed: Kast"},
                     {"15030", DebitCredit::Credit, "8.68", "BTW marge: Kast"},
                     {"30000", DebitCredit::Credit, "100.00", "Uitboeken voorraad: Kast"},
                     {"30100", DebitCredit::Debit, "100.00", "Kostprijs margegoed: Kast"}});
  EXPECT_EQ(status_of(profit), "sold");
  EXPECT_EQ(count("SELECT sale_transaction_id FROM margin_goods WHERE id = ?1", {profit}),
            sold->transaction_id);

  // A loss carries no VAT, so the line on 15030 is left out and the full 250 is revenue. The VAT
  // in February's totals is worked out over the month's margin of 400.00, which gives 69.42, and
  // not by adding up the 8.68 and 0 of the two sales.
  auto at_loss = sell(loss, "250");
  ASSERT_TRUE(at_loss) << at_loss.error().display();
  EXPECT_EQ(at_loss->figures.margin.to_string(), "-50");
  auto t2 = storage::get_transaction(db(), "default", at_loss->transaction_id);
  ASSERT_TRUE(t2 && *t2);
  expect_lines(**t2, {{"13000", DebitCredit::Debit, "250", "Verkoop margegoed: Kast"},
                      {"80000", DebitCredit::Credit, "250", "Verkoop margegoed: Kast"},
                      {"30000", DebitCredit::Credit, "300", "Uitboeken voorraad: Kast"},
                      {"30100", DebitCredit::Debit, "300", "Kostprijs margegoed: Kast"}});
  // February's totals follow the sales: 400 sold against nothing bought in it.
  EXPECT_EQ(text("SELECT total_sales || '/' || margin || '/' || vat_on_margin "
                 "FROM margin_period_totals WHERE fiscal_year = 2025 AND period_number = 2"),
            "400.00/400.00/69.42");
}

TEST_F(MarginTest, TheBookingTakesTheFiscalPeriodTheTotalsTheCalendarMonth) {
  add_company("april", "April BV");
  // With a fiscal year that starts in April, February is the eleventh period of the year that
  // began in 2024.
  add_books("april", "4");
  auto id = create_margin_good(
      *pool(), "april",
      {.description = "Klok", .purchase_date = "2024-11-05", .purchase_price = "40"});
  ASSERT_TRUE(id) << id.error().display();
  auto sold = sell_margin_good(*pool(), "april",
                               {.good_id = id->id, .sale_date = "2025-02-10", .sale_price = "161"});
  ASSERT_TRUE(sold) << sold.error().display();
  auto t = storage::get_transaction(db(), "april", sold->transaction_id);
  ASSERT_TRUE(t && *t);
  // The booking follows the company's fiscal year, while the totals row below is filed under
  // calendar year 2025, month 2.
  EXPECT_EQ((*t)->fiscal_year, 2024);
  EXPECT_EQ((*t)->period_number, 11);
  // The purchase was in November, so February counts the full 161 as margin: 161 × 21 / 121 =
  // 27.94. The sale on its own has a margin of 121.
  EXPECT_EQ(text("SELECT total_sales || '/' || vat_on_margin FROM margin_period_totals "
                 "WHERE company_id = 'april' AND fiscal_year = 2025 AND period_number = 2"),
            "161/27.94");
}

TEST_F(MarginTest, ARefusedSaleLeavesTheGoodInStockAndBooksNothing) {
  // This company gets no accounts, journals or periods. Buying still works, because an unbooked
  // purchase needs none of them.
  add_company("bare", "Bare BV");
  exec(
      "UPDATE fiscal_periods SET status = 'Closed' WHERE fiscal_year = 2025 AND period_number = 2");
  const std::string id = buy("100");
  auto bare_good = create_margin_good(
      *pool(), "bare",
      {.description = "Stoel", .purchase_date = "2025-01-03", .purchase_price = "10"});
  ASSERT_TRUE(bare_good);
  // The cases cover a closed period, an unknown journal, a negative price and a decimal comma,
  // then missing accounts and a good of another company. In the last one the accounts are missing
  // too, yet the answer is "Not found", so the good is looked up first. That answer also keeps
  // quiet about the good existing elsewhere.
  struct Case {
    std::string company;
    MarginSale sale;
    std::string error;
  } cases[] = {
      {"default",
       {.good_id = id, .sale_date = "2025-02-10", .sale_price = "150"},
       "Period 2 of year 2025 is closed - no mutations allowed"},
      {"default",
       {.good_id = id, .sale_date = "2025-01-10", .sale_price = "150", .journal_id = "MEMO"},
       "Validation error: error.booking.unknown_journal|journal_id=MEMO"},
      {"default", {.good_id = id, .sale_date = "2025-01-10", .sale_price = "-1"}, ""},
      {"default",
       {.good_id = id, .sale_date = "2025-01-10", .sale_price = "12,50"},
       "Validation error: Invalid sale_price"},
      {"bare",
       {.good_id = bare_good->id, .sale_date = "2025-01-10", .sale_price = "20"},
       "Validation error: error.margin.accounts_missing|accounts=payment_account=13000,"
       "margin_sales_account=80000,margin_vat_account=15030,margin_stock_account=30000,"
       "margin_purchase_account=30100"},
      {"bare",
       {.good_id = id, .sale_date = "2025-01-10", .sale_price = "20"},
       "Not found: MarginGood with id '" + id + "'"},
  };
  for (const Case& c : cases) {
    auto r = sell_margin_good(*pool(), c.company, c.sale);
    ASSERT_FALSE(r) << c.error;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // Counts the good of each company. Checking the sale fields as well catches a sale that was half
  // written before it was refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM margin_goods WHERE status = 'in_stock' "
                  "AND sale_date IS NULL AND sale_price IS NULL"),
            2);
  EXPECT_EQ(bookings(), 0);
}

TEST_F(MarginTest, AGoodLeavesStockOnce) {
  // One good for each way out of stock, both bought without a booking.
  const std::string sold_good = buy("10");
  const std::string written = buy("10");
  ASSERT_TRUE(sell(sold_good, "20"));
  ASSERT_TRUE(write_off_margin_good(db(), "default", written));
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {sold_good, "Validation error: Good is not in stock (status: sold)"},
      {written, "Validation error: Good is not in stock (status: written_off)"},
      {"nope", "Not found: MarginGood with id 'nope'"},
  };
  // Tries both ways out on each good. The two must answer alike, with the state the good is in, or
  // with "Not found" for an id that does not exist.
  for (const Case& c : cases) {
    auto again = sell(c.id, "30");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), c.error);
    auto off = write_off_margin_good(db(), "default", c.id);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().display(), c.error);
  }
  // Only the first sale booked something; writing off makes no booking.
  EXPECT_EQ(bookings(), 1);
}

// Twenty threads compete for one good, half selling and half writing off. Each works on a pooled
// connection, so the single winner has to be settled in the database and not by a shared
// connection.
TEST_F(MarginTest, OfSimultaneousSalesAndWriteOffsOfOneGoodOneWins) {
  const std::string id = buy("100");
  constexpr int kCallers = 20;
  std::atomic<int> won{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value, because the loop changes it while earlier threads may still
    // be reading it.
    callers.emplace_back([&, i] {
      const bool ok =
          i % 2 == 0 ? static_cast<bool>(sell(id, "150", "2025-01-20")) : write_off_pooled(id);
      if (ok) ++won;
    });
  }
  for (std::thread& t : callers) t.join();
  // Zero would be wrong as well: the losers may fail, but one caller has to succeed.
  EXPECT_EQ(won.load(), 1);
  const std::string status = status_of(id);
  // Either kind of caller may win, so the expected number of bookings follows from the state the
  // good ended in.
  EXPECT_EQ(bookings(), status == "sold" ? 1 : 0) << status;
  EXPECT_NE(status, "in_stock");
}

TEST_F(MarginTest, MonthTotalsFollowTheRegisterByHand) {
  // Written with SQL, since the register would refuse a price such as 'x'. The dates lie on and
  // around the first and last days of months.
  exec(
      "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
      "sale_date, sale_price, status) VALUES "
      "('g1', 'default', 'a', '2025-03-31', '100.00', '2025-05-01', '110.00', 'sold'), "
      "('g2', 'default', 'b', '2025-03-02', '50.5', '2025-03-20', '40.50', 'sold'), "
      "('g3', 'default', 'c', '2025-03-15', 'x', NULL, NULL, 'written_off'), "
      "('g4', 'default', 'd', '2025-05-03', '20', '2025-05-30', '10', 'sold'), "
      "('g5', 'default', 'e', '2025-04-01', '20', '2025-04-30', '30', 'written_off')");
  auto rows = margin_period_totals(db(), "default", 2025);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 12u);
  // Returns the figures of one month as text and checks on the way that the twelve rows are in
  // calendar order.
  auto row = [&](int month) {
    const PeriodTotalRow& r = (*rows)[static_cast<std::size_t>(month - 1)];
    EXPECT_EQ(r.period_number, month);
    return r.total_purchases + "/" + r.total_sales + "/" + r.margin + "/" + r.vat_on_margin;
  };
  // A month without goods still has a row, filled with zeros.
  EXPECT_EQ(row(1), "0/0/0/0");
  // Purchases are 100.00 + 50.5; the unreadable price of g3 adds nothing. The good g1 counts here
  // by its purchase date and in May by its sale date. The margin is negative, so there is no VAT.
  EXPECT_EQ(row(3), "150.50/40.50/-110.00/0");
  // A good that was written off counts as a purchase, but the sale fields it still carries are
  // ignored.
  EXPECT_EQ(row(4), "20/0/-20/0");
  // May: +10.00 and -10 offset; one good alone would carry VAT 1.74.
  EXPECT_EQ(row(5), "20/120.00/100.00/17.36");
}

// The totals read writes nothing while the stored months are current: a
// read-only connection answers it, the same as the writing read before it;
// after a change in the register the stale month is written again once.
TEST_F(MarginTest, ReadingCurrentMonthTotalsWritesNothing) {
  // Bought in February and sold in March, so March has sales and no purchases: 150.00 × 21 / 121 =
  // 26.03.
  exec(
      "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
      "sale_date, sale_price, status) VALUES "
      "('r1', 'default', 'a', '2025-02-03', '100.00', '2025-03-01', '150.00', 'sold')");
  auto joined = [](const std::vector<PeriodTotalRow>& rows) {
    std::string out;
    for (const PeriodTotalRow& r : rows) {
      out += std::to_string(r.period_number) + ":" + r.total_purchases + "/" + r.total_sales + "/" +
             r.margin + "/" + r.vat_on_margin + " ";
    }
    return out;
  };
  // A write on this connection would fail, so a successful read through it shows that nothing had
  // to be stored.
  auto reader = storage::Connection::open(db_path().string(), {.read_only = true});
  ASSERT_TRUE(reader) << reader.error().display();
  struct Step {
    const char* change;  // applied to the register before the reads
    const char* march;   // March's figures then
  } steps[] = {
      {"", "0/150.00/150.00/26.03"},
      {"UPDATE margin_goods SET sale_price = '121' WHERE id = 'r1'", "0/121/121/21"},
  };
  // The first round starts without stored months, the second with a March that no longer fits the
  // register. In both, the first read brings the stored rows up to date and the two after it must
  // find nothing to do.
  for (const Step& step : steps) {
    if (*step.change) exec(step.change);
    auto written = margin_period_totals(db(), "default", 2025);
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_EQ(written->size(), 12u);
    const PeriodTotalRow& march = (*written)[2];
    EXPECT_EQ(march.total_purchases + "/" + march.total_sales + "/" + march.margin + "/" +
                  march.vat_on_margin,
              step.march);
    // total_changes() counts the rows changed since its connection was opened. An equal value
    // after the second read means that read changed none.
    const std::int64_t changes = count("SELECT total_changes()");
    auto again = margin_period_totals(db(), "default", 2025);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(count("SELECT total_changes()"), changes) << step.march;
    auto read = margin_period_totals(**reader, "default", 2025);
    ASSERT_TRUE(read) << read.error().display();
    // The rows must be the same whether the read had to store them first or found them ready.
    EXPECT_EQ(joined(*read), joined(*written));
    EXPECT_EQ(joined(*again), joined(*written));
  }
}

TEST_F(MarginTest, AMonthThatCannotBeSummedKeepsItsRow) {
  // A row with known figures, so the test can tell whether a failed recalculation touched it.
  exec(
      "INSERT INTO margin_period_totals (company_id, fiscal_year, period_number, "
      "total_purchases, total_sales, margin, vat_on_margin) "
      "VALUES ('default', 2025, 6, '1', '2', '1', '0.17')");
  // Each price is readable by itself, but adding 1 to the first goes past the largest decimal.
  // Both dates are in June, so the month's sum overflows.
  exec(
      "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price) "
      "VALUES ('big1', 'default', 'a', '2025-06-01', '79228162514264337593543950335'), "
      "('big2', 'default', 'b', '2025-06-02', '1')");
  auto overflow = recompute_margin_period_totals(db(), "default", 2025, 6);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "Validation error: error.margin.amount_overflow");
  // Takes the table away to make the query itself fail, a second kind of failure beside the
  // overflow.
  exec("ALTER TABLE margin_goods RENAME TO margin_goods_away");
  EXPECT_FALSE(recompute_margin_period_totals(db(), "default", 2025, 6));
  // Neither failure may replace the old row with zeros or a partial sum.
  EXPECT_EQ(text("SELECT margin FROM margin_period_totals WHERE period_number = 6"), "1");
}

TEST_F(MarginTest, TheReportSumsTheSoldGoodsOfAYearOrQuarter) {
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) "
      "VALUES ('default', 'margin_scheme_method', 'globalization')");
  // The sale dates sit on the edges of the second quarter: 1 April and 30 June fall inside it, 1
  // July just outside. The goods that were written off or are still in stock have no sale and stay
  // out of the sums.
  exec(
      "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
      "sale_date, sale_price, status) VALUES "
      "('q2a', 'default', 'a', '2025-01-01', '100', '2025-06-30', '112.50', 'sold'), "
      "('q3', 'default', 'b', '2025-01-01', '300', '2025-07-01', '250', 'sold'), "
      "('q2b', 'default', 'c', '2025-01-01', 'x', '2025-04-01', '100', 'sold'), "
      "('off', 'default', 'd', '2025-01-01', '5', NULL, NULL, 'written_off'), "
      "('in', 'default', 'e', '2025-01-01', '5', NULL, NULL, 'in_stock')");
  auto year = margin_report(db(), "default", 2025, std::nullopt);
  ASSERT_TRUE(year) << year.error().display();
  EXPECT_EQ(year->period, "2025");
  EXPECT_EQ(year->method, "globalization");
  // Margins 12.50 (VAT 2.17), -50 (0) and 100 (17.36).
  EXPECT_EQ(year->total_purchases.to_string(), "400");
  // 112.50 + 250 + 100. The purchases come to 400 because the unreadable price of q2b counts as
  // zero.
  EXPECT_EQ(year->total_sales.to_string(), "462.50");
  EXPECT_EQ(year->total_margin.to_string(), "62.50");
  // The VAT is added up per good, 2.17 + 0 + 17.36. Taken over the total margin of 62.50 it would
  // be 10.85, so a loss on one good does not lower the VAT on another, unlike in the month totals.
  EXPECT_EQ(year->total_vat.to_string(), "19.53");
  EXPECT_EQ(year->goods_in_stock, 1);
  ASSERT_EQ(year->items.size(), 3u);
  // Items come in order of sale date, so q2b, sold on 1 April, is first and the good sold at a
  // loss in July is last.
  EXPECT_EQ(year->items[0].id, "q2b");
  EXPECT_EQ(year->items[2].vat_on_margin, "0");

  auto q2 = margin_report(db(), "default", 2025, 2);
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->period, "Q2 2025");
  // Both edge days count as part of the quarter: 112.50 + 100 = 212.50.
  EXPECT_EQ(q2->items.size(), 2u);
  EXPECT_EQ(q2->total_sales.to_string(), "212.50");
  // Tries values on either side of 1 to 4; a wrong quarter is an error and not an empty report.
  for (std::int64_t quarter : {0, 5, 7}) {
    auto bad = margin_report(db(), "default", 2025, quarter);
    ASSERT_FALSE(bad) << quarter;
    EXPECT_EQ(bad.error().display(),
              "Validation error: error.margin.invalid_quarter|quarter=" + std::to_string(quarter));
  }
}

TEST_F(MarginTest, TheListFiltersInOrderAndGetStaysInTheCompany) {
  add_company("other", "Other BV");
  exec(
      "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
      "sale_date, sale_price, status, category) VALUES "
      "('a', 'default', 'a', '2025-01-05', '10', '2025-02-01', '20', 'sold', 'art'), "
      "('b', 'default', 'b', '2025-03-05', '10', NULL, NULL, 'in_stock', 'art'), "
      "('c', 'default', 'c', '2025-02-05', '10', NULL, NULL, 'in_stock', 'general'), "
      "('z', 'other', 'z', '2025-02-05', '10', NULL, NULL, 'in_stock', 'art')");
  // Joins the one-letter ids into a string, so one comparison checks the selection and the order.
  // value_or keeps the loop going after a failed query, since EXPECT does not stop the lambda.
  auto ids = [&](const MarginGoodsFilter& f) {
    auto goods = list_margin_goods(db(), "default", f);
    EXPECT_TRUE(goods) << goods.error().display();
    std::string out;
    for (const MarginGood& g : goods.value_or(std::vector<MarginGood>{})) out += g.id;
    return out;
  };
  // Without a filter the newest purchase comes first, and the good of the other company stays out.
  EXPECT_EQ(ids({}), "bca");
  // The end date is inclusive: c was bought on that very day.
  EXPECT_EQ(ids({.date_to = "2025-02-05"}), "ca");
  EXPECT_EQ(ids({.status = "in_stock",
                 .category = "art",
                 .date_from = "2025-01-05",
                 .date_to = "2025-03-05"}),
            "b");
  // An empty status is a filter that matches no good; it does not mean that there is no filter.
  EXPECT_EQ(ids({.status = ""}), "");
  auto a = get_margin_good(db(), "default", "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->margin, "10");
  // The margin is 20 - 10 and the VAT over it 10 × 21 / 121 = 1.74, worked out for the single
  // good.
  EXPECT_EQ(a->vat_on_margin, "1.74");
  auto b = get_margin_good(db(), "default", "b");
  ASSERT_TRUE(b);
  // An unsold good has no margin, which is something other than a margin of zero.
  EXPECT_FALSE(b->margin);
  // The good exists, but under another company, so asking for it as "default" fails.
  EXPECT_FALSE(get_margin_good(db(), "default", "z"));
}

}  // namespace
}  // namespace tallvane::margin
