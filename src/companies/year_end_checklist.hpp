// year-end checklist — the nine preparation steps of a fiscal year's close:
// the human confirmation per company, year and step (ticked, not applicable,
// notes) kept in `year_end_checklist`, and for six steps an automatic figure
// computed live from the other tables at every read. A figure whose query
// fails is unknown (none), never "done".
// Thread-safety: stateless; REQUIRES the connection to be the caller's own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::companies {

inline constexpr std::array<std::string_view, 9> CHECKLIST_STEP_KEYS = {
    "bank_imported",     "invoices_booked",        "inventory",
    "private_drawings",  "depreciation",           "prepayments",
    "vat_returns_filed", "annual_report_approved", "periods_closed"};

bool is_checklist_step(std::string_view key);

// The stored state of one step; a step without a row is all null, not N/A.
struct ChecklistEntry {
  std::optional<std::string> completed_at;
  std::optional<std::string> completed_by;
  std::optional<std::string> completed_by_name;
  bool marked_na = false;
  std::optional<std::string> notes;
};

// The live figures of one company and year; none where the read failed.
struct ChecklistFigures {
  std::optional<std::int64_t> unbooked_bank_lines;
  std::optional<std::int64_t> pending_mail;
  std::optional<std::int64_t> assets_missing_depreciation;
  std::optional<std::int64_t> depreciable_assets;
  // The quarterly and monthly returns filed over the fiscal year's days, and
  // whether every calendar quarter (monthly filer: month) overlapping them is.
  std::optional<std::int64_t> quarters_filed;
  std::optional<std::int64_t> months_filed;
  std::optional<bool> vat_returns_filed;
  std::optional<std::int64_t> closed_periods;
  std::optional<std::int64_t> all_periods;
  std::optional<std::string> drawings_balance;
};

using ChecklistEntries = std::map<std::string, ChecklistEntry, std::less<>>;

// The stored steps of the year by step key, each with the name of whoever
// ticked it (display name, else user name, else the id).
storage::Result<ChecklistEntries> load_checklist_entries(storage::Connection& conn,
                                                         std::string_view company_id,
                                                         std::int32_t year);

ChecklistFigures load_checklist_figures(storage::Connection& conn, std::string_view company_id,
                                        std::int32_t year);

// What a change of one step sets; an absent member keeps its stored value.
struct ChecklistStepChange {
  std::optional<bool> completed;
  std::optional<bool> marked_na;
  std::optional<std::string> notes;
};

// Reads, merges and stores one step in one write transaction; ticking
// records `user` and `now`. The answer carries the ticker's name.
storage::Result<ChecklistEntry> update_checklist_step(storage::Connection& conn,
                                                      const std::string& company, std::int32_t year,
                                                      const std::string& step_key,
                                                      const ChecklistStepChange& change,
                                                      const std::optional<std::string>& user,
                                                      const std::string& now);

}  // namespace tallvane::companies
