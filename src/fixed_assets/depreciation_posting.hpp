// The depreciation posting: one year's depreciation of all of a company's
// fixed assets as one memorial booking on the last day of its fiscal year (in
// the company's calendar, period 12): per depreciating asset a debit on its
// expense account and a credit on its accumulated-depreciation account, both
// the year's charge of compute_asset_depreciation, so the booking equals the
// schedule of the year. The asset's own accounts, else the settings
// `depreciation_expense_account` and `depreciation_accumulated_account`
// (company `default`'s standing in), else the chart's own depreciation
// accounts (depreciation_setting_accounts); the journal is `memo_journal`
// ("MEMO", falling back to company `default`). A default account the chart
// lacks is refused naming its setting.
//
// A year books once: the test for an earlier posting runs under the
// company's long-write registration, which a second posting (in this
// process or another on the same file) waits for, so it finds the first
// booking and books nothing. The register is read without the write turn
// and the booking written in slices (journal::book_transaction_in_slices),
// held until its last short transaction posts it; what a crash leaves of it
// the long-write sweep removes, so a retry books the year whole.
//
// Thread-safety: stateless functions over the caller's connection or the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"
#include "storage/records/paging.hpp"

namespace tallvane::fixed_assets {

// "Afschrijving {year}": a booking of the year in the memorial journal whose
// description begins with it (ASCII case ignored), whoever made it, counts
// as the year's posting.
std::string depreciation_booking_text(std::int32_t year);

// The number of the year's finished posting in the company's memorial
// journal, held for an approver or not; none when the year is not posted
// yet (a held booking without an approval request, an unfinished posting's,
// is none).
storage::Result<std::optional<std::int64_t>> find_depreciation_posting(storage::Connection& conn,
                                                                       std::string_view company_id,
                                                                       std::int32_t year);

// One asset's share of the year's booking.
struct AssetCharge {
  std::string asset_id;
  std::string description;
  std::string expense_account_id;
  std::string accumulated_account_id;
  core::Decimal amount;  // above zero
};

// The charges of every asset that depreciates in `year`, in the order of
// purchase date and id. A stored date that does not read fails the whole
// list ("Invalid date: {text}"); an amount that does not read counts as 0.
storage::Result<std::vector<AssetCharge>> depreciation_charges(storage::Connection& conn,
                                                               std::string_view company_id,
                                                               std::int32_t year);

enum class DepreciationPostingStatus { posted, already_posted, no_depreciation };

struct DepreciationPosting {
  DepreciationPostingStatus status = DepreciationPostingStatus::no_depreciation;
  // posted: the new booking; already_posted: the one found.
  std::int64_t transaction_id = 0;
  core::Decimal total_depreciation;
  std::int64_t asset_count = 0;
  std::string journal_id;
  // The approval requests written; hard_locked when a rule holds the booking.
  std::optional<storage::CreateResult> approval;
};

// Books the year's depreciation through the booking service, in slices, as
// `requester`. Another long write of the company running longer than ten
// seconds refuses it as long_write_running(company, ...). The booking service's refusals as they are: an account or the
// journal not in the chart, a closed period, a failed approval step; the last
// day of the fiscal year outside the date range is
// "error.invalid_date|year=..&month=..&day=..". A held booking of the year's
// posting that no approver holds (what an unfinished posting left, kept by an
// older version's resolve) is never posted beside: the posting is refused as
// validation "error.depreciation.held_booking_not_whole" (params company_id,
// fiscal_year, transaction_id, reason "unbalanced" or "unfinished",
// resolve_with "remove_booking=<transaction_id>") unless `remove_bookings`
// names it; then it is removed whole first, its number given up and named in
// an audit row ("depreciation_held_booking_removed"). The caller must hold
// no pooled connection.
storage::Result<DepreciationPosting> post_depreciation(
    storage::Pool& pool, std::string_view company_id, std::int32_t year,
    std::optional<std::string> requester, std::vector<std::int64_t> remove_bookings = {});

}  // namespace tallvane::fixed_assets
