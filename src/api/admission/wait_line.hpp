// api::WaitLine — the one shape of the lines requests wait in without a
// thread: a caller's share and its first sight (CallerShares), the heavy
// places (HeavyReads) and the memory budget (MemoryBudget). A waiter's
// callback is called once, outside the line's lock, with what it waited for
// or with its refusal; its timer refuses it at its bound; its client leaving
// takes it out at once. Each line chooses whom what frees goes to; handing
// it over and leaving the line are written here once.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/deadlines.hpp"

namespace tallvane::api {

// One request waiting: `callback` is called once; `timer` refuses it at its
// bound. A line's waiter adds what the line needs to know of it.
template <class Callback>
struct Waiting {
  Callback callback;
  std::optional<core::Deadlines::Id> timer;
};

// The line of `Waiter`s whose callbacks are called with `What...`.
template <class Waiter, class... What>
struct WaitLine {
  using Line = std::deque<std::shared_ptr<Waiter>>;
  // What a waiter hears: its due, or its refusal.
  using Heard = std::tuple<What...>;

  // The waiters handed their due under the line's lock, each told once the
  // lock is let go.
  class Handed {
   public:
    void add(std::shared_ptr<Waiter> waiter, What... what) {
      handed_.emplace_back(std::move(waiter), Heard(std::move(what)...));
    }
    void add_heard(std::shared_ptr<Waiter> waiter, Heard heard) {
      handed_.emplace_back(std::move(waiter), std::move(heard));
    }
    // Outside the lock, in the order they were handed: each waiter hears
    // what it was handed, its timer no longer needed.
    void tell(core::Deadlines& deadlines) && {
      for (auto& [waiter, heard] : handed_) {
        if (waiter->timer) deadlines.cancel(*waiter->timer);
        auto callback = std::move(waiter->callback);
        std::apply(callback, std::move(heard));
      }
    }

   private:
    std::vector<std::pair<std::shared_ptr<Waiter>, Heard>> handed_;
  };

  // REQUIRES: the line's lock held. Takes `waiter` out of `line`; false when
  // it is not in it (handed its due meanwhile).
  static bool take_out(Line& line, const std::shared_ptr<Waiter>& waiter) {
    auto at = std::find(line.begin(), line.end(), waiter);
    if (at == line.end()) return false;
    line.erase(at);
    return true;
  }

  // REQUIRES: state->mu held, `waiter` just put in its line. Refuses it at
  // `bound` unless it was handed its due before, and answers how to refuse
  // it at once (its client gone); a no-op once it was told. `leave_line(
  // waiter, handed)`, called under the lock, takes the waiter out of its
  // line and answers what it hears, having added to `handed` what its
  // leaving lets the others have; nullopt when it was no longer in line.
  // The others are told first, then the waiter.
  template <class State, class LeaveLine>
  static std::function<void()> refuse_at(const std::shared_ptr<State>& state,
                                         const std::shared_ptr<Waiter>& waiter,
                                         std::chrono::steady_clock::time_point bound,
                                         LeaveLine leave_line) {
    auto leave = [state, weak = std::weak_ptr<Waiter>(waiter),
                  leave_line = std::move(leave_line)](bool at_bound) {
      std::shared_ptr<Waiter> me = weak.lock();
      if (!me) return;
      Handed handed;
      {
        std::lock_guard leave_lock(state->mu);
        std::optional<Heard> refusal = leave_line(me, handed);
        if (!refusal) return;
        // At its bound its timer has run: there is none to cancel.
        if (at_bound) me->timer.reset();
        handed.add_heard(me, std::move(*refusal));
      }
      std::move(handed).tell(*state->deadlines);
    };
    waiter->timer = state->deadlines->schedule(bound, [leave] { leave(true); });
    return [leave] { leave(false); };
  }
};

}  // namespace tallvane::api
