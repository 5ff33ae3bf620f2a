/*
 * Books two kinds of year-end correction as two-line ledger transactions: one moves a partner's
 * opening capital to a given balance, the other moves stock against cost of sales. Each entry
 * point checks the request's amounts, fills a transaction header and hands
 * journal::book_transaction a before_insert callback. That callback measures what is booked, works
 * out the difference and then fills in date, journal, description and lines, in that order,
 * because the lines copy the date. A zero difference stops the booking. The result struct is
 * filled along the way by reference, so it reports the measured figures even when nothing is
 * booked.
 */
#include "annual_report/corrections.hpp"

#include <string>
#include <utility>
#include <vector>

#include "annual_report/partner_capital.hpp"
#include "annual_report/stakeholders.hpp"
#include "core/date.hpp"
#include "journal/booking_service.hpp"
#include "journal/fiscal_calendar.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/settings.hpp"

namespace tallvane::annual_report {

namespace {

using storage::DomainError;

// Setting names and the journal ids handed to setting_get as fallback; a journal named in the
// request goes before both.
constexpr std::string_view kOpeningJournalKey = "opening_journal";
constexpr std::string_view kOpeningJournalFallback = "BEGIN";
constexpr std::string_view kStockJournalKey = "memo_journal";
constexpr std::string_view kStockJournalFallback = "MEMO";
// Used when a stock request names no period. 12 is the highest period that is dated on its own
// last day; 13 and up take the 28th instead.
constexpr std::uint8_t kStockDefaultPeriod = 12;

// The journal a correction books into, created with `description` and `type`
// when the company lacks it; an existing one keeps its own. Inside the
// booking's transaction, so a booking that fails takes it back.
storage::Result<void> correction_journal_ensure(storage::Connection& conn,
                                                std::string_view company_id,
                                                const std::string& journal_id,
                                                std::string_view description,
                                                std::string_view type) {
  // OR IGNORE makes an existing journal a successful no-op, so no lookup is needed first and
  // repeated corrections can share one journal.
  auto ok = conn.execute(
      "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
      "VALUES (?1, ?2, ?3, ?4)",
      {std::string(company_id), journal_id, std::string(description), std::string(type)});
  if (!ok) return storage::fail(std::move(ok.error()));
  return {};
}

// The two lines of a correction: `amount`'s absolute value, the first line on
// `first_side` for a positive amount, the second on the other side.
void correction_lines(storage::Transaction& t, const core::Decimal& amount,
                      storage::DebitCredit positive_first_side, std::string first_account,
                      std::string first_text, std::string second_account, std::string second_text) {
  // The sign of the amount is carried by the sides alone. With Credit as the positive side, +250
  // credits the first account 250 and debits the second 250; -150 debits the first 150 and credits
  // the second 150.
  const storage::DebitCredit other = positive_first_side == storage::DebitCredit::Debit
                                         ? storage::DebitCredit::Credit
                                         : storage::DebitCredit::Debit;
  // Zero counts as not positive and would give two lines of zero; both callers stop before that.
  const bool rise = amount.is_positive();
  storage::TransactionLine first;
  first.line_nr = 1;
  first.account_id = std::move(first_account);
  // Read from the transaction, so the caller must set t.date before calling.
  first.effective_date = t.date;
  first.description = std::move(first_text);
  first.amount = amount.abs();
  first.debit_credit = rise ? positive_first_side : other;
  // Copied once the shared fields are set, so both lines have the same date and absolute amount
  // and the transaction balances. What differs is overwritten below.
  storage::TransactionLine second = first;
  second.line_nr = 2;
  second.account_id = std::move(second_account);
  second.description = std::move(second_text);
  second.debit_credit = rise ? other : positive_first_side;
  // Replaces the lines instead of adding to them, so the transaction ends with exactly these two.
  t.lines.clear();
  t.lines.push_back(std::move(first));
  t.lines.push_back(std::move(second));
}

// Shared by both corrections: a switch changed here changes capital and stock bookings alike. The
// caller still has to set before_insert, which supplies the lines.
journal::BookingOptions correction_booking_options(std::optional<std::string> requester) {
  journal::BookingOptions options;
  options.check_duplicates = false;
  // The year and period are the correction's own; the service checks that
  // the date lies in them.
  options.derive_period = false;
  options.run_checks = false;
  options.requester = std::move(requester);
  return options;
}

// Names the request field in the refusal, since amounts arrive as text: "abc" gives
// "mutation_amount 'abc' is geen geldig getal". Both callers parse before they open a booking, so
// a bad number touches no data.
storage::Result<core::Decimal> correction_amount_text(std::string_view field,
                                                      const std::string& text) {
  auto d = core::Decimal::parse(text);
  if (!d) {
    return storage::fail(
        DomainError::validation(std::string(field) + " '" + text + "' is geen geldig getal"));
  }
  return *d;
}

// The company is part of the lookup, so a stakeholder id that belongs to another company is
// reported as not found, the same as an unknown id.
storage::Result<Stakeholder> correction_stakeholder(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    const std::string& stakeholder_id) {
  auto row = conn.query_one("SELECT " + std::string(kStakeholderColumns) +
                                " FROM stakeholders WHERE id = ?1 AND company_id = ?2",
                            {stakeholder_id, std::string(company_id)});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::not_found("Stakeholder", stakeholder_id));
  return stakeholder_from_row(**row);
}

// What must be added to `current` to reach `target`: 1000 against 750 gives 250, 600 against 750
// gives -150. An overflow is refused as a validation error.
storage::Result<core::Decimal> correction_difference(const core::Decimal& target,
                                                     const core::Decimal& current) {
  auto d = target.checked_sub(current);
  if (!d) return storage::fail(DomainError::validation("error.amount_overflow"));
  return *d;
}

}  // namespace

// Returns with `booked` and `transaction_id` set only after a real booking. A failure at any step,
// inside the callback too, comes back as the error and the partly filled result is dropped.
storage::Result<CapitalCorrection> book_capital_correction(storage::Pool& pool,
                                                           std::string_view company_id,
                                                           const CapitalCorrectionRequest& request,
                                                           std::optional<std::string> requester) {
  CapitalCorrection out;
  auto target = correction_amount_text("target_opening_balance", request.target_opening_balance);
  if (!target) return storage::fail(std::move(target.error()));
  out.target_opening_balance = *target;
  out.offset_account_id = request.offset_account_id;

  storage::Transaction booking;
  booking.company_id = std::string(company_id);
  booking.fiscal_year = request.fiscal_year;
  // Fixed at the opening period; the request has no say in it.
  booking.period_number = 0;
  journal::BookingOptions options = correction_booking_options(std::move(requester));
  // Under the write lock: the partner, the opening as booked now, and the
  // booking of the difference, so a second request sees the first's booking.
  options.before_insert = [&out, &request](
                              storage::Connection& conn,
                              storage::Transaction& t) -> storage::Result<journal::BeforeInsert> {
    auto partner = correction_stakeholder(conn, t.company_id, request.stakeholder_id);
    if (!partner) return storage::fail(std::move(partner.error()));
    // An account in the request wins over the partner's capital account. The current account is
    // not a fallback, so a partner with only that one needs an explicit target.
    if (request.target_account_id) {
      out.target_account_id = *request.target_account_id;
    } else if (partner->capital_account_id) {
      out.target_account_id = *partner->capital_account_id;
    } else {
      return storage::fail(DomainError::validation(
          "Geen target_account_id opgegeven en vennoot heeft geen capital_account_id"));
    }
    // Can be checked only here, because the target account may have come from the partner's row.
    if (out.target_account_id == out.offset_account_id) {
      return storage::fail(DomainError::validation(
          "target_account_id en offset_account_id moeten verschillend zijn"));
    }
    // The opening is measured over the partner's capital and current accounts together, while the
    // whole difference goes to the one target account. The target itself is measured only when the
    // partner has neither.
    std::vector<std::string> measured =
        partner_account_ids(partner->capital_account_id, partner->current_account_id);
    if (measured.empty()) measured.push_back(out.target_account_id);
    auto movements = sum_capital_account_movements(conn, t.company_id, t.fiscal_year, measured);
    if (!movements) return storage::fail(std::move(movements.error()));
    out.current_opening_balance = movements->opening;
    auto correction = correction_difference(out.target_opening_balance, movements->opening);
    if (!correction) return storage::fail(std::move(correction.error()));
    out.correction = *correction;
    // Stops before the journal is ensured, so a request that changes nothing creates no journal
    // either.
    if (out.correction.is_zero()) return journal::BeforeInsert::stop;

    auto days = journal::fiscal_period_days_of(conn, t.company_id, t.fiscal_year, 0);
    if (!days) return storage::fail(std::move(days.error()));
    t.date = days->first_day;
    t.journal_id = request.journal_id.value_or(
        storage::setting_get(conn, t.company_id, kOpeningJournalKey, kOpeningJournalFallback));
    if (auto ok = correction_journal_ensure(conn, t.company_id, t.journal_id, "Opening balance",
                                            "Opening");
        !ok) {
      return storage::fail(std::move(ok.error()));
    }
    const std::string year = std::to_string(t.fiscal_year);
    t.description = request.description.value_or("Kapitaal-correctie " + partner->name +
                                                 " volgens accountant " + year);
    // A higher target means more capital, hence Credit as the positive side: from 750 to 1000
    // credits the target account 250 and debits the offset account 250.
    correction_lines(t, out.correction, storage::DebitCredit::Credit, out.target_account_id,
                     "Correctie opening " + std::to_string(t.date.day()) + "-" +
                         std::to_string(t.date.month()) + "-" + year,
                     out.offset_account_id, "Tegenrekening kapitaal-correctie " + partner->name);
    return journal::BeforeInsert::book;
  };
  // The callback holds references to `out` and `request`, which live until this function returns;
  // the options must not be kept for a later booking.
  auto booked = journal::book_transaction(pool, std::move(booking), options);
  if (!booked) return storage::fail(std::move(booked.error()));
  // The measured opening and the zero correction are still reported, without a transaction id.
  if (booked->stopped()) return out;
  out.booked = true;
  out.transaction_id = booked->id;
  return out;
}

// Works in two modes: a given mutation is booked as it stands, a target closing balance is first
// compared with the books. Both accounts come from the request, so they are compared before
// anything else.
storage::Result<StockCorrection> book_stock_correction(storage::Pool& pool,
                                                       std::string_view company_id,
                                                       const StockCorrectionRequest& request,
                                                       std::optional<std::string> requester) {
  StockCorrection out;
  out.voorraad_account_id = request.voorraad_account_id;
  out.kostprijs_account_id = request.kostprijs_account_id;
  if (request.voorraad_account_id == request.kostprijs_account_id) {
    return storage::fail(DomainError::validation(
        "voorraad_account_id en kostprijs_account_id moeten verschillend zijn"));
  }
  // The mutation wins when both amounts are given: the target is then not parsed and stays unset
  // in the result, which is how later steps tell the modes apart.
  if (request.mutation_amount) {
    auto given = correction_amount_text("mutation_amount", *request.mutation_amount);
    if (!given) return storage::fail(std::move(given.error()));
    out.mutation = *given;
  } else if (!request.target_closing_balance) {
    return storage::fail(
        DomainError::validation("Geef mutation_amount óf target_closing_balance mee"));
  } else {
    auto target = correction_amount_text("target_closing_balance", *request.target_closing_balance);
    if (!target) return storage::fail(std::move(target.error()));
    out.target_closing_balance = *target;
  }
  // A given mutation of zero needs no measurement and no transaction.
  if (!out.target_closing_balance && out.mutation.is_zero()) return out;

  const std::uint8_t period = request.period_number.value_or(kStockDefaultPeriod);
  storage::Transaction booking;
  booking.company_id = std::string(company_id);
  booking.fiscal_year = request.fiscal_year;
  booking.period_number = period;
  journal::BookingOptions options = correction_booking_options(std::move(requester));
  // Under the write lock: the stock balance as booked now and the booking of
  // the difference, so a second request with the target sees the first's.
  options.before_insert = [&out, &request, period](
                              storage::Connection& conn,
                              storage::Transaction& t) -> storage::Result<journal::BeforeInsert> {
    // Only the target mode measures; with a given mutation the current balance stays unset.
    if (out.target_closing_balance) {
      auto balance = storage::get_account_balance(conn, t.company_id, request.voorraad_account_id,
                                                  t.fiscal_year, std::nullopt);
      if (!balance) return storage::fail(std::move(balance.error()));
      // Stock counts debit as positive: debits of 5000 and credits of 1200 make 3800, and a target
      // of 3500 then gives a mutation of -300.
      auto current = balance->debit.checked_sub(balance->credit);
      if (!current) return storage::fail(DomainError::validation("error.amount_overflow"));
      out.current_closing_balance = *current;
      auto mutation = correction_difference(*out.target_closing_balance, *current);
      if (!mutation) return storage::fail(std::move(mutation.error()));
      out.mutation = *mutation;
    }
    // Reached with zero only in target mode, when the books already match; a given zero returned
    // earlier.
    if (out.mutation.is_zero()) return journal::BeforeInsert::stop;

    auto days = journal::fiscal_period_days_of(conn, t.company_id, t.fiscal_year, period);
    if (!days) {
      return storage::fail(
          DomainError::validation("Ongeldige periode/datum: " + std::to_string(period) + "/" +
                                  std::to_string(t.fiscal_year)));
    }
    // A fiscal period stands on its last day. The opening (0) and the closing
    // periods after 12 have no days of their own: they stand on the 28th of
    // the year's first or last month, inside the year whatever its start.
    if (period == 0 || period > 12) {
      // In a fiscal year from 1 July 2024 to 30 June 2025, period 0 lands on 28 July 2024 and
      // period 13 on 28 June 2025.
      const core::Date month = period == 0 ? days->first_day : days->last_day;
      auto day28 = core::Date::from_ymd(month.year(), month.month(), 28);
      if (!day28) {
        return storage::fail(
            DomainError::validation("Ongeldige periode/datum: " + std::to_string(period) + "/" +
                                    std::to_string(t.fiscal_year)));
      }
      t.date = *day28;
    } else {
      t.date = days->last_day;
    }
    t.journal_id = request.journal_id.value_or(
        storage::setting_get(conn, t.company_id, kStockJournalKey, kStockJournalFallback));
    if (auto ok =
            correction_journal_ensure(conn, t.company_id, t.journal_id, "Memoriaal", "Memorial");
        !ok) {
      return storage::fail(std::move(ok.error()));
    }
    t.description = request.description.value_or(
        "Voorraadmutatie " + std::to_string(t.fiscal_year) + " (correctie naar target)");
    // Debit is the positive side here, the reverse of the capital correction: +300 debits stock
    // and credits cost, -300 credits stock 300 and debits cost 300.
    correction_lines(t, out.mutation, storage::DebitCredit::Debit, request.voorraad_account_id,
                     "Voorraad correctie", request.kostprijs_account_id, "Kostprijs aanpassing");
    return journal::BeforeInsert::book;
  };
  auto booked = journal::book_transaction(pool, std::move(booking), options);
  if (!booked) return storage::fail(std::move(booked.error()));
  if (booked->stopped()) return out;
  out.booked = true;
  out.transaction_id = booked->id;
  return out;
}

}  // namespace tallvane::annual_report
