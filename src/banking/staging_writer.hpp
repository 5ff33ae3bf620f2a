// The one writer of `bank_staging_lines`: the statement upload and the bank
// feeds both hand it their lines, so every line is stored under the identity
// of staging_identity.hpp, with its currency and the matcher's proposals.
// Thread-safety: a StagingMatcher is immutable once loaded and may be shared;
// the functions are stateless and use the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "import_export/bank/matcher.hpp"
#include "import_export/bank/records.hpp"
#include "storage/db.hpp"

namespace tallvane::banking {

// What the matcher proposes from, loaded once for a company: its relations,
// booking templates with a bank match, enabled match rules, posted open items
// and fallback accounts. Open items or rules that cannot be read are left out.
class StagingMatcher {
 public:
  static storage::Result<StagingMatcher> load(storage::Connection& conn, std::string_view company);
  // The same without the open items, for lines that bring the few they can
  // match (propose_accounts, then import_export::bank::match_open_items).
  static storage::Result<StagingMatcher> load_without_open_items(storage::Connection& conn,
                                                                 std::string_view company);

  // Fills the entries' proposals (account, relation, invoice) in place;
  // `own_account` is the account of their statement (no other party).
  void propose(std::vector<import_export::bank::BankEntry>& entries,
               std::string_view own_account = {}) const;
  // The proposals before the open items: account and relation.
  void propose_accounts(std::vector<import_export::bank::BankEntry>& entries,
                        std::string_view own_account = {}) const;

 private:
  std::vector<import_export::bank::RelationCandidate> relations_;
  std::vector<import_export::bank::TemplateCandidate> templates_;
  std::vector<import_export::bank::BankMatchRule> rules_;
  std::vector<import_export::bank::OpenItemCandidate> open_items_;
  std::string debit_fallback_;
  std::string credit_fallback_;
  std::string bank_charge_account_;
};

// One row as a writer hands it over; the texts as they are to be stored.
struct StagingInsertRow {
  std::string statement_date;  // "%Y-%m-%d"
  std::string amount;          // a non-negative decimal text
  std::string side;            // "Credit" or "Debit"
  std::string description;
  std::optional<std::string> counterparty_name;
  std::optional<std::string> counterparty_iban;
  std::string bank_account_iban;
  std::optional<std::string> suggested_account_id;
  std::optional<std::string> suggested_relation_id;
  std::optional<std::string> suggested_invoice_ref;
  // The invoices of a payment of several, as a JSON array of splits.
  std::optional<std::string> suggested_open_items;
  std::string dedup_hash;
  std::optional<std::string> entry_reference;
  std::optional<std::string> currency;  // none: the source named none
};

// The row of a read bank entry with its proposals.
StagingInsertRow staging_row_of(const import_export::bank::BankEntry& entry,
                                std::string bank_account_iban, std::string dedup_hash,
                                std::optional<std::string> currency);

// Stores the row unless the company holds a line of the same identity: true
// when stored, false for a duplicate (which is left as it is).
storage::Result<bool> insert_staging_line(storage::Connection& conn, std::string_view company,
                                          const StagingInsertRow& row);

// One transaction of a bank feed: the aggregator's id, the signed amount
// (negative: money left the account), the booking date.
struct FeedStagingLine {
  std::string provider;  // "tink", "yapily"
  std::string external_id;
  core::Date date;
  core::Decimal amount;
  std::string description;
  std::optional<std::string> counterparty_name;
  std::optional<std::string> counterparty_iban;
  std::string own_account;  // the consented account or bank
  std::optional<std::string> currency;
};

// Stores a feed line under its feed identity (staging_feed_dedup_hash), its
// amount as a magnitude without trailing fraction zeros and its side as the
// statement readers store it (money out Debit), with the matcher's proposals.
// True when stored, false when the company holds it already.
storage::Result<bool> store_feed_staging_line(storage::Connection& conn, std::string_view company,
                                              const StagingMatcher& matcher,
                                              const FeedStagingLine& line);

}  // namespace tallvane::banking
