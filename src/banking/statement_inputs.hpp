// What the statement upload needs besides the file: which reader a file goes
// to, the CSV profile, the encoding check of text files, the limits on what
// one upload may hold, and the matcher's inputs read from the company's data
// (relations, templates, fallback accounts, open items).
// Thread-safety: stateless; the Connection as the caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import_export/bank/csv_bank.hpp"
#include "import_export/bank/detect.hpp"
#include "import_export/bank/matcher.hpp"
#include "storage/db.hpp"
#include "storage/records/relation.hpp"

namespace tallvane::banking {

// Statement lines one upload may hold (all statements together), and the
// longest physical line of a CSV or MT940 file.
inline constexpr std::size_t kMaxUploadEntries = 50'000;
inline constexpr std::size_t kMaxUploadLineBytes = 64 * 1024;

enum class StatementReader : std::uint8_t { Csv, Mt940, Camt053 };

struct ReaderChoice {
  StatementReader reader = StatementReader::Csv;
  std::string profile_id;       // CSV only
  bool detect_profile = false;  // CSV without a named profile: the one that reads it
};

// The `format` query value when given, else what the file's content (then its
// name) shows; a CSV file without `format` gets the profile that reads it.
ReaderChoice choose_statement_reader(const std::optional<std::string>& format,
                                     std::string_view file_name, std::string_view data);

// Every stored profile a CSV file without `format` is tried with: the
// built-in ones in their order, then the users' by id ("camt053" names the
// XML format and is left out).
std::vector<import_export::bank::NamedCsvProfile> load_detectable_csv_profiles(
    storage::Connection& conn);

// None for well-formed UTF-8; else "invalid utf-8 sequence of {n} bytes from
// index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_fault(std::string_view bytes);

// The 1-based number of the first physical line longer than `max_bytes`.
std::optional<std::size_t> first_overlong_line(std::string_view text, std::size_t max_bytes);

// The stored profile of that id, or the default layout when there is none or
// the read fails.
import_export::bank::BankCsvProfile load_bank_csv_profile(storage::Connection& conn,
                                                          std::string_view profile_id);

// One candidate per relation, in the same order, with its account numbers.
std::vector<import_export::bank::RelationCandidate> relation_match_candidates(
    const std::vector<storage::Relation>& relations);

// A booking template row (match_iban, match_name_contains, lines,
// relation_id) as a candidate: none unless `lines` is a JSON array whose first
// element has a non-empty text account_id.
std::optional<import_export::bank::TemplateCandidate> template_match_from_row(
    const storage::Row& row);

// The company's templates with a bank match; a failing read gives none.
std::vector<import_export::bank::TemplateCandidate> load_template_candidates(
    storage::Connection& conn, std::string_view company_id);

// The account a line nothing else matched is proposed on: for money paid
// (`Debit`) the setting `default_debit_account` (built-in "47990"), for money
// received `default_credit_account` ("80002"), the company's value else
// company `default`'s; when the company's chart does not hold that account,
// for money paid the chart's general expense account, for money received its
// suspense account: money that comes in unexplained (a deposit back, a
// supplier's credit) is no one's turnover until it is sorted out. Empty (no
// proposal) when the setting is the empty text or the chart has no such
// account.
std::string fallback_account(storage::Connection& conn, std::string_view company_id,
                             import_export::bank::CreditDebit side);

// The account a bank's own charge is proposed on: the chart's bank costs
// account; empty when it has none (the charge then takes the fallback of
// money paid).
std::string bank_charge_account(storage::Connection& conn, std::string_view company_id);

}  // namespace tallvane::banking
