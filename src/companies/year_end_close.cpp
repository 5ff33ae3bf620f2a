#include "companies/year_end_close.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/decimal_sum.hpp"
#include "core/text.hpp"
#include "storage/long_write.hpp"
#include "storage/periods_repo.hpp"
#include "storage/records/transaction.hpp"
#include "storage/settings.hpp"
#include "storage/transactions_repo.hpp"

namespace tallvane::companies {

namespace {

using core::Decimal;
using storage::DomainError;

// Posted lines of the year with their account type; base-currency amounts
// where a line has one. A line on an account that is not in the chart (the
// result and capital accounts need not be) counts as a balance-sheet line:
// dropping it would drop half of the result booking from the opening.
constexpr std::string_view kYearLinesSql = R"(
    SELECT tl.transaction_id, tl.account_id, COALESCE(la.account_type, 'Balance'),
           tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount
      FROM transaction_lines tl
      JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
      LEFT JOIN ledger_accounts la ON tl.company_id = la.company_id AND tl.account_id = la.id
     WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1)";

// Posted profit-and-loss lines of every year, as kYearLinesSql reads them.
constexpr std::string_view kProfitLossLinesSql = R"(
    SELECT t.fiscal_year, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount
      FROM transaction_lines tl
      JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
      JOIN ledger_accounts la ON tl.company_id = la.company_id AND tl.account_id = la.id
     WHERE tl.company_id = ?1 AND t.is_posted = 1 AND la.account_type = 'ProfitLoss')";

struct YearLine {
  std::int64_t transaction_id = 0;
  std::string account_id;
  bool profit_loss = false;
  Decimal signed_amount;  // debit positive, credit negative
};

storage::Result<std::vector<YearLine>> read_year_lines(storage::Connection& conn,
                                                       std::string_view company_id,
                                                       std::int32_t year) {
  auto rows = conn.query(kYearLinesSql, {std::string(company_id), std::int64_t{year}});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<YearLine> lines;
  lines.reserve(rows->size());
  for (const storage::Row& r : *rows) {
    YearLine line;
    line.transaction_id = r.int64(0);
    line.account_id = r.str(1);
    line.profit_loss = r.str(2) == "ProfitLoss";
    auto amount = stored_signed_amount(r.str(3), r.str(4));
    if (!amount) return std::unexpected(std::move(amount.error()));
    line.signed_amount = *amount;
    lines.push_back(std::move(line));
  }
  return lines;
}

storage::Result<std::optional<std::int64_t>> earlier_booking(storage::Connection& conn,
                                                             std::string_view company_id,
                                                             std::int32_t year,
                                                             std::string_view journal,
                                                             std::string pattern) {
  auto row = conn.query_one(
      "SELECT id FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 AND journal_id = ?3 "
      "AND description LIKE ?4 ESCAPE '\\' LIMIT 1",
      {std::string(company_id), std::int64_t{year}, std::string(journal), std::move(pattern)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((**row).int64(0));
}

storage::TransactionLine make_line(std::int64_t nr, std::string account, storage::DebitCredit side,
                                   Decimal amount, std::string description, core::Date date) {
  storage::TransactionLine l;
  l.line_nr = nr;
  l.account_id = std::move(account);
  l.debit_credit = side;
  l.amount = amount;
  l.description = std::move(description);
  l.effective_date = date;
  return l;
}

const Decimal& threshold() {
  static const Decimal kThreshold = *Decimal::parse("0.001");
  return kThreshold;
}

// An exact sum at the largest scale of its terms; a sum beyond the range of
// amounts is refused rather than rounded.
storage::Result<Decimal> total(const std::vector<Decimal>& amounts) {
  auto sum = Decimal::sum(amounts);
  if (!sum) return storage::fail(DomainError::validation("error.amount_overflow"));
  return *sum;
}

}  // namespace

storage::Result<Decimal> stored_signed_amount(std::string_view side, std::string_view amount) {
  if (side != "Debit" && side != "Credit") {
    return storage::fail(DomainError::storage("Invalid debit_credit: '" + std::string(side) + "'"));
  }
  auto d = Decimal::parse(core::trim(amount));
  if (!d) {
    return storage::fail(
        DomainError::storage("Invalid amount in DB: '" + std::string(amount) + "'"));
  }
  return side == "Debit" ? *d : -*d;
}

storage::Result<Decimal> year_net_result(storage::Connection& conn, std::string_view company_id,
                                         std::int32_t year) {
  auto lines = read_year_lines(conn, company_id, year);
  if (!lines) return std::unexpected(std::move(lines.error()));
  std::vector<Decimal> credits_minus_debits;
  for (const YearLine& l : *lines) {
    if (l.profit_loss) credits_minus_debits.push_back(-l.signed_amount);
  }
  return total(credits_minus_debits);
}

storage::Result<std::map<std::int32_t, Decimal>> net_results_by_year(storage::Connection& conn,
                                                                     std::string_view company_id) {
  // Summed as the lines come, a year's total at a time: the lines of every
  // year held as rows, then as decimals, took about 140 bytes a line for an
  // answer of a few years.
  std::map<std::int32_t, core::CentsSum> credits_minus_debits;
  std::optional<DomainError> failed;
  auto ran = conn.scan(kProfitLossLinesSql, {std::string(company_id)},
                       [&](const storage::Cursor& row) {
                         auto amount = stored_signed_amount(row.text(1), row.text(2));
                         if (!amount) {
                           failed = std::move(amount.error());
                           return false;
                         }
                         core::CentsSum& sum =
                             credits_minus_debits[static_cast<std::int32_t>(row.int64(0))];
                         if (!sum.add(-*amount)) {
                           failed = DomainError::validation("error.amount_overflow");
                           return false;
                         }
                         return true;
                       });
  if (failed) return storage::fail(std::move(*failed));
  if (!ran) return std::unexpected(std::move(ran.error()));
  std::map<std::int32_t, Decimal> out;
  for (const auto& [year, sum] : credits_minus_debits) {
    auto net = sum.value();
    if (!net) return storage::fail(DomainError::validation("error.amount_overflow"));
    out.emplace(year, *net);
  }
  return out;
}

namespace {

constexpr std::chrono::milliseconds kLongWriteWait{10000};

// The result booking's lines as read_year_lines reads them, for a booking
// stored after the year's lines were read (transaction_id -1).
storage::Result<std::vector<YearLine>> result_booking_lines(storage::Connection& conn,
                                                            const storage::Transaction& t) {
  std::vector<YearLine> out;
  for (const storage::TransactionLine& l : t.lines) {
    auto type = conn.query_one(
        "SELECT account_type FROM ledger_accounts WHERE company_id = ?1 AND id = ?2",
        {t.company_id, l.account_id});
    if (!type) return std::unexpected(std::move(type.error()));
    YearLine line;
    line.transaction_id = -1;
    line.account_id = l.account_id;
    line.profit_loss = *type && (*type)->str(0) == "ProfitLoss";
    line.signed_amount = l.debit_credit == storage::DebitCredit::Debit ? l.amount : -l.amount;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

storage::Result<CloseYearOutcome> close_year(storage::Connection& conn, std::string_view company_id,
                                             std::int32_t year, const CloseYearOptions& options) {
  const std::string company(company_id);
  const std::string result_account = options.result_account_id.value_or(
      storage::setting_get(conn, company, "result_account", "99998"));
  const std::string capital_account = options.capital_account_id.value_or(
      storage::setting_get(conn, company, "capital_account", "99997"));
  const std::string memo_journal = storage::setting_get(conn, company, "memo_journal", "MEMO");
  const std::string opening_journal =
      storage::setting_get(conn, company, "opening_journal", "BEGIN");
  const std::uint32_t start_month = storage::parse_start_month(
      storage::setting_get(conn, company, "fiscal_year_start_month", "1"));
  if (year >= core::Date::kMaxYear) {
    return storage::fail(DomainError::validation(
        "error.invalid_date|year=" + std::to_string(year + 1) + "&month=1&day=1"));
  }
  // Both calendars up front, so a year outside the date range writes nothing.
  auto this_year = storage::generate_fiscal_periods(company, year, start_month);
  if (!this_year) return std::unexpected(std::move(this_year.error()));
  auto next_year = storage::generate_fiscal_periods(company, year + 1, start_month);
  if (!next_year) return std::unexpected(std::move(next_year.error()));
  const core::Date closing_date = this_year->back().end_date;
  const core::Date opening_date = next_year->front().start_date;

  // First the periods close (kept, so a failure reopens them): the year's
  // bookings then stand still while they are read without the write turn,
  // and the two bookings go in the last short transaction.
  // A close (or another long write) of the company under way is waited
  // for: a second close of the year then finds its bookings.
  auto write = storage::LongWrite::begin(conn, company, "year_end_close", kLongWriteWait);
  if (!write) return std::unexpected(std::move(write.error()));
  auto failed = [&write](DomainError error) -> storage::Result<CloseYearOutcome> {
    return std::unexpected(write->fail(std::move(error)));
  };
  if (auto kept = write->capture("fiscal_periods"); !kept) return failed(std::move(kept.error()));

  CloseYearOutcome out;
  const std::string year_text = std::to_string(year);
  const std::string next_text = std::to_string(year + 1);
  auto memo =
      earlier_booking(conn, company, year, memo_journal, "Year-end closing " + year_text + "%");
  if (!memo) return failed(std::move(memo.error()));
  auto opening = earlier_booking(conn, company, year + 1, opening_journal,
                                 "Opening balance " + next_text + "%");
  if (!opening) return failed(std::move(opening.error()));
  if (auto r = storage::close_fiscal_year_periods(conn, company, year); !r) {
    return failed(std::move(r.error()));
  }
  if (auto r = storage::ensure_fiscal_periods(conn, company, year + 1); !r) {
    return failed(std::move(r.error()));
  }
  if (auto paused = write->pause(); !paused) return failed(std::move(paused.error()));

  auto net = year_net_result(conn, company, year);
  if (!net) return failed(std::move(net.error()));
  out.net_result = *net;

  std::optional<storage::Transaction> result_booking;
  if (*memo) {
    out.reused_memo = true;
    out.result_booking_id = **memo;
  } else {
    storage::Transaction t;
    t.company_id = company;
    t.journal_id = memo_journal;
    t.description = "Year-end closing " + year_text + " - result to equity";
    t.date = closing_date;
    t.fiscal_year = year;
    t.period_number = 12;
    const Decimal amount = net->abs();
    using storage::DebitCredit;
    if (!net->is_negative()) {
      t.lines.push_back(make_line(1, result_account, DebitCredit::Debit, amount,
                                  "Result " + year_text, closing_date));
      t.lines.push_back(make_line(2, capital_account, DebitCredit::Credit, amount,
                                  "Result " + year_text + " to equity", closing_date));
    } else {
      t.lines.push_back(make_line(1, capital_account, DebitCredit::Debit, amount,
                                  "Loss " + year_text, closing_date));
      t.lines.push_back(make_line(2, result_account, DebitCredit::Credit, amount,
                                  "Loss " + year_text + " to equity", closing_date));
    }
    result_booking = std::move(t);
  }
  // The result booking's lines on the result account, stored or still to be.
  const std::int64_t result_booking_key = *memo ? **memo : -1;

  std::optional<storage::Transaction> opening_booking;
  if (*opening) out.reused_opening = true;
  if (!options.skip_opening_balance && !*opening) {
    auto lines = read_year_lines(conn, company, year);
    if (!lines) return failed(std::move(lines.error()));
    if (result_booking) {
      auto added = result_booking_lines(conn, *result_booking);
      if (!added) return failed(std::move(added.error()));
      lines->insert(lines->end(), added->begin(), added->end());
    }
    std::map<std::string, std::vector<Decimal>> movements;  // byte order of the ids
    std::vector<Decimal> result_account_other;              // apart from the result booking
    for (const YearLine& l : *lines) {
      if (l.profit_loss) continue;
      movements[l.account_id].push_back(l.signed_amount);
      if (l.account_id == result_account && l.transaction_id != result_booking_key) {
        result_account_other.push_back(l.signed_amount);
      }
    }
    std::map<std::string, Decimal> balances;
    for (const auto& [account, amounts] : movements) {
      auto balance = total(amounts);
      if (!balance) return failed(std::move(balance.error()));
      balances.emplace(account, *balance);
    }
    auto result_account_rest = total(result_account_other);
    if (!result_account_rest) return failed(std::move(result_account_rest.error()));
    // The result booking's line on the result account stands for this year's
    // result, already moved to equity: carrying it forward too would count the
    // result twice and unbalance the opening booking. What else the result
    // account carries is carried as it is.
    if (balances.contains(result_account)) balances[result_account] = *result_account_rest;

    storage::Transaction t;
    t.company_id = company;
    t.journal_id = opening_journal;
    t.description = "Opening balance " + next_text;
    t.date = opening_date;
    t.fiscal_year = year + 1;
    t.period_number = 0;
    std::vector<Decimal> debits;
    std::vector<Decimal> credits;
    for (const auto& [account, balance] : balances) {
      if (balance.abs() < threshold()) continue;
      const bool is_debit = balance.is_positive();
      t.lines.push_back(
          make_line(static_cast<std::int64_t>(t.lines.size()) + 1, account,
                    is_debit ? storage::DebitCredit::Debit : storage::DebitCredit::Credit,
                    balance.abs(), "Opening balance", opening_date));
      (is_debit ? debits : credits).push_back(balance.abs());
    }
    auto debit = total(debits);
    if (!debit) return failed(std::move(debit.error()));
    auto credit = total(credits);
    if (!credit) return failed(std::move(credit.error()));
    // An opening that does not balance (the year's own bookings do not) is
    // not booked; the rest of the close stands, and the answer says why. A
    // later close books it once the year's bookings are put right.
    if (*debit != *credit) {
      out.opening_refused = DomainError::not_balanced(*debit, *credit);
    } else if (!t.lines.empty()) {
      opening_booking = std::move(t);
    }
  }

  if (auto resumed = write->resume(); !resumed) return failed(std::move(resumed.error()));
  auto booked = write->finish([&](storage::Connection& c) -> storage::Result<void> {
    if (result_booking) {
      auto id = storage::insert_transaction(c, *result_booking);
      if (!id) return std::unexpected(std::move(id.error()));
      out.result_booking_id = *id;
    }
    if (opening_booking) {
      auto journal = c.execute(
          "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
          "VALUES (?1, ?2, 'Opening balance', 'Opening')",
          {company, opening_journal});
      if (!journal) return std::unexpected(std::move(journal.error()));
      auto id = storage::insert_transaction(c, *opening_booking);
      if (!id) return std::unexpected(std::move(id.error()));
      out.opening_balance_generated = true;
    }
    return {};
  });
  if (!booked) return failed(std::move(booked.error()));
  return out;
}

storage::Result<std::vector<YearStatus>> year_statuses(storage::Connection& conn,
                                                       std::string_view company_id) {
  const std::string company(company_id);
  auto years = conn.query(R"(
      SELECT y.fiscal_year,
             (SELECT COUNT(*) FROM fiscal_periods p WHERE p.company_id = ?1
                 AND p.fiscal_year = y.fiscal_year AND p.status = 'Open'),
             (SELECT COUNT(*) FROM fiscal_periods p WHERE p.company_id = ?1
                 AND p.fiscal_year = y.fiscal_year AND p.status = 'Closed')
        FROM (SELECT DISTINCT fiscal_year FROM transactions WHERE company_id = ?1) y
       ORDER BY y.fiscal_year)",
                          {company});
  if (!years) return std::unexpected(std::move(years.error()));
  auto nets = net_results_by_year(conn, company_id);
  if (!nets) return std::unexpected(std::move(nets.error()));
  std::vector<YearStatus> out;
  out.reserve(years->size());
  for (const storage::Row& r : *years) {
    YearStatus s;
    s.year = static_cast<std::int32_t>(r.int64(0));
    s.open_periods = r.int64(1);
    s.closed_periods = r.int64(2);
    if (const auto net = nets->find(s.year); net != nets->end()) s.net_result = net->second;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tallvane::companies
