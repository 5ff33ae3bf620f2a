#include "api/routes/yearend/checklist.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/yearend/year_end_close.hpp"
#include "api/routes/yearend/year_path.hpp"
#include "core/json_reader.hpp"
#include "storage/records/columns.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::yearend {

namespace {

using core::Decimal;
using core::json::Json;
using storage::DomainError;

// The display name of whoever ticked a step: display name, else user name,
// else the id itself.
std::optional<std::string> ticked_by_name(const std::optional<std::string>& completed_by,
                                          std::optional<std::string> display_name,
                                          std::optional<std::string> username) {
  if (!completed_by) return std::nullopt;
  if (display_name) return display_name;
  if (username) return username;
  return completed_by;
}

std::optional<std::int64_t> count_of(storage::Connection& conn, std::string_view sql,
                                     const std::vector<storage::Value>& params) {
  auto row = conn.query_one(sql, params);
  if (!row || !*row) return std::nullopt;
  return (**row).integer(0);
}

// Debit minus credit of the private-drawings account's posted lines in the
// year, at the largest scale among the amounts; none when the read fails or
// a stored amount or side does not read.
std::optional<std::string> drawings_balance(storage::Connection& conn, const std::string& company,
                                            std::int32_t year) {
  const std::string account =
      storage::setting_get(conn, company, "private_drawings_account", "21000");
  auto rows = conn.query(R"(
      SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount)
        FROM transaction_lines tl
        JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
       WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1
         AND tl.account_id = ?3)",
                         {company, std::int64_t{year}, account});
  if (!rows) return std::nullopt;
  std::vector<Decimal> signed_amounts;
  signed_amounts.reserve(rows->size());
  for (const storage::Row& r : *rows) {
    auto amount = stored_signed_amount(r.str(0), r.str(1));
    if (!amount) return std::nullopt;
    signed_amounts.push_back(*amount);
  }
  auto balance = Decimal::sum(signed_amounts);
  if (!balance) return std::nullopt;
  return balance->to_string();
}

ChecklistFigures load_figures(storage::Connection& conn, const std::string& company,
                              std::int32_t year) {
  const std::string pattern = std::to_string(year) + "-%";
  const std::string year_text = std::to_string(year);
  const storage::Value c = company;
  const storage::Value y = std::int64_t{year};
  ChecklistFigures f;
  f.unbooked_bank_lines = count_of(conn,
                                   "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 "
                                   "AND status = 'unbooked' AND statement_date LIKE ?2",
                                   {c, pattern});
  f.pending_mail = count_of(conn,
                            "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 "
                            "AND status = 'pending' AND received_at LIKE ?2",
                            {c, pattern});
  f.assets_missing_depreciation = count_of(conn, R"(
      SELECT COUNT(*) FROM fixed_assets fa
       WHERE fa.company_id = ?1 AND fa.depreciation_method != 'none'
         AND fa.expense_account_id IS NOT NULL
         AND (fa.disposed_date IS NULL OR substr(fa.disposed_date, 1, 4) >= ?2)
         AND substr(fa.purchase_date, 1, 4) <= ?2
         AND NOT EXISTS (
             SELECT 1 FROM transaction_lines tl
               JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
              WHERE tl.company_id = fa.company_id AND tl.account_id = fa.expense_account_id
                AND t.fiscal_year = ?3 AND t.is_posted = 1))",
                                           {c, year_text, y});
  f.depreciable_assets = count_of(
      conn,
      "SELECT COUNT(*) FROM fixed_assets WHERE company_id = ?1 AND depreciation_method != 'none'",
      {c});
  f.quarters_filed = count_of(conn,
                              "SELECT COUNT(*) FROM vat_return_status WHERE company_id = ?1 "
                              "AND fiscal_year = ?2 AND period_type = 'quarter'",
                              {c, y});
  f.months_filed = count_of(conn,
                            "SELECT COUNT(*) FROM vat_return_status WHERE company_id = ?1 "
                            "AND fiscal_year = ?2 AND period_type = 'month'",
                            {c, y});
  f.closed_periods = count_of(conn,
                              "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 "
                              "AND fiscal_year = ?2 AND status = 'Closed'",
                              {c, y});
  f.all_periods = count_of(
      conn, "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2",
      {c, y});
  f.drawings_balance = drawings_balance(conn, company, year);
  return f;
}

Json count_or_null(const std::optional<std::int64_t>& n) { return n ? Json(*n) : Json(nullptr); }

// A verdict from counts that were both read; unknown (null) otherwise.
Json verdict(bool (*rule)(std::int64_t, std::int64_t), const std::optional<std::int64_t>& a,
             const std::optional<std::int64_t>& b) {
  if (!a || !b) return nullptr;
  return rule(*a, *b);
}

void write_entry(Json& obj, const ChecklistEntry& e) {
  core::json::set_or_null(obj, "completed_at", e.completed_at);
  core::json::set_or_null(obj, "completed_by", e.completed_by);
  core::json::set_or_null(obj, "completed_by_name", e.completed_by_name);
  obj["marked_na"] = e.marked_na;
  core::json::set_or_null(obj, "notes", e.notes);
}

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

// Reads, merges and stores one step in one write transaction, so two
// simultaneous changes of the same step cannot lose each other's fields.
storage::Result<ChecklistEntry> merge_step(storage::Connection& conn, const std::string& company,
                                           std::int32_t year, const std::string& step_key,
                                           const ChecklistStepBody& body,
                                           const std::optional<std::string>& user,
                                           const std::string& now) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = conn.query_one(
      "SELECT completed_at, completed_by, marked_na, notes FROM year_end_checklist "
      "WHERE company_id = ?1 AND fiscal_year = ?2 AND step_key = ?3",
      {company, std::int64_t{year}, step_key});
  if (!row) return std::unexpected(std::move(row.error()));
  ChecklistEntry e;
  if (*row) {
    e.completed_at = storage::columns::string_at(**row, 0);
    e.completed_by = storage::columns::string_at(**row, 1);
    e.marked_na = (**row).int64(2) != 0;
    e.notes = storage::columns::string_at(**row, 3);
  }
  if (body.marked_na) {
    e.marked_na = *body.marked_na;
    if (e.marked_na) {
      e.completed_at.reset();
      e.completed_by.reset();
    }
  }
  if (body.completed) {
    if (*body.completed) {
      e.completed_at = now;
      e.completed_by = user;
      e.marked_na = false;
    } else {
      e.completed_at.reset();
      e.completed_by.reset();
    }
  }
  if (body.notes) e.notes = body.notes;
  const auto text_value = [](const std::optional<std::string>& t) -> storage::Value {
    return t ? storage::Value(*t) : storage::Value(storage::Null{});
  };
  auto stored = conn.execute(
      R"(
      INSERT INTO year_end_checklist
             (company_id, fiscal_year, step_key, completed_at, completed_by, marked_na, notes)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
      ON CONFLICT (company_id, fiscal_year, step_key) DO UPDATE SET
             completed_at = excluded.completed_at, completed_by = excluded.completed_by,
             marked_na = excluded.marked_na, notes = excluded.notes)",
      {company, std::int64_t{year}, step_key, text_value(e.completed_at),
       text_value(e.completed_by), std::int64_t{e.marked_na ? 1 : 0}, text_value(e.notes)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return e;
}

}  // namespace

bool is_checklist_step(std::string_view key) {
  return std::ranges::find(CHECKLIST_STEP_KEYS, key) != CHECKLIST_STEP_KEYS.end();
}

Json checklist_steps(const std::map<std::string, ChecklistEntry, std::less<>>& entries,
                     const ChecklistFigures& f) {
  Json steps = Json::array();
  for (std::string_view key : CHECKLIST_STEP_KEYS) {
    Json step = Json::object();
    step["key"] = key;
    const auto it = entries.find(key);
    write_entry(step, it == entries.end() ? ChecklistEntry{} : it->second);
    Json status = nullptr;
    Json detail = nullptr;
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
      if (!f.depreciable_assets || *f.depreciable_assets > 0) {
        if (f.depreciable_assets) status = none_pending(f.assets_missing_depreciation);
        detail["assets_total"] = count_or_null(f.depreciable_assets);
        detail["assets_missing_depreciation"] = count_or_null(f.assets_missing_depreciation);
      } else {
        detail["no_assets"] = true;
      }
    } else if (key == "periods_closed") {
      status = verdict(
          +[](std::int64_t closed, std::int64_t all) { return all > 0 && closed >= all; },
          f.closed_periods, f.all_periods);
      detail = Json::object();
      detail["closed"] = count_or_null(f.closed_periods);
      detail["total"] = count_or_null(f.all_periods);
    } else if (key == "vat_returns_filed") {
      status = verdict(
          +[](std::int64_t quarters, std::int64_t months) { return quarters >= 4 || months >= 12; },
          f.quarters_filed, f.months_filed);
      detail = Json::object();
      detail["quarters_filed"] = count_or_null(f.quarters_filed);
      detail["months_filed"] = count_or_null(f.months_filed);
    } else if (key == "private_drawings") {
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
  auto rows = (*conn)->query(R"(
      SELECT c.step_key, c.completed_at, c.completed_by, c.marked_na, c.notes,
             u.display_name AS completed_by_display_name, u.username AS completed_by_username
        FROM year_end_checklist c LEFT JOIN users u ON u.id = c.completed_by
       WHERE c.company_id = ?1 AND c.fiscal_year = ?2)",
                             {*company, std::int64_t{*year}});
  if (!rows) return error_response(std::move(rows.error()));
  std::map<std::string, ChecklistEntry, std::less<>> entries;
  for (const storage::Row& r : *rows) {
    ChecklistEntry e;
    e.completed_at = storage::columns::string_at(r, 1);
    e.completed_by = storage::columns::string_at(r, 2);
    e.marked_na = r.int64(3) != 0;
    e.notes = storage::columns::string_at(r, 4);
    e.completed_by_name = ticked_by_name(e.completed_by, storage::columns::string_at(r, 5),
                                         storage::columns::string_at(r, 6));
    entries.emplace(r.str(0), std::move(e));
  }
  const ChecklistFigures figures = load_figures(**conn, *company, *year);
  Json out = Json::object();
  out["year"] = *year;
  out["steps"] = checklist_steps(entries, figures);
  return json_answer(out);
}

http::Response update_year_end_checklist_step(const AppState& state, http::Request& request) {
  const auto year = path_year(request);
  if (!year) return year.error();
  auto body = read_json_body(request, read_ChecklistStepBody);
  if (!body) return std::move(body.error());
  const std::string step_key(request.param("step_key").value_or(""));
  if (!is_checklist_step(step_key)) {
    return error_response(DomainError::validation("error.invalid_step_key"));
  }
  auto company = authorise(state, request, view_of(body->company_id), "booking.review");
  if (!company) return error_response(std::move(company.error()));
  const std::optional<std::string> user = current_session_user_id(state, request);

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto entry =
      merge_step(**conn, *company, *year, step_key, *body, user, state.clock->now_sqlite());
  if (!entry) return error_response(std::move(entry.error()));
  if (entry->completed_by) {
    std::optional<std::string> display_name;
    std::optional<std::string> username;
    auto who = (*conn)->query_one("SELECT display_name, username FROM users WHERE id = ?1",
                                  {*entry->completed_by});
    if (who && *who) {
      display_name = storage::columns::string_at(**who, 0);
      username = storage::columns::string_at(**who, 1);
    }
    entry->completed_by_name = ticked_by_name(entry->completed_by, display_name, username);
  }
  Json out = Json::object();
  out["step_key"] = step_key;
  write_entry(out, *entry);
  return json_answer(out);
}

}  // namespace tallvane::api::routes::yearend
