// integrations — reading a provider's list that is newest first (Stripe's
// charges, Mollie's payments) over more than one run. A run reads from the
// top down to the stored cursor, the newest item an earlier run stored. When
// a run stops at its page cap with more to read, its cursor becomes a sweep
// cursor: the next run goes on from where this one stopped, down to the same
// stop, and only the run that finishes the sweep leaves the plain cursor the
// whole sweep earned (the newest item, or the one below the oldest item
// still unfinished, so that it is read again).
//
// A sweep cursor is "sweep:<top>:<position>:<stop>"; the providers' ids hold
// no colon, and an empty field is none. Any other cursor is a plain one.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::integrations {

// An item a run read, newest first, as far as the cursor depends on it.
struct SweepItem {
  std::string id;
  bool unfinished = false;  // to be read again (a charge still pending)
};

struct NewestFirstSweep {
  std::optional<std::string> stop;      // read down to this id, not further
  std::optional<std::string> position;  // none: from the top; else go on here
  // The cursor the sweep ends with as far as read: none when no item may be
  // passed over yet; "+" for the first item the next run reads.
  std::optional<std::string> top;
};

NewestFirstSweep read_sweep_cursor(const std::optional<std::string>& cursor);

// The cursor of a run that stopped at the cap, the next run to go on from
// `next_position`.
std::string capped_sweep_cursor(const NewestFirstSweep& before, const std::vector<SweepItem>& seen,
                                std::string next_position);

// The cursor of a run that read to its stop (`met_stop`) or to the list's
// end. `one_run`: the cursor the caller's own rule gives for what this run
// read, with the stop as the previous cursor. A sweep's last run keeps the
// sweep's top unless it met an unfinished item itself; never none after a
// sweep (that would keep the sweep cursor): the empty cursor reads all.
std::optional<std::string> finished_sweep_cursor(const NewestFirstSweep& sweep,
                                                 const std::vector<SweepItem>& seen,
                                                 bool met_stop,
                                                 std::optional<std::string> one_run);

// A second list read every run from the top (Stripe's payouts, Mollie's
// settlements): a run that reaches its cap in it stores the position to go
// on from beside the first list's cursor, "<cursor>|<list>-from:<position>",
// and the next run reads that list from there (to its end or the cap again).
struct ListResume {
  std::optional<std::string> main;      // the first list's cursor
  std::optional<std::string> position;  // where the second list goes on
};

ListResume split_list_resume(const std::optional<std::string>& cursor, std::string_view list);

// The cursor a run leaves: `main` (none: the stored one's first part stays)
// with `position` when the second list was cut short. When the stored cursor
// held a position and this run read the list to its end, the position goes
// (the empty cursor reads all).
std::optional<std::string> join_list_resume(const std::optional<std::string>& stored,
                                            std::optional<std::string> main, std::string_view list,
                                            const std::optional<std::string>& position);

}  // namespace tallvane::integrations
