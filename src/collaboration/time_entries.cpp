/*
 * Lists, sums, creates and deletes the time entries of one company, each call running one
 * statement on the caller's connection. The two readers build their WHERE clause from the bounds
 * that are present and bind the values in the same order; the two writers use a fixed statement.
 * No transaction is opened here, so a caller that needs several calls to agree opens one around
 * them.
 */
#include "collaboration/time_entries.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace tallvane::collaboration {

namespace {

using storage::DomainError;

// An empty text is still a value and is stored as such; only an absent one becomes NULL.
storage::Value time_entry_text_or_null(const std::optional<std::string>& text) {
  return text ? storage::Value(*text) : storage::Value(storage::Null{});
}

// Reads by position: indexes 0 to 9 follow the column list of the SELECT in list_time_entries, so
// the two change together.
TimeEntry time_entry_from_row(const storage::Row& r) {
  TimeEntry e;
  e.id = r.int64(0);
  e.company_id = r.str(1);
  e.user_id = r.text(2);
  e.action = r.str(3);
  e.minutes = r.int64(4);
  e.note = r.text(5);
  e.entry_date = r.str(6);
  e.created_at = r.str(7);
  // Both name columns come from the LEFT JOIN and are NULL when no user row matches. An entry
  // without a user ends with no name at all.
  if (auto display = r.text(8)) {
    e.user_name = std::move(display);
  } else if (auto username = r.text(9)) {
    e.user_name = std::move(username);
  } else {
    e.user_name = e.user_id;
  }
  return e;
}

// None gives 100, 0 gives 1, 5000 gives 1000. The lower bound matters: SQLite takes a negative
// LIMIT as no limit.
std::int64_t time_entry_list_limit(const std::optional<std::int64_t>& limit) {
  if (!limit) return 100;
  return std::clamp<std::int64_t>(*limit, 1, 1000);
}

}  // namespace

storage::Result<TimeEntryList> list_time_entries(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 const TimeEntryFilter& filter) {
  std::string sql =
      "SELECT t.id, t.company_id, t.user_id, t.action, t.minutes, t.note, t.entry_date, "
      "t.created_at, u.display_name, u.username FROM time_entries t "
      "LEFT JOIN users u ON u.id = t.user_id WHERE t.company_id = ?";
  // Each `?` takes the next value of this vector, so a condition and its value are added together
  // and in the same order.
  std::vector<storage::Value> params{std::string(company_id)};
  if (filter.from) {
    sql += " AND t.entry_date >= ?";
    params.emplace_back(*filter.from);
  }
  if (filter.to) {
    sql += " AND t.entry_date <= ?";
    params.emplace_back(*filter.to);
  }
  if (filter.action) {
    sql += " AND t.action = ?";
    params.emplace_back(*filter.action);
  }
  // The id breaks ties within a date, so the cut at the limit is well defined. The limit is a
  // clamped integer, hence joined in as text.
  sql += " ORDER BY t.entry_date DESC, t.id DESC LIMIT " +
         std::to_string(time_entry_list_limit(filter.limit));
  auto rows = conn.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  TimeEntryList out;
  out.items.reserve(rows->size());
  for (const storage::Row& r : *rows) {
    out.items.push_back(time_entry_from_row(r));
    // With more matches than the limit, this can be lower than the total summarize_time_entries
    // gives for the same bounds.
    out.total_minutes += out.items.back().minutes;
  }
  return out;
}

storage::Result<TimeEntrySummary> summarize_time_entries(storage::Connection& conn,
                                                         std::string_view company_id,
                                                         const std::optional<std::string>& from,
                                                         const std::optional<std::string>& to) {
  std::string sql =
      "SELECT action, SUM(minutes) AS total_minutes, COUNT(*) AS entry_count "
      "FROM time_entries WHERE company_id = ?";
  std::vector<storage::Value> params{std::string(company_id)};
  if (from) {
    sql += " AND entry_date >= ?";
    params.emplace_back(*from);
  }
  if (to) {
    sql += " AND entry_date <= ?";
    params.emplace_back(*to);
  }
  // Equal totals are ordered by action. No LIMIT applies, so the total below covers each matching
  // entry.
  sql += " GROUP BY action ORDER BY total_minutes DESC, action";
  auto rows = conn.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  TimeEntrySummary out;
  for (const storage::Row& r : *rows) {
    out.by_action.push_back({r.str(0), r.int64(1), r.int64(2)});
    out.total_minutes += out.by_action.back().minutes;
  }
  return out;
}

storage::Result<CreatedTimeEntry> create_time_entry(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    const std::optional<std::string>& user_id,
                                                    const NewTimeEntry& entry, core::Date today) {
  CreatedTimeEntry made;
  // Trimmed before the check and the insert, so blanks around an action do not split its total in
  // the summary.
  made.action = std::string(core::trim(entry.action));
  if (made.action.empty()) {
    return std::unexpected(DomainError::validation("error.time_entry.action_required"));
  }
  if (entry.minutes < 0) {
    return std::unexpected(DomainError::validation("error.time_entry.negative_minutes"));
  }
  // 1440 passes, 1441 does not. The bound is per entry; a day's entries are not added up here.
  if (entry.minutes > kMaxMinutesPerEntry) {
    return std::unexpected(DomainError::validation("error.time_entry.over_24h"));
  }
  // The month sums read the first seven characters: only a real date is kept.
  if (entry.entry_date && !core::Date::parse(*entry.entry_date)) {
    return std::unexpected(
        DomainError::validation("error.time_entry.invalid_date|entry_date=" + *entry.entry_date));
  }
  made.minutes = entry.minutes;
  made.entry_date = entry.entry_date ? *entry.entry_date : today.to_string();
  auto inserted = conn.execute(
      "INSERT INTO time_entries (company_id, user_id, action, minutes, note, entry_date) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {std::string(company_id), time_entry_text_or_null(user_id), made.action, made.minutes,
       time_entry_text_or_null(entry.note), made.entry_date});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Read straight after the insert: another insert on this connection would replace it.
  made.id = conn.last_insert_rowid();
  return made;
}

storage::Result<void> delete_time_entry(storage::Connection& conn, std::string_view company_id,
                                        std::int64_t id) {
  // The company is part of the condition, so another company's entry is left alone and answered
  // like an unknown id.
  auto deleted = conn.execute("DELETE FROM time_entries WHERE id = ?1 AND company_id = ?2",
                              {id, std::string(company_id)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (*deleted == 0)
    return std::unexpected(DomainError::not_found("TimeEntry", std::to_string(id)));
  return {};
}

}  // namespace tallvane::collaboration
