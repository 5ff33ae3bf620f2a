/*
 * Works out how a company stands against the small-business scheme and switches that scheme on or
 * off. kor_status reads the three settings, sums the year's posted lines and hands the switch,
 * threshold and revenue to kor_figures, which is plain arithmetic without database access.
 * enable_kor and disable_kor write the same settings through kor_upsert_setting and add an audit
 * row after the write has succeeded. Nothing is cached between calls: the settings and transaction
 * tables are the shared state, so a switch shows in the next kor_status.
 */
#include "vat/kor.hpp"

#include <fmt/format.h>
#include <cctype>
#include <utility>

#include "audit/audit_store.hpp"
#include "storage/domain_error.hpp"
#include "storage/write_scope.hpp"
#include "vat/return_status.hpp"

namespace tallvane::vat {

namespace {

using core::Decimal;

// The company's own row only: the scheme of company `default` must not switch
// it on for companies that never chose it.
storage::Result<std::optional<std::string>> kor_own_setting(storage::Connection& conn,
                                                            std::string_view company,
                                                            std::string_view key) {
  auto row = conn.query_one("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                            {std::string(company), std::string(key)});
  if (!row) return storage::fail(std::move(row.error()));
  // A missing row is a success holding an empty optional, not an error, so the caller can choose
  // its own default.
  if (!*row) return std::optional<std::string>();
  return (*row)->text(0);
}

storage::Result<void> kor_upsert_setting(storage::Connection& conn, std::string_view company,
                                         std::string_view key, std::string_view value) {
  // OR REPLACE removes the old row before inserting, so the subselect has to carry the description
  // over; without it a switch would blank that text. A key that is new to the company gets an
  // empty description.
  auto r = conn.execute(
      "INSERT OR REPLACE INTO settings (company_id, key, value, description) VALUES (?1, ?2, ?3, "
      "COALESCE((SELECT description FROM settings WHERE company_id = ?1 AND key = ?2), ''))",
      {std::string(company), std::string(key), std::string(value)});
  if (!r) return storage::fail(std::move(r.error()));
  return {};
}

Decimal kor_parse_trimmed(std::string_view text) {
  // std::isspace is undefined for negative values, which a plain char may hold, hence the cast.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  auto d = Decimal::parse(text);
  // Text that does not parse counts as zero and raises no error.
  return d ? *d : Decimal();
}

}  // namespace

// With threshold 20000 and revenue 16000 the percentage is 1600000 / 20000 = 80, the room left is
// 4000 and the level is "warning". Percentage and room are filled in even when the scheme is off;
// `enabled` affects the level alone.
KorFigures kor_figures(bool enabled, const Decimal& threshold, const Decimal& revenue) {
  KorFigures f;
  Decimal pct;
  // A threshold of zero or less skips the division and leaves the percentage at zero.
  if (threshold.is_positive()) {
    auto hundredfold = revenue.checked_mul(Decimal::from_int(100));
    auto quotient = hundredfold ? hundredfold->checked_div(threshold) : std::nullopt;
    if (quotient) pct = quotient->scale() > 1 ? quotient->round_dp(1) : *quotient;
  }
  f.pct_of_threshold = pct.to_string();
  // Negative revenue widens the room: -500 against 20000 leaves 20500.
  const Decimal left = threshold - revenue;
  f.remaining = left.is_positive() ? left.to_string() : "0";
  // The bands are tested from the top down against the rounded percentage, so level and printed
  // figure agree: 15999 of 20000 is 79.995, which rounds to 80.0 and gives "warning".
  if (!enabled) {
    f.warning_level = "none";
  } else if (pct >= Decimal::from_int(100)) {
    f.warning_level = "exceeded";
  } else if (pct >= Decimal::from_int(80)) {
    f.warning_level = "warning";
  } else if (pct >= Decimal::from_int(50)) {
    f.warning_level = "notice";
  } else {
    f.warning_level = "none";
  }
  return f;
}

storage::Result<KorStatus> kor_status(storage::Connection& conn, std::string_view company_id,
                                      std::int32_t year) {
  auto enabled = kor_own_setting(conn, company_id, "kor_enabled");
  if (!enabled) return storage::fail(std::move(enabled.error()));
  auto start = kor_own_setting(conn, company_id, "kor_start_date");
  if (!start) return storage::fail(std::move(start.error()));
  auto threshold_text = kor_own_setting(conn, company_id, "kor_threshold");
  if (!threshold_text) return storage::fail(std::move(threshold_text.error()));
  KorStatus status;
  status.threshold = *Decimal::parse(kKorDefaultThreshold);
  if (*threshold_text) {
    if (auto t = Decimal::parse(**threshold_text)) status.threshold = *t;
  }
  // The scheme counts the calendar year's revenue, whatever the fiscal year:
  // the lines go by their booking date.
  const ReturnPeriodDays days = return_period_days({year, "year", 1});
  // The company is part of both joins, so equal transaction or account ids of two companies do not
  // mix. BETWEEN includes both the first and the last day.
  auto rows = conn.query(
      "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount "
      "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND "
      "t.id = tl.transaction_id JOIN ledger_accounts la ON la.company_id = tl.company_id AND "
      "la.id = tl.account_id WHERE tl.company_id = ?1 AND t.date BETWEEN ?2 AND ?3 AND "
      "t.is_posted = 1 AND la.id LIKE '8%'",
      {std::string(company_id), days.first_day, days.last_day});
  if (!rows) return storage::fail(std::move(rows.error()));
  Decimal debit;
  Decimal credit;
  for (const storage::Row& row : *rows) {
    const std::string side = row.str(0);
    const Decimal amount = kor_parse_trimmed(row.str(1));
    if (side == "Credit") {
      credit += amount;
    } else if (side == "Debit") {
      debit += amount;
    }
  }
  // A debit on a revenue account lowers the revenue: credits of 1000 and debits of 200 give 800.
  status.revenue = credit - debit;
  // The comparison is exact: a missing row, "1" or "True" all read as off.
  status.enabled = enabled->value_or("false") == "true";
  if (*start && !(*start)->empty()) status.start_date = std::move(**start);
  status.year = year;
  // Has to follow the assignments above, since the figures are computed from the threshold, switch
  // and revenue already in `status`.
  status.figures = kor_figures(status.enabled, status.threshold, status.revenue);
  return status;
}

storage::Result<KorSwitch> enable_kor(storage::Pool& pool, std::string_view company_id,
                                      std::optional<std::string> start_date,
                                      std::optional<std::string> threshold, const core::Date& today,
                                      const std::optional<std::string>& user) {
  // These texts are what gets stored and returned. The parses below serve as checks and their
  // results are dropped, so the caller's spelling of the threshold is kept.
  KorSwitch on{start_date ? std::move(*start_date) : today.to_string(),
               threshold ? std::move(*threshold) : std::string(kKorDefaultThreshold)};
  if (!core::Date::parse(on.start_date)) {
    return storage::fail(storage::DomainError::validation("error.kor.invalid_date"));
  }
  if (!Decimal::parse(on.threshold)) {
    return storage::fail(storage::DomainError::validation("error.kor.invalid_threshold"));
  }
  {
    // The inner block gives up the connection before the audit call, which is handed the pool and
    // not this connection.
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    // All three settings or none: a half-written switch would show the
    // scheme on with the previous start date or threshold.
    auto scope = storage::WriteScope::begin(**conn);
    if (!scope) return storage::fail(std::move(scope.error()));
    for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"kor_enabled", "true"},
                              {"kor_start_date", on.start_date},
                              {"kor_threshold", on.threshold}}) {
      if (auto r = kor_upsert_setting(scope->conn(), company_id, key, value); !r) {
        return storage::fail(std::move(r.error()));
      }
    }
    if (auto r = scope->commit(); !r) return storage::fail(std::move(r.error()));
  }
  // Placed after the commit, so a refused or failed switch leaves no "kor_enable" row.
  audit::write_audit_entry(
      pool, audit::AuditRecord{std::string(company_id), user, "kor_enable", "settings", "kor",
                               fmt::format("start={} threshold={}", on.start_date, on.threshold)});
  return on;
}

storage::Result<void> disable_kor(storage::Pool& pool, std::string_view company_id,
                                  const std::optional<std::string>& user,
                                  const std::optional<std::string>& reason) {
  {
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    // One statement needs no WriteScope. The start date and threshold stay stored, and kor_status
    // still reports them while the scheme is off.
    if (auto r = kor_upsert_setting(**conn, company_id, "kor_enabled", "false"); !r) {
      return storage::fail(std::move(r.error()));
    }
  }
  audit::write_audit_entry(pool, audit::AuditRecord{std::string(company_id), user, "kor_disable",
                                                    "settings", "kor", reason});
  return {};
}

}  // namespace tallvane::vat
