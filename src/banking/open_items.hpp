// Open invoice items: the invoice references on receivable (13..) and payable
// (16..) accounts whose posted lines do not net to zero. The list and its
// per-relation summary answer GET /api/v1/bank/open-items[/summary]; the
// statement upload takes the same items as the matcher's candidates.
// Only posted bookings count: a booking held for approval is not in the books
// yet, so a payment cannot settle it.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "import_export/bank/matcher.hpp"
#include "storage/db.hpp"

namespace tallvane::banking {

// What the open-items list is asked for; every field optional text as the
// query gives it.
struct OpenItemsFilter {
  std::optional<std::string> relation_id;
  std::optional<std::string> kind;      // "creditor", else debtor
  std::optional<std::string> amount;    // only items within a cent of it
  std::optional<std::string> min_open;  // 0.01 when absent or unreadable
};

// One open item: an (account, relation, invoice reference) group of lines.
struct OpenItem {
  std::string account_id;
  std::optional<std::string> relation_id;
  // The relation's name; for an item without a relation, its party.
  std::optional<std::string> relation_name;
  std::string invoice_ref;
  std::optional<std::string> first_date;
  std::optional<std::string> last_date;
  core::Decimal total_debit;
  core::Decimal total_credit;
  core::Decimal open_amount;  // signed: debit less credit for debtors, the reverse for creditors
};

struct OpenItemList {
  std::string kind;  // as asked, "debtor" when absent
  std::deque<OpenItem> items;  // a deque: written out, its front can go
};

// An item is an (account, relation, invoice reference) group of lines; lines
// without a relation group by their party instead: the line's document
// reference where it is not the invoice number (a received invoice of a
// supplier that is no relation names the supplier there), else none.
//
// The open items of `company_id` as matcher candidates: one per group on
// 13../16.. accounts (with or without a relation; `relation_id` empty for
// none, `party` set where the group has one), outside period 0 and opening journals, of posted bookings, whose debit and
// credit differ by at least 0.01; `amount` is that difference's magnitude,
// with the group's account and the side its balance stands on. No defined
// order.
storage::Result<std::vector<import_export::bank::OpenItemCandidate>>
load_posted_open_item_candidates(storage::Connection& conn, std::string_view company_id);

// The same candidates, only those the entries of `needs` can be matched to
// (import_export::bank::OpenItemNeeds): every item of their relations, read
// through the index of lines with a relation, and the items of none whose
// reference stands in their texts. In the order load_posted_open_item_candidates
// gives them, so match_open_items proposes the same; a statement's few lines
// never hold every item of a company of a million lines.
storage::Result<std::vector<import_export::bank::OpenItemCandidate>>
load_matchable_open_item_candidates(storage::Connection& conn, std::string_view company_id,
                                    const import_export::bank::OpenItemNeeds& needs);
// What load_matchable_open_item_candidates holds at most, in bytes, counted
// before it runs: the lines of the relations (an index count) and, for each
// entry of no relation, kMatchedItemsPerRelationlessLine items, each
// kOpenItemBytesPerLine (below).
inline constexpr std::uint64_t kMatchedItemsPerRelationlessLine = 8;
storage::Result<std::uint64_t> matchable_open_items_estimate(
    storage::Connection& conn, std::string_view company_id,
    const import_export::bank::OpenItemNeeds& needs);

// The party a payment without a relation settles on `account_id` for
// `invoice_ref`: the one open item of that number (no relation) when it has a
// party, else of several the one whose party `counterparty_name` names
// (import_export::bank::item_of_party); none otherwise or on a failed read.
std::optional<std::string> payment_party(storage::Connection& conn, std::string_view company_id,
                                         std::string_view account_id,
                                         std::string_view invoice_ref,
                                         const std::optional<std::string>& counterparty_name);

// The open items of `company` on 13.. (debtor) or 16.. (creditor) accounts
// whose open amount is at least `min_open` in magnitude (and within a cent of
// `amount` when given), the latest last date first, then by reference.
storage::Result<OpenItemList> list_open_items(storage::Connection& conn, std::string_view company,
                                              const OpenItemsFilter& filter);

// The same items as list_open_items handed to `fn` one at a time in no
// defined order, read a reference at a time: what it holds is one
// reference's items and the relations' names, not the list.
storage::Result<void> for_each_open_item(storage::Connection& conn, std::string_view company,
                                         const OpenItemsFilter& filter,
                                         const std::function<void(OpenItem&&)>& fn);

// What list_open_items for `filter` holds at most while it builds, in
// bytes, estimated before it runs: the lines on the kind's accounts (an
// index count) times kOpenItemBytesPerLine, each line an item at worst
// (its group while the lines are read, its item, and its text).
inline constexpr std::uint64_t kOpenItemBytesPerLine = 768;
// What their per-relation summary holds (for_each_open_item and a total a
// relation) per line on the kind's accounts, measured as the read estimates
// are (a million lines, a third of them on the debtors' account: at most
// 4.6 bytes a line of the company, 13.8 of the debtors' account, with a
// quarter more, rounded up to 8).
inline constexpr std::uint64_t kOpenItemSummaryBytesPerLine = 24;
storage::Result<std::uint64_t> open_items_estimate(storage::Connection& conn,
                                                   std::string_view company,
                                                   const OpenItemsFilter& filter);

// The failure of a total that leaves the exact decimal range.
storage::DomainError open_item_overflow();

}  // namespace tallvane::banking
