// The revaluation arithmetic as a table: lines and rates in, items out,
// without a database.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "currency/revaluation.hpp"

namespace tallvane::currency {
namespace {

using storage::DebitCredit;

// The struct takes the relation before the invoice, the reverse of the parameters here. Both are
// optional strings, so a swap would compile without a word. The final false marks an ordinary
// booking.
RevaluationLine reval_line(std::string account, std::string currency, DebitCredit side,
                           std::string amount, std::string base,
                           std::optional<std::string> invoice = "F-1",
                           std::optional<std::string> relation = "KLANT") {
  return RevaluationLine{std::move(account),
                         std::move(relation),
                         std::move(invoice),
                         std::move(currency),
                         side,
                         std::move(amount),
                         std::move(base),
                         false};
}

// An earlier revaluation's line of the item: base amount only.
RevaluationLine reval_adjustment(std::string account, std::string currency, DebitCredit side,
                                 std::string base) {
  // The base fills the amount as well, yet an adjustment's amount is left out of the open amount:
  // a test below still expects 600.00 after an adjustment of 8.00. Invoice and relation keep their
  // defaults, so a line for another item has to set them afterwards.
  RevaluationLine l = reval_line(std::move(account), std::move(currency), side, base, base);
  l.adjustment = true;
  return l;
}

// "account|relation|invoice|currency|original|historical|current|delta".
std::string describe_reval_item(const RevaluationItem& i) {
  // An absent relation shows as `-`. Decimals are written with the scale they carry, so the
  // expected rows also tell `0` from `0.00`.
  return i.account_id + "|" + i.relation_id.value_or("-") + "|" + i.invoice_ref.value_or("-") +
         "|" + i.currency + "|" + i.original_amount.to_string() + "|" +
         i.historical_base.to_string() + "|" + i.current_base.to_string() + "|" +
         i.delta.to_string();
}

const DebitCredit kRevDebit = DebitCredit::Debit;
const DebitCredit kRevCredit = DebitCredit::Credit;

// The receivable of the worked example: 1000.00 USD at 920.00, 400.00 paid at 372.00.
std::vector<RevaluationLine> reval_usd_receivable() {
  return {reval_line("1300", "USD", kRevDebit, "1000.00", "920.00"),
          reval_line("1300", "USD", kRevCredit, "400.00", "372.00")};
}

// The text has to be a valid decimal, as the result is dereferenced without a check.
core::Decimal reval_decimal(const std::string& text) { return *core::Decimal::parse(text); }

struct RevaluationCase {
  std::string name;
  std::vector<RevaluationLine> lines;
  RevaluationRates rates;
  std::vector<std::string> expected;
};

TEST(RevaluationCompute, ValuesOpenItemsAtTheirRate) {
  const RevaluationRates usd = {{"USD", reval_decimal("0.9")}};
  auto with = [](std::vector<RevaluationLine> a, std::vector<RevaluationLine> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The delta is the open amount at the rate, rounded to cents, less the booked base value: 600.00
  // x 0.9 = 540.00, less 548.00, gives -8.00. On the payable, credits count as positive, so 500.00
  // x 1.2 = 600.00, less 580.00, gives 20.00. An open 0.005 comes to 0.0045, which rounds to 0.00,
  // and its booked 5.00 leaves -5.00. Rows come out sorted, by relation and then currency in the
  // case with ANDER, rather than in input order.
  const std::vector<RevaluationCase> cases = {
      {"receivable",
       reval_usd_receivable(),
       usd,
       {"1300|KLANT|F-1|USD|600.00|548.00|540.00|-8.00"}},
      {"payable",
       {reval_line("1600", "GBP", kRevCredit, "500.00", "580.00", "INK-7", "LEV")},
       {{"GBP", reval_decimal("1.2")}},
       {"1600|LEV|INK-7|GBP|500.00|580.00|600.00|20.00"}},
      {"an inverse rate of 1.25",
       reval_usd_receivable(),
       {{"USD", reval_decimal("0.8")}},
       {"1300|KLANT|F-1|USD|600.00|548.00|480.00|-68.00"}},
      {"an inverse rate of 1.1",
       reval_usd_receivable(),
       {{"USD", reval_decimal("0.90909091")}},
       {"1300|KLANT|F-1|USD|600.00|548.00|545.45|-2.55"}},
      {"no rate for the currency", reval_usd_receivable(), {{"GBP", reval_decimal("1.2")}}, {}},
      {"paid in full in its own currency",
       {reval_line("1300", "USD", kRevDebit, "100.00", "90.00"),
        reval_line("1300", "USD", kRevCredit, "100.00", "50.00")},
       usd,
       {}},
      {"an open 0.004 counts as settled",
       {reval_line("1300", "USD", kRevDebit, "100.004", "0"),
        reval_line("1300", "USD", kRevCredit, "100", "0")},
       usd,
       {}},
      {"an open 0.005 is valued",
       {reval_line("1300", "USD", kRevDebit, "100.005", "0.00"),
        reval_line("1300", "USD", kRevCredit, "100", "-5.00")},
       usd,
       {"1300|KLANT|F-1|USD|0.005|5.00|0.00|-5.00"}},
      {"no change below a cent",
       {reval_line("1300", "USD", kRevDebit, "100.00", "90.004")},
       usd,
       {}},
      {"base-currency bookings form no item",
       {reval_line("1300", "EUR", kRevDebit, "100.00", "100.00")},
       {{"EUR", reval_decimal("2")}},
       {}},
      {"the same invoice under two relations or currencies",
       with(with(reval_usd_receivable(),
                 {reval_line("1300", "USD", kRevDebit, "10.00", "5.00", "F-1", "ANDER")}),
            {reval_line("1300", "GBP", kRevDebit, "10.00", "5.00", "F-1", "KLANT")}),
       {{"USD", reval_decimal("0.9")}, {"GBP", reval_decimal("1.2")}},
       {"1300|ANDER|F-1|USD|10.00|5.00|9.00|4.00", "1300|KLANT|F-1|GBP|10.00|5.00|12.00|7.00",
        "1300|KLANT|F-1|USD|600.00|548.00|540.00|-8.00"}},
      {"no invoice reference, an empty one, or another account",
       {reval_line("1300", "USD", kRevDebit, "10.00", "5.00", std::nullopt),
        reval_line("1300", "USD", kRevDebit, "10.00", "5.00", ""),
        reval_line("1400", "USD", kRevDebit, "10.00", "5.00"),
        reval_line("1", "USD", kRevDebit, "10.00", "5.00")},
       usd,
       {}},
      {"a relation-less item",
       {reval_line("1300", "USD", kRevDebit, "10.00", "5.00", "F-9", std::nullopt)},
       usd,
       {"1300|-|F-9|USD|10.00|5.00|9.00|4.00"}},
      {"amount text with blanks reads; text that is no number is 0",
       {reval_line("1300", "USD", kRevDebit, " 10.00 ", "abc")},
       usd,
       {"1300|KLANT|F-1|USD|10.00|0|9.00|9.00"}},
  };
  for (const RevaluationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EUR is the base currency here, which is why the EUR line in the table yields no item even
    // with a rate given.
    auto items = compute_revaluation("EUR", c.lines, c.rates);
    ASSERT_TRUE(items) << items.error().message;
    std::vector<std::string> got;
    for (const RevaluationItem& i : *items) got.push_back(describe_reval_item(i));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(RevaluationCompute, ADirectRateAsStoredAnInverseOneToEightDecimals) {
  // The flag marks an inverse rate. A direct rate keeps its digits, down to the trailing zeros of
  // 0.9200 and a ninth decimal. An inverse one is rounded to eight, with a half going to the even
  // digit: 0.123456785 goes down and 0.123456775 goes up, both to 0.12345678.
  const std::vector<std::pair<ConversionRate, std::string>> cases = {
      {{reval_decimal("0.9200"), false}, "0.9200"},
      {{reval_decimal("0.123456789"), false}, "0.123456789"},
      {{reval_decimal("0.9090909090909090909090909091"), true}, "0.90909091"},
      {{reval_decimal("0.8"), true}, "0.8"},
      {{reval_decimal("0.123456785"), true}, "0.12345678"},
      {{reval_decimal("0.123456775"), true}, "0.12345678"},
  };
  for (const auto& [found, expected] : cases) {
    EXPECT_EQ(revaluation_rate(found).to_string(), expected);
  }
}

TEST(RevaluationCompute, EarlierRevaluationsMoveTheBookedValue) {
  // March at 0.90 booked -8.00 on the receivable (a credit of 8.00).
  std::vector<RevaluationLine> lines = reval_usd_receivable();
  // 548.00 less the credit of 8.00 is 540.00, exactly what March's rate gives, so a second run
  // finds nothing to book. At April's 0.95 the value is 570.00, and only the 30.00 since March is
  // left.
  lines.push_back(reval_adjustment("1300", "USD", kRevCredit, "8.00"));
  const RevaluationRates march = {{"USD", reval_decimal("0.9")}};
  const RevaluationRates april = {{"USD", reval_decimal("0.95")}};
  auto again = compute_revaluation("EUR", lines, march);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto next = compute_revaluation("EUR", lines, april);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1U);
  EXPECT_EQ(describe_reval_item((*next)[0]), "1300|KLANT|F-1|USD|600.00|540.00|570.00|30.00");

  // A payable revalued from 580.00 to 600.00 (a credit of 20.00), then at 1.15.
  std::vector<RevaluationLine> payable = {
      reval_line("1600", "GBP", kRevCredit, "500.00", "580.00", "INK-7", "LEV")};
  // The helper gives the default invoice and relation, so both are replaced; otherwise the line
  // would not join the payable's item. Then 580.00 + 20.00 = 600.00 is booked, and 500.00 x 1.15 =
  // 575.00 gives -25.00.
  RevaluationLine earlier = reval_adjustment("1600", "GBP", kRevCredit, "20.00");
  earlier.invoice_ref = "INK-7";
  earlier.relation_id = "LEV";
  payable.push_back(earlier);
  const RevaluationRates pound = {{"GBP", reval_decimal("1.15")}};
  auto fell = compute_revaluation("EUR", payable, pound);
  ASSERT_TRUE(fell);
  ASSERT_EQ(fell->size(), 1U);
  EXPECT_EQ(describe_reval_item((*fell)[0]), "1600|LEV|INK-7|GBP|500.00|600.00|575.00|-25.00");

  // An adjustment alone (its item paid off in full) is no open item.
  auto alone = compute_revaluation("EUR", std::vector<RevaluationLine>{earlier}, pound);
  ASSERT_TRUE(alone);
  // The line still carries a base of 20.00, but the open foreign amount is zero.
  EXPECT_TRUE(alone->empty());
}

TEST(RevaluationCompute, ValuesBeyondTheDecimalRangeAreAnError) {
  // The largest value used here, 2^96 - 1; the cases go past it by calculation, not by parsing.
  const std::string max = "79228162514264337593543950335";
  struct RangeCase {
    std::string name;
    std::vector<RevaluationLine> lines;
    RevaluationRates rates;
  };
  // Each case overflows at another step: in the amount times the rate, in adding two debits, and
  // in taking a credit of -max from a debit of max, which is max + max. The last two use a rate of
  // 1, so that the multiplication cannot be what fails.
  const std::vector<RangeCase> cases = {
      {"product", {reval_line("1300", "USD", kRevDebit, max, "0")}, {{"USD", reval_decimal("2")}}},
      {"sum",
       {reval_line("1300", "USD", kRevDebit, max, "0"),
        reval_line("1300", "USD", kRevDebit, max, "0")},
       {{"USD", reval_decimal("1")}}},
      {"difference",
       {reval_line("1300", "USD", kRevDebit, max, "0"),
        reval_line("1300", "USD", kRevCredit, "-" + max, "0")},
       {{"USD", reval_decimal("1")}}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = compute_revaluation("EUR", c.lines, c.rates);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().message, "error.currency.amount_out_of_range");
  }
}

}  // namespace
}  // namespace tallvane::currency
