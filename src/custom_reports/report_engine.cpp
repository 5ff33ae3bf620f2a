#include "custom_reports/report_engine.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace tallvane::custom_reports {

namespace {

constexpr std::array<std::string_view, 5> kAccountGroupPrefixes = {
    "SUBSTR(tl.account_id, 1, 1)", "SUBSTR(tl.account_id, 1, 2)", "SUBSTR(tl.account_id, 1, 3)",
    "SUBSTR(tl.account_id, 1, 4)", "SUBSTR(tl.account_id, 1, 5)"};

struct ReportTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
template <class V>
using ReportTextMap = std::unordered_map<std::string, V, ReportTextHash, std::equal_to<>>;

// "?,?,?" for n values.
std::string report_placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

void add_report_id_list(std::vector<std::string>& conditions, std::vector<storage::Value>& params,
                        std::string_view column,
                        const std::optional<std::vector<std::string>>& ids) {
  // A present but empty list keeps every line: there is nothing to match.
  if (!ids || ids->empty()) return;
  conditions.push_back(std::string(column) + " IN (" + report_placeholders(ids->size()) + ")");
  for (const std::string& id : *ids) params.emplace_back(id);
}

// A line's amount in whole cents, half to even beyond two decimals.
std::optional<std::int64_t> report_line_cents(std::string_view amount) {
  // The stored form of nearly every amount, "1234.50", read without the
  // general decimal reader: this runs once per line of the report.
  const bool negative = amount.starts_with('-');
  const std::string_view digits = negative ? amount.substr(1) : amount;
  if (digits.size() >= 4 && digits.size() <= 18 && digits[digits.size() - 3] == '.') {
    std::int64_t cents = 0;
    bool plain = true;
    for (std::size_t i = 0; i < digits.size() && plain; ++i) {
      if (i == digits.size() - 3) continue;
      plain = digits[i] >= '0' && digits[i] <= '9';
      cents = cents * 10 + (digits[i] - '0');
    }
    if (plain) return negative ? -cents : cents;
  }
  const auto value = core::Decimal::parse(amount);
  if (!value) return std::nullopt;
  const auto cents = value->round_dp(2).rescale(2);
  if (!cents || cents->coefficient() > static_cast<core::uint128_t>(INT64_MAX)) return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(cents->coefficient());
  return cents->is_negative() ? -magnitude : magnitude;
}

core::Decimal report_cents_decimal(std::int64_t cents) {
  const bool negative = cents < 0;
  // Negated in unsigned arithmetic, so INT64_MIN has its magnitude too.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(cents) + 1 : static_cast<std::uint64_t>(cents);
  return core::Decimal::from_parts(negative, magnitude, 2).value();
}

storage::DomainError report_amount_fault(std::string_view amount) {
  return storage::DomainError::storage("custom report: line amount '" + std::string(amount) +
                                       "' is not a decimal within range");
}

// One row while lines are read: its cents per column position.
struct GatheredReportRow {
  std::string code;
  std::string label;
  std::vector<std::int64_t> cents;
};

core::Decimal report_row_sum(const ReportRow& row, const std::vector<ReportColumn>& columns) {
  core::Decimal sum;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].kind == ReportColumn::Kind::Value && row.cells[i]) {
      sum = sum.checked_add(*row.cells[i]).value_or(sum);
    }
  }
  return sum;
}

void fill_report_computed_cells(std::vector<ReportCell>& cells,
                                const std::vector<ReportColumn>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ReportColumn& column = columns[i];
    if (column.kind == ReportColumn::Kind::Value) continue;
    const core::Decimal current = cells[column.current].value_or(core::Decimal());
    const core::Decimal previous = cells[column.previous].value_or(core::Decimal());
    if (column.kind == ReportColumn::Kind::Delta) {
      cells[i] = current.checked_sub(previous);
    } else {
      cells[i] = percent_change(current, previous);
    }
  }
}

void order_report_rows(std::vector<ReportRow>& rows, const std::vector<ReportColumn>& columns,
                       const SortSpec& sort) {
  const bool descending = sort.direction == SortDirection::Desc;
  const auto by_label = [](const ReportRow& a, const ReportRow& b) {
    return std::tie(a.label, a.code) < std::tie(b.label, b.code);
  };
  switch (sort.by) {
    case SortKey::Label:
      std::ranges::sort(rows, [&](const ReportRow& a, const ReportRow& b) {
        return descending ? by_label(b, a) : by_label(a, b);
      });
      break;
    case SortKey::Code:
      std::ranges::sort(rows, [&](const ReportRow& a, const ReportRow& b) {
        const auto ka = std::tie(a.code, a.label);
        const auto kb = std::tie(b.code, b.label);
        return descending ? kb < ka : ka < kb;
      });
      break;
    case SortKey::Total: {
      // Rows with equal sums stay in label order.
      std::ranges::sort(rows, by_label);
      std::vector<std::pair<core::Decimal, std::size_t>> keyed;
      keyed.reserve(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        keyed.emplace_back(report_row_sum(rows[i], columns), i);
      }
      std::ranges::stable_sort(keyed, [&](const auto& a, const auto& b) {
        return descending ? b.first < a.first : a.first < b.first;
      });
      std::vector<ReportRow> ordered;
      ordered.reserve(rows.size());
      for (const auto& [sum, i] : keyed) ordered.push_back(std::move(rows[i]));
      rows = std::move(ordered);
      break;
    }
  }
}

}  // namespace

RowSql report_row_sql(const RowSpec& rows) {
  switch (rows.type) {
    case RowSpec::Type::Account:
      return {
          "LEFT JOIN ledger_accounts la ON la.company_id = tl.company_id AND "
          "la.id = tl.account_id",
          std::nullopt, "tl.account_id", "COALESCE(la.description, tl.account_id)"};
    case RowSpec::Type::Journal:
      return {"LEFT JOIN journals j ON j.company_id = t.company_id AND j.id = t.journal_id",
              std::nullopt, "t.journal_id", "COALESCE(j.description, t.journal_id)"};
    case RowSpec::Type::Dimension:
      return {
          "LEFT JOIN transaction_line_analysis tla_r ON tla_r.company_id = tl.company_id AND "
          "tla_r.transaction_id = tl.transaction_id AND tla_r.line_nr = tl.line_nr AND "
          "tla_r.dimension_id = ? LEFT JOIN analysis_values av_r ON "
          "av_r.company_id = tl.company_id AND av_r.id = tla_r.value_id",
          rows.dimension_id, "COALESCE(av_r.code, '(none)')", "COALESCE(av_r.name, '(geen tag)')"};
    case RowSpec::Type::AccountGroup:
      break;
  }
  const std::size_t level = std::clamp<std::size_t>(rows.level, 1, kAccountGroupPrefixes.size());
  return {"", std::nullopt, kAccountGroupPrefixes[level - 1], kAccountGroupPrefixes[level - 1]};
}

std::string_view measure_expression(ReportMeasure measure) {
  switch (measure) {
    case ReportMeasure::DebitMinusCredit:
      return "(CASE tl.debit_credit WHEN 'Debit' THEN 1 WHEN 'Credit' THEN -1 ELSE 0 END)";
    case ReportMeasure::CreditMinusDebit:
      return "(CASE tl.debit_credit WHEN 'Credit' THEN 1 WHEN 'Debit' THEN -1 ELSE 0 END)";
    case ReportMeasure::DebitTotal:
      return "(CASE tl.debit_credit WHEN 'Debit' THEN 1 ELSE 0 END)";
    case ReportMeasure::CreditTotal:
      return "(CASE tl.debit_credit WHEN 'Credit' THEN 1 ELSE 0 END)";
    case ReportMeasure::LineCount:
      break;
  }
  return "1";
}

storage::Result<ReportResult> run_custom_report(storage::Connection& db,
                                                std::string_view company_id,
                                                const ReportConfig& config,
                                                const core::Clock& clock) {
  if (auto checked = validate_report_config(config); !checked)
    return storage::fail(checked.error());
  const DateRange range = resolve_report_date_range(config, clock);
  const std::vector<ReportColumn> columns =
      build_report_columns(config.columns, range.from, range.to, clock);
  if (columns.size() > kMaxReportColumns) {
    return storage::fail(storage::DomainError::validation("error.report.too_many_columns"));
  }
  const RowSql row_sql = report_row_sql(config.rows);

  std::vector<storage::Value> params;
  if (row_sql.bind_dimension_id) params.emplace_back(*row_sql.bind_dimension_id);
  std::vector<std::string> conditions = {"tl.company_id = ?", "t.date >= ?", "t.date <= ?",
                                         "t.is_posted = 1"};
  params.emplace_back(std::string(company_id));
  params.emplace_back(range.from);
  params.emplace_back(range.to);
  const ReportFilter& filter = config.filter;
  if (filter.account_range) {
    conditions.emplace_back("tl.account_id >= ? AND tl.account_id <= ?");
    params.emplace_back(filter.account_range->first);
    params.emplace_back(filter.account_range->second);
  }
  add_report_id_list(conditions, params, "tl.account_id", filter.account_ids);
  add_report_id_list(conditions, params, "t.journal_id", filter.journal_ids);
  add_report_id_list(conditions, params, "tl.relation_id", filter.relation_ids);
  for (const DimensionFilter& f : filter.dimension_filters) {
    if (f.value_ids.empty()) continue;
    conditions.push_back(
        "EXISTS (SELECT 1 FROM transaction_line_analysis tla WHERE tla.company_id = tl.company_id "
        "AND tla.transaction_id = tl.transaction_id AND tla.line_nr = tl.line_nr AND "
        "tla.dimension_id = ? AND tla.value_id IN (" +
        report_placeholders(f.value_ids.size()) + "))");
    params.emplace_back(f.dimension_id);
    for (const std::string& id : f.value_ids) params.emplace_back(id);
  }
  std::string where;
  for (const std::string& c : conditions) where += (where.empty() ? "" : " AND ") + c;
  const bool counts_lines = config.measure == ReportMeasure::LineCount;
  const std::string sql = "SELECT " + std::string(row_sql.code_expr) + " AS row_code, " +
                          std::string(row_sql.label_expr) + " AS row_label, t.date, " +
                          std::string(measure_expression(config.measure)) + " AS line_factor, " +
                          (counts_lines ? "NULL" : "COALESCE(tl.base_amount, tl.amount)") +
                          " AS line_amount FROM transaction_lines tl JOIN transactions t ON "
                          "t.company_id = tl.company_id AND t.id = tl.transaction_id " +
                          std::string(row_sql.join_clause) + " WHERE " + where;

  // The value columns a date falls in, worked out once per distinct date;
  // the lines of one booking share its date, so the last answer is kept at hand.
  ReportTextMap<std::vector<std::size_t>> columns_of_date;
  std::string last_date;
  const std::vector<std::size_t>* last_positions = nullptr;
  const auto positions_for = [&](std::string_view date) -> const std::vector<std::size_t>& {
    if (last_positions != nullptr && date == last_date) return *last_positions;
    last_date.assign(date);
    if (auto it = columns_of_date.find(date); it != columns_of_date.end()) {
      last_positions = &it->second;
      return it->second;
    }
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const ReportColumn& c = columns[i];
      if (c.kind != ReportColumn::Kind::Value) continue;
      if (!c.dates ||
          (date >= std::string_view(c.dates->from) && date <= std::string_view(c.dates->to))) {
        positions.push_back(i);
      }
    }
    last_positions =
        &columns_of_date.emplace(std::string(date), std::move(positions)).first->second;
    return *last_positions;
  };

  std::vector<GatheredReportRow> gathered;
  ReportTextMap<std::size_t> row_index;
  std::string key;
  std::optional<storage::DomainError> fault;
  auto scanned = db.scan(sql, params, [&](const storage::Cursor& line) {
    const std::string_view code = line.text(0);
    const std::string_view label = line.text(1);
    key.assign(code).push_back('\0');
    key.append(label);
    auto it = row_index.find(key);
    if (it == row_index.end()) {
      gathered.push_back(GatheredReportRow{std::string(code), std::string(label),
                                           std::vector<std::int64_t>(columns.size(), 0)});
      it = row_index.emplace(key, gathered.size() - 1).first;
    }
    GatheredReportRow& row = gathered[it->second];
    const std::int64_t factor = line.int64(3);
    std::int64_t cents = 100;
    if (!counts_lines) {
      if (factor == 0) return true;  // counts nothing, yet the row stands
      const std::string_view amount = line.text(4);
      const auto parsed = report_line_cents(amount);
      if (!parsed) {
        fault = report_amount_fault(amount);
        return false;
      }
      cents = *parsed;
    }
    const std::int64_t contribution = factor * cents;
    for (const std::size_t position : positions_for(line.text(2))) {
      if (__builtin_add_overflow(row.cents[position], contribution, &row.cents[position])) {
        fault = storage::DomainError::storage("custom report: a cell leaves the amount range");
        return false;
      }
    }
    return true;
  });
  if (!scanned) return storage::fail(scanned.error());
  if (fault) return storage::fail(*fault);

  ReportResult result;
  result.columns.reserve(columns.size());
  for (const ReportColumn& c : columns) result.columns.push_back(c.label);
  result.totals.assign(columns.size(), core::Decimal());
  result.rows.reserve(gathered.size());
  for (GatheredReportRow& g : gathered) {
    ReportRow row{std::move(g.code), std::move(g.label),
                  std::vector<ReportCell>(columns.size(), core::Decimal())};
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].kind != ReportColumn::Kind::Value) continue;
      row.cells[i] = report_cents_decimal(g.cents[i]);
      result.totals[i] = result.totals[i]->checked_add(*row.cells[i]);
      if (!result.totals[i]) {
        return storage::fail(
            storage::DomainError::storage("custom report: a total leaves the amount range"));
      }
    }
    fill_report_computed_cells(row.cells, columns);
    result.rows.push_back(std::move(row));
  }
  fill_report_computed_cells(result.totals, columns);
  order_report_rows(result.rows, columns, config.sort);
  if (config.insights.enabled) {
    result.insights =
        compute_report_insights(config.columns, columns, result.rows, config.insights);
  }
  return result;
}

}  // namespace tallvane::custom_reports
