/*
 * Turns bank entries into rows of bank_staging_lines together with proposals for booking them. A
 * StagingMatcher is loaded for a company, fills the proposals of entries in place, and
 * staging_row_of then copies an entry into a row that insert_staging_line stores unless its hash
 * is already there. store_feed_staging_line runs that whole path for one feed transaction.
 * Proposals must be filled before the row is built, since the row takes copies.
 */
#include "banking/staging_writer.hpp"

#include <utility>

#include "banking/match_rules.hpp"
#include "banking/open_items.hpp"
#include "banking/staging_identity.hpp"
#include "banking/statement_inputs.hpp"
#include "core/json_write.hpp"
#include "storage/records/columns.hpp"
#include "storage/relations_repo.hpp"

namespace tallvane::banking {

namespace ie = import_export::bank;

storage::Result<StagingMatcher> StagingMatcher::load(storage::Connection& conn,
                                                     std::string_view company) {
  // Only what load_without_open_items reports as an error stops the load; a matcher whose open
  // items could not be read keeps an empty list and still proposes accounts and relations.
  auto matcher = load_without_open_items(conn, company);
  if (!matcher) return matcher;
  // Open items that cannot be read: lines are stored without them.
  if (auto open_items = load_posted_open_item_candidates(conn, company)) {
    matcher->open_items_ = std::move(*open_items);
  }
  return matcher;
}

storage::Result<StagingMatcher> StagingMatcher::load_without_open_items(
    storage::Connection& conn, std::string_view company) {
  StagingMatcher matcher;
  storage::ListParams all_relations;
  // The relation search is paged, so a single large first page is asked for to get the candidates
  // in one call.
  all_relations.page = 1;
  all_relations.per_page = 100000;
  auto relations =
      storage::search_relations(conn, std::string(company), std::nullopt, all_relations);
  // A failed relation search is the one error passed on here. Templates that cannot be read come
  // back as an empty list, and accounts that cannot be found as empty text.
  if (!relations) return storage::fail(std::move(relations.error()));
  matcher.relations_ = relation_match_candidates(relations->items);
  matcher.templates_ = load_template_candidates(conn, company);
  matcher.debit_fallback_ = fallback_account(conn, company, ie::CreditDebit::Debit);
  matcher.credit_fallback_ = fallback_account(conn, company, ie::CreditDebit::Credit);
  matcher.bank_charge_account_ = bank_charge_account(conn, company);
  // Rules that cannot be read: lines are stored without them.
  if (auto rules = load_enabled_match_rules(conn, company)) matcher.rules_ = std::move(*rules);
  return matcher;
}

void StagingMatcher::propose(std::vector<ie::BankEntry>& entries,
                             std::string_view own_account) const {
  // Accounts and relations go first, so the open item matching works on entries that already carry
  // those proposals.
  propose_accounts(entries, own_account);
  ie::match_open_items(entries, open_items_);
}

void StagingMatcher::propose_accounts(std::vector<ie::BankEntry>& entries,
                                      std::string_view own_account) const {
  ie::match_bank_entries(entries, relations_, templates_, rules_, debit_fallback_,
                         credit_fallback_, bank_charge_account_, own_account);
  // The matcher gives every line without a proposal the fallback account; an
  // empty fallback (the account is not in the company's chart) means none.
  for (ie::BankEntry& entry : entries) {
    if (entry.matched_account_id && entry.matched_account_id->empty()) {
      entry.matched_account_id.reset();
      // The confidence is cleared only when it is exactly the fallback's value, so this literal
      // must stay the same float the matcher assigns. Any other confidence is left alone, even
      // though the empty account is removed.
      if (entry.match_confidence == 0.1F) entry.match_confidence = 0.0F;
    }
  }
}

// Takes the hash and own account from the caller, because a feed line and a statement line build
// their identity differently. The last three parameters are taken by value and moved into the row.
StagingInsertRow staging_row_of(const ie::BankEntry& entry, std::string bank_account_iban,
                                std::string dedup_hash, std::optional<std::string> currency) {
  StagingInsertRow row;
  row.statement_date = entry.date.to_string();
  row.amount = staging_amount_text(entry.amount);
  row.side = std::string(ie::credit_debit_name(entry.credit_debit));
  row.description = entry.description;
  row.counterparty_name = entry.counterparty_name;
  row.counterparty_iban = entry.counterparty_iban;
  row.bank_account_iban = std::move(bank_account_iban);
  row.suggested_account_id = entry.matched_account_id;
  row.suggested_relation_id = entry.matched_relation_id;
  row.suggested_invoice_ref = entry.matched_invoice_ref;
  // Without matched items the field stays unset and is stored as NULL, not as an empty array.
  // Amounts are written as text, so a split of 60.10 does not pass through a floating-point
  // number.
  if (!entry.matched_open_items.empty()) {
    core::json::Json items = core::json::Json::array();
    for (const ie::SettledItem& item : entry.matched_open_items) {
      items.push_back({{"invoice_ref", item.invoice_ref}, {"amount", item.amount.to_string()}});
    }
    row.suggested_open_items = core::json::dump(items);
  }
  row.dedup_hash = std::move(dedup_hash);
  row.entry_reference = staging_entry_reference(entry);
  row.currency = std::move(currency);
  return row;
}

storage::Result<bool> insert_staging_line(storage::Connection& conn, std::string_view company,
                                          const StagingInsertRow& row) {
  using storage::columns::optional_value;
  // The values are bound by position, ?1 to ?15, and must keep the order of the column list.
  // Status and imported_at are not named, so the table's defaults fill them; the list of waiting
  // lines filters on the first and sorts on the second. The conflict clause covers only the
  // company and hash pair: a breach of another constraint is still an error.
  auto changed = conn.execute(
      "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
      "description, counterparty_name, counterparty_iban, bank_account_iban, "
      "suggested_account_id, suggested_relation_id, suggested_invoice_ref, dedup_hash, "
      "entry_reference, currency, suggested_open_items) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT (company_id, dedup_hash) DO NOTHING",
      {std::string(company), row.statement_date, row.amount, row.side, row.description,
       optional_value(row.counterparty_name), optional_value(row.counterparty_iban),
       row.bank_account_iban, optional_value(row.suggested_account_id),
       optional_value(row.suggested_relation_id), optional_value(row.suggested_invoice_ref),
       row.dedup_hash, optional_value(row.entry_reference), optional_value(row.currency),
       optional_value(row.suggested_open_items)});
  if (!changed) return storage::fail(std::move(changed.error()));
  // A skipped duplicate changes 0 rows and gives false, which keeps it apart from a failure.
  return *changed == 1;
}

storage::Result<bool> store_feed_staging_line(storage::Connection& conn, std::string_view company,
                                              const StagingMatcher& matcher,
                                              const FeedStagingLine& line) {
  // The matcher works on a vector, so the line becomes a vector of one. The reference below points
  // into it and sees the proposals filled in place; the vector must not grow while it is in use.
  std::vector<ie::BankEntry> entries(1);
  ie::BankEntry& entry = entries.front();
  entry.entry_id = line.external_id;
  entry.date = line.date;
  // The sign moves into the side: -12.50 is stored as 12.5 with Debit, 12.50 as 12.5 with Credit.
  // The side is read from the original amount, as the entry's own has lost its sign.
  entry.amount = line.amount.abs().normalize();
  entry.credit_debit = line.amount.is_negative() ? ie::CreditDebit::Debit : ie::CreditDebit::Credit;
  entry.description = line.description;
  entry.counterparty_name = line.counterparty_name;
  entry.counterparty_iban = line.counterparty_iban;
  matcher.propose(entries, line.own_account);
  // The hash rests on provider and id alone, so a transaction fetched again with another
  // description or amount still counts as held, and the stored row keeps its earlier texts.
  StagingInsertRow row =
      staging_row_of(entry, line.own_account,
                     staging_feed_dedup_hash(line.provider, line.external_id), line.currency);
  // The aggregator's id names the line, empty ones included.
  row.entry_reference = line.external_id;
  return insert_staging_line(conn, company, row);
}

}  // namespace tallvane::banking
