// The percentage change, the insight sentences with their rounding, pairs and
// order, and the finished report written as JSON.
#include "custom_reports/report_result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.hpp"

namespace tallvane::custom_reports::insight_tests {
namespace {

// The parse result is dereferenced unchecked, so every literal given here has to be a valid
// decimal.
core::Decimal amount(std::string_view text) { return *core::Decimal::parse(text); }

// With variance included this spec yields four columns in the order 2024, 2023, Δ, %. The tests
// below rely on that order when they fill cells by index.
ColumnSpec year_comparison() {
  ColumnSpec s;
  s.type = ColumnSpec::Type::Comparison;
  s.current_year = 2024;
  s.previous_year = 2023;
  s.include_variance = true;
  return s;
}

// Columns come from the real builder rather than a hand-made list, so the cell positions used in
// the tests are tied to the order it produces.
std::vector<ReportColumn> columns_of(const ColumnSpec& spec) {
  return build_report_columns(spec, "", "", core::system_clock());
}

// Cells are matched to columns by position alone. A row may hold fewer cells than there are
// columns: several tests pass only the current and previous amount, which works because the change
// is computed from that pair and not read from the variance cells.
ReportRow row(std::string code, std::string label, std::vector<std::string_view> cells) {
  ReportRow r{std::move(code), std::move(label), {}};
  for (std::string_view c : cells) r.cells.emplace_back(amount(c));
  return r;
}

// The defaults ask for at least 20 percent and an amount of 100, and keep five insights. Tests
// whose changes are smaller have to pass lower thresholds.
InsightConfig enabled(double percent = 20.0, double amount_threshold = 100.0,
                      std::uint32_t top_n = 5) {
  return InsightConfig{true, percent, amount_threshold, top_n};
}

TEST(ReportInsights, PercentChangeIsExactAndAbsentAgainstZero) {
  struct Change {
    std::string current, previous;
    std::optional<std::string> expected;
  };
  // The change is divided by the size of the previous amount, without its sign: from -100 to -50
  // is +50, and 50 / 100 gives 50 percent, where a signed divisor would give -50. For 1 against 3
  // the quotient has no finite form, so the expected text pins where it is rounded. A previous
  // amount of zero gives no percentage, even when the current one is zero too.
  const Change changes[] = {
      {"1250.00", "1000.00", "25.00"},  {"750.00", "1000.00", "-25.00"},
      {"-50.00", "-100.00", "50.0"},    {"1.00", "3.00", "-66.666666666666666666666666670"},
      {"400.00", "0.00", std::nullopt}, {"0", "0", std::nullopt},
  };
  for (const Change& c : changes) {
    const auto pct = percent_change(amount(c.current), amount(c.previous));
    // A mismatch in presence ends the test here, so *c.expected below is read only when it holds a
    // value.
    ASSERT_EQ(pct.has_value(), c.expected.has_value()) << c.current << " " << c.previous;
    if (pct) {
      // Comparing text rather than value also pins the number of decimals, since 50.0 and 50.00
      // are equal as numbers.
      EXPECT_EQ(pct->to_string(), *c.expected) << c.current << " " << c.previous;
    }
  }
}

TEST(ReportInsights, SentencesAndWrittenForm) {
  const ColumnSpec spec = year_comparison();
  const auto columns = columns_of(spec);
  ReportResult result;
  for (const ReportColumn& c : columns) result.columns.push_back(c.label);
  result.rows = {row("4300", "Huur", {"1250.00", "1000.00", "250.00", "25.00"})};
  // Cell 3 is the % column. Its literal is replaced by the computed percentage, so the JSON check
  // covers the scale that percent_change really yields.
  result.rows[0].cells[3] = percent_change(amount("1250.00"), amount("1000.00"));
  // Copied after cell 3 is replaced, so that the totals carry the computed percentage as well.
  // With one row the totals equal that row.
  result.totals = result.rows[0].cells;
  result.insights = compute_report_insights(spec, columns, result.rows, enabled());
  // The whole text is compared, which fixes the key order and that amounts are written as strings.
  // Fields keep a decimal point, while the sentence uses a decimal comma.
  EXPECT_EQ(core::json::dump(core::json::Json(result)),
            R"({"columns":["2024","2023","Δ","%"],"rows":[{"code":"4300","label":"Huur",)"
            R"("cells":["1250.00","1000.00","250.00","25.00"]}],)"
            R"("totals":["1250.00","1000.00","250.00","25.00"],)"
            R"("insights":[{"row_code":"4300","row_label":"Huur","period_label":"jaar",)"
            R"("current":"1250.00","previous":"1000.00","delta":"250.00","pct":"25.00",)"
            R"("sentence_nl":"Huur is in jaar €250,00 (25%) hoger dan vorig jaar )"
            R"((nu €1250,00, was €1000,00).","direction":"increase"}]})");

  struct Sentence {
    std::string current, previous;
    std::string sentence, direction;
    std::optional<std::string> pct;
  };
  // The wording takes the difference and the percentage without sign, because "hoger" or "lager"
  // already gives the direction, but the current amount keeps its sign. From 1000 to -80 the
  // change is -1080, or -108 percent, shown as €1080,00 (108%) lager with €-80,00 as the new
  // amount. The pct field stays signed and unrounded.
  const Sentence sentences[] = {
      {"750.00", "1000.00",
       "Huur is in jaar €250,00 (25%) lager dan vorig jaar (nu €750,00, was €1000,00).", "decrease",
       "-25.00"},
      {"400.00", "0.00", "Huur heeft in jaar een nieuwe post van €400,00 (vorig jaar nog €0).",
       "increase", std::nullopt},
      // Whole percentages half to even: 12.5 shows 12, 13.5 shows 14.
      {"1125.00", "1000.00",
       "Huur is in jaar €125,00 (12%) hoger dan vorig jaar (nu €1125,00, was €1000,00).",
       "increase", "12.500"},
      {"1135.00", "1000.00",
       "Huur is in jaar €135,00 (14%) hoger dan vorig jaar (nu €1135,00, was €1000,00).",
       "increase", "13.500"},
      {"-80.00", "1000.00",
       "Huur is in jaar €1080,00 (108%) lager dan vorig jaar (nu €-80,00, was €1000,00).",
       "decrease", "-108.00"},
  };
  for (const Sentence& s : sentences) {
    // The percentage threshold is lowered to 10 because the 12.5 and 13.5 percent rows would not
    // reach the default of 20.
    const auto found = compute_report_insights(
        spec, columns, {row("4300", "Huur", {s.current, s.previous})}, enabled(10.0, 100.0));
    ASSERT_EQ(found.size(), 1U) << s.current;
    EXPECT_EQ(found[0].sentence_nl, s.sentence);
    EXPECT_EQ(found[0].direction, s.direction);
    EXPECT_EQ(found[0].pct ? std::optional(found[0].pct->to_string()) : std::nullopt, s.pct);
    core::json::Json written(found[0]);
    EXPECT_EQ(written["pct"].is_null(), !s.pct.has_value());
  }
}

TEST(ReportInsights, ThresholdsAreReachedAtEquality) {
  const ColumnSpec spec = year_comparison();
  const auto columns = columns_of(spec);
  struct Reach {
    std::string current, previous;
    double percent, amount_threshold;
    bool qualifies;
  };
  // Both thresholds must be met. 1099.99 is up 9.999 percent, above 9, yet its change of 99.99
  // misses 100. A threshold of 0.1 taken at its binary value lies slightly above 0.1, and the
  // change of 0.10 would then fail.
  const Reach cases[] = {
      {"1100.00", "1000.00", 10.0, 100.0, true},   // both exactly reached
      {"1099.99", "1000.00", 9.0, 100.0, false},   // amount just short
      {"1100.00", "1000.00", 10.5, 100.0, false},  // percentage short
      {"1000.10", "1000.00", 0.01, 0.1, true},     // 0.1 read as exactly 0.1
      {"1000.00", "1000.00", 0.0, 0.0, true},      // unchanged, both thresholds 0
      {"0.00", "0.00", 0.0, 0.0, true},
  };
  for (const Reach& c : cases) {
    const auto found =
        compute_report_insights(spec, columns, {row("1", "R", {c.current, c.previous})},
                                enabled(c.percent, c.amount_threshold));
    EXPECT_EQ(found.size(), c.qualifies ? 1U : 0U) << c.current << " " << c.previous;
  }
  // Zero against zero has no percentage, so only the amount decides. A previous amount of zero
  // selects the new-item sentence, and a change of zero counts as an increase.
  const auto both_zero =
      compute_report_insights(spec, columns, {row("1", "R", {"0.00", "0.00"})}, enabled(0.0, 0.0));
  ASSERT_EQ(both_zero.size(), 1U);
  EXPECT_EQ(both_zero[0].direction, "increase");
  EXPECT_EQ(both_zero[0].sentence_nl,
            "R heeft in jaar een nieuwe post van €0,00 (vorig jaar nog €0).");
}

TEST(ReportInsights, MonthPairsSkipVarianceColumnsAndTopNKeepsLargest) {
  ColumnSpec spec = year_comparison();
  spec.type = ColumnSpec::Type::PeriodComparison;
  const auto columns = columns_of(spec);
  // Each row changes in one month only; the variance cells hold decoys.
  std::vector<ReportRow> rows;
  const std::string changes[] = {"300", "500", "500", "200", "900", "100", "700", "500"};
  for (std::size_t r = 0; r < 8; ++r) {
    // All cells start at zero, so the untouched months have a change of 0 and stay below the
    // amount threshold of 100.
    ReportRow x{"R" + std::to_string(r), "Rij " + std::to_string(r),
                std::vector<ReportCell>(columns.size(), amount("0.00"))};
    const std::size_t month = r + 1;  // feb .. sep
    // Each month takes four columns: current, previous, Δ and %. Row 4 has month 5, so its 900
    // lands in cell 20, the current amount of June, and its decoy in cell 22. Were a variance
    // column taken as half of a pair, 99999.00 would outrank every real change.
    x.cells[month * 4] = amount(changes[r]);
    x.cells[month * 4 + 2] = amount("99999.00");
    rows.push_back(x);
  }
  const auto found = compute_report_insights(spec, columns, rows, enabled(20.0, 100.0, 5));
  std::vector<std::string> seen;
  for (const Insight& i : found)
    seen.push_back(i.row_code + " " + i.period_label + " " + i.delta.to_string());
  // Largest change first, with equal changes in row order, hence R1, R2, R7 for the three of 500.
  // The 300, 200 and 100 also reach the threshold but fall outside the top five.
  EXPECT_EQ(seen, (std::vector<std::string>{"R4 jun 900.00", "R6 aug 700.00", "R1 mrt 500.00",
                                            "R2 apr 500.00", "R7 sep 500.00"}));
  // Thresholds of 0 let even an unchanged pair through, so an empty result means the default spec
  // offers no pair to compare.
  EXPECT_TRUE(compute_report_insights(ColumnSpec{}, columns_of(ColumnSpec{}),
                                      {row("1", "R", {"1000.00"})}, enabled(0.0, 0.0))
                  .empty());
}

}  // namespace
}  // namespace tallvane::custom_reports::insight_tests
