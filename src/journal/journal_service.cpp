/*
 * Puts a chain of tests in front of inserting, changing or deleting a booking, and makes tests and
 * write in one write scope. For an insert or change the content is validated before the scope
 * opens; then come the year and period against the date, the journal and accounts, the
 * closed-period test, the write and the commit. A failing step returns its error before the
 * commit. The free functions do the work on the caller's connection, while the class methods
 * borrow one from the pool and pass it on.
 */
#include "journal/journal_service.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "journal/fiscal_calendar.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/periods_repo.hpp"
#include "storage/transactions_repo.hpp"
#include "storage/validation.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::journal {

using storage::Connection;
using storage::DomainError;
using storage::fail;
using storage::PeriodStatus;
using storage::Transaction;
using storage::WriteScope;

namespace {

struct StoredPeriod {
  std::int32_t fiscal_year = 0;
  std::uint8_t period_number = 0;
};

// The year and period a booking stands in now; none when it does not exist.
Result<std::optional<StoredPeriod>> stored_period(Connection& conn, std::string_view company_id,
                                                  std::int64_t transaction_id) {
  auto row = conn.query_one(
      "SELECT fiscal_year, period_number FROM transactions WHERE company_id = ?1 AND id = ?2",
      {std::string(company_id), transaction_id});
  if (!row) return fail(row.error());
  // A failed read is an error, but no row is an empty optional. A booking of another company also
  // gives no row, so callers report it as not found.
  if (!*row) return std::optional<StoredPeriod>();
  StoredPeriod p;
  p.fiscal_year = static_cast<std::int32_t>((*row)->int64(0));
  p.period_number = static_cast<std::uint8_t>(
      static_cast<std::uint32_t>(static_cast<std::int32_t>((*row)->int64(1))) & 0xFFu);
  return std::optional<StoredPeriod>(p);
}

// The booking's journal and every account its lines name must be the
// company's own: a line on an account outside the chart would never show in
// its reports.
Result<void> check_booking_references(Connection& conn, const Transaction& t) {
  auto journal = conn.query_one("SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2",
                                {t.company_id, t.journal_id});
  if (!journal) return fail(journal.error());
  if (!*journal) {
    return fail(
        DomainError::validation("error.booking.unknown_journal|journal_id=" + t.journal_id));
  }
  std::vector<std::string> accounts;
  accounts.reserve(t.lines.size());
  for (const auto& line : t.lines) accounts.push_back(line.account_id);
  // One lookup covers all lines. Of several unknown accounts only the first one returned is named
  // in the error.
  auto missing = storage::missing_ledger_accounts(conn, t.company_id, accounts);
  if (!missing) return fail(missing.error());
  if (!missing->empty()) {
    return fail(
        DomainError::validation("error.booking.unknown_account|account_id=" + missing->front()));
  }
  return {};
}

// What every booking written through here must satisfy besides the content
// rules: its year and period those of its date, its journal and accounts the
// company's. REQUIRES: inside the write scope, so the settings and the chart
// read are those the write sees.
Result<void> check_booking_context(Connection& conn, const Transaction& t) {
  if (auto period = check_fiscal_period(conn, t); !period) return period;
  return check_booking_references(conn, t);
}

// The return type is that of the callable, so one helper serves results with an id and results
// without a value. The connection stays borrowed until the callable has returned.
template <class F>
auto with_pool(storage::Pool& pool, F&& f) -> decltype(f(std::declval<Connection&>())) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  return f(**conn);
}

}  // namespace

Result<void> check_period_open(Connection& conn, std::string_view company_id,
                               std::int32_t fiscal_year, std::uint8_t period_number) {
  auto period = storage::get_fiscal_period(conn, company_id, fiscal_year, period_number);
  if (!period) return fail(period.error());
  if (*period && (*period)->status == PeriodStatus::Closed) {
    return fail(DomainError::period_closed(fiscal_year, period_number));
  }
  return {};
}

Result<void> check_new_booking(Connection& conn, const Transaction& t) {
  // The context comes first because it proves that the year and period belong to the date. Alone,
  // the open-period test would pass a booking dated in closed period 3 that claims open period 4.
  if (auto context = check_booking_context(conn, t); !context) return context;
  return check_period_open(conn, t.company_id, t.fiscal_year, t.period_number);
}

Result<std::int64_t> create_transaction(Connection& conn, const Transaction& t) {
  if (auto valid = storage::validate_transaction(t); !valid) return fail(valid.error());
  // The scope opens before the first test, so no other connection can close the period or change
  // the chart between test and insert.
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  if (auto checked = check_new_booking(conn, t); !checked) return fail(checked.error());
  auto id = storage::insert_transaction_in_scope(conn, t);
  if (!id) return fail(id.error());
  if (auto r = scope->commit(); !r) return fail(r.error());
  return *id;
}

Result<void> modify_transaction(Connection& conn, const Transaction& t) {
  if (auto valid = storage::validate_transaction(t); !valid) return fail(valid.error());
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  // Read before the update, which overwrites the old year and period.
  auto stored = stored_period(conn, t.company_id, t.id);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(DomainError::not_found("Transaction", std::to_string(t.id)));
  if (auto context = check_booking_context(conn, t); !context) return fail(context.error());
  if (auto open = check_period_open(conn, t.company_id, t.fiscal_year, t.period_number); !open) {
    return fail(open.error());
  }
  const StoredPeriod& was = **stored;
  // A move from closed period 12 of 2024 to open period 1 of 2025 passes the test above and is
  // refused here, naming 2024 and 12. When the period stays the same, a second lookup would give
  // the same answer and is skipped.
  if (was.fiscal_year != t.fiscal_year || was.period_number != t.period_number) {
    if (auto open = check_period_open(conn, t.company_id, was.fiscal_year, was.period_number);
        !open) {
      return fail(open.error());
    }
  }
  if (auto r = storage::update_transaction_in_scope(conn, t); !r) return fail(r.error());
  return scope->commit();
}

Result<void> remove_transaction(Connection& conn, std::string_view company_id,
                                std::int64_t transaction_id) {
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  auto stored = stored_period(conn, company_id, transaction_id);
  if (!stored) return fail(stored.error());
  // Removing what is not there is no success: the caller named a wrong number.
  if (!*stored) return fail(DomainError::not_found("Transaction", std::to_string(transaction_id)));
  // The caller gives only a number, so the period tested is the one the booking is stored with.
  if (auto open =
          check_period_open(conn, company_id, (*stored)->fiscal_year, (*stored)->period_number);
      !open) {
    return fail(open.error());
  }
  if (auto r = storage::delete_transaction(conn, company_id, transaction_id); !r) {
    return fail(r.error());
  }
  return scope->commit();
}

Result<std::int64_t> JournalService::create_transaction(const Transaction& t) const {
  // The namespace is spelled out because the plain name would find this method, which hides the
  // free function.
  return with_pool(*pool_, [&](Connection& c) { return journal::create_transaction(c, t); });
}

Result<void> JournalService::modify_transaction(const Transaction& t) const {
  return with_pool(*pool_, [&](Connection& c) { return journal::modify_transaction(c, t); });
}

Result<void> JournalService::remove_transaction(std::string_view company_id,
                                                std::int64_t transaction_id) const {
  return with_pool(*pool_, [&](Connection& c) {
    return journal::remove_transaction(c, company_id, transaction_id);
  });
}

}  // namespace tallvane::journal
