// year-end checklist — the nine preparation steps of a fiscal year's close:
// the human confirmation per company, year and step (ticked, not applicable,
// notes) kept in `year_end_checklist`, and for six steps an automatic figure
// computed live from the other tables at every read. A figure whose query
// fails is unknown: its verdict is null, never "done".
// Ticking a step needs company access and `booking.review` there.
// Thread-safety: stateless; any handler thread may run it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/json_write.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::yearend {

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
  std::optional<std::int64_t> quarters_filed;
  std::optional<std::int64_t> months_filed;
  std::optional<std::int64_t> closed_periods;
  std::optional<std::int64_t> all_periods;
  std::optional<std::string> drawings_balance;
};

// The nine step objects in list order, from the stored entries (by step key)
// and the figures.
core::json::Json checklist_steps(const std::map<std::string, ChecklistEntry, std::less<>>& entries,
                                 const ChecklistFigures& figures);

http::Response get_year_end_checklist(const AppState& state, http::Request& request);
http::Response update_year_end_checklist_step(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::yearend
