// The statement upload below HTTP: one statement file read by its reader,
// matched against the company's relations, templates, fallback accounts, open
// items and match rules, and stored as staging lines in one database
// transaction, with the counts of lines stored, already present and refused.
#include "banking/statement_upload.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "banking/match_rules.hpp"
#include "banking/open_items.hpp"
#include "banking/staging_identity.hpp"
#include "import_export/bank/camt053.hpp"
#include "import_export/bank/csv_bank.hpp"
#include "import_export/bank/mt940.hpp"
#include "storage/records/columns.hpp"
#include "storage/relations_repo.hpp"

namespace tallvane::banking {

namespace {

namespace ie = import_export::bank;
using storage::DomainError;

storage::Result<void> check_statement_text(std::string_view data) {
  if (auto fault = utf8_fault(data))
    return storage::fail(DomainError::import("Invalid UTF-8: " + *fault));
  if (auto line = first_overlong_line(data, kMaxUploadLineBytes)) {
    return storage::fail(
        DomainError::validation("error.bank.line_too_long|line=" + std::to_string(*line) +
                                "&max=" + std::to_string(kMaxUploadLineBytes)));
  }
  return {};
}

storage::Result<ie::BankStatementFile> read_statement_file(storage::Connection& conn,
                                                           const ReaderChoice& choice,
                                                           std::string_view data,
                                                           std::string_view account_iban) {
  if (choice.reader == StatementReader::Camt053) return ie::parse_camt053(data);
  if (choice.reader == StatementReader::Mt940) {
    if (auto ok = check_statement_text(data); !ok) return storage::fail(std::move(ok.error()));
    return ie::parse_mt940(data);
  }
  // Bank CSV exports come in UTF-8 or in the banks' single-byte encoding.
  const std::string text = ie::bank_csv_text(data);
  if (auto ok = check_statement_text(text); !ok) return storage::fail(std::move(ok.error()));
  if (choice.detect_profile) {
    auto detected =
        ie::read_csv_detecting_profile(text, load_detectable_csv_profiles(conn), account_iban);
    if (!detected) return storage::fail(std::move(detected.error()));
    return std::move(detected->file);
  }
  const ie::BankCsvProfile profile = load_bank_csv_profile(conn, choice.profile_id);
  return ie::parse_bank_csv(text, profile, account_iban);
}

// The matcher gives every line without a proposal the fallback account; an
// empty fallback (the account is not in the company's chart) means none.
void drop_empty_fallbacks(std::vector<ie::BankEntry>& entries) {
  for (ie::BankEntry& entry : entries) {
    if (entry.matched_account_id && entry.matched_account_id->empty()) {
      entry.matched_account_id.reset();
      if (entry.match_confidence == 0.1F) entry.match_confidence = 0.0F;
    }
  }
}

// Whether the line was stored before the own account took part in the
// identity: a row under the old hash of the same own account.
storage::Result<bool> stored_under_legacy_identity(storage::Connection& conn,
                                                   const StagingIdentity& identity) {
  auto row = conn.query_one(
      "SELECT bank_account_iban FROM bank_staging_lines WHERE company_id = ?1 AND dedup_hash = ?2",
      {identity.company_id, staging_legacy_dedup_hash(identity)});
  if (!row) return storage::fail(std::move(row.error()));
  return *row && staging_own_account((*row)->text(0).value_or("")) == identity.own_account;
}

// Whether the line is stored under the identity `identity` (current or old hash).
storage::Result<bool> stored_under_identity(storage::Connection& conn,
                                            const StagingIdentity& identity) {
  auto row =
      conn.query_one("SELECT 1 FROM bank_staging_lines WHERE company_id = ?1 AND dedup_hash = ?2",
                     {identity.company_id, staging_dedup_hash(identity)});
  if (!row) return storage::fail(std::move(row.error()));
  if (*row) return true;
  return stored_under_legacy_identity(conn, identity);
}

// Every line of every statement, in one transaction: a line the company holds
// already is a duplicate, one the database refuses counts as failed. The own
// account is part of a line's identity, so each statement of a file with
// several accounts stores its own lines. `upload_account` is the account a
// CSV upload names: before CSV profiles read the own account from the file,
// every line was stored under it (occurrences counted over the whole file),
// so a line found under that earlier identity is a duplicate too.
storage::Result<StagingCounts> store_staging_lines(
    storage::Connection& conn, std::string_view company, const ie::BankStatementFile& file,
    const std::optional<std::string>& upload_account) {
  StagingCounts counts;
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  std::map<std::string, std::int64_t> seen_as_uploaded;
  for (const ie::BankStatement& statement : file.statements) {
    std::map<std::string, std::int64_t> seen;
    const bool own_account_from_file =
        upload_account &&
        staging_own_account(statement.account_iban) != staging_own_account(*upload_account);
    for (const ie::BankEntry& entry : statement.entries) {
      StagingIdentity identity = staging_identity_of(company, statement.account_iban, entry);
      identity.occurrence = seen[staging_dedup_hash(identity)]++;
      std::optional<StagingIdentity> as_uploaded;
      if (upload_account) {
        as_uploaded = staging_identity_of(company, *upload_account, entry);
        as_uploaded->occurrence = seen_as_uploaded[staging_dedup_hash(*as_uploaded)]++;
      }
      auto known = stored_under_legacy_identity(tx->conn(), identity);
      if (known && !*known && own_account_from_file) {
        known = stored_under_identity(tx->conn(), *as_uploaded);
      }
      if (!known) {
        ++counts.failed;
        continue;
      }
      if (*known) {
        ++counts.duplicates;
        continue;
      }
      auto changed = tx->conn().execute(
          "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
          "description, counterparty_name, counterparty_iban, bank_account_iban, "
          "suggested_account_id, suggested_relation_id, suggested_invoice_ref, dedup_hash, "
          "entry_reference, currency) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
          "?12, ?13, ?14) ON CONFLICT (company_id, dedup_hash) DO NOTHING",
          {identity.company_id, identity.statement_date, identity.amount, identity.side,
           identity.description, storage::columns::optional_value(entry.counterparty_name),
           storage::columns::optional_value(entry.counterparty_iban), statement.account_iban,
           storage::columns::optional_value(entry.matched_account_id),
           storage::columns::optional_value(entry.matched_relation_id),
           storage::columns::optional_value(entry.matched_invoice_ref),
           staging_dedup_hash(identity),
           storage::columns::optional_value(staging_entry_reference(entry)), statement.currency});
      if (!changed) {
        ++counts.failed;
      } else if (*changed == 0) {
        ++counts.duplicates;
      } else {
        ++counts.stored;
      }
    }
  }
  if (auto ok = tx->commit(); !ok) return storage::fail(std::move(ok.error()));
  return counts;
}

}  // namespace

storage::Result<StagedStatementFile> stage_statement_file(
    storage::Connection& conn, std::string_view company, const ReaderChoice& choice,
    std::string_view data, const std::optional<std::string>& account_iban) {
  auto file = read_statement_file(conn, choice, data, account_iban.value_or(""));
  if (!file) return storage::fail(std::move(file.error()));
  std::size_t entries = 0;
  for (const ie::BankStatement& statement : file->statements) entries += statement.entries.size();
  if (entries > kMaxUploadEntries) {
    return storage::fail(DomainError::validation("error.bank.too_many_lines|max=" +
                                                 std::to_string(kMaxUploadEntries)));
  }

  storage::ListParams all_relations;
  all_relations.page = 1;
  all_relations.per_page = 100000;
  auto relations =
      storage::search_relations(conn, std::string(company), std::nullopt, all_relations);
  if (!relations) return storage::fail(std::move(relations.error()));
  const auto relation_candidates = relation_match_candidates(relations->items);
  const auto templates = load_template_candidates(conn, company);
  const std::string debit_fallback =
      fallback_account(conn, company, "default_debit_account", "47990");
  const std::string credit_fallback =
      fallback_account(conn, company, "default_credit_account", "80002");
  // Open items that cannot be read: the upload goes on without them.
  auto loaded_open_items = load_posted_open_item_candidates(conn, company);
  const std::vector<ie::OpenItemCandidate> open_items =
      loaded_open_items ? std::move(*loaded_open_items) : std::vector<ie::OpenItemCandidate>{};
  // Rules that cannot be read: the upload goes on without them.
  auto loaded_rules = load_enabled_match_rules(conn, company);
  const std::vector<ie::BankMatchRule> rules =
      loaded_rules ? std::move(*loaded_rules) : std::vector<ie::BankMatchRule>{};

  for (ie::BankStatement& statement : file->statements) {
    ie::match_bank_entries(statement.entries, relation_candidates, templates, rules, debit_fallback,
                           credit_fallback);
    drop_empty_fallbacks(statement.entries);
    ie::match_open_items(statement.entries, open_items);
  }

  const std::optional<std::string> upload_account = choice.reader == StatementReader::Csv
                                                        ? std::optional(account_iban.value_or(""))
                                                        : std::nullopt;
  auto counts = store_staging_lines(conn, company, *file, upload_account);
  if (!counts) return storage::fail(std::move(counts.error()));
  return StagedStatementFile{std::move(*file), *counts};
}

}  // namespace tallvane::banking
