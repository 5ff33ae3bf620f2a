/*
 * Open items are read from the books, valued by compute_revaluation, and either shown as a preview
 * or booked as one transaction. Both paths settle the reference date first and then go through
 * revalue_open_items, which refuses a run that is out of turn before it reads lines and rates.
 * Posting plans the items in a read snapshot, lets go of the connection, and has the booking
 * service call back inside its own transaction to compute the items again and mark them in
 * `revaluation_lines`. Those marks are what later runs read to find earlier revaluations, so
 * booking and marks must be stored together.
 */
#include "currency/revaluation_posting.hpp"

#include <set>
#include <utility>

#include "journal/booking_service.hpp"
#include "storage/periods_repo.hpp"
#include "storage/records/columns.hpp"
#include "storage/records/enums.hpp"
#include "storage/settings.hpp"

namespace tallvane::currency {

namespace {

using storage::DomainError;

// The open-item lines of foreign-currency bookings: receivable and payable
// accounts of the chart, with an invoice reference, posted, up to the period.
// A line with neither an exchange rate nor a base amount was booked in the
// base currency, whatever its booking's currency column says: bookings
// without a currency were once stored as "EUR" in every company.
constexpr std::string_view kRevaluationForeignLinesSql = R"sql(
  SELECT tl.account_id, tl.relation_id, tl.invoice_ref, t.currency, tl.debit_credit,
         tl.amount, COALESCE(tl.base_amount, tl.amount)
  FROM transaction_lines tl
  JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id
  JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id
  WHERE tl.company_id = ?1
    AND substr(tl.account_id, 1, 2) IN ('13', '16')
    AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> ''
    AND t.currency <> ?2
    AND (t.exchange_rate IS NOT NULL OR tl.base_amount IS NOT NULL)
    AND t.is_posted = 1
    AND (t.fiscal_year < ?3 OR (t.fiscal_year = ?3 AND t.period_number <= ?4))
)sql";

// The item lines of earlier revaluations, and of bookings that reverse one
// (a reversal mirrors its original line by line), each with the currency of
// the item it revalued. Bounded by the revaluation's own period, its
// reversal's lines with it: a reversal dated later still takes back the
// value its original left for the periods after it.
constexpr std::string_view kRevaluationAdjustmentLinesSql = R"sql(
  SELECT tl.account_id, tl.relation_id, tl.invoice_ref, rl.currency, tl.debit_credit,
         tl.amount, COALESCE(tl.base_amount, tl.amount)
  FROM revaluation_lines rl
  JOIN transactions o ON o.company_id = rl.company_id AND o.id = rl.transaction_id
  JOIN transactions t ON t.company_id = rl.company_id
       AND (t.id = rl.transaction_id OR t.reverses_id = rl.transaction_id)
  JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id
       AND tl.line_nr = rl.line_nr
  JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id
  WHERE rl.company_id = ?1
    AND o.is_posted = 1 AND t.is_posted = 1
    AND (o.fiscal_year < ?2 OR (o.fiscal_year = ?2 AND o.period_number <= ?3))
)sql";

// A revaluation of the company still waiting for an approver.
constexpr std::string_view kRevaluationHeldSql = R"sql(
  SELECT t.id FROM transactions t
  WHERE t.company_id = ?1 AND t.is_posted = 0
    AND EXISTS (SELECT 1 FROM revaluation_lines rl
                WHERE rl.company_id = t.company_id AND rl.transaction_id = t.id)
  ORDER BY t.id LIMIT 1
)sql";

// The latest period a revaluation that still counts was booked in.
constexpr std::string_view kRevaluationLatestSql = R"sql(
  SELECT t.fiscal_year, t.period_number FROM transactions t
  WHERE t.company_id = ?1 AND t.is_posted = 1
    AND EXISTS (SELECT 1 FROM revaluation_lines rl
                WHERE rl.company_id = t.company_id AND rl.transaction_id = t.id)
    AND NOT EXISTS (SELECT 1 FROM transactions r
                    WHERE r.company_id = t.company_id AND r.reverses_id = t.id
                      AND r.is_posted = 1)
  ORDER BY t.fiscal_year DESC, t.period_number DESC LIMIT 1
)sql";

// Tries of a posting whose items changed between the reading and the booking.
constexpr int kRevaluationAttempts = 3;

// Keeps NULL apart from an empty text. The relation is part of the grouping key, so a line with a
// NULL relation and one with an empty relation belong to different items.
std::optional<std::string> revaluation_optional_text(const storage::Cursor& c, int i) {
  if (c.is_null(i)) return std::nullopt;
  return std::string(c.text(i));
}

// Appends to `out` without clearing it, so two queries can fill one list. The columns are read by
// position: a query passed here must select account, relation, invoice reference, currency, side,
// amount and base amount in that order.
storage::Result<void> read_revaluation_lines(storage::Connection& conn, std::string_view sql,
                                             const std::vector<storage::Value>& params,
                                             bool adjustment, std::vector<RevaluationLine>& out) {
  // The scan callback returns only a bool, so a side that does not read is kept here and turned
  // into an error once the scan has ended; the caller then gets a failure instead of a list cut
  // short.
  std::optional<DomainError> bad_side;
  auto scanned = conn.scan(sql, params, [&](const storage::Cursor& c) {
    auto side = storage::debit_credit_from(c.text(4));
    if (!side) {
      bad_side = DomainError::storage("Invalid debit_credit: " + std::string(c.text(4)));
      return false;
    }
    out.push_back(RevaluationLine{std::string(c.text(0)), revaluation_optional_text(c, 1),
                                  revaluation_optional_text(c, 2), std::string(c.text(3)), *side,
                                  std::string(c.text(5)), std::string(c.text(6)), adjustment});
    return true;
  });
  if (!scanned) return storage::fail(std::move(scanned.error()));
  if (bad_side) return storage::fail(std::move(*bad_side));
  return {};
}

bool revaluation_on_payable(std::string_view account) { return account.starts_with("16"); }

// Serves twice in post_revaluation: as the error that makes the booking fail when the items
// differ, and as the final answer when the tries run out.
DomainError revaluation_changed_meanwhile() {
  return DomainError::validation("error.currency.revaluation_changed_meanwhile");
}

// Besides giving the error, this keeps the index `period - 1` in revaluation_as_of from going
// below zero.
storage::Result<void> check_revaluation_period(std::uint8_t period) {
  if (period >= 1 && period <= 12) return {};
  return storage::fail(
      DomainError::validation("error.invalid_period|period=" + std::to_string(period)));
}

// The as_of of a posting: a date in the form %Y-%m-%d, since it dates the booking.
storage::Result<core::Date> revaluation_posting_date(const std::string& text) {
  // The lenient parser runs only to word the error: a text it accepts is reported as being in the
  // wrong form, any other with the parser's own reason.
  if (auto date = core::Date::parse(text)) return *date;
  auto lenient = storage::columns::parse_date(text);
  const std::string reason = lenient ? "not in the form %Y-%m-%d" : lenient.error();
  return storage::fail(DomainError::validation("Invalid as_of: " + reason));
}

}  // namespace

// Revaluations must go forward in time, since each one books only the change since those before
// it. With the latest one that counts in period 6 of 2024, a run for 2024/5 is refused, while
// 2024/6, 2024/7 and 2025/1 pass. A reversed revaluation no longer counts once its reversal is
// posted.
storage::Result<void> check_revaluation_run(storage::Connection& conn, std::string_view company_id,
                                            std::int32_t year, std::uint8_t period) {
  const std::string company(company_id);
  auto held = conn.query_one(kRevaluationHeldSql, {company});
  if (!held) return storage::fail(std::move(held.error()));
  // The adjustment query reads posted bookings only, so the value change of a held revaluation is
  // not yet in the booked base. A second run would book the same difference again, hence the
  // refusal, whatever period is asked for.
  if (*held) {
    return storage::fail(DomainError::validation(
        "error.currency.revaluation_pending|transaction_id=" + std::to_string((*held)->int64(0))));
  }
  auto latest = conn.query_one(kRevaluationLatestSql, {company});
  if (!latest) return storage::fail(std::move(latest.error()));
  if (!*latest) return {};
  const std::int64_t latest_year = (*latest)->int64(0);
  const std::int64_t latest_period = (*latest)->int64(1);
  if (year > latest_year || (year == latest_year && period >= latest_period)) return {};
  return storage::fail(DomainError::validation(
      "error.currency.revalued_later|fiscal_year=" + std::to_string(latest_year) +
      "&period=" + std::to_string(latest_period)));
}

// Works wholly on the caller's connection and opens no transaction, so its several reads see one
// state only if the caller has begun one. The preview and the planning step call it in a snapshot,
// and the posting calls it again inside the booking's transaction. It writes nothing.
storage::Result<std::vector<RevaluationItem>> revalue_open_items(storage::Connection& conn,
                                                                 std::string_view company_id,
                                                                 std::int32_t year,
                                                                 std::uint8_t period,
                                                                 std::string_view as_of) {
  if (period < 1 || period > 12) {
    return storage::fail(
        DomainError::validation("error.invalid_period|period=" + std::to_string(period)));
  }
  if (auto ok = check_revaluation_run(conn, company_id, year, period); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  const std::string base = storage::base_currency(conn, company_id);
  const std::string company(company_id);
  std::vector<RevaluationLine> lines;
  if (auto r = read_revaluation_lines(conn, kRevaluationForeignLinesSql,
                                      {company, base, std::int64_t{year}, std::int64_t{period}},
                                      false, lines);
      !r) {
    return storage::fail(std::move(r.error()));
  }
  // Goes into the same list as the foreign lines. An adjustment carries the account, relation,
  // invoice reference and currency of the item it revalued, so compute_revaluation puts it in that
  // item's group.
  if (auto r =
          read_revaluation_lines(conn, kRevaluationAdjustmentLinesSql,
                                 {company, std::int64_t{year}, std::int64_t{period}}, true, lines);
      !r) {
    return storage::fail(std::move(r.error()));
  }
  // A set, so that each currency is looked up once however many lines use it.
  std::set<std::string> currencies;
  for (const RevaluationLine& line : lines) {
    // The adjustment query does not filter on currency, so a line in the base currency can still
    // turn up here; it needs no rate, and compute_revaluation passes it over.
    if (line.currency != base) currencies.insert(line.currency);
  }
  RevaluationRates rates;
  for (const std::string& code : currencies) {
    auto found = find_conversion_rate(conn, code, base, as_of);
    if (!found) return storage::fail(std::move(found.error()));
    // A failed look-up ends the run, but a currency without a rate is merely left out of the map,
    // and its items then drop out of the result without an error.
    if (*found) rates.emplace(code, revaluation_rate(**found));
  }
  return compute_revaluation(base, lines, rates);
}

storage::Transaction build_revaluation_booking(std::string_view company_id, std::int32_t year,
                                               std::uint8_t period, const core::Date& as_of,
                                               const std::vector<RevaluationItem>& items,
                                               const RevaluationBooks& books) {
  storage::Transaction t;
  t.company_id = std::string(company_id);
  t.journal_id = books.journal_id;
  t.description = "Herwaardering vreemde valuta \xE2\x80\x94 periode " + std::to_string(period) +
                  "/" + std::to_string(year);
  t.period_number = period;
  t.fiscal_year = year;
  t.date = as_of;
  t.currency = books.base_currency;
  std::int64_t line_nr = 0;
  for (const RevaluationItem& item : items) {
    const bool gain = item.delta.is_positive();
    const core::Decimal amount = item.delta.abs();
    // A receivable that is worth more is debited, a payable that grew is credited.
    const bool item_debit = revaluation_on_payable(item.account_id) ? !gain : gain;
    const std::string text =
        "Koersverschil " + item.currency + " factuur " + item.invoice_ref.value_or("");
    storage::TransactionLine item_line;
    item_line.line_nr = ++line_nr;
    item_line.account_id = item.account_id;
    item_line.doc_ref = item.invoice_ref;
    item_line.effective_date = as_of;
    item_line.description = text;
    item_line.amount = amount;
    item_line.debit_credit =
        item_debit ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
    // Together with the account these two tie the line to its item. Later runs read them back from
    // the stored line, so a different relation or reference here would put the adjustment in
    // another group and the same change would be booked again.
    item_line.relation_id = item.relation_id;
    item_line.invoice_ref = item.invoice_ref;
    item_line.base_amount = amount;
    // Copied before item_line is moved into the list below. The copy keeps amount, base amount,
    // relation and invoice reference, so each pair of lines balances by itself.
    storage::TransactionLine counter = item_line;
    counter.line_nr = ++line_nr;
    counter.account_id = gain ? books.gain_account : books.loss_account;
    counter.doc_ref = std::nullopt;
    counter.debit_credit = item_debit ? storage::DebitCredit::Credit : storage::DebitCredit::Debit;
    t.lines.push_back(std::move(item_line));
    t.lines.push_back(std::move(counter));
  }
  return t;
}

// Returns an empty optional when there is nothing to book. Otherwise it plans, books and checks
// again, and starts over with a fresh plan when the items changed in between.
storage::Result<std::optional<RevaluationPosted>> post_revaluation(
    storage::Pool& pool, std::string_view company_id, std::int32_t year, std::uint8_t period,
    const core::Date& as_of, std::optional<std::string> requester) {
  for (int attempt = 0; attempt < kRevaluationAttempts; ++attempt) {
    std::vector<RevaluationItem> planned;
    RevaluationBooks books;
    {
      // Released before booking: the service takes its own connections.
      auto conn = pool.acquire();
      if (!conn) return storage::fail(std::move(conn.error()));
      // Items, accounts, journal and base currency are read as of one moment. The transaction only
      // reads, so it simply ends with the block and needs no commit.
      auto snapshot = storage::Tx::begin(**conn);
      if (!snapshot) return storage::fail(std::move(snapshot.error()));
      auto items = revalue_open_items(**conn, company_id, year, period, as_of.to_string());
      if (!items) return storage::fail(std::move(items.error()));
      // Can also happen on a later try: if another run has meanwhile posted the same items at the
      // same rates, no delta is left.
      if (items->empty()) return std::nullopt;
      planned = std::move(*items);
      books.gain_account = storage::setting_get(**conn, company_id, "fx_gain_account", "80090");
      books.loss_account = storage::setting_get(**conn, company_id, "fx_loss_account", "40090");
      books.journal_id = storage::setting_get(**conn, company_id, "fx_journal_id", "MEMO");
      books.base_currency = storage::base_currency(**conn, company_id);
    }

    // Summed before the booking is made, so a total beyond the decimal range ends the call with
    // nothing written.
    RevaluationPosted posted;
    posted.count = planned.size();
    for (const RevaluationItem& item : planned) {
      core::Decimal& total = item.delta.is_positive() ? posted.total_gain : posted.total_loss;
      auto sum = total.checked_add(item.delta.abs());
      if (!sum) return storage::fail(DomainError::validation("error.currency.amount_out_of_range"));
      total = *sum;
    }

    // Set by the hook below and read after book_transaction has returned, to tell this one failure
    // from any other the booking may give.
    bool changed = false;
    journal::BookingOptions options;
    // Built in the base currency with its base amounts; the company's base
    // currency, not the installation's, is what the items were valued in.
    options.convert_currency = false;
    options.check_duplicates = false;
    // The query's period is the one revalued: the as_of date must lie in it.
    options.derive_period = false;
    options.apply_approval_rules = true;
    options.refuse_on_approval_failure = true;
    options.requester = std::move(requester);
    options.run_checks = false;
    // Under the write lock: the items must still be those booked (another
    // revaluation or a booking on an item may have come in between), and
    // the item lines are marked in the booking's own transaction.
    options.in_transaction = [&](storage::Connection& conn,
                                 std::int64_t transaction_id) -> storage::Result<void> {
      // Must come before the marks are inserted. Until then the new booking has no rows in
      // `revaluation_lines`, so it counts neither as a held revaluation nor as an earlier
      // adjustment; afterwards it would get in the way of its own check.
      auto now = revalue_open_items(conn, company_id, year, period, as_of.to_string());
      if (!now) return storage::fail(std::move(now.error()));
      // Compares every field of every item, so a changed rate or booked base value counts as a
      // change just as a new or missing item does.
      if (*now != planned) {
        changed = true;
        return storage::fail(revaluation_changed_meanwhile());
      }
      for (std::size_t k = 0; k < planned.size(); ++k) {
        auto marked = conn.execute(
            "INSERT INTO revaluation_lines (company_id, transaction_id, line_nr, currency) "
            "VALUES (?1, ?2, ?3, ?4)",
            {std::string(company_id), transaction_id, static_cast<std::int64_t>(2 * k + 1),
             planned[k].currency});
        if (!marked) return storage::fail(std::move(marked.error()));
      }
      return {};
    };
    auto booked = journal::book_transaction(
        pool, build_revaluation_booking(company_id, year, period, as_of, planned, books), options);
    if (!booked) {
      // Only changed items are worth another try; other errors go straight to the caller. The
      // requester was moved into this try's options, so it is taken back for the next one, which
      // would otherwise book without the right value.
      if (changed) {
        requester = options.requester;
        continue;
      }
      return storage::fail(std::move(booked.error()));
    }
    posted.transaction_id = booked->id;
    posted.approval = booked->approval;
    return posted;
  }
  return storage::fail(revaluation_changed_meanwhile());
}

// A given date is handed back as it is, without a look at its form or at the period. Without one,
// the end date of the period is used, with the periods laid out from the company's own start
// month.
storage::Result<std::string> revaluation_as_of(storage::Connection& conn,
                                               std::string_view company_id, std::int32_t year,
                                               std::uint8_t period,
                                               const std::optional<std::string>& as_of) {
  if (as_of) return *as_of;
  if (auto ok = check_revaluation_period(period); !ok) return storage::fail(ok.error());
  const std::uint32_t start_month = storage::parse_start_month(
      storage::setting_get(conn, company_id, "fiscal_year_start_month", "1"));
  auto periods = storage::generate_fiscal_periods(company_id, year, start_month);
  // Guards the index below: period 12 needs at least 12 generated periods. A failure to generate
  // them is reported as an invalid year too.
  if (!periods || periods->size() < period) {
    return storage::fail(
        DomainError::validation("error.invalid_year|year=" + std::to_string(year)));
  }
  return (*periods)[period - 1].end_date.to_string();
}

// Unlike the posting, this does not require `as_of` to parse as a strict date: the text goes to
// the rate look-up unchanged and is returned in the preview, so the caller sees which day was
// used.
storage::Result<RevaluationPreview> preview_revaluation(storage::Connection& conn,
                                                        std::string_view company_id,
                                                        std::int32_t year, std::uint8_t period,
                                                        const std::optional<std::string>& as_of) {
  RevaluationPreview preview;
  {
    // One snapshot: lines and rates as of one moment.
    auto tx = storage::Tx::begin(conn);
    if (!tx) return storage::fail(std::move(tx.error()));
    auto day = revaluation_as_of(conn, company_id, year, period, as_of);
    if (!day) return storage::fail(std::move(day.error()));
    preview.as_of = std::move(*day);
    auto found = revalue_open_items(conn, company_id, year, period, preview.as_of);
    if (!found) return storage::fail(std::move(found.error()));
    preview.items = std::move(*found);
  }
  // Deltas are summed with their signs: +30.00 and -8.00 give a total_delta of 22.00. No items
  // give an empty list to sum.
  std::vector<core::Decimal> deltas;
  deltas.reserve(preview.items.size());
  for (const RevaluationItem& item : preview.items) deltas.push_back(item.delta);
  auto total = core::Decimal::sum(deltas);
  if (!total) return storage::fail(DomainError::validation("error.currency.amount_out_of_range"));
  preview.total_delta = *total;
  return preview;
}

// Settles the date on a connection of its own, which the inner block gives back before
// post_revaluation takes others from the pool. The date is fixed once here, so all tries of the
// posting use the same day.
storage::Result<std::optional<RevaluationPosted>> post_period_revaluation(
    storage::Pool& pool, std::string_view company_id, std::int32_t year, std::uint8_t period,
    const std::optional<std::string>& as_of, std::optional<std::string> requester) {
  std::optional<core::Date> date;
  {
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    auto day = revaluation_as_of(**conn, company_id, year, period, as_of);
    if (!day) return storage::fail(std::move(day.error()));
    auto parsed = revaluation_posting_date(*day);
    if (!parsed) return storage::fail(std::move(parsed.error()));
    date = *parsed;
  }
  return post_revaluation(pool, company_id, year, period, *date, std::move(requester));
}

}  // namespace tallvane::currency
