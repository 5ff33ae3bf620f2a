/*
 * Answers the year-end checklist and stores changes to its steps. A read joins two sources: the
 * entries people confirmed, and figures computed from the books; checklist_steps merges them per
 * key in the order of the key list. An update touches the confirmed entry alone, so a step's
 * automatic verdict and its confirmation can disagree. Throughout, a null verdict means unknown or
 * not judged, which is different from false.
 */
#include "api/routes/yearend/checklist.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/yearend/year_path.hpp"
#include "companies/year_end_checklist.hpp"
#include "core/json_reader.hpp"

namespace tallvane::api::routes::yearend {

namespace {

using core::json::Json;
using storage::DomainError;

Json count_or_null(const std::optional<std::int64_t>& n) { return n ? Json(*n) : Json(nullptr); }

// A verdict from counts that were both read; unknown (null) otherwise.
Json verdict(bool (*rule)(std::int64_t, std::int64_t), const std::optional<std::int64_t>& a,
             const std::optional<std::int64_t>& b) {
  // Returning null here keeps a failed count from being compared as if it were zero.
  if (!a || !b) return nullptr;
  return rule(*a, *b);
}

// Shared by the list and the update answer, so both show an entry with the same fields. Missing
// values are written as null, not left out.
void write_entry(Json& obj, const tallvane::companies::ChecklistEntry& e) {
  core::json::set_or_null(obj, "completed_at", e.completed_at);
  core::json::set_or_null(obj, "completed_by", e.completed_by);
  core::json::set_or_null(obj, "completed_by_name", e.completed_by_name);
  obj["marked_na"] = e.marked_na;
  core::json::set_or_null(obj, "notes", e.notes);
}

// Optional flags keep "not sent" apart from "sent as false"; both cases reach
// update_checklist_step as they came.
struct ChecklistStepBody {
  std::optional<std::string> company_id;
  std::optional<bool> completed;
  std::optional<bool> marked_na;
  std::optional<std::string> notes;
};

core::json::Result<ChecklistStepBody> read_ChecklistStepBody(core::json::Value v) {
  ChecklistStepBody b;
  core::json::RecordReader r("ChecklistStepBody");
  r.optional("company_id", b.company_id);
  r.optional("completed", b.completed);
  r.optional("marked_na", b.marked_na);
  r.optional("notes", b.notes);
  return r.read(v, b);
}

}  // namespace

Json checklist_steps(const tallvane::companies::ChecklistEntries& entries,
                     const tallvane::companies::ChecklistFigures& f) {
  Json steps = Json::array();
  for (std::string_view key : tallvane::companies::CHECKLIST_STEP_KEYS) {
    Json step = Json::object();
    step["key"] = key;
    const auto it = entries.find(key);
    // A step without a stored entry gets a default one, so clients see the same fields for it with
    // nothing confirmed.
    write_entry(step, it == entries.end() ? tallvane::companies::ChecklistEntry{} : it->second);
    // Both stay null for a key that no branch below handles; such a step rests on its confirmation
    // alone.
    Json status = nullptr;
    Json detail = nullptr;
    // 0 gives true, 3 gives false and an unread count gives null.
    const auto none_pending = [](const std::optional<std::int64_t>& n) -> Json {
      return n ? Json(*n == 0) : Json(nullptr);
    };
    if (key == "bank_imported") {
      status = none_pending(f.unbooked_bank_lines);
      detail = Json::object();
      detail["pending"] = count_or_null(f.unbooked_bank_lines);
    } else if (key == "invoices_booked") {
      status = none_pending(f.pending_mail);
      detail = Json::object();
      detail["pending"] = count_or_null(f.pending_mail);
    } else if (key == "depreciation") {
      detail = Json::object();
      // Three cases. An unknown asset count leaves the verdict null and shows null counts. With 4
      // assets and 0 missing the verdict is true, with 1 missing it is false. With 0 assets there
      // is nothing to judge: the verdict stays null and no_assets says why.
      if (!f.depreciable_assets || *f.depreciable_assets > 0) {
        if (f.depreciable_assets) status = none_pending(f.assets_missing_depreciation);
        detail["assets_total"] = count_or_null(f.depreciable_assets);
        detail["assets_missing_depreciation"] = count_or_null(f.assets_missing_depreciation);
      } else {
        detail["no_assets"] = true;
      }
    } else if (key == "periods_closed") {
      // At least one period must exist: 12 closed of 12 is true, 11 of 12 is false, and 0 of 0 is
      // false, where the comparison alone would call an empty year closed. The plus sign turns the
      // lambda into the plain function pointer that verdict takes.
      status = verdict(
          +[](std::int64_t closed, std::int64_t all) { return all > 0 && closed >= all; },
          f.closed_periods, f.all_periods);
      detail = Json::object();
      detail["closed"] = count_or_null(f.closed_periods);
      detail["total"] = count_or_null(f.all_periods);
    } else if (key == "vat_returns_filed") {
      // The verdict arrives ready-made; the two counts below are shown for information and do not
      // influence it.
      if (f.vat_returns_filed) status = *f.vat_returns_filed;
      detail = Json::object();
      detail["quarters_filed"] = count_or_null(f.quarters_filed);
      detail["months_filed"] = count_or_null(f.months_filed);
    } else if (key == "private_drawings") {
      // Shows the balance without a verdict, so auto_status stays null here.
      detail = Json::object();
      core::json::set_or_null(detail, "account_balance", f.drawings_balance);
    }
    step["auto_status"] = std::move(status);
    step["auto_detail"] = std::move(detail);
    steps.push_back(std::move(step));
  }
  return steps;
}

http::Response get_year_end_checklist(const AppState& state, http::Request& request) {
  const auto year = path_year(request);
  if (!year) return year.error();
  auto query = read_query_record(request, read_company_query);
  if (!query) return std::move(query.error());
  auto company = resolve_request_context(state, request, view_of(query->company_id));
  if (!company) return error_response(std::move(company.error()));

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto entries = tallvane::companies::load_checklist_entries(**conn, *company, *year);
  if (!entries) return error_response(std::move(entries.error()));
  // Unlike the entries, the figures come without an error to test: what could not be read shows up
  // as an empty value in the single figure.
  const tallvane::companies::ChecklistFigures figures =
      tallvane::companies::load_checklist_figures(**conn, *company, *year);
  Json out = Json::object();
  out["year"] = *year;
  out["steps"] = checklist_steps(*entries, figures);
  return json_answer(out);
}

http::Response update_year_end_checklist_step(const AppState& state, http::Request& request) {
  const auto year = path_year(request);
  if (!year) return year.error();
  auto body = read_json_body(request, read_ChecklistStepBody);
  if (!body) return std::move(body.error());
  const std::string step_key(request.param("step_key").value_or(""));
  // An unknown key is refused before the rights are checked and before a connection is taken, so
  // nothing can be stored under a key the list does not show.
  if (!tallvane::companies::is_checklist_step(step_key)) {
    return error_response(DomainError::validation("error.invalid_step_key"));
  }
  auto company = authorise(state, request, view_of(body->company_id), "booking.review");
  if (!company) return error_response(std::move(company.error()));
  const std::optional<std::string> user = current_session_user_id(state, request);

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto entry = tallvane::companies::update_checklist_step(
      **conn, *company, *year, step_key, {body->completed, body->marked_na, body->notes}, user,
      state.clock->now_sqlite());
  if (!entry) return error_response(std::move(entry.error()));
  Json out = Json::object();
  out["step_key"] = step_key;
  // Answers with the entry the update returned, not with the request's fields, so the client sees
  // the stored state.
  write_entry(out, *entry);
  return json_answer(out);
}

}  // namespace tallvane::api::routes::yearend
