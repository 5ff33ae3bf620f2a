#include "fixed_assets/depreciation_posting.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/date.hpp"
#include "fixed_assets/depreciation.hpp"
#include "fixed_assets/depreciation_accounts.hpp"
#include "fixed_assets/register.hpp"
#include "journal/booking_removal.hpp"
#include "journal/booking_service.hpp"
#include "journal/fiscal_calendar.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/long_write.hpp"
#include "storage/settings.hpp"
#include "storage/transactions_repo.hpp"

namespace tallvane::fixed_assets {

namespace {

using storage::DomainError;

constexpr std::string_view kPostingJournalKey = "memo_journal";
constexpr std::string_view kPostingJournalFallback = "MEMO";
// The fiscal period the year's depreciation stands in: the year's last.
constexpr std::uint32_t kPostingPeriod = 12;
// How long a posting waits for another long write of its company.
constexpr std::chrono::milliseconds kLongWriteWait{10000};

std::string posting_journal_of(storage::Connection& conn, std::string_view company_id) {
  return storage::setting_get(conn, company_id, kPostingJournalKey, kPostingJournalFallback);
}

storage::Result<core::Date> posting_stored_date(std::string_view text) {
  if (auto date = core::Date::parse(text)) return *date;
  return storage::fail(DomainError::validation("Invalid date: " + std::string(text)));
}

std::optional<std::string> optional_text(const storage::Cursor& r, int column) {
  if (r.is_null(column)) return std::nullopt;
  return std::string(r.text(column));
}

// The charge of the asset in row `r` of the register's query; none when it
// does not depreciate in `year`.
storage::Result<std::optional<AssetCharge>> asset_charge(const storage::Cursor& r,
                                                         const DepreciationAccounts& defaults,
                                                         std::uint32_t start_month,
                                                         std::int32_t year) {
  auto purchased = posting_stored_date(r.text(2));
  if (!purchased) return storage::fail(std::move(purchased.error()));
  std::optional<core::Date> disposed;
  if (!r.is_null(6) && !r.text(6).empty()) {
    auto date = posting_stored_date(r.text(6));
    if (!date) return storage::fail(std::move(date.error()));
    disposed = *date;
  }
  auto price = stored_asset_amount(r.text(0), "purchase_price", r.text(3));
  if (!price) return storage::fail(std::move(price.error()));
  auto residual = stored_asset_amount(r.text(0), "residual_value", r.text(7));
  if (!residual) return storage::fail(std::move(residual.error()));
  auto computed = compute_fiscal_year_depreciation(*price, *residual, *purchased, disposed,
                                                   r.text(4), r.int64(5), start_month, year);
  if (!computed) return storage::fail(std::move(computed.error()));
  if (!computed->depreciation_this_year.is_positive()) return std::optional<AssetCharge>{};
  // An asset's own account whenever the column holds one, an empty text too.
  const DepreciationAccounts accounts =
      depreciation_accounts_of_asset(defaults, optional_text(r, 8), optional_text(r, 9));
  return std::optional<AssetCharge>{AssetCharge{std::string(r.text(0)), std::string(r.text(1)),
                                                accounts.expense, accounts.accumulated,
                                                computed->depreciation_this_year}};
}

// A line on an account outside the chart that a setting (or the default in
// its place) chose is refused naming that setting, so the user knows what to
// change; other unknown accounts are left to the booking service.
storage::Result<void> refuse_unknown_default_account(storage::Connection& conn,
                                                     const storage::Transaction& t) {
  std::vector<std::string> accounts;
  accounts.reserve(t.lines.size());
  for (const storage::TransactionLine& line : t.lines) accounts.push_back(line.account_id);
  auto missing = storage::missing_ledger_accounts(conn, t.company_id, accounts);
  if (!missing) return storage::fail(std::move(missing.error()));
  if (missing->empty()) return {};
  const DepreciationAccounts defaults = depreciation_setting_accounts(conn, t.company_id);
  for (const std::string& id : *missing) {
    if (id == defaults.expense) {
      return storage::fail(DomainError::validation(
          depreciation_unknown_account_error(id, kDepreciationExpenseSetting)));
    }
    if (id == defaults.accumulated) {
      return storage::fail(DomainError::validation(
          depreciation_unknown_account_error(id, kDepreciationAccumulatedSetting)));
    }
  }
  return {};
}

// A held booking of the year's posting that no approver holds is what an
// unfinished posting left (an older version's resolve kept one): it counts
// nowhere, and a second posting beside it would leave it in the ledger, often
// unbalanced. Such a booking is removed whole (its number given up, an audit
// row naming it) when `remove_bookings` names it; else the posting is
// refused naming it and how to let it go. Runs under the registration.
storage::Result<void> settle_held_posting(storage::Connection& conn, std::string_view company_id,
                                          std::int32_t year, std::string_view journal,
                                          const std::vector<std::int64_t>& remove_bookings,
                                          const std::optional<std::string>& requester) {
  auto held = conn.query(
      "SELECT id FROM transactions AS t WHERE company_id = ?1 AND fiscal_year = ?2 AND "
      "journal_id = ?3 AND description LIKE ?4 AND is_posted = 0 AND NOT EXISTS (SELECT 1 FROM "
      "approval_requests AS a WHERE a.company_id = t.company_id AND a.transaction_id = t.id) "
      "ORDER BY id",
      {std::string(company_id), std::int64_t{year}, std::string(journal),
       depreciation_booking_text(year) + "%"});
  if (!held) return storage::fail(std::move(held.error()));
  for (const storage::Row& row : *held) {
    const std::int64_t id = row.int64(0);
    if (std::find(remove_bookings.begin(), remove_bookings.end(), id) == remove_bookings.end()) {
      auto balances = storage::booking_balances(conn, company_id, id);
      if (!balances) return storage::fail(std::move(balances.error()));
      return storage::fail(DomainError::validation(fmt::format(
          "error.depreciation.held_booking_not_whole|company_id={}&fiscal_year={}&"
          "transaction_id={}&reason={}&resolve_with=remove_booking={}",
          company_id, year, id, *balances ? "unfinished" : "unbalanced", id)));
    }
    if (auto erased = journal::erase_booking(conn, company_id, id); !erased) {
      return storage::fail(std::move(erased.error()));
    }
    // The number stays given up: the counter is not set back.
    auto audited = conn.execute(
        "INSERT INTO audit_log (company_id, user_id, action, entity_type, entity_id, details) "
        "VALUES (?1, ?2, 'depreciation_held_booking_removed', 'transaction', ?3, "
        "json_object('fiscal_year', ?4, 'number_given_up', ?5))",
        {std::string(company_id),
         requester ? storage::Value(*requester) : storage::Value(storage::Null{}),
         std::to_string(id), std::int64_t{year}, id});
    if (!audited) return storage::fail(std::move(audited.error()));
  }
  return {};
}

}  // namespace

std::string depreciation_booking_text(std::int32_t year) {
  return "Afschrijving " + std::to_string(year);
}

storage::Result<std::optional<std::int64_t>> find_depreciation_posting(storage::Connection& conn,
                                                                       std::string_view company_id,
                                                                       std::int32_t year) {
  const std::string journal = posting_journal_of(conn, company_id);
  // A finished posting only: posted, or held for its approval. A held one
  // without a request is an unfinished posting's booking, which counts
  // nowhere.
  auto row = conn.query_one(
      "SELECT id FROM transactions AS t WHERE company_id = ?1 AND fiscal_year = ?2 "
      "AND journal_id = ?3 AND description LIKE ?4 AND (is_posted = 1 OR EXISTS (SELECT 1 FROM "
      "approval_requests AS a WHERE a.company_id = t.company_id AND a.transaction_id = t.id)) "
      "LIMIT 1",
      {std::string(company_id), std::int64_t{year}, journal,
       depreciation_booking_text(year) + "%"});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{(*row)->int64(0)};
}

storage::Result<std::vector<AssetCharge>> depreciation_charges(storage::Connection& conn,
                                                               std::string_view company_id,
                                                               std::int32_t year) {
  const DepreciationAccounts defaults = depreciation_setting_accounts(conn, company_id);
  // The fiscal year's own months, as its periods run.
  const std::uint32_t start_month = fiscal_start_month_of(conn, company_id);
  std::vector<AssetCharge> charges;
  std::optional<DomainError> bad;
  // Read in place: a register of many thousands of assets is not copied
  // row by row before it is depreciated.
  auto read = conn.scan(
      "SELECT id, description, purchase_date, purchase_price, depreciation_method, "
      "depreciation_years, disposed_date, residual_value, expense_account_id, "
      "accumulated_depreciation_account_id FROM fixed_assets WHERE company_id = ?1 "
      "ORDER BY purchase_date, id",
      {std::string(company_id)}, [&](const storage::Cursor& r) {
        auto charge = asset_charge(r, defaults, start_month, year);
        if (!charge) {
          bad = std::move(charge.error());
          return false;
        }
        if (*charge) charges.push_back(std::move(**charge));
        return true;
      });
  if (!read) return storage::fail(std::move(read.error()));
  if (bad) return storage::fail(std::move(*bad));
  return charges;
}

storage::Result<DepreciationPosting> post_depreciation(storage::Pool& pool,
                                                       std::string_view company_id,
                                                       std::int32_t year,
                                                       std::optional<std::string> requester,
                                                       std::vector<std::int64_t> remove_bookings) {
  auto conn = pool.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  // A posting (or another long write) of the company under way is waited
  // for: a second posting of the year then finds the first one's booking.
  auto write = storage::LongWrite::begin(**conn, company_id, "depreciation_posting",
                                         kLongWriteWait);
  if (!write) return storage::fail(std::move(write.error()));
  auto failed = [&write](DomainError error) -> storage::Result<DepreciationPosting> {
    return storage::fail(write->fail(std::move(error)));
  };
  // Nothing written: the registration goes in a last short transaction.
  auto stopped = [&write, &failed](DepreciationPosting posting)
      -> storage::Result<DepreciationPosting> {
    if (auto done = write->finish(nullptr); !done) return failed(std::move(done.error()));
    return posting;
  };

  DepreciationPosting posting;
  storage::Connection& c = **conn;
  posting.journal_id = posting_journal_of(c, company_id);
  // Under the registration: no second posting of the company runs until
  // this one's booking shows or is gone.
  auto found = find_depreciation_posting(c, company_id, year);
  if (!found) return failed(std::move(found.error()));
  if (*found) {
    posting.status = DepreciationPostingStatus::already_posted;
    posting.transaction_id = **found;
    return stopped(std::move(posting));
  }
  if (auto settled = settle_held_posting(c, company_id, year, posting.journal_id, remove_bookings,
                                         requester);
      !settled) {
    return failed(std::move(settled.error()));
  }
  // The register is read and depreciated without the write turn.
  if (auto paused = write->pause(); !paused) return failed(std::move(paused.error()));
  auto charges = depreciation_charges(c, company_id, year);
  if (!charges) return failed(std::move(charges.error()));
  auto days = journal::fiscal_period_days_of(c, company_id, year, kPostingPeriod);
  if (!days) return failed(std::move(days.error()));
  if (charges->empty()) {
    if (auto resumed = write->resume(); !resumed) return failed(std::move(resumed.error()));
    posting.status = DepreciationPostingStatus::no_depreciation;
    return stopped(std::move(posting));
  }

  storage::Transaction t;
  t.company_id = std::string(company_id);
  t.description = depreciation_booking_text(year) + " - vaste activa";
  t.fiscal_year = year;
  t.period_number = kPostingPeriod;
  t.journal_id = posting.journal_id;
  t.date = days->last_day;
  t.lines.reserve(charges->size() * 2);
  core::Decimal total;
  std::int64_t line_nr = 1;
  for (AssetCharge& charge : *charges) {
    auto sum = total.checked_add(charge.amount);
    if (!sum) return failed(DomainError::validation("error.amount_overflow"));
    total = *sum;
    storage::TransactionLine debit;
    debit.line_nr = line_nr++;
    debit.account_id = std::move(charge.expense_account_id);
    debit.effective_date = t.date;
    debit.description = charge.description + " (" + charge.asset_id + ")";
    debit.amount = charge.amount;
    debit.debit_credit = storage::DebitCredit::Debit;
    storage::TransactionLine credit = debit;
    credit.line_nr = line_nr++;
    credit.account_id = std::move(charge.accumulated_account_id);
    credit.debit_credit = storage::DebitCredit::Credit;
    t.lines.push_back(std::move(debit));
    t.lines.push_back(std::move(credit));
  }
  if (auto refused = refuse_unknown_default_account(c, t); !refused) {
    return failed(std::move(refused.error()));
  }
  posting.total_depreciation = total;
  posting.asset_count = static_cast<std::int64_t>(charges->size());

  journal::BookingOptions options;
  options.check_duplicates = false;
  // The year and period are the posting's own; the service checks that the
  // date lies in them.
  options.derive_period = false;
  options.run_checks = false;
  options.requester = std::move(requester);
  auto booked = journal::book_transaction_in_slices(pool, *write, std::move(t), options);
  if (!booked) return storage::fail(std::move(booked.error()));
  posting.status = DepreciationPostingStatus::posted;
  posting.transaction_id = booked->id;
  posting.approval = booked->approval;
  return posting;
}

}  // namespace tallvane::fixed_assets
