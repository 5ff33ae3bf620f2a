#include "api/admission/memory_budget.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/admission/wait_line.hpp"
#include "api/error_response.hpp"
#include "core/callback_wait.hpp"
#include "core/deadlines.hpp"

namespace tallvane::api {

struct MemoryBudget::State {
  // Of each part a body takes, a quarter is kept for the bodies of callers
  // whose bodies and answers, with the new one, hold at most a sixteenth of
  // that room: many such callers fit in it, and a caller holding more
  // leaves it to them.
  static constexpr std::uint64_t kKeptShare = 4;
  static constexpr std::uint64_t kLittleShare = 16;
  Limits limits;
  std::shared_ptr<core::Deadlines> deadlines = core::Deadlines::shared();
  mutable std::mutex mu;
  // The shared part: reads, answers, and bodies that found the bodies' part
  // full.
  std::uint64_t lent = 0;
  // The bodies' part, and of it what callers not signed in hold.
  std::uint64_t bodies_lent = 0;
  std::uint64_t unsigned_lent = 0;
  // A read waiting for its share: called with the share or the refusal.
  struct Waiter : Waiting<ShareCallback> {
    std::string caller;
    std::uint64_t bytes = 0;
  };
  using ShareLine = WaitLine<Waiter, Taken>;
  // In order of arrival. Shares are handed over as bytes come back, so no
  // one in line may be given what is left once the lock is let go.
  ShareLine::Line line;
  // Bodies and answers, per caller; of those the bodies in the bodies' part.
  std::unordered_map<std::string, std::uint64_t> callers;
  std::unordered_map<std::string, std::uint64_t> bodies_of;
  std::atomic<std::uint64_t> callers_lent{0};              // their sum
  std::unordered_map<std::string, std::uint64_t> readers;  // take shares, per caller

  std::uint64_t per_caller() const {
    return limits.per_caller != 0 ? limits.per_caller : limits.bytes / 4;
  }
  std::uint64_t bodies_part() const {
    return std::min(limits.bytes, limits.bodies != 0 ? limits.bodies : limits.bytes / 4);
  }
  std::uint64_t unsigned_part() const {
    return std::min(bodies_part(),
                    limits.unsigned_bodies != 0 ? limits.unsigned_bodies : bodies_part() / 4);
  }
  std::uint64_t shared_part() const { return limits.bytes - bodies_part(); }

  // REQUIRES: mu held. Whether `bytes` fit what is left of the shared part.
  bool fits(std::uint64_t bytes) const {
    return limits.bytes == 0 || lent + bytes <= shared_part();
  }
  // REQUIRES: mu held.
  std::uint64_t held_by(const std::string& caller) const {
    auto it = callers.find(caller);
    return it == callers.end() ? 0 : it->second;
  }
  // REQUIRES: mu held. What `caller`'s reads hold now.
  std::uint64_t read_by(const std::string& caller) const {
    auto it = readers.find(caller);
    return it == readers.end() ? 0 : it->second;
  }
  // REQUIRES: mu held. Whether a share of `bytes` may go to `caller` now: it
  // fits what is left, and a caller who holds reads already stays within his
  // part, so that a few callers' floods leave room for the next person.
  bool fits_for(const std::string& caller, std::uint64_t bytes) const {
    if (!fits(bytes)) return false;
    const std::uint64_t held = read_by(caller);
    return limits.bytes == 0 || held == 0 || held + bytes <= per_caller();
  }
  // REQUIRES: mu held. How many of `caller`'s reads wait in line.
  std::size_t waiting_of(const std::string& caller) const {
    return static_cast<std::size_t>(
        std::count_if(line.begin(), line.end(),
                      [&](const std::shared_ptr<Waiter>& w) { return w->caller == caller; }));
  }
  // REQUIRES: mu held. The next in line: of those whose share may go now,
  // the one whose caller holds the fewest bytes; on a tie the one whose
  // caller has the fewest waiting (a person asking one report goes before a
  // flood whose read just ended), then the first of them. line.end() when
  // none may.
  std::deque<std::shared_ptr<Waiter>>::iterator next_in_line() {
    auto best = line.end();
    std::uint64_t best_held = 0;
    std::size_t best_waiting = 0;
    for (auto it = line.begin(); it != line.end(); ++it) {
      const Waiter& w = **it;
      if (!fits_for(w.caller, w.bytes)) continue;
      const std::uint64_t held = read_by(w.caller);
      if (best != line.end() && held > best_held) continue;
      if (best != line.end() && held == best_held && w.caller == (*best)->caller) continue;
      const std::size_t waiting = waiting_of(w.caller);
      if (best == line.end() || held < best_held || waiting < best_waiting) {
        best = it;
        best_held = held;
        best_waiting = waiting;
      }
    }
    return best;
  }
  // REQUIRES: mu held. Whether `caller` may wait in line: anyone while half
  // of it is free; beyond that only while he has fewer waiting than half the
  // places still free, so that no few callers can fill the line.
  bool may_wait(const std::string& caller) const {
    if (line.size() >= limits.waiting) return false;
    const std::size_t free = limits.waiting - line.size();
    if (free * 2 > limits.waiting) return true;
    return waiting_of(caller) * 2 < free;
  }
};

namespace {

using BudgetState = MemoryBudget::State;
using ShareLine = BudgetState::ShareLine;

// REQUIRES: state.mu held. Counts a share of `bytes` lent to `caller`.
MemoryBudget::Taken lend_share(const std::shared_ptr<BudgetState>& state, const std::string& caller,
                               std::uint64_t bytes);

// REQUIRES: state.mu held. Lends what is left to those in line who may be
// given it, the next in line first.
void hand_shares_over(const std::shared_ptr<BudgetState>& state, ShareLine::Handed& handed) {
  for (auto it = state->next_in_line(); it != state->line.end(); it = state->next_in_line()) {
    std::shared_ptr<BudgetState::Waiter> waiter = std::move(*it);
    state->line.erase(it);
    MemoryBudget::Taken taken = lend_share(state, waiter->caller, waiter->bytes);
    handed.add(std::move(waiter), std::move(taken));
  }
}

MemoryBudget::Taken lend_share(const std::shared_ptr<BudgetState>& state, const std::string& caller,
                               std::uint64_t bytes) {
  state->lent += bytes;
  state->readers[caller] += bytes;
  auto give_back = [state, caller, bytes](void*) {
    ShareLine::Handed handed;
    {
      std::lock_guard back(state->mu);
      state->lent -= bytes;
      if (auto it = state->readers.find(caller); it != state->readers.end()) {
        it->second -= std::min(it->second, bytes);
        if (it->second == 0) state->readers.erase(it);
      }
      hand_shares_over(state, handed);
    }
    std::move(handed).tell(*state->deadlines);
  };
  MemoryBudget::Taken taken;
  taken.share = std::shared_ptr<void>(static_cast<void*>(state.get()), std::move(give_back));
  return taken;
}

}  // namespace

MemoryBudget::MemoryBudget(Limits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
}

std::uint64_t MemoryBudget::share_of(std::uint64_t estimate) const {
  const std::uint64_t floor = std::max(estimate, kFloorBytes);
  if (state_->limits.bytes == 0) return floor;
  return std::min(floor, std::max<std::uint64_t>(state_->shared_part(), 1));
}

std::function<void()> MemoryBudget::take_async(
    std::uint64_t estimate, std::optional<std::chrono::steady_clock::time_point> until,
    ShareCallback callback, const std::string& caller) {
  State& s = *state_;
  const std::uint64_t bytes = share_of(estimate);
  Taken now;
  {
    std::lock_guard lock(s.mu);
    const auto at = std::chrono::steady_clock::now();
    const auto deadline =
        std::min(at + s.limits.wait, until.value_or(std::chrono::steady_clock::time_point::max()));
    // No one in line may be given what is left (they are handed their shares
    // as it frees): a share that may go now goes ahead of them.
    if (s.fits_for(caller, bytes)) {
      now = lend_share(state_, caller, bytes);
    } else if (!s.may_wait(caller) || s.limits.wait.count() <= 0 || deadline <= at) {
      now.limit = s.shared_part();
    } else {
      auto me = std::make_shared<State::Waiter>();
      me->caller = caller;
      me->bytes = bytes;
      me->callback = std::move(callback);
      s.line.push_back(me);
      // Out of line, refused: at its bound, or when its client has gone.
      // Leaving frees no bytes, so no one else is handed a share by it.
      return ShareLine::refuse_at(
          state_, me, deadline,
          [state = state_](const std::shared_ptr<State::Waiter>& waiter,
                           ShareLine::Handed&) -> std::optional<ShareLine::Heard> {
            if (!ShareLine::take_out(state->line, waiter)) return std::nullopt;
            Taken refused;
            refused.limit = state->shared_part();
            return ShareLine::Heard(std::move(refused));
          });
    }
  }
  callback(std::move(now));
  return {};
}

MemoryBudget::Taken MemoryBudget::take(std::uint64_t estimate,
                                       std::optional<std::chrono::steady_clock::time_point> until,
                                       const std::string& caller) {
  // The same line as the parked reads: this thread waits for its callback.
  return core::wait_for_callback<Taken>(
      [&](ShareCallback done) { take_async(estimate, until, std::move(done), caller); });
}

namespace {

// Where a caller's body or answer is counted.
enum class HeldIn { shared_part, bodies_part, unsigned_bodies };

// REQUIRES: state.mu held. Counts `bytes` held by `caller` in `where`.
void count_held(BudgetState& state, const std::string& caller, std::uint64_t bytes, HeldIn where) {
  if (where == HeldIn::shared_part) {
    state.lent += bytes;
  } else {
    state.bodies_lent += bytes;
    state.bodies_of[caller] += bytes;
    if (where == HeldIn::unsigned_bodies) state.unsigned_lent += bytes;
  }
  state.callers[caller] += bytes;
  state.callers_lent.fetch_add(bytes, std::memory_order_relaxed);
}

// REQUIRES: mu held. Takes `bytes` off `counts[caller]`, forgetting him at 0.
void count_off(std::unordered_map<std::string, std::uint64_t>& counts, const std::string& caller,
               std::uint64_t bytes) {
  if (auto it = counts.find(caller); it != counts.end()) {
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) counts.erase(it);
  }
}

// The deleter of a caller's body or answer: gives its bytes back; bytes of
// the shared part may go to reads waiting.
std::shared_ptr<void> caller_share(const std::shared_ptr<BudgetState>& state,
                                   const std::string& caller, std::uint64_t bytes, HeldIn where) {
  auto give_back = [state, caller, bytes, where](void*) {
    ShareLine::Handed handed;
    {
      std::lock_guard back(state->mu);
      if (where == HeldIn::shared_part) {
        state->lent -= bytes;
      } else {
        state->bodies_lent -= bytes;
        if (where == HeldIn::unsigned_bodies) state->unsigned_lent -= bytes;
        count_off(state->bodies_of, caller, bytes);
      }
      state->callers_lent.fetch_sub(bytes, std::memory_order_relaxed);
      count_off(state->callers, caller, bytes);
      if (where == HeldIn::shared_part) hand_shares_over(state, handed);
    }
    std::move(handed).tell(*state->deadlines);
  };
  return std::shared_ptr<void>(static_cast<void*>(state.get()), std::move(give_back));
}

// REQUIRES: state.mu held. Where a body of `bytes` for `caller` fits now,
// or the bound that refuses it (in bytes).
std::expected<HeldIn, std::uint64_t> place_body(const BudgetState& state, const std::string& caller,
                                                std::uint64_t bytes, bool signed_in) {
  if (state.held_by(caller) + bytes > state.per_caller()) {
    return std::unexpected(state.per_caller());
  }
  const std::uint64_t part = state.bodies_part();
  auto mine = state.bodies_of.find(caller);
  const std::uint64_t his = mine == state.bodies_of.end() ? 0 : mine->second;
  const std::uint64_t all = state.unsigned_part();
  if (!signed_in) {
    // An address: within the small part of those not signed in, and a
    // quarter of that for itself, never the shared part.
    if (his + bytes > all / 4) return std::unexpected(all / 4);
    if (state.unsigned_lent + bytes > all) return std::unexpected(all);
    return HeldIn::unsigned_bodies;
  }
  // Room is kept in each part for the bodies of callers who hold little:
  // a few logins holding their parts each (trickled bodies sent again as
  // each is ended) would otherwise hold all of it between them, and a
  // person who holds nothing would be refused for what they hold.
  const std::uint64_t held = state.held_by(caller);
  auto kept_from = [&](std::uint64_t room) {
    const std::uint64_t kept = room / BudgetState::kKeptShare;
    return held + bytes <= kept / BudgetState::kLittleShare ? 0 : kept;
  };
  // The part of those not signed in is theirs alone: bodies of callers who
  // are, however many, leave a person's sign-in room.
  const std::uint64_t signed_room = part - all;
  const bool in_part =
      state.bodies_lent - state.unsigned_lent + bytes + kept_from(signed_room) <= signed_room;
  if (in_part && his + bytes <= part / 2) return HeldIn::bodies_part;
  if (state.fits(bytes + kept_from(state.shared_part()))) return HeldIn::shared_part;
  return std::unexpected(state.limits.bytes);
}

}  // namespace

MemoryBudget::Limits MemoryBudget::server_limits() {
  Limits limits;
  limits.bytes = kServerBytes;
  return limits;
}

std::shared_ptr<void> MemoryBudget::hold_built(const std::string& caller, std::uint64_t bytes) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    count_held(s, caller, bytes, HeldIn::shared_part);
  }
  return caller_share(state_, caller, bytes, HeldIn::shared_part);
}

bool MemoryBudget::has_room(const std::string& caller, std::uint64_t own) const {
  const State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.limits.bytes == 0) return true;
  const std::uint64_t held = s.held_by(caller);
  if (held <= own) return true;
  const std::uint64_t part = s.fits(1) ? s.per_caller() : s.per_caller() / 4;
  return held - own < part;
}

std::uint64_t MemoryBudget::per_caller() const { return state_->per_caller(); }

std::uint64_t MemoryBudget::shared_bytes() const { return state_->shared_part(); }

std::uint64_t MemoryBudget::held_by_callers() const {
  return state_->callers_lent.load(std::memory_order_relaxed);
}

MemoryBudget::Taken MemoryBudget::take_body(const std::string& caller, std::uint64_t bytes,
                                            bool signed_in) {
  State& s = *state_;
  HeldIn where = HeldIn::shared_part;
  {
    std::lock_guard lock(s.mu);
    if (s.limits.bytes != 0) {
      const std::expected<HeldIn, std::uint64_t> placed = place_body(s, caller, bytes, signed_in);
      if (!placed) {
        Taken refused;
        refused.limit = placed.error();
        return refused;
      }
      where = *placed;
    }
    count_held(s, caller, bytes, where);
  }
  Taken taken;
  taken.share = caller_share(state_, caller, bytes, where);
  return taken;
}

std::uint64_t MemoryBudget::lent_to(const std::string& caller) const {
  std::lock_guard lock(state_->mu);
  return state_->held_by(caller);
}

std::uint64_t MemoryBudget::lent_to_bodies() const {
  std::lock_guard lock(state_->mu);
  return state_->bodies_lent;
}

const MemoryBudget::Limits& MemoryBudget::limits() const { return state_->limits; }

std::uint64_t MemoryBudget::lent() const {
  std::lock_guard lock(state_->mu);
  return state_->lent + state_->bodies_lent;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->line.size();
}

http::Response heavy_read_budget_busy(const MemoryBudget::Taken& refused) {
  const std::uint64_t mib = refused.limit / (1024 * 1024);
  http::Response busy =
      coded_error_response(503, "error.report.busy|limit=" + std::to_string(mib),
                           "Too many large reports are being built; try again shortly");
  busy.headers.set("retry-after", "5");
  return busy;
}

}  // namespace tallvane::api
