/*
 * Turns the progress of a newest-first read into a cursor string and back. read_sweep_cursor sets
 * up a run, which ends in capped_sweep_cursor if it was cut short and in finished_sweep_cursor
 * otherwise. A cursor that join_list_resume extended has to pass through split_list_resume before
 * read_sweep_cursor, whose three fields leave no room for the second list's position.
 */
#include "integrations/newest_first_sweep.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "integrations/resume_cursor.hpp"

namespace tallvane::integrations {

namespace {

constexpr std::string_view kTopIsNextItem = "+";

std::optional<std::string> sweep_field(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

NewestFirstSweep read_sweep_cursor(const std::optional<std::string>& cursor) {
  NewestFirstSweep sweep;
  if (!cursor || !cursor->starts_with(kSweepResumePrefix)) {
    sweep.stop = cursor;
    return sweep;
  }
  std::vector<std::string> fields;
  std::string_view rest = std::string_view(*cursor).substr(kSweepResumePrefix.size());
  for (std::size_t at = rest.find(':'); at != std::string_view::npos; at = rest.find(':')) {
    fields.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  fields.emplace_back(rest);
  // "sweep:a9:a5:a1" gives top a9, position a5 and stop a1. With any other field count the stop
  // stays unset too, so the run reads the whole list and does not halt at a wrong id.
  if (fields.size() != 3 || fields[1].empty()) return sweep;  // unreadable: from the top
  sweep.top = sweep_field(std::move(fields[0]));
  sweep.position = sweep_field(std::move(fields[1]));
  sweep.stop = sweep_field(std::move(fields[2]));
  return sweep;
}

std::string capped_sweep_cursor(const NewestFirstSweep& before, const std::vector<SweepItem>& seen,
                                std::string next_position) {
  std::optional<std::size_t> oldest_unfinished;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Items come newest first, so the last index written is the oldest unfinished one. With c,
    // then b unfinished, then a, the top becomes a, and a later read down to a meets b again.
    if (seen[i].unfinished) oldest_unfinished = i;
  }
  std::optional<std::string> top = before.top;
  if (oldest_unfinished) {
    top = *oldest_unfinished + 1 < seen.size() ? seen[*oldest_unfinished + 1].id
                                               : std::string(kTopIsNextItem);
  } else if (!before.position) {
    top = seen.empty() ? before.stop : std::optional<std::string>(seen.front().id);
  } else if (top == kTopIsNextItem && !seen.empty()) {
    top = seen.front().id;
  }
  return std::string(kSweepResumePrefix) + top.value_or("") + ":" + next_position + ":" +
         before.stop.value_or("");
}

std::optional<std::string> finished_sweep_cursor(const NewestFirstSweep& sweep,
                                                 const std::vector<SweepItem>& seen,
                                                 bool met_stop,
                                                 std::optional<std::string> one_run) {
  if (!sweep.position) return one_run;
  std::optional<std::string> done;
  if (std::ranges::any_of(seen, [](const SweepItem& item) { return item.unfinished; })) {
    done = std::move(one_run);
  } else if (sweep.top != kTopIsNextItem) {
    done = sweep.top;
  } else if (!seen.empty()) {
    done = seen.front().id;
  } else if (met_stop) {
    // Reached with "+" as top and nothing read: the unfinished item lay directly above the stop,
    // so the stop is the item below it.
    done = sweep.stop;
  }
  return done.value_or(std::string());
}

namespace {

std::string list_resume_marker(std::string_view list) {
  return "|" + std::string(list) + std::string(kListResumeMarker);
}

}  // namespace

ListResume split_list_resume(const std::optional<std::string>& cursor, std::string_view list) {
  ListResume split;
  if (!cursor) return split;
  const std::string marker = list_resume_marker(list);
  const std::size_t at = cursor->find(marker);
  if (at == std::string::npos) {
    split.main = cursor;
    return split;
  }
  split.main = cursor->substr(0, at);
  std::string position = cursor->substr(at + marker.size());
  if (!position.empty()) split.position = std::move(position);
  return split;
}

std::optional<std::string> join_list_resume(const std::optional<std::string>& stored,
                                            std::optional<std::string> main, std::string_view list,
                                            const std::optional<std::string>& position) {
  const ListResume before = split_list_resume(stored, list);
  // A position on either side forces a string result, since returning none would leave the old
  // position in the stored cursor. Stored "a9|payouts-from:p4" with neither main nor position
  // gives "a9".
  if (!position && !before.position) return main;
  std::string first = main ? *main : before.main.value_or("");
  if (position) first += list_resume_marker(list) + *position;
  return first;
}

}  // namespace tallvane::integrations
