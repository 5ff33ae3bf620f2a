// The statement upload below HTTP: one statement file read by its reader,
// matched against the company's relations, templates, fallback accounts, open
// items and match rules, and stored as staging lines in one long write of the
// company (all or nothing), with the counts of lines stored, already present
// and refused.
#include "banking/statement_upload.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "banking/open_items.hpp"
#include "banking/staging_identity.hpp"
#include "banking/staging_writer.hpp"
#include "import_export/bank/camt053.hpp"
#include "import_export/bank/csv_bank.hpp"
#include "import_export/bank/mt940.hpp"
#include "storage/long_write.hpp"

namespace tallvane::banking {

namespace {

namespace ie = import_export::bank;
using storage::DomainError;

// How long an upload waits for another long write of its company to end.
constexpr std::chrono::milliseconds kStatementWriteWait{10000};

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

// `read_before` (CSV only) gets the file as the reader read it before it knew
// the banks' headings and texts, when it reads.
storage::Result<ie::BankStatementFile> read_statement_file(
    storage::Connection& conn, const ReaderChoice& choice, std::string_view data,
    std::string_view account_iban, std::optional<ie::BankStatementFile>* read_before) {
  if (choice.reader == StatementReader::Camt053) return ie::parse_camt053(data);
  if (choice.reader == StatementReader::Mt940) {
    if (auto ok = check_statement_text(data); !ok) return storage::fail(std::move(ok.error()));
    return ie::parse_mt940(data);
  }
  // Bank CSV exports come in UTF-8 or in the banks' single-byte encoding.
  const std::string text = ie::bank_csv_text(data);
  if (auto ok = check_statement_text(text); !ok) return storage::fail(std::move(ok.error()));
  ie::BankCsvProfile profile;
  ie::BankStatementFile file;
  if (choice.detect_profile) {
    std::vector<ie::NamedCsvProfile> profiles = load_detectable_csv_profiles(conn);
    auto detected = ie::read_csv_detecting_profile(text, profiles, account_iban);
    if (!detected) return storage::fail(std::move(detected.error()));
    for (ie::NamedCsvProfile& named : profiles) {
      if (named.id == detected->profile_id) profile = std::move(named.profile);
    }
    if (detected->profile_id == "csv") profile = ie::default_csv_profile();
    file = std::move(detected->file);
  } else {
    profile = load_bank_csv_profile(conn, choice.profile_id);
    auto read = ie::parse_bank_csv(text, profile, account_iban);
    if (!read) return storage::fail(std::move(read.error()));
    file = std::move(*read);
  }
  // The reading before the headings' titles and the texts' parties were read.
  if (read_before) {
    ie::BankCsvProfile before = profile;
    before.field_titles = {};
    before.party_from_text = false;
    // An own account that is converted from the bank's account number was
    // not read then: the lines stood under the upload's account.
    if (!profile.field_titles.own_account_bank_code.empty()) before.own_account_column.reset();
    if (auto earlier = ie::parse_bank_csv(text, before, account_iban)) {
      *read_before = std::move(*earlier);
    }
  }
  return file;
}

// Whether two readings of one file hold the same statements and lines.
bool same_lines(const ie::BankStatementFile& a, const ie::BankStatementFile& b) {
  if (a.statements.size() != b.statements.size()) return false;
  for (std::size_t i = 0; i < a.statements.size(); ++i) {
    if (a.statements[i].entries.size() != b.statements[i].entries.size()) return false;
  }
  return true;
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

// Every line of every statement, as one long write of the company: the lines
// go in slices that give the write turn back, each stored line kept so that
// a failure (or the sweep after a stop) takes the whole upload back; lines
// stored so far show meanwhile. A line the company holds already is a
// duplicate, one the database refuses counts as failed. The own account is
// part of a line's identity, so each statement of a file with several
// accounts stores its own lines. `upload_account` is the account a CSV upload
// names: before CSV profiles read the own account from the file, every line
// was stored under it (occurrences counted over the whole file), so a line
// found under that earlier identity is a duplicate too. Likewise
// `read_before`, the file as the reader read it before it knew the banks' own
// forms of naming the other party and, for a CSV file, the titles of their
// headings (the same statements and lines): a line stored under the identity
// that reading gave it, with the statement's account or the upload's, is a
// duplicate.
storage::Result<StagingCounts> store_staging_lines(
    storage::Connection& conn, std::string_view company, const ie::BankStatementFile& file,
    const std::optional<std::string>& upload_account,
    const ie::BankStatementFile* read_before) {
  StagingCounts counts;
  struct Line {
    std::size_t statement;
    std::size_t entry;
  };
  std::vector<Line> lines;
  for (std::size_t s = 0; s < file.statements.size(); ++s) {
    for (std::size_t e = 0; e < file.statements[s].entries.size(); ++e) lines.push_back({s, e});
  }
  if (lines.empty()) return counts;
  std::vector<std::map<std::string, std::int64_t>> seen(file.statements.size());
  std::vector<std::map<std::string, std::int64_t>> seen_before(file.statements.size());
  std::map<std::string, std::int64_t> seen_as_uploaded;
  std::map<std::string, std::int64_t> seen_before_as_uploaded;

  auto write = storage::LongWrite::begin(conn, company, "statement_upload", kStatementWriteWait);
  if (!write) return storage::fail(std::move(write.error()));
  if (auto kept = write->capture("bank_staging_lines"); !kept) {
    return storage::fail(write->fail(std::move(kept.error())));
  }
  auto store_one = [&](storage::Connection& c, const Line& line) {
    const ie::BankStatement& statement = file.statements[line.statement];
    const ie::BankEntry& entry = statement.entries[line.entry];
    const bool own_account_from_file =
        upload_account &&
        staging_own_account(statement.account_iban) != staging_own_account(*upload_account);
    StagingIdentity identity = staging_identity_of(company, statement.account_iban, entry);
    identity.occurrence = seen[line.statement][staging_dedup_hash(identity)]++;
    std::optional<StagingIdentity> as_read_before;
    if (read_before) {
      const ie::BankStatement& before = read_before->statements[line.statement];
      as_read_before = staging_identity_of(company, before.account_iban, before.entries[line.entry]);
      as_read_before->occurrence =
          seen_before[line.statement][staging_dedup_hash(*as_read_before)]++;
      if (staging_dedup_hash(*as_read_before) == staging_dedup_hash(identity)) {
        as_read_before.reset();
      }
    }
    std::optional<StagingIdentity> as_uploaded;
    std::optional<StagingIdentity> before_as_uploaded;
    if (upload_account) {
      as_uploaded = staging_identity_of(company, *upload_account, entry);
      as_uploaded->occurrence = seen_as_uploaded[staging_dedup_hash(*as_uploaded)]++;
      if (read_before && own_account_from_file) {
        const ie::BankStatement& before = read_before->statements[line.statement];
        before_as_uploaded =
            staging_identity_of(company, *upload_account, before.entries[line.entry]);
        before_as_uploaded->occurrence =
            seen_before_as_uploaded[staging_dedup_hash(*before_as_uploaded)]++;
      }
    }
    auto known = stored_under_legacy_identity(c, identity);
    if (known && !*known && own_account_from_file) known = stored_under_identity(c, *as_uploaded);
    if (known && !*known && as_read_before) known = stored_under_identity(c, *as_read_before);
    if (known && !*known && before_as_uploaded) {
      known = stored_under_identity(c, *before_as_uploaded);
    }
    if (!known) {
      ++counts.failed;
      return;
    }
    if (*known) {
      ++counts.duplicates;
      return;
    }
    auto changed =
        insert_staging_line(c, company,
                            staging_row_of(entry, statement.account_iban,
                                           staging_dedup_hash(identity), statement.currency));
    if (!changed) {
      ++counts.failed;
    } else if (!*changed) {
      ++counts.duplicates;
    } else {
      ++counts.stored;
    }
  };
  auto done = write->in_batches(
      lines.size(), [&](std::size_t begin, std::size_t end) -> storage::Result<std::int64_t> {
        for (std::size_t i = begin; i < end; ++i) store_one(write->conn(), lines[i]);
        return static_cast<std::int64_t>(end - begin);
      });
  if (!done) return storage::fail(write->fail(std::move(done.error())));
  if (auto ok = write->finish(nullptr); !ok) {
    return storage::fail(write->fail(std::move(ok.error())));
  }
  return counts;
}

}  // namespace

std::uint64_t statement_entries_estimate(const ReaderChoice& choice, std::string_view data) {
  const auto occurrences = [&](std::string_view mark) {
    std::uint64_t n = 0;
    for (std::size_t at = data.find(mark); at != std::string_view::npos;
         at = data.find(mark, at + mark.size())) {
      ++n;
    }
    return n;
  };
  std::uint64_t entries = 0;
  if (choice.reader == StatementReader::Camt053) {
    // "<Ntry>" and "</Ntry>", with or without a namespace prefix.
    entries = (occurrences("Ntry>") + 1) / 2;
  } else if (choice.reader == StatementReader::Mt940) {
    entries = occurrences(":61:");
  } else {
    entries = occurrences("\n") + 1;
  }
  return std::max<std::uint64_t>(entries, 1);
}

storage::Result<std::uint64_t> statement_upload_estimate(storage::Connection& conn,
                                                         std::string_view company,
                                                         const ReaderChoice& choice,
                                                         std::string_view data) {
  std::uint64_t relations = 0;
  auto ok = conn.for_each("SELECT COUNT(*) FROM relations WHERE company_id = ?1",
                          {std::string(company)}, [&](const storage::Row& row) {
                            relations = static_cast<std::uint64_t>(
                                std::max<std::int64_t>(0, row.int64(0)));
                            return false;
                          });
  if (!ok) return std::unexpected(std::move(ok.error()));
  const std::uint64_t per_entry =
      choice.reader == StatementReader::Camt053 ? kCamtBytesPerEntry : kStatementBytesPerEntry;
  return data.size() * kStatementBytesPerFileByte +
         statement_entries_estimate(choice, data) * per_entry +
         relations * kStatementBytesPerRelation;
}

storage::Result<StagedStatementFile> stage_statement_file(
    storage::Connection& conn, std::string_view company, const ReaderChoice& choice,
    std::string_view data, const std::optional<std::string>& account_iban,
    const HoldStatementBytes& hold_open_items) {
  std::optional<ie::BankStatementFile> read_before;
  auto file = read_statement_file(conn, choice, data, account_iban.value_or(""), &read_before);
  if (!file) return storage::fail(std::move(file.error()));
  std::size_t entries = 0;
  for (const ie::BankStatement& statement : file->statements) entries += statement.entries.size();
  if (entries > kMaxUploadEntries) {
    return storage::fail(DomainError::validation("error.bank.too_many_lines|max=" +
                                                 std::to_string(kMaxUploadEntries)));
  }

  auto matcher = StagingMatcher::load_without_open_items(conn, company);
  if (!matcher) return storage::fail(std::move(matcher.error()));
  ie::OpenItemNeeds needs;
  for (ie::BankStatement& statement : file->statements) {
    matcher->propose_accounts(statement.entries, statement.account_iban);
    ie::add_open_item_needs(statement.entries, needs);
  }
  // Only the open items these lines can match, counted before they are read.
  std::shared_ptr<void> open_items_held;
  if (hold_open_items) {
    if (auto bytes = matchable_open_items_estimate(conn, company, needs)) {
      open_items_held = hold_open_items(*bytes);
    }
  }
  // Open items that cannot be read: lines are stored without them.
  std::vector<ie::OpenItemCandidate> open_items;
  if (auto loaded = load_matchable_open_item_candidates(conn, company, needs)) {
    open_items = std::move(*loaded);
  }
  needs = ie::OpenItemNeeds();
  for (ie::BankStatement& statement : file->statements) {
    ie::match_open_items(statement.entries, open_items);
  }
  std::vector<ie::OpenItemCandidate>().swap(open_items);

  const std::optional<std::string> upload_account = choice.reader == StatementReader::Csv
                                                        ? std::optional(account_iban.value_or(""))
                                                        : std::nullopt;
  if (choice.reader == StatementReader::Mt940) {
    if (auto earlier = ie::parse_mt940(data, ie::Mt940Reading::SubfieldsOnly)) {
      read_before = std::move(*earlier);
    }
  }
  if (read_before && !same_lines(*read_before, *file)) read_before.reset();
  auto counts = store_staging_lines(conn, company, *file, upload_account,
                                    read_before ? &*read_before : nullptr);
  if (!counts) return storage::fail(std::move(counts.error()));
  return StagedStatementFile{std::move(*file), *counts};
}

}  // namespace tallvane::banking
