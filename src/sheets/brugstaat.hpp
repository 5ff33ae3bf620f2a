// sheets::brugstaat — the trial-balance (brugstaat) reader and the proposal
// of opening-balance corrections built from it. The reader finds, in the
// first sheet of an xlsx workbook, the fiscal year of the top rows, the
// header with its value columns (two lines, or one when the row under it
// already holds an account), the column of account numbers and the account
// rows with exact decimal amounts; the proposal turns the correction and
// year-end columns into at most two balanced bookings. Nothing here touches
// a database. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.hpp"
#include "sheets/xlsx_reader.hpp"

namespace tallvane::sheets {

struct ColumnMapping {
  std::optional<std::uint32_t> account_col;
  std::optional<std::uint32_t> interne_col;
  std::optional<std::uint32_t> correctie_begin_col;
  std::optional<std::uint32_t> vjp_col;
  std::optional<std::uint32_t> jaarrekening_col;
  std::optional<std::uint32_t> header_row;
};

struct AccountRow {
  std::uint32_t source_row = 0;
  std::string account_id;
  std::string description;
  std::optional<std::string> interne;
  std::optional<std::string> correctie_begin;
  std::optional<std::string> vjp;
  std::optional<std::string> jaarrekening;
};

struct ParsedSheet {
  ColumnMapping mapping;
  std::vector<AccountRow> rows;
  std::vector<std::string> warnings;
  std::optional<std::int32_t> detected_year;
};

std::optional<std::string> cell_text(const Cell& cell);
std::optional<std::string> match_brugstaat_header(std::string_view lower_text);
struct AccountCell {
  std::string account_id;
  std::string description;
};
std::optional<AccountCell> parse_account_cell(std::string_view text);
// `cell` is null when the column lies beyond the row.
std::optional<std::string> parse_amount_cell(const Cell* cell);

std::expected<ParsedSheet, std::string> detect_brugstaat_columns(const std::vector<Row>& rows);
std::expected<ParsedSheet, std::string> read_brugstaat_workbook(std::string bytes);

struct ProposalConfig {
  std::int32_t fiscal_year = 0;
  std::optional<std::string> journal_id;
  std::optional<std::string> tegen_rek_correctie;
  std::optional<std::string> tegen_rek_vjp;
  std::optional<std::string> date_correctie;
  std::optional<std::string> date_vjp;
  std::optional<std::uint32_t> correctie_col_override;
  std::optional<std::uint32_t> vjp_col_override;
  bool include_correctie = true;
  bool include_vjp = true;
};
core::json::Result<ProposalConfig> read_proposal_config(core::json::Value v);

struct ProposedLine {
  std::string account_id;
  std::string description;
  std::optional<std::string> debit;
  std::optional<std::string> credit;
};

struct ProposedEntry {
  std::string journal_id;
  std::string date;
  std::string description;
  std::vector<ProposedLine> lines;
};

struct Proposal {
  std::vector<ProposedEntry> entries;
  std::vector<std::string> warnings;
};

// The entries are dated `date_correctie` and `date_vjp`; the upload route
// fills them with the company's fiscal year's first and last day when the
// configuration names none (this reader, which knows no company, falls back
// to 1 January and 31 December of `fiscal_year`).
Proposal build_brugstaat_proposal(const ParsedSheet& sheet, const ProposalConfig& config);

void serialize_column_mapping(nlohmann::ordered_json& j, const ColumnMapping& m);
void serialize_account_row(nlohmann::ordered_json& j, const AccountRow& r);
void serialize_proposal(nlohmann::ordered_json& j, const Proposal& p);

}  // namespace tallvane::sheets
