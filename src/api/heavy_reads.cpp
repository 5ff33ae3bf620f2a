/*
 * Admits a limited number of expensive reads at once and lets a few more wait in line.
 * `heavy_reads_layer` sends known heavy requests through `enter` before they run; other reads by
 * identified callers run under a step meter whose callback asks for a place midway. Counts and
 * line live in one `State` under one mutex. The deleter of each place shares that state, so
 * letting go of a place updates the counts and wakes the next waiter.
 */
#include "api/heavy_reads.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "api/error_response.hpp"
#include "api/fair_share.hpp"
#include "api/identity.hpp"
#include "api/request_context.hpp"
#include "api/route_patterns.hpp"
#include "platform/allocator.hpp"
#include "storage/db.hpp"

namespace tallvane::api {

struct HeavyReads::State {
  Limits limits;
  mutable std::mutex mu;
  std::size_t running = 0;
  struct Caller {
    std::size_t running = 0;
    std::size_t waiting = 0;
  };
  std::unordered_map<std::string, Caller> callers;
  // Lives on the stack of the waiting `enter` call, and `caller` points at that call's argument.
  // `line` stores the bare address, so a waiter must leave the line before `enter` returns.
  struct Waiter {
    const std::string* caller;
    bool found_heavy = false;
    std::condition_variable cv;
  };
  std::deque<Waiter*> line;

  // REQUIRES: mu held.
  bool has_room(const std::string& caller) const {
    if (running >= limits.at_once) return false;
    auto it = callers.find(caller);
    return it == callers.end() || it->second.running < limits.per_caller;
  }
  // REQUIRES: mu held. The first in line who may run now; a caller at his
  // own limit does not hold up the callers behind him.
  Waiter* first_with_room() const {
    for (Waiter* w : line) {
      if (has_room(*w->caller)) return w;
    }
    return nullptr;
  }
  // REQUIRES: mu held. Notifies at most one waiter; an admitted one calls this again, so several
  // free places are handed out in turn.
  void wake() const {
    if (Waiter* w = first_with_room()) w->cv.notify_one();
  }
  // REQUIRES: mu held.
  void forget_if_idle(const std::string& caller) {
    auto it = callers.find(caller);
    if (it != callers.end() && it->second.running == 0 && it->second.waiting == 0) {
      callers.erase(it);
    }
  }
};

HeavyReads::HeavyReads(Limits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  // A limit of zero would keep `has_room` false for good, and no read would ever be admitted.
  state_->limits.at_once = std::max<std::size_t>(1, state_->limits.at_once);
  state_->limits.per_caller = std::max<std::size_t>(1, state_->limits.per_caller);
  budget_ = std::make_shared<ReadBudget>(
      ReadBudget::Limits{limits.budget_bytes, limits.waiting, limits.wait});
}

HeavyReads::Entered HeavyReads::enter(const std::string& caller, bool may_wait,
                                      bool found_heavy) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  State::Caller& mine = s.callers[caller];
  // A newcomer may not overtake a waiter who could run. With `at_once` 3 and `per_caller` 2, A
  // running two reads and waiting with a third does not hold up B: A has no room,
  // `first_with_room` is null, and B goes in.
  const bool may_run = s.has_room(caller) && s.first_with_room() == nullptr;
  if (!may_run) {
    const bool caller_full = mine.running >= s.limits.per_caller;
    if (!may_wait || mine.waiting >= s.limits.waiting_per_caller ||
        s.line.size() >= s.limits.waiting || s.limits.wait.count() <= 0) {
      Entered refused;
      refused.by_caller = caller_full;
      refused.limit = caller_full ? s.limits.per_caller : s.limits.at_once;
      // Drops the empty entry that `s.callers[caller]` may have created above.
      s.forget_if_idle(caller);
      return refused;
    }
    State::Waiter me{&caller, found_heavy, {}};
    auto at = s.line.end();
    if (found_heavy) {
      // Goes before the caller's own first waiter that was not found heavy: B1, A1, C1 becomes B1,
      // A2, A1, C1. Without such a waiter it joins at the end.
      at = std::find_if(s.line.begin(), s.line.end(), [&](const State::Waiter* w) {
        return !w->found_heavy && *w->caller == caller;
      });
    }
    s.line.insert(at, &me);
    // This count also keeps the caller's entry from being erased while the wait releases the lock.
    ++mine.waiting;
    const auto deadline = std::chrono::steady_clock::now() + s.limits.wait;
    bool admitted = true;
    // Position and room decide, not the notification, so a spurious wake-up just waits again.
    // After a timeout the line is checked once more, as a place may have come free at that moment.
    while (s.first_with_room() != &me) {
      if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
          s.first_with_room() != &me) {
        admitted = false;
        break;
      }
    }
    std::erase(s.line, &me);
    State::Caller& after = s.callers[caller];
    --after.waiting;
    if (!admitted) {
      Entered refused;
      refused.by_caller = after.running >= s.limits.per_caller;
      refused.limit = refused.by_caller ? s.limits.per_caller : s.limits.at_once;
      s.forget_if_idle(caller);
      // This waiter may have used up a notification without running, so it is passed on to whoever
      // can run now.
      s.wake();
      return refused;
    }
  }
  ++s.callers[caller].running;
  ++s.running;
  // The one behind may have room too (another caller's read).
  s.wake();
  // Holds its own share of the state and a copy of the caller's key, so it still works after the
  // `HeavyReads` object is gone. It locks `mu`, so no place may be let go by a thread holding that
  // lock.
  auto release = [state = state_, caller](void*) {
    std::lock_guard release_lock(state->mu);
    --state->running;
    auto it = state->callers.find(caller);
    if (it != state->callers.end()) {
      --it->second.running;
      state->forget_if_idle(caller);
    }
    state->wake();
  };
  Entered entered;
  // The pointer is only a non-null token that makes `Entered` true; the deleter gives the place
  // back and frees no memory through it.
  entered.place = std::shared_ptr<void>(static_cast<void*>(state_.get()), std::move(release));
  return entered;
}

const HeavyReads::Limits& HeavyReads::limits() const { return state_->limits; }

std::size_t HeavyReads::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::size_t HeavyReads::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->line.size();
}

ReadBudget::Taken take_read_budget(const HeavyReads& reads, const http::Request& request,
                                   std::uint64_t estimate) {
  const HeavyReadWaitEnds* ends = request.extension<HeavyReadWaitEnds>();
  // Hands on the end of the wait noted by the layer, so the budget gets no fresh waiting time
  // after a long wait for a place.
  return reads.budget().take(estimate, ends != nullptr ? std::optional(ends->at) : std::nullopt);
}

HeavyReads::Limits heavy_read_limits(std::size_t readers) {
  HeavyReads::Limits limits;
  // Ten readers give five places; three give two, because 3 / 2 is 1 and the lower bound applies.
  limits.at_once = std::max<std::size_t>(2, readers / 2);
  limits.per_caller = 2;
  return limits;
}

namespace {

// The reads whose cost grows with the company's lines, each holding one
// connection for its whole run.
constexpr RoutePattern kHeavyReadRoutes[] = {
    {"GET", "/api/v1/search"},
    {"GET", "/api/v1/reports/", true},
    {"POST", "/api/v1/custom-reports/run"},
    {"POST", "/api/v1/custom-reports/preview"},
    {"GET", "/api/v1/custom-reports/dashboard"},
    {"GET", "/api/v1/custom-reports/dashboard-data"},
    {"GET", "/api/v1/analysis/usage"},
    {"GET", "/api/v1/anomalies"},
    // The recap counts a company's bookings since the reader's last visit: a
    // scan of a large company, though each of its counts stays under the step
    // bound.
    {"GET", "/api/v1/recap"},
    {"GET", "/api/v1/action-items"},
    {"GET", "/api/v1/bank/open-items"},
    {"GET", "/api/v1/bank/open-items/summary"},
    {"GET", "/api/v1/yearend/status"},
    {"GET", "/api/v1/annual-report/capital-mutations"},
};

// A transaction list filtered by a text scans every line's texts.
constexpr RoutePattern kTransactionList[] = {{"GET", "/api/v1/transactions"}};

// Walks the raw query pair by pair. In `status=open&search=rent` the second pair, 11 characters
// long, counts; a bare `search=` has exactly 7 and does not.
bool is_transaction_search(const http::Request& request) {
  if (!matches_route(kTransactionList, request.method, request.path)) return false;
  std::string_view query = request.query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("search=") && pair.size() > 7) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

http::Response heavy_read_busy(const HeavyReads::Entered& refused) {
  http::Response busy = coded_error_response(
      503, "error.report.busy|limit=" + std::to_string(refused.limit),
      refused.by_caller ? "Reports of yours are still running; try again shortly"
                        : "Too many reports are running; try again shortly");
  busy.headers.set("retry-after", "5");
  return busy;
}

}  // namespace

bool is_heavy_read(std::string_view method, std::string_view path) {
  return matches_route(kHeavyReadRoutes, method, path);
}

bool is_heavy_request(const http::Request& request) {
  return is_heavy_read(request.method, request.path) || is_transaction_search(request);
}

http::Layer heavy_reads_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request,
                                    const http::Next& next) -> http::Response {
    const bool known = is_heavy_request(request);
    const bool read = known || request.method == "GET" || request.method == "HEAD";
    if (!read) return next(request);
    // Stands before the check of `places`, so reads are lent connections as readers even without
    // limits, and covers every call of `next` below it.
    const storage::ReadLending as_reader;
    HeavyReads* places = state->heavy_reads.get();
    if (places == nullptr) return next(request);
    const std::string caller = client_identity_key(request);
    if (!known) {
      const std::uint64_t threshold = places->limits().heavy_steps;
      // Long requests (exports, backups) have places and a lane of their own.
      if (threshold == 0 || identity_of(request) == nullptr ||
          is_long_request(request.method, request.path)) {
        return next(request);
      }
      // Declared outside the block so that a place taken midway is kept until the layer returns.
      std::shared_ptr<void> taken;
      bool stopped = false;
      {
        http::Response answer = [&] {
          const storage::StepMeter meter(threshold, [&] {
            // Asks without waiting: the read is in the middle of its work and would keep what it
            // holds, such as a connection, while it stood in line.
            HeavyReads::Entered now = places->enter(caller, false);
            // Counted under its place from now on, not in its screen's share.
            give_back_share_turn(request);
            if (now) {
              taken = platform::giving_back_memory(std::move(now.place));
              return true;
            }
            // The stopped run's answer is dropped at the end of the block, before the wait below,
            // and the request then runs again from the start. Only GET and HEAD requests get here.
            stopped = true;
            return false;
          });
          return next(request);
        }();
        if (!stopped) return answer;
      }
    }
    request.set_extension(
        HeavyReadWaitEnds{std::chrono::steady_clock::now() + places->limits().wait});
    // `!known` marks such a second run, which lines up ahead of its caller's ordinary waiters and
    // runs without a meter, since it already has its place.
    HeavyReads::Entered entered = places->enter(caller, true, !known);
    if (!entered) return heavy_read_busy(entered);
    const std::shared_ptr<void> place = platform::giving_back_memory(std::move(entered.place));
    return next(request);
  };
}

}  // namespace tallvane::api
