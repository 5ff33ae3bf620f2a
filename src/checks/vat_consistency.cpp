#include "checks/vat_consistency.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::checks {

namespace {

constexpr std::int64_t kVatHistoryMinBookings = 3;
constexpr std::uint64_t kVatPointsApart = 5;

// The first column of every row that reads as text; none when the query fails.
std::vector<std::string> vat_check_ids(storage::Connection& conn, std::string_view sql,
                                       const std::string& company_id) {
  std::vector<std::string> ids;
  auto rows = conn.query(sql, {company_id});
  if (!rows) return ids;
  for (const storage::Row& row : *rows) {
    if (auto id = row.text(0)) ids.push_back(std::move(*id));
  }
  return ids;
}

bool vat_check_contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::ranges::find(ids, id) != ids.end();
}

// VAT / revenue * 100, exact, to a whole number with halves to even; 0 outside
// the 64-bit range. nullopt when the arithmetic overflows.
std::optional<std::int64_t> current_vat_percentage(const core::Decimal& vat,
                                                   const core::Decimal& revenue) {
  const auto share = vat.checked_div(revenue);
  if (!share) return std::nullopt;
  const auto percent = share->checked_mul(core::Decimal::from_int(100));
  if (!percent) return std::nullopt;
  return percent->round_dp(0).to_i64().value_or(0);
}

// hist_vat / hist_revenue * 100 in doubles, halves away from zero, saturating;
// not-a-number gives 0.
std::int64_t history_vat_percentage(double vat, double revenue) {
  const double percent = std::round(vat / revenue * 100.0);
  if (std::isnan(percent)) return 0;
  constexpr double kTwoToThe63 = 9223372036854775808.0;
  if (percent >= kTwoToThe63) return std::numeric_limits<std::int64_t>::max();
  if (percent < -kTwoToThe63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(percent);
}

}  // namespace

std::vector<journal::CheckWarning> VatConsistencyCheck::run(
    const journal::CheckContext& input) const {
  std::vector<journal::CheckWarning> warnings;
  // The first line with a relation names it; an empty one ends the check.
  std::optional<std::string> relation;
  for (const storage::TransactionLine& line : input.transaction.lines) {
    if (line.relation_id) {
      relation = *line.relation_id;
      break;
    }
  }
  if (!relation || relation->empty()) return warnings;
  CheckReader reader(input);
  if (reader.get() == nullptr) return warnings;
  storage::Connection* conn = reader.get();
  // One snapshot for the three reads (the runner's, or one of its own): a
  // commit by another connection empties this connection's page cache at its
  // next read.
  std::optional<storage::Tx> snapshot;
  if (!conn->in_transaction()) {
    if (auto begun = storage::Tx::begin(*conn)) snapshot.emplace(std::move(*begun));
  }

  const std::vector<std::string> vat_accounts = vat_check_ids(
      *conn,
      "SELECT to_pay_account_id FROM vat_codes WHERE company_id = ?1 AND to_pay_account_id IS "
      "NOT NULL",
      input.company_id);
  const std::vector<std::string> revenue_accounts = vat_check_ids(
      *conn, "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'ProfitLoss'",
      input.company_id);
  // All Credit lines of the booking, whatever their relation.
  core::Decimal vat;
  core::Decimal revenue;
  for (const storage::TransactionLine& line : input.transaction.lines) {
    if (line.debit_credit != storage::DebitCredit::Credit) continue;
    core::Decimal* sum = nullptr;
    if (vat_check_contains(vat_accounts, line.account_id)) {
      sum = &vat;
    } else if (vat_check_contains(revenue_accounts, line.account_id)) {
      sum = &revenue;
    }
    if (sum == nullptr) continue;
    const auto added = sum->checked_add(line.amount);
    if (!added) return warnings;
    *sum = *added;
  }
  if (revenue.is_zero()) return warnings;
  const auto current = current_vat_percentage(vat, revenue);
  if (!current) return warnings;

  // The booking's own day is outside the history; 180 days before it inside.
  const auto from = input.transaction.date.add_days(-180);
  const auto to = input.transaction.date.add_days(-1);
  if (!from || !to) return warnings;
  const std::vector<storage::Value> params{input.company_id, from->to_string(), to->to_string(),
                                           *relation};
  // One read of the relation's lines dated in the window, on the index that
  // holds them together under the relation by booking date. The sums add the
  // lines by account, side and booking, as the reads through the relation's
  // history index always did: one order for every plan, so the rounding of a
  // sum never depends on the plan.
  auto history_row = conn->query_one(
      "SELECT COUNT(DISTINCT h.transaction_id), COALESCE(SUM(CASE WHEN h.account_id IN (SELECT id "
      "FROM ledger_accounts WHERE company_id = ?1 AND id IN (SELECT to_pay_account_id FROM "
      "vat_codes WHERE company_id = ?1 AND to_pay_account_id IS NOT NULL)) AND h.debit_credit = "
      "'Credit' THEN CAST(h.amount AS REAL) ELSE 0 END), 0) AS hist_vat, COALESCE(SUM(CASE WHEN "
      "h.account_id IN (SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = "
      "'ProfitLoss') AND h.account_id NOT IN (SELECT to_pay_account_id FROM vat_codes WHERE "
      "company_id = ?1 AND to_pay_account_id IS NOT NULL) AND h.debit_credit = 'Credit' THEN "
      "CAST(h.amount AS REAL) ELSE 0 END), 0) AS hist_revenue FROM (SELECT l.transaction_id, "
      "l.account_id, l.debit_credit, l.amount FROM transaction_lines l WHERE l.company_id = ?1 AND "
      "l.relation_id = ?4 AND l.booking_date "
      "BETWEEN ?2 AND ?3 ORDER BY l.account_id, l.debit_credit, l.transaction_id, l.amount) h",
      params);
  if (!history_row || !*history_row) return warnings;
  const storage::Row& history_sums = **history_row;
  const std::int64_t history_bookings = history_sums.int64(0);
  if (history_bookings < kVatHistoryMinBookings) return warnings;
  const double history_vat = history_sums.real(1).value_or(0.0);
  const double history_revenue = history_sums.real(2).value_or(0.0);
  if (!(history_revenue > 0.0)) return warnings;
  const std::int64_t history = history_vat_percentage(history_vat, history_revenue);

  // The distance of two 64-bit integers, taken without overflow.
  const std::uint64_t apart =
      *current > history
          ? static_cast<std::uint64_t>(*current) - static_cast<std::uint64_t>(history)
          : static_cast<std::uint64_t>(history) - static_cast<std::uint64_t>(*current);
  if (apart < kVatPointsApart) return warnings;
  journal::CheckWarning w{std::string(name()), std::string(kSeverityWarning),
                          "check.vat_rate_consistency.diff"};
  w.params["relation_id"] = *relation;
  w.params["current_pct"] = *current;
  w.params["history_pct"] = history;
  w.params["history_txs"] = history_bookings;
  warnings.push_back(std::move(w));
  return warnings;
}

}  // namespace tallvane::checks
