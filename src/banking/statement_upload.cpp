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
#include <set>
#include <string>
#include <tuple>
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
// The lines an upload decides without giving the write turn back: their
// look-ups take milliseconds whatever the company holds.
constexpr std::size_t kLinesDecidedInTurn = 32;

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

// `earlier_reading` (CSV only) gets the file as an earlier version of the
// reader read it, before it knew the banks' headings and texts (the identity
// its lines were stored under then), when that reading succeeds.
storage::Result<ie::BankStatementFile> read_statement_file(
    storage::Connection& conn, const ReaderChoice& choice, std::string_view data,
    std::string_view account_iban, std::optional<ie::BankStatementFile>* earlier_reading) {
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
  if (earlier_reading) {
    ie::BankCsvProfile before = profile;
    before.field_titles = {};
    before.party_from_text = false;
    // An own account that is converted from the bank's account number was
    // not read then: the lines stood under the upload's account.
    if (!profile.field_titles.own_account_bank_code.empty()) before.own_account_column.reset();
    if (auto earlier = ie::parse_bank_csv(text, before, account_iban)) {
      *earlier_reading = std::move(*earlier);
    }
  }
  return file;
}

using RowId = std::optional<std::int64_t>;

// The row stored under `hash`, if any.
storage::Result<RowId> row_under(storage::Connection& conn, std::string_view company,
                                 const std::string& hash) {
  auto row =
      conn.query_one("SELECT id FROM bank_staging_lines WHERE company_id = ?1 AND dedup_hash = ?2",
                     {std::string(company), hash});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return RowId();
  return RowId((*row)->int64(0));
}

// The row of the line stored before the own account took part in the
// identity: a row under the old hash of the same own account.
storage::Result<RowId> row_under_legacy_identity(storage::Connection& conn,
                                                 const StagingIdentity& identity) {
  auto row = conn.query_one(
      "SELECT id, bank_account_iban FROM bank_staging_lines WHERE company_id = ?1 AND "
      "dedup_hash = ?2",
      {identity.company_id, staging_legacy_dedup_hash(identity)});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row || staging_own_account((*row)->text(1).value_or("")) != identity.own_account) {
    return RowId();
  }
  return RowId((*row)->int64(0));
}

// The row of the line stored under `identity` (its hash, or the old one).
storage::Result<RowId> row_under_identity(storage::Connection& conn,
                                          const StagingIdentity& identity) {
  auto row = row_under(conn, identity.company_id, staging_dedup_hash(identity));
  if (!row || *row) return row;
  return row_under_legacy_identity(conn, identity);
}

// What a line's date, side and amount are, as stored.
using MovementKey = std::tuple<std::string, std::string, std::string>;

MovementKey movement_key(const ie::BankEntry& entry) {
  return {entry.date.to_string(), std::string(ie::credit_debit_name(entry.credit_debit)),
          staging_amount_text(entry.amount)};
}

// A line of the earlier reading of the file, with the occurrences its
// identities counted: within its statement there, and over the whole file
// under the upload's account.
struct EarlierLine {
  const ie::BankStatement* statement = nullptr;
  const ie::BankEntry* entry = nullptr;
  std::int64_t occurrence = 0;
  std::int64_t occurrence_as_uploaded = 0;
};

// Pairs each line of `file` with the line of `before` it came from (an
// index into `earlier`, which it fills). Both readings read the same lines
// of the file in file order, but may split them into statements otherwise
// (one account or several) or read fewer of them; so a line is paired by its
// place among the lines of its date, side and amount in the whole file, and
// only where both readings hold the same number of those.
std::vector<std::optional<std::size_t>> pair_with_earlier_reading(
    std::string_view company, const ie::BankStatementFile& file, const ie::BankStatementFile& before,
    const std::optional<std::string>& upload_account, std::vector<EarlierLine>& earlier) {
  std::map<MovementKey, std::vector<std::size_t>> by_key;
  std::map<std::string, std::int64_t> seen_as_uploaded;
  for (const ie::BankStatement& statement : before.statements) {
    std::map<std::string, std::int64_t> seen;
    for (const ie::BankEntry& entry : statement.entries) {
      EarlierLine line{&statement, &entry};
      line.occurrence =
          seen[staging_dedup_hash(staging_identity_of(company, statement.account_iban, entry))]++;
      if (upload_account) {
        line.occurrence_as_uploaded = seen_as_uploaded[staging_dedup_hash(
            staging_identity_of(company, *upload_account, entry))]++;
      }
      by_key[movement_key(entry)].push_back(earlier.size());
      earlier.push_back(line);
    }
  }
  std::map<MovementKey, std::size_t> now_count;
  for (const ie::BankStatement& statement : file.statements) {
    for (const ie::BankEntry& entry : statement.entries) ++now_count[movement_key(entry)];
  }
  std::vector<std::optional<std::size_t>> paired;
  std::map<MovementKey, std::size_t> rank;
  for (const ie::BankStatement& statement : file.statements) {
    for (const ie::BankEntry& entry : statement.entries) {
      const MovementKey key = movement_key(entry);
      const std::size_t k = rank[key]++;
      const auto found = by_key.find(key);
      if (found == by_key.end() || found->second.size() != now_count[key]) {
        paired.emplace_back();
      } else {
        paired.emplace_back(found->second[k]);
      }
    }
  }
  return paired;
}

// A row stored before this upload on a line's date, side and amount.
struct StoredCandidate {
  std::int64_t id = 0;
  std::string own_account;
  StagingLineTexts texts;
  // Its texts as last made ready, and the own accounts they were made ready
  // under: a row is compared with every line of its date, side and amount.
  std::string read_under;
  std::optional<StagingTextsReading> reading;
};

// `own_accounts` as one text, to tell which readings were made under them.
std::string own_accounts_key(const std::vector<std::string>& own_accounts) {
  std::string key;
  for (const std::string& account : own_accounts) {
    key += account;
    key += '\n';
  }
  return key;
}

StagingLineTexts texts_of(const ie::BankEntry& entry) {
  return StagingLineTexts{entry.description, entry.counterparty_name.value_or(""),
                          entry.counterparty_iban.value_or(""),
                          staging_entry_reference(entry).value_or("")};
}

// Every line of every statement, as one long write of the company: the lines
// go in slices that give the write turn back, each stored line kept so that
// a failure (or the sweep after a stop) takes the whole upload back; lines
// stored so far show meanwhile. A line the company holds already is a
// duplicate, one the database refuses counts as failed. The own account is
// part of a line's identity, so each statement of a file with several
// accounts stores its own lines.
//
// A line read now may have been stored by an earlier version of the readers
// under the identity that version's reading gave it; each stored row stands
// for one line of the upload at most. In turn:
// - the identities it has now: its hash, the hash before the own account
//   took part, and, for a CSV upload naming `upload_account`, the identity
//   under that account (before CSV profiles read the own account from the
//   file, every line was stored under it, occurrences counted over the file);
// - the identities of `earlier_reading`, the file as an earlier version of
//   the reader read it, before it knew the banks' own forms of naming the
//   other party and, for a CSV file, the titles of their headings: the line
//   it came from, with its statement's account or the upload's;
// - a row stored before this upload on the same date, side and amount, of
//   the same own account (or the upload's), whose texts are the line's read
//   another way (staging_texts_read_alike): first those whose texts are the
//   same but for case, blanks and punctuation, then those whose texts lie
//   within the other's. Bank feed rows never: their twins are booked apart.
// `waiter` is who uploads, for his place in his company's long writes' line.
storage::Result<StagingCounts> store_staging_lines(
    storage::Connection& conn, std::string_view company, const ie::BankStatementFile& file,
    const std::optional<std::string>& upload_account,
    const ie::BankStatementFile* earlier_reading, std::string_view waiter) {
  StagingCounts counts;
  struct Line {
    std::size_t statement;
    std::size_t entry;
    std::string hash{};  // its identity's
    enum class Outcome : std::uint8_t { New, Known, Failed } outcome = Outcome::New;
  };
  using Outcome = Line::Outcome;
  std::vector<Line> lines;
  for (std::size_t s = 0; s < file.statements.size(); ++s) {
    for (std::size_t e = 0; e < file.statements[s].entries.size(); ++e) {
      lines.push_back({s, e});
    }
  }
  if (lines.empty()) return counts;

  auto write =
      storage::LongWrite::begin(conn, company, "statement_upload", kStatementWriteWait, waiter);
  if (!write) return storage::fail(std::move(write.error()));
  if (auto kept = write->capture("bank_staging_lines"); !kept) {
    return storage::fail(write->fail(std::move(kept.error())));
  }
  storage::Connection& c = write->conn();
  // Only rows stored before this upload can be its lines read another way.
  auto last_row = c.query_one(
      "SELECT COALESCE(MAX(id), 0) FROM bank_staging_lines WHERE company_id = ?1",
      {std::string(company)});
  if (!last_row) return storage::fail(write->fail(std::move(last_row.error())));
  const std::int64_t stored_before = *last_row ? (*last_row)->int64(0) : 0;
  // Deciding which lines the company holds already only reads, and against
  // a company's many stored lines it takes long: it runs without the write
  // turn, so other companies' writers never wait for it. The company's other
  // long writes still wait for this one, and what a writer of its own
  // stores meanwhile is a line of the current reading, which the insert's
  // own identity check still finds. An upload of a few lines decides them
  // at once with the turn held: a pause would commit its registration, and
  // every read of the company under way then would meet a long write that
  // came and went.
  const bool pauses = lines.size() > kLinesDecidedInTurn;
  if (pauses) {
    if (auto paused = write->pause(); !paused) {
      return storage::fail(write->fail(std::move(paused.error())));
    }
  }

  std::vector<EarlierLine> earlier;
  std::vector<std::optional<std::size_t>> paired;
  if (earlier_reading) {
    paired = pair_with_earlier_reading(company, file, *earlier_reading, upload_account, earlier);
  }
  std::set<std::int64_t> claimed;
  std::vector<std::map<std::string, std::int64_t>> seen(file.statements.size());
  std::map<std::string, std::int64_t> seen_as_uploaded;
  std::vector<std::map<std::string, std::int64_t>> seen_as_written(file.statements.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Line& line = lines[i];
    const ie::BankStatement& statement = file.statements[line.statement];
    const ie::BankEntry& entry = statement.entries[line.entry];
    StagingIdentity identity = staging_identity_of(company, statement.account_iban, entry);
    identity.occurrence = seen[line.statement][staging_dedup_hash(identity)]++;
    line.hash = staging_dedup_hash(identity);
    const bool own_account_from_file =
        upload_account &&
        staging_own_account(statement.account_iban) != staging_own_account(*upload_account);
    std::vector<StagingIdentity> others;
    // A line stored before the reader wrote the file's account as its IBAN
    // is stored under the account as the file wrote it.
    if (statement.account_as_written) {
      StagingIdentity as_written =
          staging_identity_of(company, *statement.account_as_written, entry);
      as_written.occurrence = seen_as_written[line.statement][staging_dedup_hash(as_written)]++;
      others.push_back(std::move(as_written));
    }
    if (upload_account) {
      StagingIdentity as_uploaded = staging_identity_of(company, *upload_account, entry);
      as_uploaded.occurrence = seen_as_uploaded[staging_dedup_hash(as_uploaded)]++;
      if (own_account_from_file) others.push_back(std::move(as_uploaded));
    }
    if (i < paired.size() && paired[i]) {
      const EarlierLine& before = earlier[*paired[i]];
      others.push_back(staging_identity_of(company, before.statement->account_iban, *before.entry));
      others.back().occurrence = before.occurrence;
      if (own_account_from_file) {
        others.push_back(staging_identity_of(company, *upload_account, *before.entry));
        others.back().occurrence = before.occurrence_as_uploaded;
      }
    }
    // A row stands for one line of the upload at most, and an identity the
    // line was looked up under already is not looked up again.
    std::set<std::string> asked{line.hash};
    auto known = row_under_identity(c, identity);
    if (known && *known && claimed.contains(**known)) *known = std::nullopt;
    for (std::size_t k = 0; k < others.size() && known && !*known; ++k) {
      if (!asked.insert(staging_dedup_hash(others[k])).second) continue;
      known = row_under_identity(c, others[k]);
      if (known && *known && claimed.contains(**known)) *known = std::nullopt;
    }
    if (!known) {
      line.outcome = Outcome::Failed;
    } else if (*known) {
      line.outcome = Outcome::Known;
      claimed.insert(**known);
    }
  }

  // The rows stored before this upload on the dates, sides and amounts of
  // the lines not found yet, each date, side and amount with its rows in the
  // order they were stored.
  std::set<MovementKey> open_keys;
  std::string first_date;
  std::string last_date;
  for (const Line& line : lines) {
    if (line.outcome != Outcome::New) continue;
    MovementKey key = movement_key(file.statements[line.statement].entries[line.entry]);
    const std::string& date = std::get<0>(key);
    if (first_date.empty() || date < first_date) first_date = date;
    if (date > last_date) last_date = date;
    open_keys.insert(std::move(key));
  }
  std::map<MovementKey, std::vector<StoredCandidate>> candidates;
  if (!open_keys.empty()) {
    auto read = c.for_each(
        "SELECT id, statement_date, debit_credit, amount, description, counterparty_name, "
        "counterparty_iban, bank_account_iban, entry_reference FROM bank_staging_lines "
        "WHERE company_id = ?1 AND id <= ?2 AND statement_date BETWEEN ?3 AND ?4 AND "
        "substr(dedup_hash, 1, 5) <> 'psd2:' ORDER BY id",
        {std::string(company), stored_before, first_date, last_date},
        [&](const storage::Row& row) {
          const std::int64_t id = row.int64(0);
          MovementKey key{row.text(1).value_or(""), row.text(2).value_or(""),
                          row.text(3).value_or("")};
          if (claimed.contains(id) || !open_keys.contains(key)) return true;
          candidates[std::move(key)].push_back(StoredCandidate{
              id, row.text(7).value_or(""),
              StagingLineTexts{row.text(4).value_or(""), row.text(5).value_or(""),
                               row.text(6).value_or(""), row.text(8).value_or("")},
              {},
              std::nullopt});
          return true;
        });
    if (!read) {
      for (Line& line : lines) {
        if (line.outcome == Outcome::New) line.outcome = Outcome::Failed;
      }
    }
  }
  // A line is compared only with the rows of its own date, side and amount,
  // so each of those is worked through on its own (its lines in the order
  // they came, first for the same texts, then for texts within the other's)
  // and its rows and their readings let go after: an upload beside many
  // stored rows holds the readings of one date, side and amount at a time.
  std::map<MovementKey, std::vector<std::size_t>> lines_of;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].outcome != Outcome::New) continue;
    MovementKey key = movement_key(file.statements[lines[i].statement].entries[lines[i].entry]);
    if (candidates.contains(key)) lines_of[std::move(key)].push_back(i);
  }
  for (const auto& [movement, in_bucket] : lines_of) {
    const auto bucket = candidates.find(movement);
    for (const TextAgreement agreement : {TextAgreement::Same, TextAgreement::Contained}) {
      for (const std::size_t index : in_bucket) {
        Line& line = lines[index];
        if (line.outcome != Outcome::New) continue;
        const ie::BankStatement& statement = file.statements[line.statement];
        const ie::BankEntry& entry = statement.entries[line.entry];
        const StagingLineTexts read_texts = texts_of(entry);
        std::map<std::string, StagingTextsReading> line_readings;
        for (StoredCandidate& row : bucket->second) {
          if (claimed.contains(row.id)) continue;
          const bool same_account =
              staging_own_accounts_alike(row.own_account, statement.account_iban) ||
              (upload_account && staging_own_accounts_alike(row.own_account, *upload_account));
          if (!same_account) continue;
          std::vector<std::string> own_accounts{statement.account_iban, row.own_account};
          if (upload_account) own_accounts.push_back(*upload_account);
          const std::string key = own_accounts_key(own_accounts);
          if (!row.reading || row.read_under != key) {
            row.reading = read_staging_texts(row.texts, own_accounts);
            row.read_under = key;
          }
          auto line_reading = line_readings.find(key);
          if (line_reading == line_readings.end()) {
            line_reading =
                line_readings.emplace(key, read_staging_texts(read_texts, own_accounts)).first;
          }
          if (!staging_readings_alike(*row.reading, line_reading->second, agreement)) continue;
          claimed.insert(row.id);
          line.outcome = Outcome::Known;
          break;
        }
      }
    }
    candidates.erase(bucket);
  }

  if (pauses) {
    if (auto resumed = write->resume(); !resumed) {
      return storage::fail(write->fail(std::move(resumed.error())));
    }
  }
  auto store_one = [&](storage::Connection& conn_in_slice, const Line& line) {
    if (line.outcome == Outcome::Failed) {
      ++counts.failed;
      return;
    }
    if (line.outcome == Outcome::Known) {
      ++counts.duplicates;
      return;
    }
    const ie::BankStatement& statement = file.statements[line.statement];
    const ie::BankEntry& entry = statement.entries[line.entry];
    auto changed = insert_staging_line(
        conn_in_slice, company,
        staging_row_of(entry, statement.account_iban, line.hash,
                       statement.currency));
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
    const HoldStatementBytes& hold_open_items, std::string_view waiter) {
  std::optional<ie::BankStatementFile> earlier_reading;
  auto file = read_statement_file(conn, choice, data, account_iban.value_or(""), &earlier_reading);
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
      earlier_reading = std::move(*earlier);
    }
  }
  auto counts = store_staging_lines(conn, company, *file, upload_account,
                                    earlier_reading ? &*earlier_reading : nullptr, waiter);
  if (!counts) return storage::fail(std::move(counts.error()));
  return StagedStatementFile{std::move(*file), *counts};
}

}  // namespace tallvane::banking
