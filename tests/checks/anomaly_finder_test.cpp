// The anomaly finder without a database: booking lines in, findings out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "checks/anomaly_finder.hpp"
#include "core/decimal.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::checks::finder_tests {
namespace {

using tallvane::testing::date;
using tallvane::testing::dec;

// Short names for the positional fields of the case tables. The kind decides what a line takes
// part in: PL lines feed the outliers and the relation totals, VAT lines form the VAT sets, and a
// line of any kind can carry an invoice reference.
constexpr LineKind PL = LineKind::ProfitLoss;
constexpr LineKind VAT = LineKind::VatAccount;
constexpr LineKind OTHER = LineKind::Other;
constexpr LineSide DEBIT = LineSide::Debit;
constexpr LineSide CREDIT = LineSide::Credit;

// One booking line as a test writes it. The tables fill it by position, so a new field belongs at
// the end with a default. A line that gives no day falls on 1 March 2024, so two such bookings lie
// 0 days apart.
struct FinderLineSpec {
  std::int64_t tx = 0;
  std::string account;
  std::string amount;
  LineKind kind = PL;
  std::optional<std::string> relation = std::nullopt;
  std::optional<std::string> invoice = std::nullopt;
  std::string day = "2024-03-01";
  LineSide side = DEBIT;
};

// Converts in the order given, which matters because the order of the findings follows the lines.
// The amounts keep the scale they are written in, so "250" and "250.00" reach the finder as
// different forms of one value.
std::vector<AnomalyLine> finder_lines(const std::vector<FinderLineSpec>& specs) {
  std::vector<AnomalyLine> lines;
  for (const FinderLineSpec& s : specs) {
    // Designated initializers must follow the declaration order of AnomalyLine, so reordering its
    // fields breaks this call at compile time.
    lines.push_back(AnomalyLine{.account_id = s.account,
                                .relation_id = s.relation,
                                .invoice_ref = s.invoice,
                                .transaction_id = s.tx,
                                .amount = dec(s.amount),
                                .date = date(s.day),
                                .kind = s.kind,
                                .side = s.side});
  }
  return lines;
}

std::string finder_join(const std::vector<std::string>& texts) {
  std::string out = "[";
  // The opening bracket makes the size 1, so the comma is left out before the first text: "1510"
  // and "1520" give [1510,1520], no texts give [].
  for (const std::string& t : texts) out += (out.size() > 1 ? "," : "") + t;
  return out + "]";
}

// One finding as text, decimals with their scale, so expectations read as the findings do.
std::string describe(const AnomalyFinding& finding) {
  // One overload for each kind of finding and no catch-all, so a kind added to the variant does
  // not compile until it is described here.
  struct Describer {
    std::string operator()(const AmountOutlier& f) const {
      return "amount_outlier " + std::to_string(f.transaction_id) + " " + f.account_id + " " +
             f.amount.to_string() + " " + f.typical_low.to_string() + ".." +
             f.typical_high.to_string();
    }
    std::string operator()(const AccountVatCombo& f) const {
      return "account_vat_combo " + std::to_string(f.transaction_id) + " " + f.account_id + " " +
             finder_join(f.vat_accounts) + " usual " + finder_join(f.usual_vat_accounts);
    }
    std::string operator()(const DuplicateInvoice& f) const {
      // The reference is printed raw, with its blanks and case. A reference " INV-7" therefore
      // shows two spaces after the relation in the expected text.
      return "duplicate_invoice " + std::to_string(f.transaction_id) + " of " +
             std::to_string(f.other_transaction_id) + " " + f.relation_id + " " + f.invoice_ref;
    }
    std::string operator()(const PossibleDuplicate& f) const {
      return "possible_duplicate " + std::to_string(f.transaction_id) + " of " +
             std::to_string(f.other_transaction_id) + " " + f.relation_id + " " +
             f.amount.to_string() + " " + std::to_string(f.days_apart) + "d";
    }
  };
  return std::visit(Describer{}, finding);
}

// Transactions whose id is in `open` are the ones reported on; the others in `specs` serve as
// history. The findings keep the finder's order, so a comparison with this result also tests the
// order.
std::vector<std::string> found(const std::vector<FinderLineSpec>& specs,
                               const std::unordered_set<std::int64_t>& open) {
  std::vector<std::string> out;
  for (const AnomalyFinding& f : find_journal_anomalies(finder_lines(specs), open)) {
    out.push_back(describe(f));
  }
  return out;
}

// For stages whose order the finder leaves open.
std::vector<std::string> found_as_set(const std::vector<FinderLineSpec>& specs,
                                      const std::unordered_set<std::int64_t>& open) {
  std::vector<std::string> out = found(specs, open);
  // Sorting drops no repeats, so a finding reported twice still fails the comparison.
  std::ranges::sort(out);
  return out;
}

// Puts an expected list in the same byte order as found_as_set, so a test may write it in any
// order.
std::vector<std::string> sorted_texts(std::vector<std::string> texts) {
  std::ranges::sort(texts);
  return texts;
}

// History transactions 1, 2, ... with one line each on `account`.
std::vector<FinderLineSpec> history_amounts(const std::string& account,
                                            const std::vector<std::string>& amounts,
                                            std::int64_t first_tx = 1) {
  std::vector<FinderLineSpec> specs;
  // The ids count up from first_tx: twelve amounts from 50 take transactions 50 to 61. Ids that
  // overlap another history would merge two bookings into one.
  for (const std::string& amount : amounts) specs.push_back({first_tx++, account, amount});
  return specs;
}

// Median 12.5, the mean of the sixth and seventh amounts. The distances to it are four times 0.5,
// four times 1.5, three times 2.5 and once 87.5, so their median, the MAD, is 1.5. The threshold
// is 5.9304 times the MAD, 8.8956, and the bounds are 3.6044 and 21.3956.
const std::vector<std::string> kWorkedExample = {"10", "10", "11", "11", "12", "12",
                                                 "13", "13", "14", "14", "15", "100"};

// The suffix adds decimals to the text of each amount. All move up by the same bit, so the spread
// stays as it was and only the scale grows.
std::vector<std::string> with_suffix(std::vector<std::string> texts, const std::string& suffix) {
  for (std::string& t : texts) t += suffix;
  return texts;
}

// The result keeps the larger scale of the middle two, or one decimal more where the mean needs
// it: 12 and 13 give 12.5, 12.00 and 13.00 give 12.50, 1.5 and 1.50 give 1.50. An empty list gives
// 0.
TEST(AnomalyFinderMedian, MeanOfTheMiddleTwoKeepsTheScale) {
  struct Case {
    std::vector<std::string> sorted;
    std::string median;
  };
  // In the last two cases the exact mean lies halfway between two values the type can hold, and
  // the even one is taken: a last digit of 4 between 4 and 5, and of 2 between 1 and 2. Adding
  // first and halving afterwards would overflow in the three cases at the limit.
  const std::vector<Case> cases = {
      {{}, "0"},
      {{"7.25"}, "7.25"},
      {{"1", "2", "30"}, "2"},
      {{"12", "13"}, "12.5"},
      {{"12.00", "13.00"}, "12.50"},
      {{"10", "14"}, "12"},
      {{"1.5", "1.50"}, "1.50"},
      {{"0", "0.5", "1.5", "9"}, "1.0"},
      // The sum leaves the range; the mean does not.
      {{"79228162514264337593543950333", "79228162514264337593543950335"},
       "79228162514264337593543950334"},
      // The exact mean does not fit the type: the nearest value, half to even.
      {{"79228162514264337593543950334", "79228162514264337593543950335"},
       "79228162514264337593543950334"},
      {{"0.0000000000000000000000000001", "0.0000000000000000000000000002"},
       "0.0000000000000000000000000002"},
  };
  for (const Case& c : cases) {
    // The values go in as listed, so a new case must be written in ascending order.
    std::vector<core::Decimal> values;
    for (const std::string& v : c.sorted) values.push_back(dec(v));
    EXPECT_EQ(median_of_sorted(values).to_string(), c.median) << finder_join(c.sorted);
  }
}

TEST(AnomalyFinderAccounts, SortedByBytesWithoutRepeats) {
  EXPECT_EQ(sorted_distinct_accounts({"1520", "1510", "1520", "1510"}),
            (std::vector<std::string>{"1510", "1520"}));
  // The two bytes of the accented letter lie above ASCII, so it comes last, and the capital B
  // comes before the small a. A comparison by signed char would put the accented letter first.
  EXPECT_EQ(sorted_distinct_accounts({"b", "\xC3\xA9", "B", "a", "b"}),
            (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_TRUE(sorted_distinct_accounts({}).empty());
}

// An account needs twelve history amounts and a MAD above 0 before it has bounds, and an amount
// equal to a bound is inside. An account without bounds reports nothing, however odd the amount.
TEST(AnomalyFinderOutliers, BoundsFromMedianAndMadPerAccount) {
  struct Case {
    std::string name;
    std::vector<std::string> history;
    std::vector<std::string> open;  // one open transaction each, 101, 102, ...
    std::vector<std::string> expected;
  };
  // With seven amounts of 50 among twelve, more than half the distances are 0, so the MAD is 0. In
  // the last case the median is 100.00 and the MAD 2.50; a threshold rounded to 14.83 would put
  // the bounds at 85.17 and 114.83, and neither finding would appear. Exchanging 100 for 15 in the
  // worked example leaves the bounds as they are, since one extreme amount moves neither median.
  const std::vector<Case> cases = {
      {"worked example: a value equal to a bound is inside",
       kWorkedExample,
       {"21.3956", "21.40", "3.60", "3.6044", "12"},
       {"amount_outlier 102 8000 21.40 3.60440..21.39560",
        "amount_outlier 103 8000 3.60 3.60440..21.39560"}},
      {"eleven history amounts are too few; open amounts never count",
       {"10", "10", "11", "11", "12", "12", "13", "13", "14", "14", "15"},
       {"1000", "15"},
       {}},
      {"twelve with the same spread",
       {"10", "10", "11", "11", "12", "12", "13", "13", "14", "14", "15", "15"},
       {"1000"},
       {"amount_outlier 101 8000 1000 3.60440..21.39560"}},
      {"twelve equal amounts: MAD 0", std::vector<std::string>(12, "50"), {"1000", "0.01"}, {}},
      {"seven equal among twelve: MAD 0",
       {"1", "2", "3", "4", "50", "50", "50", "50", "50", "50", "50", "500"},
       {"1000"},
       {}},
      {"bounds would need more than 28 decimals: none",
       with_suffix(kWorkedExample, ".0000000000000000000000001"),
       {"1000"},
       {}},
      {"MAD 2.50: the threshold 14.826000 is not rounded",
       {"90.00", "90.00", "97.50", "97.50", "97.50", "100.00", "100.00", "102.50", "102.50",
        "102.50", "110.00", "110.00"},
       {"114.83", "114.826", "85.17", "85.174"},
       {"amount_outlier 101 8000 114.83 85.174000..114.826000",
        "amount_outlier 103 8000 85.17 85.174000..114.826000"}},
  };
  for (const Case& c : cases) {
    // The history takes transactions 1 to 12 at most, which leaves the ids from 101 free for the
    // open ones.
    std::vector<FinderLineSpec> specs = history_amounts("8000", c.history);
    std::unordered_set<std::int64_t> open;
    std::int64_t tx = 101;
    for (const std::string& amount : c.open) {
      // The id goes into the open set before the next line uses and raises it; the other way
      // round, the set would name the wrong booking.
      open.insert(tx);
      specs.push_back({tx++, "8000", amount});
    }
    EXPECT_EQ(found(specs, open), c.expected) << c.name;
  }
}

TEST(AnomalyFinderOutliers, OnePerTransactionAndAccountAndOnlyProfitLossLines) {
  std::vector<FinderLineSpec> specs = history_amounts("8000", kWorkedExample);
  // The second account has the same amounts under ids 50 to 61, so both accounts get the same
  // bounds, each from its own history.
  for (FinderLineSpec& s : history_amounts("4000", kWorkedExample, 50)) specs.push_back(s);
  // Lines of other kinds on the account neither teach nor get reported.
  specs.push_back({90, "8000", "5000", VAT});
  // If the two lines of 5000 counted as history, account 8000 would have fourteen amounts and a
  // median of 13, and the bounds expected below would no longer hold.
  specs.push_back({91, "8000", "5000", OTHER});
  // On 8000 both 50 and 60 lie outside the bounds, yet only the first line is reported. On 4000
  // the 70 is reported as well, because the limit of one holds per account, and 12 is inside.
  specs.push_back({200, "8000", "50"});
  specs.push_back({200, "8000", "60"});
  specs.push_back({200, "4000", "70"});
  specs.push_back({200, "4000", "12"});
  // Transaction 201 is open and 999 lies far outside, but neither of its lines is of the
  // profit-and-loss kind.
  specs.push_back({201, "8000", "999", VAT});
  specs.push_back({201, "4000", "999", OTHER});
  EXPECT_EQ(found(specs, {200, 201}),
            (std::vector<std::string>{"amount_outlier 200 8000 50 3.60440..21.39560",
                                      "amount_outlier 200 4000 70 3.60440..21.39560"}));
}

TEST(AnomalyFinderOutliers, NearTheRangeLimitTheAccountHasNoBoundsAndNothingThrows) {
  // The largest value a Decimal holds, 2^96 - 1.
  const std::string max = "79228162514264337593543950335";
  // The median of six ones and six maxima is 2^95 and so is the MAD, less 1. The threshold of
  // 5.9304 times that does not fit, so the account gets no bounds and the open amount of 2 goes
  // unreported.
  std::vector<FinderLineSpec> specs =
      history_amounts("8000", {"1", "1", "1", "1", "1", "1", max, max, max, max, max, max});
  specs.push_back({101, "8000", "2"});
  // A relation total beyond the range takes part in no pair.
  specs.push_back({102, "4000", max, PL, "R1"});
  specs.push_back({102, "4000", max, PL, "R1"});
  // Bookings 102 and 103 share relation, day and amounts, so they would pair if their totals could
  // be held.
  specs.push_back({103, "4000", max, PL, "R1"});
  specs.push_back({103, "4000", max, PL, "R1"});
  std::vector<std::string> result;
  // An overflow that escapes the finder fails here and stops the test before an empty result could
  // pass for a good one.
  ASSERT_NO_THROW(result = found(specs, {101, 102, 103}));
  EXPECT_EQ(result, std::vector<std::string>{});
}

// History transactions with a revenue line on 8000 and the VAT lines given.
std::vector<FinderLineSpec> vat_history(const std::vector<std::vector<std::string>>& vat_sets) {
  std::vector<FinderLineSpec> specs;
  std::int64_t tx = 1;
  for (const auto& vat_accounts : vat_sets) {
    // One transaction per set, numbered from 1. An empty set leaves a transaction with revenue and
    // no VAT line, which is a combination of its own.
    specs.push_back({tx, "8000", "100"});
    for (const std::string& v : vat_accounts) specs.push_back({tx, v, "21", VAT});
    ++tx;
  }
  return specs;
}

// An account is judged once eight history transactions use it. The open transaction's whole set of
// VAT accounts is compared with the sets seen there; order and repeats do not matter, and the
// empty set counts like any other.
TEST(AnomalyFinderVatCombinations, AnUnseenSetOnAnAccountWithEnoughHistory) {
  using Sets = std::vector<std::vector<std::string>>;
  const auto times = [](std::size_t n, std::vector<std::string> set) { return Sets(n, set); };
  // Takes the first list by value, so appending to it leaves the caller's list alone.
  const auto joined = [](Sets a, const Sets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    Sets history;
    std::vector<std::string> open_vat;
    std::vector<std::string> expected;
  };
  // Traced for "the usual set is sorted": 1520,1510 and 1520,1510,1520 are one set, seen 4 + 4 = 8
  // times. The open 1510 alone is a part of it but not equal to it, so it is reported, against the
  // usual [1510,1520].
  const std::vector<Case> cases = {
      {"7 history transactions are too few", times(7, {"1510"}), {"1520"}, {}},
      {"8 are enough",
       times(8, {"1510"}),
       {"1520"},
       {"account_vat_combo 100 8000 [1520] usual [1510]"}},
      {"a set seen before", times(8, {"1510"}), {"1510"}, {}},
      {"no VAT line against a history that always had one",
       times(8, {"1510"}),
       {},
       {"account_vat_combo 100 8000 [] usual [1510]"}},
      {"a VAT line against a history that never had one",
       times(8, {}),
       {"1510"},
       {"account_vat_combo 100 8000 [1510] usual []"}},
      {"sets compare as sets",
       joined(times(4, {"1520", "1510"}), times(4, {"1520", "1510", "1520"})),
       {"1510", "1520", "1510"},
       {}},
      {"the usual set is sorted",
       joined(times(4, {"1520", "1510"}), times(4, {"1520", "1510", "1520"})),
       {"1510"},
       {"account_vat_combo 100 8000 [1510] usual [1510,1520]"}},
      {"the usual set is the most frequent",
       joined(times(3, {"1520"}), times(5, {"1510"})),
       {"1530"},
       {"account_vat_combo 100 8000 [1530] usual [1510]"}},
  };
  for (const Case& c : cases) {
    std::vector<FinderLineSpec> specs = vat_history(c.history);
    // The open transaction names its revenue account twice.
    specs.push_back({100, "8000", "100"});
    for (const std::string& v : c.open_vat) specs.push_back({100, v, "21", VAT});
    // The second revenue line must not add a second finding. Its amount of 5 cannot become an
    // outlier either, as these histories have at most eight amounts.
    specs.push_back({100, "8000", "5"});
    EXPECT_EQ(found(specs, {100}), c.expected) << c.name;
  }
}

TEST(AnomalyFinderDuplicateInvoices, InvoiceKeyIsTrimmedAndLowerCased) {
  struct Case {
    std::string name;
    std::string first_ref;
    std::string second_ref;
    std::vector<std::string> expected;
  };
  // The second case sets a no-break space and an ideographic space before the text and a tab after
  // it, and a capital accented letter against the small one. The literals are split after the
  // accented letter because a hex escape would otherwise take in the digit 1 that follows. White
  // space alone leaves an empty key, which groups nothing.
  const std::vector<Case> cases = {
      {"blanks and case", " INV-1 ", "inv-1", {"duplicate_invoice 2 of 1 R1 inv-1"}},
      {"Unicode white space and case",
       "\xC2\xA0\xE3\x80\x80"
       "FACTUUR-\xC3\x89"
       "1\t",
       "factuur-\xC3\xA9"
       "1",
       {"duplicate_invoice 2 of 1 R1 factuur-\xC3\xA9"
        "1"}},
      {"white space only is no reference", " \t ", "\xC2\xA0", {}},
      {"different references", "INV-1", "INV-2", {}},
  };
  for (const Case& c : cases) {
    // Any kind of line carries the reference: here two VAT lines.
    const std::vector<FinderLineSpec> specs = {
        {1, "1510", "10", VAT, "R1", c.first_ref},
        {2, "1510", "20", VAT, "R1", c.second_ref},
    };
    // The finding shows the reference of the open booking 2 as it was entered, not the key it was
    // matched by.
    EXPECT_EQ(found(specs, {2}), c.expected) << c.name;
  }
  // Another relation's invoice of the same number is another invoice.
  EXPECT_EQ(
      found({{1, "1100", "10", OTHER, "R1", "INV-1"}, {2, "1100", "20", OTHER, "R2", "INV-1"}},
            {2}),
      std::vector<std::string>{});
}

// The invoice on the same account and side only: its payment holds the
// reference on the other side of the debtors or creditors account.
TEST(AnomalyFinderDuplicateInvoices, OnlyOnTheSameAccountAndSide) {
  // The reference sits on two lines, a credit on revenue and a debit on debtors, so it can match
  // in two places: 8000 credit and 1300 debit.
  const std::vector<FinderLineSpec> invoice = {
      {1, "8000", "100", PL, "R1", "F-1", "2024-03-01", CREDIT},
      {1, "1300", "100", OTHER, "R1", "F-1", "2024-03-01", DEBIT},
  };
  struct Case {
    std::string name;
    std::vector<FinderLineSpec> second;  // transaction 2, open
    std::vector<std::string> expected;
  };
  // The payment touches 1300 on the credit side and 1100, which the invoice does not use, so it
  // matches neither place. The repeated invoice matches both and is still reported once. A small f
  // in its reference shows that the finding quotes booking 2.
  const std::vector<Case> cases = {
      {"the payment",
       {{2, "1300", "100", OTHER, "R1", "F-1", "2024-03-20", CREDIT},
        {2, "1100", "100", OTHER, "R1", "F-1", "2024-03-20", DEBIT}},
       {}},
      {"the invoice again",
       {{2, "8000", "100", PL, "R1", "f-1", "2024-03-20", CREDIT},
        {2, "1300", "100", OTHER, "R1", "f-1", "2024-03-20", DEBIT}},
       {"duplicate_invoice 2 of 1 R1 f-1"}},
      {"its debtors line alone",
       {{2, "1300", "100", OTHER, "R1", "F-1", "2024-03-20", DEBIT}},
       {"duplicate_invoice 2 of 1 R1 F-1"}},
      {"another account on the same side",
       {{2, "1310", "100", OTHER, "R1", "F-1", "2024-03-20", DEBIT}},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<FinderLineSpec> specs = invoice;
    specs.insert(specs.end(), c.second.begin(), c.second.end());
    EXPECT_EQ(found(specs, {2}), c.expected) << c.name;
  }
}

TEST(AnomalyFinderDuplicateInvoices, EachOpenMemberNamesTheSmallestOtherOnce) {
  // The lines run 9, 3, 7 on purpose: within a group the findings come in ascending order of
  // booking number. The line of 3 on 1300 has no partner there and adds nothing.
  const std::vector<FinderLineSpec> group = {
      {9, "1100", "10", OTHER, "R1", "F-9"},
      {3, "1100", "10", OTHER, "R1", "F-9"},
      {3, "1300", "10", OTHER, "R1", "F-9"},
      {7, "1100", "10", OTHER, "R1", "f-9"},
  };
  struct Case {
    std::unordered_set<std::int64_t> open;
    std::vector<std::string> expected;
  };
  // With 3 open it names 7, the smallest number other than its own, and 7 and 9 both name 3. The
  // named booking may itself be open or history.
  const std::vector<Case> cases = {
      // Each shows the reference as its own booking holds it.
      {{7, 9}, {"duplicate_invoice 7 of 3 R1 f-9", "duplicate_invoice 9 of 3 R1 F-9"}},
      {{3}, {"duplicate_invoice 3 of 7 R1 F-9"}},
      {{3, 7, 9},
       {"duplicate_invoice 3 of 7 R1 F-9", "duplicate_invoice 7 of 3 R1 f-9",
        "duplicate_invoice 9 of 3 R1 F-9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(found(group, c.open), c.expected) << c.open.size();
  }

  // In two groups (two references, or two relations), reported once.
  struct TwoGroups {
    FinderLineSpec second;
    std::string other_group_finding;
  };
  // Booking 5 meets booking 1 in the group of R1 with A, and booking 2 in a second group that
  // differs in the reference or in the relation.
  const std::vector<TwoGroups> two_groups = {
      {{5, "1100", "10", OTHER, "R1", "B"}, "duplicate_invoice 5 of 2 R1 B"},
      {{5, "1100", "10", OTHER, "R2", "A"}, "duplicate_invoice 5 of 2 R2 A"},
  };
  for (const TwoGroups& c : two_groups) {
    // Booking 2 borrows relation and reference from c.second, so it shares a group with that line
    // of booking 5 and with nothing else.
    const std::vector<FinderLineSpec> specs = {
        {1, "1100", "10", OTHER, "R1", "A"},
        {2, "1100", "10", OTHER, c.second.relation, c.second.invoice},
        {5, "1100", "10", OTHER, "R1", "A"},
        c.second,
    };
    const std::vector<std::string> result = found(specs, {5});
    // The size is asserted first because the next check reads result[0]. Which of the two groups
    // gives the finding is left open, so either text passes.
    ASSERT_EQ(result.size(), 1u) << c.other_group_finding;
    EXPECT_TRUE(result[0] == "duplicate_invoice 5 of 1 R1 A" || result[0] == c.other_group_finding)
        << result[0];
  }
}

// The total is the sum of a booking's profit-and-loss lines for one relation, whatever their
// accounts. Ten days count in both directions and the tenth is included. A pair needs at least one
// side without an invoice reference.
TEST(AnomalyFinderPossibleDuplicates, SameRelationAndTotalWithinTenDays) {
  struct Case {
    std::string name;
    std::vector<FinderLineSpec> second;  // transaction 2, open; transaction 1 is history
    std::vector<std::string> expected;
  };
  const FinderLineSpec first = {1, "4000", "250", PL, "R1", std::nullopt, "2024-03-01"};
  // 2024 is a leap year, so 20 February to 1 March is 10 days. 200 on 4000 and 50 on 8000 add up
  // to the 250 of booking 1; with the 50 on a VAT line or another kind of line the total stays 200
  // and nothing pairs.
  const std::vector<Case> cases = {
      {"10 days later",
       {{2, "4000", "250", PL, "R1", std::nullopt, "2024-03-11"}},
       {"possible_duplicate 2 of 1 R1 250 10d"}},
      {"11 days later", {{2, "4000", "250", PL, "R1", std::nullopt, "2024-03-12"}}, {}},
      {"10 days earlier",
       {{2, "4000", "250", PL, "R1", std::nullopt, "2024-02-20"}},
       {"possible_duplicate 2 of 1 R1 250 10d"}},
      {"the same day, one side with a reference",
       {{2, "4000", "250", PL, "R1", "F-1", "2024-03-01"}},
       {"possible_duplicate 2 of 1 R1 250 0d"}},
      {"another relation", {{2, "4000", "250", PL, "R2", std::nullopt, "2024-03-02"}}, {}},
      {"another total", {{2, "4000", "250.01", PL, "R1", std::nullopt, "2024-03-02"}}, {}},
      {"two revenue lines make the total",
       {{2, "4000", "200", PL, "R1", std::nullopt, "2024-03-02"},
        {2, "8000", "50", PL, "R1", std::nullopt, "2024-03-02"}},
       {"possible_duplicate 2 of 1 R1 250 1d"}},
      {"only profit-and-loss lines count",
       {{2, "4000", "200", PL, "R1", std::nullopt, "2024-03-02"},
        {2, "1600", "50", OTHER, "R1", std::nullopt, "2024-03-02"},
        {2, "1510", "50", VAT, "R1", std::nullopt, "2024-03-02"}},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<FinderLineSpec> specs = {first};
    specs.insert(specs.end(), c.second.begin(), c.second.end());
    EXPECT_EQ(found(specs, {2}), c.expected) << c.name;
  }

  // Both with a reference, even different ones, never pair.
  EXPECT_EQ(found({{1, "4000", "250", PL, "R1", "F-1", "2024-03-01"},
                   {2, "4000", "250", PL, "R1", "F-2", "2024-03-02"}},
                  {2}),
            std::vector<std::string>{});
  // Totals of zero are dropped.
  EXPECT_EQ(found({{1, "4000", "0.00", PL, "R1"}, {2, "4000", "0", PL, "R1"}}, {1, 2}),
            std::vector<std::string>{});
}

TEST(AnomalyFinderPossibleDuplicates, TotalsCompareByValueAndEachIsReportedOnce) {
  // 250 and 250.00 are one group; which of the two forms is reported is open.
  const auto findings = find_journal_anomalies(
      finder_lines({{1, "4000", "250", PL, "R1"}, {2, "4000", "250.00", PL, "R1"}}), {2});
  ASSERT_EQ(findings.size(), 1u);
  // get_if gives null when the single finding is of another kind, which the assertion below
  // reports before the fields are read.
  const auto* pair = std::get_if<PossibleDuplicate>(&findings[0]);
  ASSERT_NE(pair, nullptr);
  // Compared as a decimal and not through describe, whose text would differ between 250 and
  // 250.00.
  EXPECT_EQ(pair->amount, dec("250"));
  EXPECT_EQ(pair->other_transaction_id, 1);

  // Open 2 between history 1 and 3: one finding, for the first pair by date.
  const std::vector<FinderLineSpec> three = {
      {3, "4000", "80", PL, "R1", std::nullopt, "2024-03-04"},
      {2, "4000", "80", PL, "R1", std::nullopt, "2024-03-02"},
      {1, "4000", "80", PL, "R1", std::nullopt, "2024-03-01"},
  };
  // By date the bookings are 1, 2, 3, on the 1st, 2nd and 4th. Open 2 pairs with 1 before it pairs
  // with 3. With 1 and 3 open, 1 names 2, which is history, and 3 names 1 at 3 days although 2
  // lies nearer: the first pair counts, not the closest.
  EXPECT_EQ(found(three, {2}), std::vector<std::string>{"possible_duplicate 2 of 1 R1 80 1d"});
  // Both open: each names the other.
  EXPECT_EQ(found_as_set(three, {1, 3}), sorted_texts({"possible_duplicate 1 of 2 R1 80 1d",
                                                       "possible_duplicate 3 of 1 R1 80 3d"}));
}

TEST(AnomalyFinderPossibleDuplicates, ADuplicateInvoiceIsNoPossibleDuplicate) {
  // Transaction 2's cost line has no reference; its creditors line carries the invoice of 1.
  const std::vector<FinderLineSpec> specs = {
      {1, "4000", "100", PL, "R1", "F-1", "2024-03-01"},
      {1, "1600", "100", OTHER, "R1", "F-1", "2024-03-01", CREDIT},
      {2, "4000", "100", PL, "R1", std::nullopt, "2024-03-03"},
      {2, "1600", "100", OTHER, "R1", "F-1", "2024-03-03", CREDIT},
  };
  // The two cost totals of 100 lie 2 days apart and one has no reference, so they would pair. The
  // creditors lines already make booking 2 a duplicate of the same booking 1, and the weaker
  // finding is left out.
  EXPECT_EQ(found(specs, {2}), std::vector<std::string>{"duplicate_invoice 2 of 1 R1 F-1"});
  // Dropping the last line removes the reference of booking 2, and the same pair now comes back as
  // a possible duplicate.
  const std::vector<FinderLineSpec> without_creditors_line(specs.begin(), specs.begin() + 3);
  EXPECT_EQ(found(without_creditors_line, {2}),
            std::vector<std::string>{"possible_duplicate 2 of 1 R1 100 2d"});
}

// The lines of one booking need not lie together: each booking and each
// invoice group is one however far apart its lines are, and the findings follow
// the first lines, not the numbers (200 before 100, 401's invoice before 300's);
// a booking shows the reference of its first line in the group.
// The finder holds amounts of two decimals as cents, dates as day numbers
// and references with their sizes in blocks: what it reports comes back
// exactly as given at the edges of each.
TEST(AnomalyFinder, AmountsDatesAndReferencesComeBackAsGivenAtTheirEdges) {
  struct Case {
    std::string name;
    std::vector<FinderLineSpec> specs;  // transaction 2 open
    std::vector<std::string> expected;
  };
  // The key is the same text in small letters. Booking 1 holds the key and booking 2 the capitals,
  // so the expected text proves that the original was kept beside its key.
  const std::string long_ref = "INV-" + std::string(300, 'Q') + "-1";
  const std::string long_key = "inv-" + std::string(300, 'q') + "-1";
  // Longer than a block of references.
  const std::string huge_ref = "INV-" + std::string(70000, 'Q');
  const std::string huge_key = "inv-" + std::string(70000, 'q');
  // 21474836.47 is 2147483647 cents, the largest signed 32-bit number, and one cent more no longer
  // fits. 10.005 against 10.00 + 0.005 shows that amounts with a third decimal still add up
  // exactly with amounts of two.
  const std::vector<Case> cases = {
      {"the most cents a line holds as cents",
       {{1, "4000", "21474836.47", PL, "R1"}, {2, "4000", "21474836.47", PL, "R1"}},
       {"possible_duplicate 2 of 1 R1 21474836.47 0d"}},
      {"a cent more",
       {{1, "4000", "21474836.48", PL, "R1"}, {2, "4000", "21474836.48", PL, "R1"}},
       {"possible_duplicate 2 of 1 R1 21474836.48 0d"}},
      {"a large amount",
       {{1, "4000", "30000000000.00", PL, "R1"}, {2, "4000", "30000000000.00", PL, "R1"}},
       {"possible_duplicate 2 of 1 R1 30000000000.00 0d"}},
      {"negative amounts",
       {{1, "4000", "-12.34", PL, "R1"}, {2, "4000", "-12.34", PL, "R1"}},
       {"possible_duplicate 2 of 1 R1 -12.34 0d"}},
      {"two decimals and more add up exactly",
       {{1, "4000", "10.005", PL, "R1"},
        {2, "4000", "10.00", PL, "R1"},
        {2, "8000", "0.005", PL, "R1"}},
       {"possible_duplicate 2 of 1 R1 10.005 0d"}},
      {"the first dates",
       {{1, "4000", "5.00", PL, "R1", std::nullopt, "0001-01-01"},
        {2, "4000", "5.00", PL, "R1", std::nullopt, "0001-01-08"}},
       {"possible_duplicate 2 of 1 R1 5.00 7d"}},
      {"the last dates",
       {{1, "4000", "5.00", PL, "R1", std::nullopt, "9999-12-31"},
        {2, "4000", "5.00", PL, "R1", std::nullopt, "9999-12-25"}},
       {"possible_duplicate 2 of 1 R1 5.00 6d"}},
      {"a long reference",
       {{1, "1300", "5.00", OTHER, "R1", long_key}, {2, "1300", "6.00", OTHER, "R1", long_ref}},
       {"duplicate_invoice 2 of 1 R1 " + long_ref}},
      {"references longer than a block",
       {{1, "1300", "5.00", OTHER, "R2", huge_key},
        {1, "1300", "5.00", OTHER, "R1", "inv-7"},
        {2, "1300", "6.00", OTHER, "R2", huge_ref},
        {2, "1300", "6.00", OTHER, "R1", "INV-7"}},
       {"duplicate_invoice 2 of 1 R2 " + huge_ref}},
      {"a reference that is its own key",
       {{1, "1300", "5.00", OTHER, "R1", "inv-7"}, {2, "1300", "6.00", OTHER, "R1", " INV-7"}},
       {"duplicate_invoice 2 of 1 R1  INV-7"}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.specs, {2}), c.expected) << c.name;

  // Many references, the last booking holding the first's.
  std::vector<FinderLineSpec> many;
  // Booking numbers run to 3999 with distinct references, enough text to spread over several
  // places in the finder's storage.
  constexpr std::int64_t kBookings = 4000;
  for (std::int64_t tx = 1; tx < kBookings; ++tx) {
    many.push_back(
        {tx, "1300", "5.00", OTHER, "R1", "Factuur-" + std::string(24, 'X') + std::to_string(tx)});
  }
  // In small letters this equals the reference of booking 1 and no other: those of 10 or 100 begin
  // with the same text but are longer. A lookup that lost or moved the earliest references would
  // miss it.
  many.push_back({kBookings, "1300", "7.00", OTHER, "R1", "factuur-" + std::string(24, 'x') + "1"});
  EXPECT_EQ(found(many, {kBookings}),
            std::vector<std::string>{"duplicate_invoice " + std::to_string(kBookings) +
                                     " of 1 R1 " + "factuur-" + std::string(24, 'x') + "1"});
}

TEST(AnomalyFinder, LinesOfABookingApartAreOneAndFindingsFollowFirstLines) {
  // Bookings 200 and 401 come first in the list although their numbers are high, so an order by
  // number would give a different result from the one expected.
  std::vector<FinderLineSpec> specs = {{200, "8000", "100"},
                                       {401, "1300", "50", OTHER, "R1", "Y-2"}};
  for (std::int64_t tx = 1; tx <= 8; ++tx) specs.push_back({tx, "8000", "100"});
  specs.push_back({100, "8000", "100"});
  specs.push_back({300, "1300", "60", OTHER, "R1", "X-1"});
  specs.push_back({400, "1300", "50", OTHER, "R1", "Y-2"});
  specs.push_back({301, "1300", "60", OTHER, "R1", "x-1"});
  // The VAT lines of 1 to 8 arrive after the lines of other bookings. They must still join their
  // revenue lines, or the history would hold eight transactions without VAT and the usual set
  // would be empty.
  for (std::int64_t tx = 1; tx <= 8; ++tx) specs.push_back({tx, "1510", "21", VAT});
  specs.push_back({100, "1520", "21", VAT});
  // Booking 301 is in this group twice, first as "x-1" and now as "X-1 ". Its finding shows the
  // first form.
  specs.push_back({301, "1300", "60", OTHER, "R1", "X-1 "});
  specs.push_back({200, "1530", "21", VAT});
  // 200 stands before 100 and the Y-2 group before X-1, as their first lines do. Inside a group
  // the order is by number, so 400 precedes 401 although 401 has the earlier line.
  EXPECT_EQ(found(specs, {100, 200, 300, 301, 400, 401}),
            (std::vector<std::string>{
                "account_vat_combo 200 8000 [1530] usual [1510]",
                "account_vat_combo 100 8000 [1520] usual [1510]",
                "duplicate_invoice 400 of 401 R1 Y-2", "duplicate_invoice 401 of 400 R1 Y-2",
                "duplicate_invoice 300 of 301 R1 X-1", "duplicate_invoice 301 of 300 R1 x-1"}));
}

TEST(AnomalyFinder, StagesInOrderAndNothingWithoutOpenTransactions) {
  std::vector<FinderLineSpec> specs;
  for (FinderLineSpec& s : history_amounts("8000", kWorkedExample)) {
    // Giving each history booking a relation of its own keeps it from pairing with the others and
    // leaves R1 with a single total of 10.
    s.relation = "R" + std::to_string(s.tx);
    specs.push_back(s);
    specs.push_back({s.tx, "1510", "1", VAT});
  }
  // Booking 100 earns three findings: 500 is an outlier, it has no VAT line where the history has
  // 1510, and its line on 1100 shares an invoice with 102.
  specs.push_back({100, "8000", "500", PL, "R9", "F-1"});
  specs.push_back({100, "1100", "500", OTHER, "R9", "F-1"});
  // 10 lies inside the bounds, so 101 is no outlier. It lacks the VAT line, and it repeats the
  // relation, total and day of history booking 1.
  specs.push_back({101, "8000", "10", PL, "R1"});
  specs.push_back({102, "1100", "12", OTHER, "R9", "f-1 "});
  // With its line on 1510, booking 103 has the usual VAT set, so the amount of 300 is all that is
  // reported.
  specs.push_back({103, "8000", "300"});
  specs.push_back({103, "1510", "63", VAT});
  const std::unordered_set<std::int64_t> open = {100, 101, 102, 103};

  const auto findings = find_journal_anomalies(finder_lines(specs), open);
  // Two findings from each of the first three stages and one possible duplicate make 7. The
  // assertion also guards the reads by index below.
  ASSERT_EQ(findings.size(), 7u);
  // The outliers first, in line order; then the stages in turn.
  EXPECT_EQ(describe(findings[0]), "amount_outlier 100 8000 500 3.60440..21.39560");
  EXPECT_EQ(describe(findings[1]), "amount_outlier 103 8000 300 3.60440..21.39560");
  // The index of a finding is its kind's place in the variant, so this check holds as long as the
  // variant lists the kinds in the order of the stages.
  for (std::size_t i = 1; i < findings.size(); ++i) {
    EXPECT_LE(findings[i - 1].index(), findings[i].index()) << describe(findings[i]);
  }
  // Compared sorted, so that the order inside a stage stays free here; the loop above has checked
  // the order of the stages.
  EXPECT_EQ(found_as_set(specs, open), sorted_texts({
                                           "amount_outlier 100 8000 500 3.60440..21.39560",
                                           "amount_outlier 103 8000 300 3.60440..21.39560",
                                           "account_vat_combo 100 8000 [] usual [1510]",
                                           "account_vat_combo 101 8000 [] usual [1510]",
                                           "duplicate_invoice 100 of 102 R9 F-1",
                                           "duplicate_invoice 102 of 100 R9 f-1 ",
                                           "possible_duplicate 101 of 1 R1 10 0d",
                                       }));
  // Without an open booking the same lines are all history and yield nothing. Open ids that have
  // no lines yield nothing either.
  EXPECT_EQ(found(specs, {}), std::vector<std::string>{});
  EXPECT_TRUE(find_journal_anomalies({}, open).empty());
}

}  // namespace
}  // namespace tallvane::checks::finder_tests
