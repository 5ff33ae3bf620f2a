/*
 * Picks the column pairs to compare, turns the row changes that pass both thresholds into Dutch
 * sentences, and writes the finished report as JSON. The pairs depend only on the column
 * specification and the columns, so they are worked out once and then applied to each row. For a
 * row and a pair, the amount test comes first, then the percentage test, and only a survivor gets
 * a sentence. Sorting and cutting to the requested number happen after all rows are seen. The JSON
 * writers work on the finished values and calculate nothing.
 */
#include "custom_reports/report_result.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace tallvane::custom_reports {

namespace {

// Which two value columns an insight compares, and the period it names.
struct InsightPair {
  std::size_t current = 0;
  std::size_t previous = 0;
  std::string period_label;
};

// An empty list means there is nothing to compare. Positions index both the columns and the cells
// of a row, so the two must have the same order.
std::vector<InsightPair> report_insight_pairs(const ColumnSpec& spec,
                                              const std::vector<ReportColumn>& columns) {
  std::vector<InsightPair> pairs;
  if (spec.type == ColumnSpec::Type::Comparison) {
    if (columns.size() >= 2) pairs.push_back({0, 1, "jaar"});
    return pairs;
  }
  if (spec.type != ColumnSpec::Type::PeriodComparison) return pairs;
  std::vector<std::string> labels;
  switch (spec.granularity) {
    case PeriodGranularity::Month:
      for (std::uint32_t m = 1; m <= 12; ++m) labels.emplace_back(month_abbreviation(m));
      break;
    case PeriodGranularity::Quarter:
      for (std::uint32_t q = 1; q <= 4; ++q) labels.push_back(fmt::format("Q{}", q));
      break;
    case PeriodGranularity::Year:
      labels.emplace_back("jaar");
      break;
  }
  // Labels and columns advance together, so the periods must stand in calendar order with each
  // previous column directly after its current one. Columns laid out as value, value, other,
  // value, value give the pairs 0,1 and 3,4. The loop stops when no full pair is left, which
  // leaves the later labels unused.
  std::size_t i = 0;
  for (const std::string& label : labels) {
    while (i < columns.size() && columns[i].kind != ReportColumn::Kind::Value) ++i;
    if (i + 1 >= columns.size()) break;
    pairs.push_back({i, i + 1, label});
    i += 2;
  }
  return pairs;
}

// The decimal the double itself writes in its shortest form (0.1 is exactly
// 0.1); 0 for a value that is not finite or does not fit.
core::Decimal insight_threshold_decimal(double value) {
  // A threshold of zero holds nothing back, since no absolute value is below it.
  if (!std::isfinite(value)) return core::Decimal();
  std::array<char, 64> buf{};
  const auto written = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (written.ec != std::errc()) return core::Decimal();
  return core::Decimal::parse_plain_or_scientific(
             std::string_view(buf.data(), static_cast<std::size_t>(written.ptr - buf.data())))
      .value_or(core::Decimal());
}

// Two decimals, half to even, with a decimal comma: 1234.5 gives "1234,50".
std::string insight_dutch_amount(const core::Decimal& amount) {
  // Rounding alone can leave fewer than two places; the rescale pads them with zeros. If it fails,
  // the rounded value is written with the places it has.
  std::string text = amount.round_dp(2).rescale(2).value_or(amount.round_dp(2)).to_string();
  std::ranges::replace(text, '.', ',');
  return text;
}

// An empty cell, or a position past the end of the row, counts as zero.
const core::Decimal& insight_cell_or_zero(const ReportRow& row, std::size_t position) {
  // Static because the function returns a reference, which would dangle with a local zero.
  static const core::Decimal zero;
  if (position >= row.cells.size() || !row.cells[position]) return zero;
  return *row.cells[position];
}

}  // namespace

// Dividing by the absolute previous amount keeps the sign of the change: from -200 to -100 is 100
// / 200, so +50, where a signed divisor would give -50. A step whose checked arithmetic fails also
// gives none.
std::optional<core::Decimal> percent_change(const core::Decimal& current,
                                            const core::Decimal& previous) {
  if (previous.is_zero()) return std::nullopt;
  const auto change = current.checked_sub(previous);
  if (!change) return std::nullopt;
  const auto ratio = change->checked_div(previous.abs());
  if (!ratio) return std::nullopt;
  return ratio->checked_mul(core::Decimal::from_int(100));
}

// Does not look at `settings.enabled`; a caller that wants insights switched off has to test that
// itself.
std::vector<Insight> compute_report_insights(const ColumnSpec& spec,
                                             const std::vector<ReportColumn>& columns,
                                             const std::vector<ReportRow>& rows,
                                             const InsightConfig& settings) {
  std::vector<Insight> found;
  const std::vector<InsightPair> pairs = report_insight_pairs(spec, columns);
  if (pairs.empty()) return found;
  const core::Decimal percent_threshold = insight_threshold_decimal(settings.percent_threshold);
  const core::Decimal amount_threshold = insight_threshold_decimal(settings.amount_threshold);
  for (const ReportRow& row : rows) {
    for (const InsightPair& pair : pairs) {
      const core::Decimal& current = insight_cell_or_zero(row, pair.current);
      const core::Decimal& previous = insight_cell_or_zero(row, pair.previous);
      const auto delta = current.checked_sub(previous);
      // A change equal to the threshold is kept; one that cannot be calculated is skipped.
      if (!delta || delta->abs() < amount_threshold) continue;
      const std::optional<core::Decimal> pct = percent_change(current, previous);
      // With thresholds 100 and 20, going from 1000 to 1150 passes on amount but drops out at 15%.
      // From 0 to 150 there is no percentage, so the amount alone decides.
      if (!previous.is_zero() && (!pct || pct->abs() < percent_threshold)) continue;
      const bool increase = !delta->is_negative();
      std::string sentence;
      if (pct) {
        // The word carries the direction, so change and percentage are written without sign. The
        // whole percentage is for the sentence only; the insight keeps the unrounded one.
        sentence = fmt::format("{} is in {} €{} ({}%) {} dan vorig jaar (nu €{}, was €{}).",
                               row.label, pair.period_label, insight_dutch_amount(delta->abs()),
                               pct->abs().round_dp(0).to_string(), increase ? "hoger" : "lager",
                               insight_dutch_amount(current), insight_dutch_amount(previous));
      } else {
        // Reached only when the previous amount is zero, as the test above skips other missing
        // percentages.
        sentence = fmt::format("{} heeft in {} een nieuwe post van €{} (vorig jaar nog €0).",
                               row.label, pair.period_label, insight_dutch_amount(current));
      }
      found.push_back(Insight{row.code, row.label, pair.period_label, current, previous, *delta,
                              pct, std::move(sentence), increase ? "increase" : "decrease"});
    }
  }
  // Stable, so equal changes stay in row order, then period order. The cut must follow the sort to
  // keep the largest.
  std::ranges::stable_sort(
      found, [](const Insight& a, const Insight& b) { return a.delta.abs() > b.delta.abs(); });
  if (found.size() > settings.top_n) found.resize(settings.top_n);
  return found;
}

void to_json(core::json::Json& j, const ReportRow& r) {
  j = core::json::Json::object();
  j["code"] = r.code;
  j["label"] = r.label;
  auto& cells = j["cells"] = core::json::Json::array();
  for (const ReportCell& cell : r.cells) {
    // The null holds the place of an empty cell, so later cells stay lined up with their columns.
    cells.push_back(cell ? core::json::Json(cell->to_string()) : core::json::Json(nullptr));
  }
}

void to_json(core::json::Json& j, const Insight& r) {
  j = core::json::Json::object();
  j["row_code"] = r.row_code;
  j["row_label"] = r.row_label;
  j["period_label"] = r.period_label;
  j["current"] = r.current.to_string();
  j["previous"] = r.previous.to_string();
  j["delta"] = r.delta.to_string();
  core::json::set_or_null(j, "pct", r.pct);
  j["sentence_nl"] = r.sentence_nl;
  j["direction"] = r.direction;
}

void to_json(core::json::Json& j, const ReportResult& r) {
  j = core::json::Json::object();
  j["columns"] = r.columns;
  // Each array is filled before the next member is added, so no reference into `j` is used after
  // it grows.
  auto& rows = j["rows"] = core::json::Json::array();
  for (const ReportRow& row : r.rows) rows.push_back(row);
  auto& totals = j["totals"] = core::json::Json::array();
  for (const ReportCell& cell : r.totals) {
    totals.push_back(cell ? core::json::Json(cell->to_string()) : core::json::Json(nullptr));
  }
  auto& insights = j["insights"] = core::json::Json::array();
  for (const Insight& insight : r.insights) insights.push_back(insight);
}

}  // namespace tallvane::custom_reports
