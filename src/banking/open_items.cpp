#include "banking/open_items.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include "core/decimal_sum.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::banking {

namespace {

// The lines behind open items. ?2 and ?3 are the account prefixes ("13%",
// "16%"); ?4 one relation or NULL for all. Bookings held for approval (is_posted 0) are not in the
// books yet and do not count.
constexpr std::string_view kOpenItemLinesSql =
    "SELECT tl.account_id, tl.relation_id, tl.invoice_ref, tl.debit_credit, "
    "COALESCE(tl.base_amount, tl.amount) AS amount, tl.effective_date, tl.doc_ref "
    "FROM transaction_lines tl "
    "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
    "WHERE tl.company_id = ?1 AND (la.id LIKE ?2 OR la.id LIKE ?3) "
    "AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> '' "
    "AND t.is_posted = 1 AND t.period_number <> 0 "
    "AND (j.journal_type IS NULL OR j.journal_type <> 'Opening') "
    "AND (?4 IS NULL OR tl.relation_id = ?4)";

// The same lines in the order of their reference, so that the lines of one
// reference come together: for all relations along the reference index,
// for one the planner's way to that relation's lines, sorted.
constexpr std::string_view kOpenItemLinesByReferenceSql =
    "SELECT tl.account_id, tl.relation_id, tl.invoice_ref, tl.debit_credit, "
    "COALESCE(tl.base_amount, tl.amount) AS amount, tl.effective_date, tl.doc_ref "
    "FROM transaction_lines tl INDEXED BY idx_tl_invoice_ref "
    "CROSS JOIN transactions t "
    "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
    "WHERE tl.company_id = ?1 AND t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "AND (la.id LIKE ?2 OR la.id LIKE ?3) "
    "AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> '' "
    "AND t.is_posted = 1 AND t.period_number <> 0 "
    "AND (j.journal_type IS NULL OR j.journal_type <> 'Opening') "
    "AND ?4 IS NULL ORDER BY tl.invoice_ref";

// One (account, relation or party, invoice) group of lines.
struct OpenItemTotals {
  std::string account_id;
  std::optional<std::string> relation_id;
  std::optional<std::string> party;
  std::string invoice_ref;
  std::optional<std::string> first_date;
  std::optional<std::string> last_date;
  core::Decimal total_debit;
  core::Decimal total_credit;
};

// What a group gathers while its lines are read; its key holds the texts
// that name it, once.
struct OpenItemSums {
  std::optional<std::string> first_date;
  std::optional<std::string> last_date;
  core::CentsSum debit;
  core::CentsSum credit;
};

using OpenItemKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                               std::string>;

// The party of a line without a relation: its document reference when that
// is not the invoice number itself (a received invoice of a supplier that is
// no relation yet names the supplier there), so two suppliers' invoices of
// one number stay two items.
std::optional<std::string> open_item_party(const std::optional<std::string>& doc_ref,
                                           std::string_view invoice_ref) {
  if (!doc_ref) return std::nullopt;
  const std::string_view party = core::trim(*doc_ref);
  if (party.empty() || party == core::trim(invoice_ref)) return std::nullopt;
  return std::string(party);
}

// Adds a stored amount, trimmed and read exactly; empty or unreadable text
// is zero. False when the sum leaves the exact range.
bool add_open_item_line_value(core::CentsSum& sum, const storage::Row& row) {
  auto text = row.text("amount");
  if (!text) return sum.add(core::Decimal());
  const std::string_view trimmed = core::trim(*text);
  if (auto cents = core::plain_cents(trimmed)) {
    sum.add_cents(*cents);
    return true;
  }
  auto d = core::Decimal::parse(trimmed);
  return sum.add(d ? *d : core::Decimal());
}

using OpenItemGroups = std::map<OpenItemKey, OpenItemSums>;

// Adds one line of kOpenItemLinesSql to its group; false when a sum leaves
// the exact range.
bool add_open_item_row(OpenItemGroups& groups, const storage::Row& row) {
  std::optional<std::string> relation = row.text("relation_id");
  std::string invoice_ref = row.str("invoice_ref");
  std::optional<std::string> party =
      relation ? std::nullopt : open_item_party(row.text("doc_ref"), invoice_ref);
  OpenItemKey key{row.str("account_id"), std::move(relation), std::move(party),
                  std::move(invoice_ref)};
  OpenItemSums& g = groups[std::move(key)];
  const std::string side = row.str("debit_credit");
  bool ok = true;
  if (side == "Debit" && !add_open_item_line_value(g.debit, row)) ok = false;
  if (side == "Credit" && !add_open_item_line_value(g.credit, row)) ok = false;
  if (auto date = row.text("effective_date")) {
    if (!g.first_date || *date < *g.first_date) g.first_date = *date;
    if (!g.last_date || *date > *g.last_date) g.last_date = std::move(*date);
  }
  return ok;
}

// Hands each group to `fn` in key order, letting it go; false when a sum
// leaves the exact range.
bool take_open_item_groups(OpenItemGroups& groups,
                           const std::function<void(OpenItemTotals&&)>& fn) {
  while (!groups.empty()) {
    auto node = groups.extract(groups.begin());
    OpenItemKey& key = node.key();
    OpenItemSums& g = node.mapped();
    auto debit = g.debit.value();
    auto credit = g.credit.value();
    if (!debit || !credit) return false;
    OpenItemTotals totals;
    totals.account_id = std::move(std::get<0>(key));
    totals.relation_id = std::move(std::get<1>(key));
    totals.party = std::move(std::get<2>(key));
    totals.invoice_ref = std::move(std::get<3>(key));
    totals.first_date = std::move(g.first_date);
    totals.last_date = std::move(g.last_date);
    totals.total_debit = *debit;
    totals.total_credit = *credit;
    fn(std::move(totals));
  }
  return true;
}

// Reads the lines `sql` selects (kOpenItemLinesSql with conditions of its
// own) into `groups`; `keep`, when given, tells which lines count.
storage::Result<void> read_open_item_rows(storage::Connection& conn, OpenItemGroups& groups,
                                          const std::string& sql,
                                          const std::vector<storage::Value>& params,
                                          const std::function<bool(const storage::Row&)>& keep = {}) {
  bool overflow = false;
  auto ok = conn.for_each(sql, params, [&](const storage::Row& row) {
    if (keep && !keep(row)) return true;
    if (!add_open_item_row(groups, row)) overflow = true;
    return !overflow;
  });
  if (overflow) return storage::fail(open_item_overflow());
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

// The groups in key order, each let go of as it is taken; a deque, so that
// the list made from it can let go of its front while it grows.
storage::Result<std::deque<OpenItemTotals>> take_open_item_list(OpenItemGroups& groups) {
  std::deque<OpenItemTotals> out;
  if (!take_open_item_groups(groups, [&](OpenItemTotals&& g) { out.push_back(std::move(g)); })) {
    return storage::fail(open_item_overflow());
  }
  return out;
}

// The groups of the qualifying lines, totals summed exactly.
storage::Result<std::deque<OpenItemTotals>> load_open_item_groups(
    storage::Connection& conn, std::string_view company, std::string_view prefix_a,
    std::string_view prefix_b, const std::optional<std::string>& relation_id) {
  // Amounts are summed as the lines come, not kept: a million lines held as
  // decimals, each group's key texts copied into its totals, took hundreds
  // of MB.
  OpenItemGroups groups;
  auto ok = read_open_item_rows(
      conn, groups, std::string(kOpenItemLinesSql),
      {std::string(company), std::string(prefix_a) + "%", std::string(prefix_b) + "%",
       storage::columns::optional_value(relation_id)});
  if (!ok) return std::unexpected(std::move(ok.error()));
  return take_open_item_list(groups);
}

// The same groups handed to `fn` a reference at a time, as the lines come
// in reference order: only one reference's groups are held.
storage::Result<void> for_each_open_item_group(storage::Connection& conn, std::string_view company,
                                               std::string_view prefix,
                                               const std::optional<std::string>& relation_id,
                                               const std::function<void(OpenItemTotals&&)>& fn) {
  OpenItemGroups groups;
  std::string reference;
  bool overflow = false;
  const std::string sql = relation_id ? std::string(kOpenItemLinesSql) + " ORDER BY tl.invoice_ref"
                                      : std::string(kOpenItemLinesByReferenceSql);
  auto ok = conn.for_each(
      sql,
      {std::string(company), std::string(prefix) + "%", std::string(prefix) + "%",
       storage::columns::optional_value(relation_id)},
      [&](const storage::Row& row) {
        std::string ref = row.str("invoice_ref");
        if (ref != reference) {
          if (!take_open_item_groups(groups, fn)) overflow = true;
          reference = std::move(ref);
        }
        if (!overflow && !add_open_item_row(groups, row)) overflow = true;
        return !overflow;
      });
  if (!overflow && ok && !take_open_item_groups(groups, fn)) overflow = true;
  if (overflow) return storage::fail(open_item_overflow());
  return ok;
}

// The matcher's candidates of the groups: those still open by a cent or more.
storage::Result<std::vector<import_export::bank::OpenItemCandidate>> open_item_candidates_of(
    std::deque<OpenItemTotals>& groups);

std::optional<core::Decimal> open_item_decimal_parameter(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto d = core::Decimal::parse(*text);
  if (!d) return std::nullopt;
  return *d;
}

const core::Decimal& open_item_cent() {
  static const core::Decimal cent = *core::Decimal::parse("0.01");
  return cent;
}

}  // namespace

storage::DomainError open_item_overflow() {
  return storage::DomainError::internal("open items: a total leaves the exact decimal range");
}

storage::Result<std::vector<import_export::bank::OpenItemCandidate>>
load_posted_open_item_candidates(storage::Connection& conn, std::string_view company_id) {
  auto groups = load_open_item_groups(conn, company_id, "13", "16", std::nullopt);
  if (!groups) return std::unexpected(std::move(groups.error()));
  return open_item_candidates_of(*groups);
}

namespace {

// The relations of `needs` as one JSON array, for json_each.
std::string open_item_relations_json(const import_export::bank::OpenItemNeeds& needs) {
  core::json::Json ids = core::json::Json::array();
  for (const std::string& id : needs.relation_ids) ids.push_back(id);
  return core::json::dump(ids);
}

// The lines of the relations of ?5, a JSON array (through the index of lines
// with a relation), and the lines of none.
constexpr std::string_view kOfRelationsCondition =
    " AND tl.relation_id IS NOT NULL AND tl.relation_id IN (SELECT value FROM json_each(?5))";
constexpr std::string_view kOfNoRelationCondition =
    " AND (tl.relation_id IS NULL OR tl.relation_id = '')";

storage::Result<std::vector<import_export::bank::OpenItemCandidate>> open_item_candidates_of(
    std::deque<OpenItemTotals>& groups) {
  std::vector<import_export::bank::OpenItemCandidate> out;
  for (; !groups.empty(); groups.pop_front()) {
    OpenItemTotals& g = groups.front();
    auto diff = core::exact_sub(g.total_debit, g.total_credit);
    if (!diff) return storage::fail(open_item_overflow());
    core::Decimal open = diff->abs();
    if (open < open_item_cent()) continue;
    import_export::bank::OpenItemCandidate item;
    item.relation_id = g.relation_id.value_or("");
    item.invoice_ref = std::move(g.invoice_ref);
    item.amount = open;
    item.account_id = std::move(g.account_id);
    item.open_side = diff->is_negative() ? import_export::bank::CreditDebit::Credit
                                         : import_export::bank::CreditDebit::Debit;
    item.party = std::move(g.party);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

storage::Result<std::vector<import_export::bank::OpenItemCandidate>>
load_matchable_open_item_candidates(storage::Connection& conn, std::string_view company_id,
                                    const import_export::bank::OpenItemNeeds& needs) {
  OpenItemGroups groups;
  const std::string sql(kOpenItemLinesSql);
  std::vector<storage::Value> params = {std::string(company_id), std::string("13%"),
                                        std::string("16%"), storage::Value()};
  if (!needs.relation_ids.empty()) {
    std::vector<storage::Value> of_relations = params;
    of_relations.emplace_back(open_item_relations_json(needs));
    auto ok = read_open_item_rows(conn, groups, sql + std::string(kOfRelationsCondition), of_relations);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  if (!needs.descriptions.empty()) {
    // The lines of no relation are read, but only those whose reference a
    // line's text holds are kept.
    auto ok = read_open_item_rows(conn, groups, sql + std::string(kOfNoRelationCondition), params,
                          [&](const storage::Row& row) {
                            return import_export::bank::relationless_item_needed(
                                needs, row.str("invoice_ref"));
                          });
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  // One map for both reads: the items stand in the order all of them would.
  auto taken = take_open_item_list(groups);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return open_item_candidates_of(*taken);
}

storage::Result<std::uint64_t> matchable_open_items_estimate(
    storage::Connection& conn, std::string_view company_id,
    const import_export::bank::OpenItemNeeds& needs) {
  std::uint64_t lines = 0;
  if (!needs.relation_ids.empty()) {
    // Counted in the index of lines with a relation, without reading a row.
    auto ok = conn.for_each(
        "SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 "
        "AND relation_id IS NOT NULL AND relation_id IN (SELECT value FROM json_each(?2)) "
        "AND ((account_id >= '13' AND account_id < '14') OR "
        "(account_id >= '16' AND account_id < '17'))",
        {std::string(company_id), open_item_relations_json(needs)},
        [&](const storage::Row& row) {
          lines = static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.int64(0)));
          return false;
        });
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  lines += needs.descriptions.size() * kMatchedItemsPerRelationlessLine;
  return lines * kOpenItemBytesPerLine;
}

std::optional<std::string> payment_party(storage::Connection& conn, std::string_view company_id,
                                         std::string_view account_id,
                                         std::string_view invoice_ref,
                                         const std::optional<std::string>& counterparty_name) {
  if (invoice_ref.empty() || !(account_id.starts_with("13") || account_id.starts_with("16"))) {
    return std::nullopt;
  }
  auto groups = load_open_item_groups(conn, company_id, account_id, account_id, std::nullopt);
  if (!groups) return std::nullopt;
  std::vector<import_export::bank::OpenItemCandidate> open;
  for (auto& g : *groups) {
    if (g.relation_id || g.account_id != account_id || g.invoice_ref != invoice_ref) continue;
    auto diff = core::exact_sub(g.total_debit, g.total_credit);
    if (!diff || diff->abs() < open_item_cent()) continue;
    import_export::bank::OpenItemCandidate item;
    item.invoice_ref = g.invoice_ref;
    item.party = std::move(g.party);
    open.push_back(std::move(item));
  }
  if (open.size() == 1) return open.front().party;
  std::vector<const import_export::bank::OpenItemCandidate*> items;
  for (const auto& item : open) items.push_back(&item);
  const auto* found = import_export::bank::item_of_party(items, counterparty_name);
  return found != nullptr ? found->party : std::nullopt;
}

storage::Result<std::uint64_t> open_items_estimate(storage::Connection& conn,
                                                   std::string_view company,
                                                   const OpenItemsFilter& filter) {
  // A range of the (company, account) index, counted without reading a row:
  // "13" up to "14" holds every account the list's LIKE '13%' reads.
  const bool creditor = filter.kind.value_or("debtor") == "creditor";
  std::uint64_t lines = 0;
  auto ok = conn.for_each(
      "SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND account_id >= ?2 "
      "AND account_id < ?3 AND (?4 IS NULL OR relation_id = ?4)",
      {std::string(company), std::string(creditor ? "16" : "13"),
       std::string(creditor ? "17" : "14"), storage::columns::optional_value(filter.relation_id)},
      [&](const storage::Row& row) {
        lines = static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.int64(0)));
        return false;
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return lines * kOpenItemBytesPerLine;
}

namespace {

// What list_open_items needs besides the groups: the kind, the filter's
// amounts and the relations' names.
struct OpenItemRules {
  bool creditor = false;
  core::Decimal min_open;
  std::optional<core::Decimal> amount;
  std::map<std::string, std::string> names;
};

storage::Result<OpenItemRules> open_item_rules(storage::Connection& conn, std::string_view company,
                                               const OpenItemsFilter& query) {
  OpenItemRules rules;
  rules.creditor = query.kind.value_or("debtor") == "creditor";
  rules.min_open = open_item_decimal_parameter(query.min_open).value_or(open_item_cent());
  rules.amount = open_item_decimal_parameter(query.amount);
  auto rel = conn.for_each("SELECT id, name FROM relations WHERE company_id = ?1",
                           {std::string(company)}, [&](const storage::Row& row) {
                             rules.names.emplace(row.str(0), row.str(1));
                             return true;
                           });
  if (!rel) return std::unexpected(std::move(rel.error()));
  return rules;
}

// The item of a group, none when the filter leaves it out.
storage::Result<std::optional<OpenItem>> open_item_of(OpenItemTotals& g,
                                                      const OpenItemRules& rules) {
  auto open = rules.creditor ? core::exact_sub(g.total_credit, g.total_debit)
                             : core::exact_sub(g.total_debit, g.total_credit);
  if (!open) return storage::fail(open_item_overflow());
  if (open->abs() < rules.min_open) return std::nullopt;
  if (rules.amount) {
    auto gap = core::exact_sub(open->abs(), rules.amount->abs());
    if (!gap) return storage::fail(open_item_overflow());
    if (gap->abs() > open_item_cent()) return std::nullopt;
  }
  OpenItem item;
  item.account_id = std::move(g.account_id);
  if (g.relation_id) {
    if (auto it = rules.names.find(*g.relation_id); it != rules.names.end()) {
      item.relation_name = it->second;
    }
  } else {
    item.relation_name = std::move(g.party);
  }
  item.relation_id = std::move(g.relation_id);
  item.invoice_ref = std::move(g.invoice_ref);
  item.first_date = std::move(g.first_date);
  item.last_date = std::move(g.last_date);
  item.total_debit = g.total_debit;
  item.total_credit = g.total_credit;
  item.open_amount = *open;
  return item;
}

}  // namespace

storage::Result<OpenItemList> list_open_items(storage::Connection& conn, std::string_view company,
                                              const OpenItemsFilter& query) {
  const std::string kind = query.kind.value_or("debtor");
  const bool creditor = kind == "creditor";
  const std::string_view prefix = creditor ? "16" : "13";
  auto groups = load_open_item_groups(conn, company, prefix, prefix, query.relation_id);
  if (!groups) return std::unexpected(std::move(groups.error()));
  auto rules = open_item_rules(conn, company, query);
  if (!rules) return std::unexpected(std::move(rules.error()));

  std::deque<OpenItemTotals>& list = *groups;
  // The last date first, then the reference; equal ones in the groups' own
  // order (account, relation, party), so the order is the same every time.
  std::sort(list.begin(), list.end(), [](const OpenItemTotals& a, const OpenItemTotals& b) {
    if (a.last_date != b.last_date) {
      if (!a.last_date) return false;
      if (!b.last_date) return true;
      return *a.last_date > *b.last_date;
    }
    return std::tie(a.invoice_ref, a.account_id, a.relation_id, a.party) <
           std::tie(b.invoice_ref, b.account_id, b.relation_id, b.party);
  });

  OpenItemList out;
  out.kind = kind;
  // Each group goes as its item is made: the two lists are never whole at
  // once.
  for (; !list.empty(); list.pop_front()) {
    auto item = open_item_of(list.front(), *rules);
    if (!item) return std::unexpected(std::move(item.error()));
    if (*item) out.items.push_back(std::move(**item));
  }
  return out;
}

storage::Result<void> for_each_open_item(storage::Connection& conn, std::string_view company,
                                         const OpenItemsFilter& query,
                                         const std::function<void(OpenItem&&)>& fn) {
  auto rules = open_item_rules(conn, company, query);
  if (!rules) return std::unexpected(std::move(rules.error()));
  std::optional<storage::DomainError> failed;
  auto ran = for_each_open_item_group(
      conn, company, rules->creditor ? "16" : "13", query.relation_id,
      [&](OpenItemTotals&& g) {
        if (failed) return;
        auto item = open_item_of(g, *rules);
        if (!item) {
          failed = std::move(item.error());
        } else if (*item) {
          fn(std::move(**item));
        }
      });
  if (failed) return storage::fail(std::move(*failed));
  return ran;
}

}  // namespace tallvane::banking
