/*
 * Reads what a user may decide, how many such requests wait, and what was requested on a booking.
 * The inbox is built in two steps: one query fetches the requests with their booking or held
 * change, then a second sums the Debit lines of the bookings found, and the sums are matched to
 * the items by transaction number. List and badge apply the same conditions in separate
 * statements. A list that can't be loaded is returned as an error, while failed totals or a failed
 * count fall back to zero.
 */
#include "approvals/inbox.hpp"

#include <map>
#include <set>
#include <utility>

#include "core/text.hpp"
#include "storage/settings.hpp"

namespace tallvane::approvals {

namespace {

// LEFT JOINs keep a request listed when its rule, booking or change has no row. Requests on held
// changes carry transaction_id 0, and the `<> 0` condition keeps them from picking up booking
// columns. Testing membership with IN instead of a join means it can't multiply rows. The rowid
// gives requests with the same created_at a stable order.
constexpr std::string_view kInboxSql = R"(
  SELECT ar.id, ar.transaction_id, ar.pending_change_id, ar.rule_id, ar.mode,
         ar.required_group_id, ar.status, ar.created_at,
         COALESCE(rule.name, '') AS rule_name,
         t.date AS tx_date, t.description AS tx_desc, t.journal_id, t.is_posted,
         t.currency AS tx_currency,
         pc.entity_type AS pc_entity_type, pc.operation AS pc_operation,
         pc.entity_id AS pc_entity_id, pc.payload_json AS pc_payload
  FROM approval_requests ar
  LEFT JOIN approval_rules rule ON rule.company_id = ar.company_id AND rule.id = ar.rule_id
  LEFT JOIN transactions t
    ON t.company_id = ar.company_id AND t.id = ar.transaction_id AND ar.transaction_id <> 0
  LEFT JOIN pending_changes pc
    ON pc.company_id = ar.company_id AND pc.id = ar.pending_change_id
  WHERE ar.company_id = ?1 AND ar.status = 'pending'
    AND ar.required_group_id IN (
      SELECT group_id FROM user_groups WHERE company_id = ?1 AND user_id = ?2)
  ORDER BY ar.created_at ASC, ar.rowid ASC
)";

// The WHERE clause must stay equal to that of kInboxSql, or the badge shows a different number
// than the inbox lists.
constexpr std::string_view kPendingCountSql = R"(
  SELECT COUNT(*) FROM approval_requests ar
  WHERE ar.company_id = ?1 AND ar.status = 'pending'
    AND ar.required_group_id IN (
      SELECT group_id FROM user_groups WHERE company_id = ?1 AND user_id = ?2)
)";

// There is no filter on status or on group membership here, so decided requests appear beside
// pending ones, whoever asks.
constexpr std::string_view kHistorySql = R"(
  SELECT ar.id, ar.rule_id, ar.mode, ar.required_group_id, ar.status, ar.decided_by,
         ar.decided_at, ar.decision_reason, ar.created_at,
         COALESCE(rule.name, '') AS rule_name,
         u.display_name AS decided_by_name,
         g.name AS required_group_name
  FROM approval_requests ar
  LEFT JOIN approval_rules rule ON rule.company_id = ar.company_id AND rule.id = ar.rule_id
  LEFT JOIN users u ON u.id = ar.decided_by
  LEFT JOIN groups g ON g.company_id = ar.company_id AND g.id = ar.required_group_id
  WHERE ar.company_id = ?1 AND ar.transaction_id = ?2
  ORDER BY ar.created_at ASC, ar.rowid ASC
)";

// The Debit lines of every booking in the inbox, in one statement whatever
// their number: the numbers travel as one JSON array.
constexpr std::string_view kInboxDebitLinesSql = R"(
  SELECT transaction_id, amount, base_amount FROM transaction_lines
  WHERE company_id = ?1 AND debit_credit = 'Debit'
    AND transaction_id IN (SELECT value FROM json_each(?2))
)";

// Both maps are keyed by transaction number. A booking without Debit lines has no entry, and its
// item then keeps its default totals.
struct InboxDebitTotals {
  std::map<std::int64_t, core::Decimal> own;
  std::map<std::int64_t, core::Decimal> base;
};

// Builds the JSON text that json_each unpacks: {3, 7} becomes "[3,7]" and an empty set "[]". A
// length above 1 means that a number already follows the bracket, so a comma is due.
std::string inbox_number_array(const std::set<std::int64_t>& numbers) {
  std::string out = "[";
  for (std::int64_t n : numbers) {
    if (out.size() > 1) out += ',';
    out += std::to_string(n);
  }
  out += ']';
  return out;
}

// The sums of the Debit lines of `numbers`. When the query fails the totals
// are left empty (they show as 0), as the inbox is still worth answering.
InboxDebitTotals inbox_debit_totals(storage::Connection& conn, const std::string& company,
                                    const std::set<std::int64_t>& numbers) {
  // An amount that doesn't parse is skipped, and a sum that checked_add refuses leaves the entry
  // at its previous value. One bad line therefore doesn't discard the rest of the booking.
  auto add = [](core::Decimal& entry, std::string_view text) {
    auto amount = core::Decimal::parse(core::trim(text));
    if (!amount) return;
    if (auto sum = entry.checked_add(*amount)) entry = *sum;
  };
  InboxDebitTotals totals;
  auto ok = conn.for_each(
      kInboxDebitLinesSql, {company, inbox_number_array(numbers)}, [&](const storage::Row& row) {
        auto number = row.integer(0);
        if (!number) return true;
        add(totals.own[*number], row.str(1));
        auto base = row.text(2);
        // A NULL or blank base amount falls back to the line's own amount. With one line of 100
        // and base 92, and another of 50 without a base, own becomes 150 and base 142.
        add(totals.base[*number], base && !core::trim(*base).empty() ? *base : row.str(1));
        return true;
      });
  // Sums gathered before the failure are dropped too, so no item shows a partial total.
  if (!ok) return {};
  return totals;
}

// Columns are read by name, so each name must match a column or alias in kInboxSql, while their
// order there is free.
InboxItem inbox_item_of(const storage::Row& row) {
  InboxItem item;
  item.id = row.str("id");
  item.transaction_id = row.integer("transaction_id");
  item.pending_change_id = row.text("pending_change_id");
  item.rule_id = row.str("rule_id");
  item.rule_name = row.str("rule_name");
  item.mode = row.str("mode");
  item.required_group_id = row.str("required_group_id");
  item.status = row.str("status");
  item.created_at = row.str("created_at");
  item.tx_date = row.text("tx_date");
  item.tx_description = row.text("tx_desc");
  item.journal_id = row.text("journal_id");
  item.is_posted = row.integer("is_posted");
  item.tx_currency = row.text("tx_currency");
  item.entity_type = row.text("pc_entity_type");
  item.operation = row.text("pc_operation");
  item.entity_id = row.text("pc_entity_id");
  item.payload = row.text("pc_payload");
  return item;
}

}  // namespace

storage::Result<std::vector<InboxItem>> load_approval_inbox(storage::Connection& conn,
                                                            std::string_view company_id,
                                                            std::string_view user_id) {
  const std::string company(company_id);
  auto rows = conn.query(kInboxSql, {company, std::string(user_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<InboxItem> items;
  items.reserve(rows->size());
  std::set<std::int64_t> numbers;
  for (const storage::Row& row : *rows) {
    items.push_back(inbox_item_of(row));
    const InboxItem& item = items.back();
    // Only bookings go into the set. It also removes duplicates: two rules on one booking give two
    // items but one number, and both items later receive the same total.
    if (!item.pending_change_id && item.transaction_id && *item.transaction_id != 0) {
      numbers.insert(*item.transaction_id);
    }
  }
  // With only held changes in the inbox there is nothing to sum, and the second query is skipped.
  if (numbers.empty()) return items;
  InboxDebitTotals totals = inbox_debit_totals(conn, company, numbers);
  for (InboxItem& item : items) {
    if (item.pending_change_id || !item.transaction_id) continue;
    if (auto own = totals.own.find(*item.transaction_id); own != totals.own.end()) {
      item.debit_total = own->second;
    }
    if (auto base = totals.base.find(*item.transaction_id); base != totals.base.end()) {
      item.base_debit_total = base->second;
    }
  }
  return items;
}

ApprovalBadge approval_badge(storage::Connection& conn, std::string_view company_id,
                             const std::optional<std::string>& user_id) {
  const std::string company(company_id);
  // The company's own switch, else the installation's default: company
  // `default`'s row is not another company's setting.
  const std::string in_app =
      storage::company_setting_get(conn, company, "approval.notify.in_app", "true");
  // The comparison is exact, so "TRUE" or "yes" also switches the badge off. The count query isn't
  // run in that case.
  if (in_app != "1" && in_app != "true") return ApprovalBadge{0, false};
  ApprovalBadge badge;
  if (user_id) {
    auto row = conn.query_one(kPendingCountSql, {company, *user_id});
    // A failed query isn't reported: the badge stays on with a count of 0.
    if (row && *row) badge.count = (*row)->int64(0);
  }
  return badge;
}

storage::Result<std::vector<ApprovalHistoryEntry>> load_booking_approval_history(
    storage::Connection& conn, std::string_view company_id, std::int64_t transaction_id) {
  auto rows = conn.query(kHistorySql, {std::string(company_id), transaction_id});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ApprovalHistoryEntry> entries;
  entries.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    ApprovalHistoryEntry e;
    e.id = row.str("id");
    e.rule_id = row.str("rule_id");
    e.rule_name = row.str("rule_name");
    e.mode = row.str("mode");
    e.required_group_id = row.str("required_group_id");
    e.required_group_name = row.str("required_group_name");
    e.status = row.str("status");
    e.decided_by = row.text("decided_by");
    e.decided_by_name = row.text("decided_by_name");
    e.decided_at = row.text("decided_at");
    e.decision_reason = row.text("decision_reason");
    e.created_at = row.str("created_at");
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace tallvane::approvals
