#include "checks/outlier_amount.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::checks {

namespace {

constexpr std::size_t kOutlierMinSamples = 5;

// The relation's non-zero amounts on the account and side, oldest first; an
// empty sample when the query fails or a row does not read as text.
std::vector<core::Decimal> outlier_history(storage::Connection& conn,
                                           const journal::CheckContext& input,
                                           const storage::TransactionLine& line,
                                           const std::string& from, const std::string& to) {
  // The relation's lines in the window, on the index that holds them together
  // under the relation by booking date; oldest first, and in booking order
  // within a day.
  auto rows = conn.query(
      "SELECT l.amount FROM transaction_lines l WHERE l.company_id = ?1 AND l.relation_id = ?5 AND "
      "l.booking_date BETWEEN ?2 AND ?3 AND "
      "l.account_id = ?4 AND l.debit_credit = ?6 ORDER BY l.booking_date ASC, l.transaction_id "
      "ASC, l.amount ASC",
      {input.company_id, from, to, line.account_id, *line.relation_id,
       std::string(storage::to_string(line.debit_credit))});
  if (!rows || rows->size() < kOutlierMinSamples) return {};
  std::vector<core::Decimal> values;
  values.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    const auto text = row.text(0);
    if (!text) return {};
    auto value = core::Decimal::parse(*text);
    if (value && !value->is_zero()) values.push_back(*value);
  }
  return values;
}

// The element at position n / 2 of the values sorted ascending, stably (equal
// values of another notation keep their date order): for an even count the
// higher of the two middle ones, not their mean. nullopt for none.
std::optional<core::Decimal> outlier_upper_median(std::vector<core::Decimal> values) {
  if (values.empty()) return std::nullopt;
  std::ranges::stable_sort(values,
                           [](const core::Decimal& a, const core::Decimal& b) { return a < b; });
  return values[values.size() / 2];
}

}  // namespace

std::vector<journal::CheckWarning> OutlierAmountCheck::run(
    const journal::CheckContext& input) const {
  std::vector<journal::CheckWarning> warnings;
  // The booking's own day is outside: it never counts as its own history.
  const auto from = input.transaction.date.add_days(-365);
  const auto to = input.transaction.date.add_days(-1);
  if (!from || !to) return warnings;
  const std::string from_text = from->to_string();
  const std::string to_text = to->to_string();
  std::optional<CheckReader> reader;
  storage::Connection* conn = nullptr;
  // All lines read one snapshot (the runner's, or one of its own): a commit
  // by another connection empties this connection's page cache at its next
  // read, and the lines of one relation find the same bookings.
  std::optional<storage::Tx> snapshot;
  const core::Decimal ten = core::Decimal::from_int(10);
  for (const storage::TransactionLine& line : input.transaction.lines) {
    if (!line.relation_id || line.relation_id->empty() || line.amount.is_zero()) continue;
    if (conn == nullptr) {
      reader.emplace(input);
      conn = reader->get();
      if (conn == nullptr) return warnings;
      if (!conn->in_transaction()) {
        if (auto begun = storage::Tx::begin(*conn)) snapshot.emplace(std::move(*begun));
      }
    }
    std::vector<core::Decimal> sample = outlier_history(*conn, input, line, from_text, to_text);
    if (sample.size() < kOutlierMinSamples) continue;
    const std::size_t samples = sample.size();
    const auto median = outlier_upper_median(std::move(sample));
    if (!median || median->is_zero()) continue;
    const core::Decimal& a = line.amount;
    const auto median_times_ten = median->checked_mul(ten);
    if (!median_times_ten) continue;
    std::string_view message_key;
    std::optional<core::Decimal> suggested;
    if (a >= *median_times_ten) {
      message_key = "check.outlier_amount.too_high";
      suggested = a.checked_div(ten);
    } else if (const auto a_times_ten = a.checked_mul(ten);
               a_times_ten && *a_times_ten <= *median) {
      message_key = "check.outlier_amount.too_low";
      suggested = a_times_ten;
    } else {
      continue;
    }
    if (!suggested) continue;
    journal::CheckWarning w{std::string(name()), std::string(kSeverityWarning),
                            std::string(message_key)};
    w.params["account_id"] = line.account_id;
    w.params["relation_id"] = *line.relation_id;
    w.params["amount"] = a.to_string();
    w.params["median"] = median->to_string();
    w.params["samples"] = static_cast<std::int64_t>(samples);
    w.params["suggested_amount"] = suggested->round_dp(2).to_string();
    warnings.push_back(std::move(w));
  }
  return warnings;
}

}  // namespace tallvane::checks
