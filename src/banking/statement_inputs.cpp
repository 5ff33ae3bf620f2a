/*
 * Prepares what reading and matching a bank statement needs. One part picks the reader for an
 * upload and checks its bytes and line lengths; another builds CSV profiles from bank_profiles
 * rows; the last gathers the relations, templates and fallback accounts that StagingMatcher
 * proposes from. The profile and template loaders do not report a failed query: they give the
 * default profile or an empty list instead.
 */
#include "banking/statement_inputs.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "banking/bank_profiles.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "storage/chart_accounts.hpp"
#include "storage/settings.hpp"

namespace tallvane::banking {

namespace {

// A stored column number; out of range gives a column no line has, so the
// reader reports the column as missing rather than reading another one.
std::uint32_t profile_column_number(std::int64_t stored) {
  // The check comes before the cast because narrowing could land on a real column: 4294967296
  // would turn into column 0. Here it gives 4294967295, while a stored 3 stays 3.
  if (stored < 0 || stored > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(stored);
}

// NULL means the profile has no such column. A stored number out of range is still a column, one
// that no line has, so the two cases stay apart.
std::optional<std::uint32_t> optional_profile_column(const storage::Row& row,
                                                     std::string_view name) {
  auto v = row.integer(name);
  if (!v) return std::nullopt;
  return profile_column_number(*v);
}

// Length of the UTF-8 sequence a lead byte starts (0: not a lead byte), and
// the range its second byte must lie in.
struct Utf8Lead {
  std::size_t width = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
};

// The narrowed second-byte ranges follow the UTF-8 standard: after E0 and F0 they shut out
// overlong forms, after ED the surrogates, after F4 code points above U+10FFFF. The test for ED
// must stand before the E1 to EF range, which contains it. Continuation bytes, C0, C1 and F5
// upwards fall through to width 0.
Utf8Lead utf8_lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

}  // namespace

// A format named by the caller wins and the data is not looked at; detection by file name and
// content runs only when none is given.
ReaderChoice choose_statement_reader(const std::optional<std::string>& format,
                                     std::string_view file_name, std::string_view data) {
  if (format) {
    if (*format == "mt940") return {StatementReader::Mt940, {}};
    if (*format == "camt053") return {StatementReader::Camt053, {}};
    // The prefix is cut off to leave the profile id: "csv_abc" gives "abc". A text without it,
    // such as "abc" or plain "csv", is taken whole as the id below.
    if (format->size() > 3 && format->starts_with("csv_")) {
      return {StatementReader::Csv, format->substr(4)};
    }
    return {StatementReader::Csv, *format};
  }
  const auto detected = import_export::bank::detect_statement_format(file_name, data);
  if (detected == import_export::bank::StatementFormat::Mt940) return {StatementReader::Mt940, {}};
  if (detected == import_export::bank::StatementFormat::Camt053) {
    return {StatementReader::Camt053, {}};
  }
  // This is the only return that passes true as the third value: no format was named and detection
  // found neither MT940 nor CAMT.053, so the empty profile id is not a caller's choice.
  return {StatementReader::Csv, {}, true};
}

// Gives a message for the first fault, or nothing when the bytes are valid UTF-8; empty input is
// valid. Indexes count bytes from 0.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8_lead_of(b);
    if (lead.width == 0) {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k < lead.width; ++k) {
      // Tested before the byte is read, so a sequence cut off by the end of the data is reported
      // as incomplete: 41 E2 82 gives index 1.
      if (i + k >= bytes.size()) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      // Only the second byte has a range that depends on the lead byte; later ones may be anything
      // from 80 to BF.
      const unsigned char low = k == 1 ? lead.second_low : 0x80;
      const unsigned char high = k == 1 ? lead.second_high : 0xBF;
      if (c < low || c > high) {
        // The number k is how many bytes were good before the bad one: in 41 E2 82 41 the sequence
        // starts at index 1 and breaks at its third byte, giving 2 bytes from index 1.
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
               std::to_string(i);
      }
    }
    i += lead.width;
  }
  return std::nullopt;
}

// Gives the number, counted from 1, of the first line longer than max_bytes. The newline is not
// counted but a carriage return before it is, and a line of exactly max_bytes passes. For "ab",
// newline, "abcd" and a limit of 3 the result is 2.
std::optional<std::size_t> first_overlong_line(std::string_view text, std::size_t max_bytes) {
  std::size_t line = 1;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > max_bytes) return line;
    // After the last line this becomes size + 1, which ends the loop; the <= in its condition
    // still lets an empty text or the empty piece after a final newline be looked at.
    start = end + 1;
    ++line;
  }
  return std::nullopt;
}

namespace {

import_export::bank::BankCsvProfile csv_profile_from_row(const storage::Row& r) {
  // Starting from the default profile gives the fields that no column below sets a defined value.
  import_export::bank::BankCsvProfile profile = import_export::bank::default_csv_profile();
  const std::string delimiter = r.str("delimiter");
  // Only the first byte of the stored delimiter counts, and an empty one means a comma, as front()
  // must not be called on empty text.
  profile.delimiter = delimiter.empty() ? ',' : delimiter.front();
  import_export::bank::set_profile_header_lines(profile, r.int64("has_header"));
  profile.date_column = profile_column_number(r.int64("date_column"));
  profile.date_format = r.str("date_format");
  profile.amount_column = profile_column_number(r.int64("amount_column"));
  profile.description_column = profile_column_number(r.int64("description_column"));
  profile.counterparty_name_column = optional_profile_column(r, "counterparty_name_column");
  profile.counterparty_iban_column = optional_profile_column(r, "counterparty_iban_column");
  profile.reference_column = optional_profile_column(r, "reference_column");
  profile.amount_is_signed = r.int64("amount_is_signed") != 0;
  profile.credit_debit_column = optional_profile_column(r, "credit_debit_column");
  profile.own_account_column = optional_profile_column(r, "own_account_column");
  profile.description_titles = bank_profile_description_titles(r);
  // The titles of the banks' headings go with the seeded rows only: a
  // profile a user saved reads the columns as saved.
  if (r.int64("is_builtin") != 0) {
    profile.field_titles = import_export::bank::builtin_csv_field_titles(r.str("id"));
  }
  return profile;
}

}  // namespace

import_export::bank::BankCsvProfile load_bank_csv_profile(storage::Connection& conn,
                                                          std::string_view profile_id) {
  auto row = conn.query_one("SELECT * FROM bank_profiles WHERE id = ?1", {std::string(profile_id)});
  // A failed query and an unknown id end the same way, in the default profile, so the caller
  // cannot tell them apart from the result.
  if (!row || !*row) return import_export::bank::default_csv_profile();
  return csv_profile_from_row(**row);
}

std::vector<import_export::bank::NamedCsvProfile> load_detectable_csv_profiles(
    storage::Connection& conn) {
  std::vector<import_export::bank::NamedCsvProfile> out;
  // Built-in profiles come first, in rowid order. For the others the CASE yields NULL, so they tie
  // there and are sorted by id, which keeps the order stable between calls. The camt053 row is
  // left out because it is no CSV layout.
  auto rows = conn.query(
      "SELECT * FROM bank_profiles WHERE id <> 'camt053' "
      "ORDER BY is_builtin DESC, CASE WHEN is_builtin = 1 THEN rowid END, id");
  if (!rows) return out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.push_back({row.str("id"), csv_profile_from_row(row)});
  return out;
}

std::vector<import_export::bank::RelationCandidate> relation_match_candidates(
    const std::vector<storage::Relation>& relations) {
  std::vector<import_export::bank::RelationCandidate> out;
  out.reserve(relations.size());
  for (const storage::Relation& relation : relations) {
    // A relation without bank accounts is kept with an empty number list, so its name can still be
    // matched.
    import_export::bank::RelationCandidate c{relation.id, relation.name, {}};
    c.account_numbers.reserve(relation.bank_accounts.size());
    for (const auto& account : relation.bank_accounts)
      c.account_numbers.push_back(account.account_nr);
    out.push_back(std::move(c));
  }
  return out;
}

// Only the first booking line decides the proposed account: lines with account_id "4100" and then
// "1500" give "4100". A template whose lines are missing, malformed or without a text account
// there gives nothing.
std::optional<import_export::bank::TemplateCandidate> template_match_from_row(
    const storage::Row& row) {
  const auto lines_text = row.text("lines");
  if (!lines_text) return std::nullopt;
  // With exceptions switched off, broken JSON gives a discarded value that is not an array, so the
  // next check turns it away. That check also keeps front() from being called on an empty array.
  const nlohmann::json lines = nlohmann::json::parse(*lines_text, nullptr, false);
  if (!lines.is_array() || lines.empty()) return std::nullopt;
  const nlohmann::json& first = lines.front();
  if (!first.is_object()) return std::nullopt;
  const auto account = first.find("account_id");
  if (account == first.end() || !account->is_string()) return std::nullopt;
  std::string account_id = account->get<std::string>();
  if (account_id.empty()) return std::nullopt;
  return import_export::bank::TemplateCandidate{std::move(account_id), row.text("match_iban"),
                                                row.text("match_name_contains"),
                                                row.text("relation_id")};
}

std::vector<import_export::bank::TemplateCandidate> load_template_candidates(
    storage::Connection& conn, std::string_view company_id) {
  std::vector<import_export::bank::TemplateCandidate> out;
  // A template with neither an IBAN nor a name to match on is left out by the query, as it has
  // nothing to compare with a line.
  auto rows = conn.query(
      "SELECT match_iban, match_name_contains, lines, relation_id FROM booking_templates "
      "WHERE company_id = ?1 AND (match_iban IS NOT NULL OR match_name_contains IS NOT NULL)",
      {std::string(company_id)});
  if (!rows) return out;
  for (const storage::Row& row : *rows) {
    if (auto c = template_match_from_row(row)) out.push_back(std::move(*c));
  }
  return out;
}

std::string fallback_account(storage::Connection& conn, std::string_view company_id,
                             import_export::bank::CreditDebit side) {
  const bool paid = side == import_export::bank::CreditDebit::Debit;
  const std::string account =
      paid ? storage::setting_get(conn, company_id, "default_debit_account", "47990")
           : storage::setting_get(conn, company_id, "default_credit_account", "80002");
  if (account.empty()) return account;
  // The configured account has to be in the company's chart; otherwise the chart's general expense
  // account stands in for money paid and its suspense account for money received. If that gives
  // none either, the result is empty, which StagingMatcher::propose_accounts turns into no
  // proposal.
  return storage::account_in_chart_or(
             conn, company_id, account,
             [&] {
               return paid ? storage::chart_general_expense_account(conn, company_id)
                           : storage::chart_suspense_account(conn, company_id);
             })
      .value_or("");
}

std::string bank_charge_account(storage::Connection& conn, std::string_view company_id) {
  // Empty text stands for a chart without a bank costs account.
  return storage::chart_bank_costs_account(conn, company_id).value_or("");
}

}  // namespace tallvane::banking
