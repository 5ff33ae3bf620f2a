/*
 * Keeps the company rows: creating, updating, listing, removing and setting the workflow status,
 * plus the figures of the dashboard. Public writes check their input first and then work in a
 * write scope or a single statement, so a refused request changes nothing. Removal has two forms:
 * purge_company_data deletes everything in one transaction, while the others first delete the
 * company row and register the removal together, leaving the remaining rows to be deleted in
 * slices. The dashboard reads all its figures in one snapshot and leaves them out for companies
 * held by a long write.
 */
#include "companies/company_store.hpp"

#include "storage/company_build.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <variant>

#include "core/clock.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "storage/company_build.hpp"
#include "storage/companies.hpp"
#include "storage/long_write_reads.hpp"
#include "storage/records/columns.hpp"
#include "storage/settings.hpp"
#include "storage/sql_identifier.hpp"
#include "storage/validation.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::companies {

namespace {

using storage::DomainError;

// The full set a company can be given through set_workflow_status; is_workflow_status compares
// against it exactly, so "Active" is refused.
constexpr std::array<std::string_view, 8> kWorkflowStatuses = {
    "active",           "intake",   "awaiting_data", "in_progress",
    "ready_for_review", "approved", "submitted",     "closed"};

// Trimmed text, or SQL NULL when absent or blank.
storage::Value trimmed_or_null(const std::optional<std::string>& text) {
  // Absent and blank both end as NULL here; apply_company_update passes a separate flag where the
  // difference matters.
  if (!text) return storage::Null{};
  const std::string_view t = core::trim(*text);
  if (t.empty()) return storage::Null{};
  return std::string(t);
}

// Expects an id and a body that update_company_record has already checked. The scope ties the
// company row and the setting together: if the setting cannot be written, the row keeps its old
// values.
storage::Result<void> apply_company_update(storage::Connection& conn, const std::string& id,
                                           const UpdateCompanyBody& b) {
  auto tx = storage::WriteScope::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Looks only at whether the member was sent, not at its text, so a blank value still counts as a
  // change.
  auto flag = [](const std::optional<std::string>& v) -> storage::Value {
    return std::int64_t{v ? 1 : 0};
  };
  // Two kinds of columns. `name` and the two countries keep their value when the member is absent
  // or blank. The others are cleared by a blank: a street of "  " gives flag 1 and NULL, so the
  // column becomes NULL, while a country of "  " gives NULL and COALESCE keeps the old one.
  auto updated =
      conn.execute(R"(
      UPDATE companies
         SET name = COALESCE(?1, name),
             tax_ident = CASE WHEN ?2 THEN ?3 ELSE tax_ident END,
             street = CASE WHEN ?4 THEN ?5 ELSE street END,
             city = CASE WHEN ?6 THEN ?7 ELSE city END,
             postal_code = CASE WHEN ?8 THEN ?9 ELSE postal_code END,
             tax_registration_country = COALESCE(?10, tax_registration_country),
             country = COALESCE(?11, country)
       WHERE id = ?12)",
                   {trimmed_or_null(b.name), flag(b.tax_ident), trimmed_or_null(b.tax_ident),
                    flag(b.street), trimmed_or_null(b.street), flag(b.city),
                    trimmed_or_null(b.city), flag(b.postal_code), trimmed_or_null(b.postal_code),
                    trimmed_or_null(b.tax_registration_country), trimmed_or_null(b.country), id});
  if (!updated) return std::unexpected(std::move(updated.error()));
  // This number lives in the settings, not in the company row. A blank one is written as an empty
  // text.
  if (b.kvk_number) {
    auto kvk = storage::setting_put(conn, id, "company_kvk",
                                    std::string(core::trim(*b.kvk_number)), std::nullopt);
    if (!kvk) return std::unexpected(std::move(kvk.error()));
  }
  return tx->commit();
}

// `table` is joined into SQL text and so has to be a constant of this code; `label` is what the
// caller gets back beside the count.
struct CountedTable {
  std::string_view table;
  std::string_view label;
};
// Decides only what is counted for the answer. The removal itself does not use this list, so a
// table missing here is still not kept for that reason.
constexpr CountedTable kPurgeCountedTables[] = {
    {"relations", "relaties"},     {"ledger_accounts", "rekeningen"},
    {"transactions", "boekingen"}, {"transaction_lines", "boekingsregels"},
    {"journals", "dagboeken"},     {"vat_codes", "btw_codes"},
    {"documents", "documenten"},
};

// A cell that does not hold an integer, SQL NULL among them, reads as 0 instead of failing the
// read.
std::int64_t whole_or_zero(const storage::Row& row, std::size_t i) {
  if (const auto* n = std::get_if<std::int64_t>(&row.at(i))) return *n;
  return 0;
}

// Review counts of the companies `ids` (a JSON array) in one pass over their
// bookings. A booking with an open question thread (a client's question not
// yet resolved) counts as a question whatever its review status, so the four
// counts still add up.
storage::Result<std::unordered_map<std::string, ReviewCounts>> review_counts(
    storage::Connection& conn, const std::string& ids) {
  // The join takes open threads only, so a resolved one leaves the review status in charge.
  // Example: bookings that are open, approved with an open thread, and approved without one give
  // open 1, question 1, approved 1, total 3. The ids travel as one JSON parameter, so the
  // statement stays the same for any number of companies.
  auto rows = conn.query(R"(
      SELECT t.company_id,
             COALESCE(SUM(CASE WHEN q.transaction_id IS NULL AND t.review_status = 'open'
                               THEN 1 ELSE 0 END), 0),
             COALESCE(SUM(CASE WHEN q.transaction_id IS NOT NULL
                                 OR t.review_status = 'question' THEN 1 ELSE 0 END), 0),
             COALESCE(SUM(CASE WHEN q.transaction_id IS NULL AND t.review_status = 'approved'
                               THEN 1 ELSE 0 END), 0),
             COUNT(*)
        FROM transactions t
        LEFT JOIN transaction_question_threads q
          ON q.company_id = t.company_id AND q.transaction_id = t.id AND q.status = 'open'
       WHERE t.company_id IN (SELECT value FROM json_each(?1))
       GROUP BY t.company_id)",
                         {ids});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Companies without bookings form no group and are absent from the map; the dashboard fills in
  // zeros for them.
  std::unordered_map<std::string, ReviewCounts> out;
  for (const storage::Row& r : *rows) {
    out[r.str(0)] = ReviewCounts{whole_or_zero(r, 1), whole_or_zero(r, 2), whole_or_zero(r, 3),
                                 whole_or_zero(r, 4)};
  }
  return out;
}

// Minutes of the time entries dated in `month` ("%Y-%m"), per company; a
// failed read counts as no minutes anywhere.
std::unordered_map<std::string, std::int64_t> minutes_in_month(storage::Connection& conn,
                                                               const std::string& month,
                                                               const std::string& ids) {
  // The month is matched on text: an entry of "2025-03-14" belongs to "2025-03". Companies without
  // entries in the month are absent from the result.
  std::unordered_map<std::string, std::int64_t> out;
  auto rows = conn.query(R"(
      SELECT company_id, COALESCE(SUM(minutes), 0) FROM time_entries
       WHERE substr(entry_date, 1, 7) = ?1 AND company_id IN (SELECT value FROM json_each(?2))
       GROUP BY company_id)",
                         {month, ids});
  if (!rows) return out;
  for (const storage::Row& r : *rows) out[r.str(0)] = whole_or_zero(r, 1);
  return out;
}

}  // namespace

// Every table with a company_id column, the company row last, in one
// transaction (a savepoint inside the caller's): a failure leaves the company
// whole.
storage::Result<void> purge_company_data(storage::Connection& conn, const std::string& id) {
  // Children before their parents, so no cascade walks the lines booking by
  // booking while the write lock is held.
  auto names = storage::company_scoped_tables(conn);
  if (!names) return std::unexpected(std::move(names.error()));
  const std::vector<std::string>& tables = *names;
  // Opened before the first delete, so the attachments, the scoped tables and the company row go
  // together.
  auto tx = storage::WriteScope::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Attachments hang off the company's messages and have no company_id of their own.
  auto attachments = conn.execute(R"(
      DELETE FROM mailbox_attachments
       WHERE message_id IN (SELECT id FROM mailbox_messages WHERE company_id = ?1))",
                                  {id});
  // The attachments are found through their messages, so they have to go before the loop deletes
  // those messages.
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  for (const std::string& table : tables) {
    // The name comes from sqlite_master, never from the request; quoted all the same.
    auto r = conn.execute(
        "DELETE FROM " + storage::quote_identifier(table) + " WHERE company_id = ?1", {id});
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = conn.execute("DELETE FROM companies WHERE id = ?1", {id}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Inside a caller's transaction this only ends the savepoint; the deletes last once the outer
  // transaction commits.
  return tx->commit();
}

// Scenario copies are listed too, after the ordinary companies, and by name within each group. The
// system row is left out.
storage::Result<std::vector<CompanySummary>> list_companies(storage::Connection& conn) {
  auto rows = conn.query(R"(
      SELECT id, name, created_at, parent_company_id, is_scenario, scenario_label,
             workflow_status, workflow_status_at, workflow_note
        FROM companies WHERE id <> 'system' ORDER BY is_scenario, name)");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<CompanySummary> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows) {
    CompanySummary c;
    c.id = r.str(0);
    c.name = r.str(1);
    c.created_at = r.str(2);
    c.parent_company_id = storage::columns::string_at(r, 3);
    // The type is tested before the value is read, so a NULL flag counts as an ordinary company.
    c.is_scenario = std::holds_alternative<std::int64_t>(r.at(4)) && r.int64(4) != 0;
    c.scenario_label = storage::columns::string_at(r, 5);
    // A company whose status was never set shows as "active"; dashboard_companies uses the same
    // default.
    c.workflow_status = storage::columns::string_at(r, 6).value_or("active");
    c.workflow_status_at = storage::columns::string_at(r, 7);
    c.workflow_note = storage::columns::string_at(r, 8);
    out.push_back(std::move(c));
  }
  return out;
}

// An empty optional means that there is no such company, and the system row is answered that way
// as well; an error means that the read failed. Scenario copies are found like any other company.
storage::Result<std::optional<CompanyDetails>> load_company(storage::Connection& conn,
                                                            const std::string& id) {
  auto row = conn.query_one(R"(
      SELECT id, name, tax_ident, tax_registration_country, street, city, postal_code,
             country, created_at
        FROM companies WHERE id = ?1 AND id <> 'system')",
                            {id});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<CompanyDetails>();
  const storage::Row& r = **row;
  CompanyDetails c;
  c.id = r.str(0);
  c.name = r.str(1);
  c.tax_ident = storage::columns::string_at(r, 2);
  c.tax_registration_country = storage::columns::string_at(r, 3).value_or("NL");
  c.street = storage::columns::string_at(r, 4);
  c.city = storage::columns::string_at(r, 5);
  c.postal_code = storage::columns::string_at(r, 6);
  c.country = storage::columns::string_at(r, 7).value_or("NL");
  c.created_at = storage::columns::string_at(r, 8).value_or("");
  auto kvk = conn.query_one(
      "SELECT value FROM settings WHERE company_id = ?1 AND key = 'company_kvk'", {id});
  // Optional detail: without the setting, or when it cannot be read, the number stays absent and
  // the company is still returned.
  if (kvk && *kvk) c.kvk_number = storage::columns::string_at(**kvk, 0);
  return std::optional<CompanyDetails>(std::move(c));
}

// Length is counted in bytes: 64 pass, 65 do not. The ranges are spelled out so that the answer
// does not depend on the locale; a letter such as "é" fails because its bytes lie outside them.
// Blanks fail too, so the caller trims first.
bool is_valid_new_company_id(std::string_view id) {
  constexpr std::size_t kMaxCompanyIdLength = 64;
  if (id.empty() || id.size() > kMaxCompanyIdLength) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The first failing check decides the error. The id is judged in trimmed form, the same form
// create_company_record stores.
storage::Result<void> check_company_create(const CreateCompanyBody& body) {
  const std::string_view id = core::trim(body.id);
  if (id.empty() || core::trim(body.name).empty()) {
    return std::unexpected(DomainError::validation("error.company.id_name_required"));
  }
  // Compared without regard to case, so "System" and "SYSTEM" are refused as well.
  if (core::equals_ignore_ascii_case(id, kSystemCompany)) {
    return std::unexpected(DomainError::validation("error.company.reserved_system"));
  }
  // The id names the company in URLs, logs and its document folder: letters,
  // digits, '-' and '_' only. Ids made before this rule keep working; only a
  // new company is held to it.
  // The audit file carries the id as the company's identifier.
  if (auto ok = storage::check_new_identifier("id", id); !ok) return ok;
  if (!is_valid_new_company_id(id)) {
    return std::unexpected(DomainError::validation("error.company.invalid_id"));
  }
  return storage::check_text_bound("name", body.name);
}

// The first field over its bound, in the order listed, decides the error. Absent fields are passed
// on as they are, and nothing is trimmed or changed here.
storage::Result<void> check_company_update(const UpdateCompanyBody& body) {
  // The pairs hold pointers, so the texts are not copied; they stay valid because `body` outlives
  // the loop.
  for (const auto& [name, text] :
       {std::pair<std::string_view, const std::optional<std::string>*>{"name", &body.name},
        {"tax_registration_country", &body.tax_registration_country},
        {"street", &body.street},
        {"city", &body.city},
        {"postal_code", &body.postal_code},
        {"country", &body.country},
        {"kvk_number", &body.kvk_number}}) {
    if (auto ok = storage::check_text_bound(name, *text); !ok) return ok;
  }
  // Checked apart from the others because it has a bound of its own.
  return storage::check_text_bound("tax_ident", body.tax_ident, storage::kMaxTaxIdentText);
}

storage::Result<void> create_company_record(storage::Connection& conn,
                                            const CreateCompanyBody& body, std::int32_t fiscal_year,
                                            const std::optional<std::string>& creator) {
  // Checked before anything is built, so a refused body leaves no rows behind.
  if (auto ok = check_company_create(body); !ok) return ok;
  // With its groups and the creator as its administrator: without them nobody
  // could work in the company until someone granted rights by hand.
  return storage::create_company_ready_for_use(conn, core::trim(body.id), body.name, fiscal_year,
                                               creator);
}

// Answers through the error side: success means that the company exists. The reserved id is
// refused before the look-up, so it gets the validation error whether or not such a row is stored.
storage::Result<void> company_exists(storage::Connection& conn, const std::string& id) {
  if (core::equals_ignore_ascii_case(id, kSystemCompany)) {
    return std::unexpected(DomainError::validation("error.company.reserved_system"));
  }
  auto exists = storage::has_company(conn, id);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::unexpected(DomainError::not_found("Company", id));
  return {};
}

// Existence comes before the field checks: an unknown company is answered with not found even when
// the body is too long as well.
storage::Result<void> update_company_record(storage::Connection& conn, const std::string& id,
                                            const UpdateCompanyBody& body) {
  if (auto ok = company_exists(conn, id); !ok) return ok;
  if (auto ok = check_company_update(body); !ok) return ok;
  return apply_company_update(conn, id, body);
}

// Ends with the company hidden and its removal registered; deleting the remaining rows is a
// separate step for after the caller's commit. The two reserved companies are refused before
// anything is written, the default one here and the system one in company_exists.
storage::Result<void> purge_company_record(storage::Connection& conn, const std::string& id) {
  if (id == kDefaultCompany) {
    return std::unexpected(DomainError::validation("error.company.reserved_default"));
  }
  if (auto ok = company_exists(conn, id); !ok) return ok;
  // Only the company row goes in the caller's transaction; its rows follow
  // after the commit, in slices, so the decision holds no long write turn.
  return hide_company_for_removal(conn, id);
}

// Counts, hides and removes in one call. It takes the id as given; the tests for existence and
// reserved ids are made in purge_company_record, not here.
storage::Result<std::vector<PurgedCount>> purge_company_counted(storage::Connection& conn,
                                                                const std::string& id) {
  std::vector<PurgedCount> counts;
  // Counted first, because the rows are gone by the time the answer is given. A failed count ends
  // the call with nothing removed.
  for (const CountedTable& t : kPurgeCountedTables) {
    auto row = conn.query_one(
        "SELECT COUNT(*) AS c FROM " + std::string(t.table) + " WHERE company_id = ?1", {id});
    if (!row) return std::unexpected(std::move(row.error()));
    counts.push_back({t.label, *row ? (**row).int64(0) : 0});
  }
  {
    // A short transaction in a block of its own, committed before the slices start, so the write
    // lock is not held for the whole removal. From this commit on the company no longer shows in
    // any list.
    auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto hidden = hide_company_for_removal(conn, id); !hidden) {
      return std::unexpected(std::move(hidden.error()));
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
  }
  // Lives until the function returns and so spans the whole removal in slices.
  const storage::ActiveCompanyBuild working(id);
  // The company is gone for everyone now; a failure is answered, and what it
  // left stays registered for the sweep.
  if (auto removed = storage::remove_company_rows_in_slices(conn, id); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return counts;
}

// Deleting the row and registering the removal belong in one scope: without the registration, the
// company's other rows would stay behind with nothing to say that they are to go. Within a
// caller's transaction, as in purge_company_counted, both take effect with that transaction's
// commit.
storage::Result<void> hide_company_for_removal(storage::Connection& conn, const std::string& id) {
  auto scope = storage::WriteScope::begin(conn);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto removed = conn.execute("DELETE FROM companies WHERE id = ?1", {id});
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (auto registered = storage::register_company_build(conn, id, "removal",
                                                        core::system_clock().now().to_rfc3339());
      !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  return scope->commit();
}

bool is_workflow_status(std::string_view status) {
  return std::ranges::find(kWorkflowStatuses, status) != kWorkflowStatuses.end();
}

// Replaces all four workflow columns at once: an absent user or note is written as NULL, so the
// note of the previous status does not linger beside the new one. It opens no transaction, which
// lets bulk_set_workflow_status call it inside its own.
storage::Result<void> set_workflow_status(storage::Connection& conn, const std::string& id,
                                          const std::string& status, const std::string& at,
                                          const std::optional<std::string>& user,
                                          const std::optional<std::string>& note) {
  if (!is_workflow_status(status)) {
    return std::unexpected(
        DomainError::validation("error.workflow.invalid_status|status=" + status));
  }
  auto changed = conn.execute(
      "UPDATE companies SET workflow_status = ?1, workflow_status_at = ?2, "
      "workflow_status_by = ?3, workflow_note = ?4 WHERE id = ?5",
      {status, at, user ? storage::Value(*user) : storage::Value(storage::Null{}),
       note ? storage::Value(*note) : storage::Value(storage::Null{}), id});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // SQLite counts matched rows, not altered ones, so setting the same status again succeeds and
  // zero means that the id is unknown.
  if (*changed == 0) return std::unexpected(DomainError::not_found("Company", id));
  return {};
}

// A company is linked by a direct row or by membership of its group named exactly 'Admin';
// membership of another group alone does not count. UNION drops the duplicates of a user who has
// both.
storage::Result<std::unordered_set<std::string>> companies_linked_to_user(
    storage::Connection& conn, std::string_view user_id) {
  auto rows = conn.query(R"(
      SELECT company_id FROM user_companies WHERE user_id = ?1
      UNION
      SELECT ug.company_id FROM user_groups ug
        JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id
       WHERE ug.user_id = ?1 AND g.name = 'Admin')",
                         {std::string(user_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_set<std::string> ids;
  for (const storage::Row& r : *rows) ids.insert(r.str(0));
  return ids;
}

// `month` is "%Y-%m" text, as minutes_in_month compares it. The path is: list the companies,
// narrow them to `only`, set aside those held by a long write, then fetch the figures of the rest
// in one query per figure.
storage::Result<std::vector<DashboardCompany>> dashboard_companies(
    storage::Connection& conn, const std::string& month,
    const std::optional<std::unordered_set<std::string>>& only) {
  // One snapshot for the registrations and every figure: a company no write
  // holds in it shows a state before or after each of its writes.
  auto snapshot = storage::Tx::begin(conn);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto companies = conn.query(R"(
      SELECT id, name, workflow_status, workflow_status_at, workflow_note
        FROM companies WHERE COALESCE(is_scenario, 0) = 0 AND id <> 'system' ORDER BY name)");
  if (!companies) return std::unexpected(std::move(companies.error()));
  // No set means no restriction, an empty set hides every company. Filtering before the look-ups
  // below keeps hidden companies out of them.
  std::erase_if(*companies,
                [&](const storage::Row& r) { return only && !only->contains(r.str(0)); });
  std::vector<std::string> shown;
  shown.reserve(companies->size());
  for (const storage::Row& r : *companies) shown.push_back(r.str(0));
  auto held = storage::companies_held_by_long_writes(conn, shown);
  if (!held) return std::unexpected(std::move(held.error()));
  // Held companies are left out of the figure queries, since their rows may show a long write half
  // done.
  core::json::Json free_ids = core::json::Json::array();
  for (const std::string& id : shown) {
    if (!held->contains(id)) free_ids.push_back(id);
  }
  const std::string ids = core::json::dump(free_ids);
  auto reviews = review_counts(conn, ids);
  if (!reviews) return std::unexpected(std::move(reviews.error()));
  // Treated more leniently than the review counts: a failed read shows 0 minutes and the dashboard
  // is still returned.
  const auto minutes = minutes_in_month(conn, month, ids);
  std::vector<DashboardCompany> out;
  out.reserve(companies->size());
  for (const storage::Row& r : *companies) {
    DashboardCompany c;
    c.id = r.str(0);
    c.name = r.str(1);
    c.workflow_status = storage::columns::string_at(r, 2).value_or("active");
    c.workflow_status_at = storage::columns::string_at(r, 3);
    c.workflow_note = storage::columns::string_at(r, 4);
    // A held company gets the holder from the look-up and no figures, so a reader can tell "not
    // available now" from a real zero.
    if (const auto it = held->find(c.id); it != held->end()) {
      c.held_by = it->second;
    } else {
      // Set before the search, so a free company without bookings shows zeros and not missing
      // counts.
      c.review = ReviewCounts{};
      if (const auto found = reviews->find(c.id); found != reviews->end()) {
        c.review = found->second;
      }
      const auto spent = minutes.find(c.id);
      // No entry in the map means no time registered in the month, shown as 0.
      c.minutes_this_month = spent != minutes.end() ? spent->second : 0;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::int64_t> days_until_vat_deadline(const core::Date& today) {
  const std::int32_t y = today.year();
  // In ascending order, so the first date that has not passed is the nearest of these four. The
  // test on the year keeps `y + 1` from overflowing.
  const std::array<std::optional<core::Date>, 4> candidates = {
      core::Date::from_ymd(y, 4, 30), core::Date::from_ymd(y, 7, 31),
      core::Date::from_ymd(y, 10, 31),
      y < std::numeric_limits<std::int32_t>::max() ? core::Date::from_ymd(y + 1, 1, 31)
                                                   : std::nullopt};
  for (const auto& deadline : candidates) {
    // The deadline day itself still counts and gives 0. From 1 November 2025 the first three have
    // passed and 31 January 2026 gives 91.
    if (deadline && *deadline >= today) return core::days_between(today, *deadline);
  }
  return std::nullopt;
}

}  // namespace tallvane::companies
