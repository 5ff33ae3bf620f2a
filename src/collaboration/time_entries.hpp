// collaboration time entries — the office's time registration: whole minutes
// per client company, action and day, listed, summed per action, created and
// deleted (never changed). Dates are stored as "%Y-%m-%d" text: the companies
// dashboard sums a month by the text's first seven characters.
// Thread-safety: stateless; each call uses the caller's connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "storage/db.hpp"

namespace tallvane::collaboration {

// The actions the front-end offers to choose from; any other text is allowed.
inline constexpr std::array<std::string_view, 7> kRecommendedTimeActions = {
    "intake", "boekingen", "controle", "btw_aangifte", "jaarrekening", "klantgesprek", "overig"};

inline constexpr std::int64_t kMaxMinutesPerEntry = 1440;

struct TimeEntry {
  std::int64_t id = 0;
  std::string company_id;
  std::optional<std::string> user_id;
  // Display name, else user name, else the entry's user id (a removed user).
  std::optional<std::string> user_name;
  std::string action;
  std::int64_t minutes = 0;
  std::optional<std::string> note;
  std::string entry_date;
  std::string created_at;
};

// Bounds are compared as text, inclusive; present means given (an empty
// `action` matches nothing, an empty `from` everything).
struct TimeEntryFilter {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> action;
  std::optional<std::int64_t> limit;  // clamped to 1..1000; none: 100
};

struct TimeEntryList {
  std::vector<TimeEntry> items;
  std::int64_t total_minutes = 0;  // over the listed items only
};

struct ActionTotal {
  std::string action;
  std::int64_t minutes = 0;
  std::int64_t entries = 0;
};

struct TimeEntrySummary {
  std::vector<ActionTotal> by_action;  // largest total first
  std::int64_t total_minutes = 0;
};

struct NewTimeEntry {
  std::string action;
  std::int64_t minutes = 0;
  std::optional<std::string> note;
  std::optional<std::string> entry_date;
};

struct CreatedTimeEntry {
  std::int64_t id = 0;
  std::string action;  // trimmed, as stored
  std::int64_t minutes = 0;
  std::string entry_date;
};

// Newest date first, within a date the newest entry first.
storage::Result<TimeEntryList> list_time_entries(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 const TimeEntryFilter& filter);

// Minutes and entries per action between the optional bounds.
storage::Result<TimeEntrySummary> summarize_time_entries(storage::Connection& conn,
                                                         std::string_view company_id,
                                                         const std::optional<std::string>& from,
                                                         const std::optional<std::string>& to);

// Checks in this order: a blank action ("error.time_entry.action_required"),
// minutes below 0 ("error.time_entry.negative_minutes"), above 1440
// ("error.time_entry.over_24h"), a date that is not a real "%Y-%m-%d" date
// ("error.time_entry.invalid_date|entry_date=…"); without a date `today`.
// `user_id` is the session's user, none for an API key.
storage::Result<CreatedTimeEntry> create_time_entry(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    const std::optional<std::string>& user_id,
                                                    const NewTimeEntry& entry, core::Date today);

// Any entry of the company; not found ("TimeEntry") when the company has no
// entry `id`.
storage::Result<void> delete_time_entry(storage::Connection& conn, std::string_view company_id,
                                        std::int64_t id);

}  // namespace tallvane::collaboration
