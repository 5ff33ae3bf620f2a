// api::CallerPlaces — a fixed number of places for a costly kind of work (a
// large upload, an export build), shared by the installation and limited per
// key, so one key cannot take all of them. A place is held by the value
// `enter` returns and given back when the last copy of it goes. The key is
// whose places they are: a caller (`client_identity_key` of a request: its
// API key, else its user, else its address), or a company whose places its
// persons share.
// Thread-safety: every operation holds the object's own lock for in-memory
// work only; places may be let go on any thread, also after the object is
// gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/server.hpp"

namespace tallvane::api {

class CallerPlaces {
 public:
  // `installation` 0: no limit but the one per key. `first_always`: a key
  // that holds no place is let in beyond the installation's limit (the
  // per-key one still holds), so however many places others take, a key
  // with none always finds one.
  CallerPlaces(std::size_t installation, std::size_t per_key, bool first_always = false);

  struct Refusal {
    bool by_caller = false;  // the key's own places were all taken
    std::size_t limit = 0;   // the limit that refused
  };
  // A place for `key`, or why none is free. Never waits.
  struct Entered {
    std::shared_ptr<void> place;
    Refusal refusal;
    explicit operator bool() const { return place != nullptr; }
  };
  Entered enter(const std::string& key);
  // A place of `key` (a company) for `person`, one of its people: as
  // enter, but the key's last free place goes only to a person who holds
  // none of its places yet, so while one person holds his own (at most the
  // per-key limit less one) another person always finds one.
  Entered enter(const std::string& key, const std::string& person);
  // As enter for `person`, the place held by an upload that `progress`
  // follows. When the key's places (or the installation's) are full and
  // the person holds none of the key's, the place goes to him by ending
  // the upload furthest below the pace (see take_from_slow) as too slow;
  // with none below it he is refused as before.
  Entered enter(const std::string& key, const std::string& person,
                std::shared_ptr<http::BodyProgress> progress);
  // As the one above, but a person who would be refused because the
  // key's places (or the installation's) are full waits for a place
  // until `until`, blocking the calling thread, when one of them may come
  // by then: an upload whose grace ends by then (it may be below the pace
  // then, or end). He takes the first place let go or taken from an upload
  // below the pace; meanwhile he holds nothing of this object. At most as
  // many wait at once as the installation has places, and per key as many
  // as it has; beyond that, with nothing that may be taken, and at `until`
  // he is refused as without a wait. A person who holds one of the key's
  // never waits: no place is taken for him. His upload's pace is
  // counted from its place (BodyProgress::start_now).
  Entered enter(const std::string& key, const std::string& person,
                std::shared_ptr<http::BodyProgress> progress,
                std::chrono::steady_clock::time_point until);
  // The pace under which an upload's place may be taken: fewer than
  // `bytes_per_second` on average since its start, once `grace` has passed
  // (an upload just begun has shown no pace yet). Unset: none is taken.
  void take_from_slow(std::size_t bytes_per_second, std::chrono::milliseconds grace);
  // A person refused while he holds none of a key's places is due back for
  // `due_back` after his latest refusal (his Retry-After and a little):
  // until then the key's free places go to such persons first, in the
  // order of their first refusal, so one who waits as told is not beaten to
  // every place by askers who come back sooner. Keys entered without a
  // person and shut out by the installation's limit are kept so in one
  // order of the installation's. Unset (0): none is kept.
  void keep_for_refused(std::chrono::milliseconds due_back);
  // For enter with a bound: a person who holds none of a key's places and
  // finds them full is let in beyond the key's limit (up to as many places
  // again) when no upload of the key below the pace gives him one by his
  // bound, or no waiting place is left: the key's limit refuses those who
  // hold its places, never a person who holds none. The installation's
  // limit holds as ever.
  void let_in_persons_holding_none();

  std::size_t installation_limit() const;
  std::size_t per_key_limit() const;

 private:
  Entered enter_as(const std::string& key, const std::string* person,
                   std::shared_ptr<http::BodyProgress> progress,
                   std::optional<std::chrono::steady_clock::time_point> until);
  // Under the lock: a place now, or the refusal; `taken_from` and
  // `may_take` tell whose upload's place (the key's, null: anyone's) the
  // person could have for its pace.
  // `beyond`: a person who holds none may have a place beyond the key's
  // limit (let_in_persons_holding_none).
  Entered try_enter(const std::string& key, const std::string* person,
                    std::shared_ptr<http::BodyProgress>& progress, const std::string*& taken_from,
                    bool& may_take, bool beyond = false);
  struct State;
  std::shared_ptr<State> state_;
};

// Export builds at once: each holds its company's year (or all of it) while
// it is read and compressed, so a few per installation and one per caller.
inline constexpr std::size_t kExportBuildsAtOnce = 3;
inline constexpr std::size_t kExportBuildsPerCaller = 1;
// A build's place goes back once its file is finished; the download then
// holds only that file (a deleted temporary one), and a caller may have this
// many of them open at once.
inline constexpr std::size_t kExportDownloadsPerCaller = 2;
// A caller refused an export build is told to come back after this, and a
// place let go meanwhile is kept for him until then (and a few seconds for
// the way back), in the order of the refusals.
inline constexpr std::chrono::seconds kExportBusyRetryAfter{5};
inline constexpr std::chrono::seconds kExportBusyDueBack{8};

// The export builds' places (kExportBuildsAtOnce, kExportBuildsPerCaller),
// keeping freed places for callers refused before, due back.
std::shared_ptr<CallerPlaces> new_export_builds();

}  // namespace tallvane::api
