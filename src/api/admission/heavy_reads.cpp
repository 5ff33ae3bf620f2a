#include "api/admission/heavy_reads.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/admission/long_requests.hpp"
#include "api/admission/park_hook.hpp"
#include "api/admission/share_layers.hpp"
#include "api/admission/wait_line.hpp"
#include "api/error_response.hpp"
#include "api/identity.hpp"
#include "api/request_context.hpp"
#include "api/route_patterns.hpp"
#include "core/callback_wait.hpp"
#include "core/deadlines.hpp"
#include "platform/allocator.hpp"
#include "storage/db.hpp"

namespace tallvane::api {

struct HeavyReads::State {
  Limits limits;
  std::shared_ptr<core::Deadlines> deadlines = core::Deadlines::shared();
  mutable std::mutex mu;
  std::size_t running = 0;
  std::size_t waiting = 0;  // in every caller's line together
  // A read waiting for a place: called with the place or why none came.
  struct Waiter : Waiting<PlaceCallback> {
    std::string caller;
    bool found_heavy = false;
  };
  using PlaceLine = WaitLine<Waiter, Entered>;
  struct Caller {
    std::size_t running = 0;
    // His reads waiting, in his order (found heavy first).
    PlaceLine::Line line;
  };
  std::unordered_map<std::string, Caller> callers;
  // The callers with reads waiting, the one served longest ago first: a
  // place that frees goes to the caller who holds the fewest, so a person
  // who asks while others fill the line is next, not behind all of them.
  std::deque<std::string> rotation;

  // REQUIRES: mu held.
  bool has_room(const Caller& mine) const {
    return running < limits.at_once && mine.running < limits.per_caller;
  }
  // REQUIRES: mu held. The caller whose first read waiting may run now, of
  // those who may the one who holds the fewest places (of equals the one
  // served longest ago); rotation.end() when none may.
  std::deque<std::string>::iterator next_served() {
    if (running >= limits.at_once) return rotation.end();
    auto best = rotation.end();
    std::size_t fewest = limits.per_caller;
    for (auto it = rotation.begin(); it != rotation.end(); ++it) {
      const std::size_t holds = callers[*it].running;
      if (holds < fewest) {
        fewest = holds;
        best = it;
      }
    }
    return best;
  }
  // REQUIRES: mu held. Whether `mine`, with his reads already waiting, may
  // put one more in line: within his own depth and the line's; in the line's
  // last places (kept_for_others) only while he has fewer waiting than half
  // the places still free, so each caller's depth shrinks as the line fills
  // and a caller with none waiting always finds room until it is full.
  bool may_queue(const Caller& mine) const {
    const std::size_t his = mine.line.size();
    if (his >= limits.waiting_per_caller || waiting >= limits.waiting) return false;
    const std::size_t free = limits.waiting - waiting;
    return free > limits.kept_for_others || 2 * his < free;
  }
  // REQUIRES: mu held.
  void forget_if_idle(const std::string& caller) {
    auto it = callers.find(caller);
    if (it != callers.end() && it->second.running == 0 && it->second.line.empty()) {
      callers.erase(it);
    }
  }
  // REQUIRES: mu held. Takes `caller` out of the rotation once his line is empty.
  void leave_rotation_if_done(const std::string& caller) {
    auto it = callers.find(caller);
    if (it != callers.end() && !it->second.line.empty()) return;
    if (auto at = std::find(rotation.begin(), rotation.end(), caller); at != rotation.end()) {
      rotation.erase(at);
    }
  }
  // REQUIRES: mu held. Why `caller` finds no place.
  Entered refusal(const std::string& caller) const {
    Entered refused;
    auto it = callers.find(caller);
    refused.by_caller = it != callers.end() && it->second.running >= limits.per_caller;
    refused.limit = refused.by_caller ? limits.per_caller : limits.at_once;
    return refused;
  }
};

namespace {

using HeavyState = HeavyReads::State;
using PlaceLine = HeavyState::PlaceLine;

HeavyReads::Entered heavy_place(const std::shared_ptr<HeavyState>& state,
                                const std::string& caller);

// REQUIRES: state.mu held. Hands the places now free to the callers next in
// turn, each his first read waiting.
void hand_places_over(const std::shared_ptr<HeavyState>& state, PlaceLine::Handed& handed) {
  for (auto next = state->next_served(); next != state->rotation.end();
       next = state->next_served()) {
    const std::string caller = *next;
    state->rotation.erase(next);
    HeavyState::Caller& mine = state->callers[caller];
    std::shared_ptr<HeavyState::Waiter> waiter = std::move(mine.line.front());
    mine.line.pop_front();
    --state->waiting;
    // Served now: behind every other caller waiting for his next one.
    if (!mine.line.empty()) state->rotation.push_back(caller);
    handed.add(std::move(waiter), heavy_place(state, caller));
  }
}

// REQUIRES: state.mu held. Counts the place taken.
HeavyReads::Entered heavy_place(const std::shared_ptr<HeavyState>& state,
                                const std::string& caller) {
  ++state->callers[caller].running;
  ++state->running;
  auto release = [state, caller](void*) {
    PlaceLine::Handed handed;
    {
      std::lock_guard release_lock(state->mu);
      --state->running;
      auto it = state->callers.find(caller);
      if (it != state->callers.end()) {
        --it->second.running;
        state->forget_if_idle(caller);
      }
      hand_places_over(state, handed);
    }
    std::move(handed).tell(*state->deadlines);
  };
  HeavyReads::Entered entered;
  entered.place = std::shared_ptr<void>(static_cast<void*>(state.get()), std::move(release));
  return entered;
}

}  // namespace

HeavyReads::HeavyReads(Limits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  state_->limits.at_once = std::max<std::size_t>(1, state_->limits.at_once);
  state_->limits.per_caller = std::max<std::size_t>(1, state_->limits.per_caller);
}

std::function<void()> HeavyReads::enter_async(
    const std::string& caller, bool may_wait, bool found_heavy, PlaceCallback callback,
    std::optional<std::chrono::steady_clock::time_point> until) {
  State& s = *state_;
  Entered now;
  {
    std::lock_guard lock(s.mu);
    const auto at = std::chrono::steady_clock::now();
    const auto deadline =
        std::min(at + s.limits.wait, until.value_or(std::chrono::steady_clock::time_point::max()));
    State::Caller& mine = s.callers[caller];
    // Places are handed over as they free, so with room there is no one
    // waiting who could run; his own reads waiting go first all the same.
    if (s.has_room(mine) && mine.line.empty()) {
      now = heavy_place(state_, caller);
    } else if (!may_wait || s.limits.wait.count() <= 0 || deadline <= at || !s.may_queue(mine)) {
      now = s.refusal(caller);
      s.forget_if_idle(caller);
    } else {
      auto me = std::make_shared<State::Waiter>();
      me->caller = caller;
      me->found_heavy = found_heavy;
      me->callback = std::move(callback);
      auto at = mine.line.end();
      if (found_heavy) {
        at = std::find_if(mine.line.begin(), mine.line.end(),
                          [](const std::shared_ptr<State::Waiter>& w) { return !w->found_heavy; });
      }
      if (mine.line.empty()) s.rotation.push_back(caller);
      mine.line.insert(at, me);
      ++s.waiting;
      // Out of line, refused: at its bound, or when its client has gone.
      return PlaceLine::refuse_at(
          state_, me, deadline,
          [state = state_](const std::shared_ptr<State::Waiter>& waiter,
                           PlaceLine::Handed& handed) -> std::optional<PlaceLine::Heard> {
            auto of = state->callers.find(waiter->caller);
            if (of == state->callers.end() || !PlaceLine::take_out(of->second.line, waiter)) {
              return std::nullopt;  // placed meanwhile
            }
            --state->waiting;
            state->leave_rotation_if_done(waiter->caller);
            Entered refused = state->refusal(waiter->caller);
            state->forget_if_idle(waiter->caller);
            hand_places_over(state, handed);
            return PlaceLine::Heard(std::move(refused));
          });
    }
  }
  callback(std::move(now));
  return {};
}

HeavyReads::Entered HeavyReads::enter(const std::string& caller, bool may_wait, bool found_heavy,
                                      std::optional<std::chrono::steady_clock::time_point> until) {
  // The same line as the parked reads: this thread waits for its callback.
  return core::wait_for_callback<Entered>([&](PlaceCallback done) {
    enter_async(caller, may_wait, found_heavy, std::move(done), until);
  });
}

const HeavyReads::Limits& HeavyReads::limits() const { return state_->limits; }

std::size_t HeavyReads::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::size_t HeavyReads::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

std::chrono::steady_clock::time_point read_wait_deadline(http::Request& request,
                                                         std::chrono::milliseconds bound) {
  if (const ReadWaitDeadline* set = request.extension<ReadWaitDeadline>()) return set->at;
  const auto at = std::chrono::steady_clock::now() + bound;
  request.set_extension(ReadWaitDeadline{at});
  return at;
}

MemoryBudget::Taken take_read_budget(MemoryBudget& budget, const http::Request& request,
                                     std::uint64_t estimate) {
  const ReadWaitDeadline* ends = request.extension<ReadWaitDeadline>();
  return budget.take(estimate, ends != nullptr ? std::optional(ends->at) : std::nullopt,
                     client_identity_key(request));
}

namespace {

// The place a known heavy read holds while its handler runs, let go and
// taken again by take_read_share.
struct HeavyPlaceHeld {
  std::shared_ptr<std::shared_ptr<void>> place;
};

http::Response heavy_read_busy(const HeavyReads::Entered& refused);

}  // namespace

std::expected<std::shared_ptr<void>, http::Response> take_read_share(
    const AppState& state, http::Request& request, std::uint64_t estimate,
    const std::function<void()>& before_waiting) {
  if (const ReadShareParked* parked = request.extension<ReadShareParked>()) {
    ReadShareParked taken = *parked;
    request.remove_extension<ReadShareParked>();
    if (!taken.share) return std::unexpected(heavy_read_budget_busy({nullptr, taken.limit}));
    return std::move(taken.share);
  }
  MemoryBudget& budget = *state.memory_budget;
  read_wait_deadline(request, budget.limits().wait);
  const HeavyPlaceHeld* held = request.extension<HeavyPlaceHeld>();
  if (held == nullptr || !*held->place || state.heavy_reads == nullptr) {
    if (MemoryBudget::Taken now = budget.take(estimate, std::chrono::steady_clock::now(),
                                              client_identity_key(request))) {
      return std::move(now.share);
    }
    // A wait holds no connection either.
    if (before_waiting) before_waiting();
    MemoryBudget::Taken taken = take_read_budget(budget, request, estimate);
    if (!taken) return std::unexpected(heavy_read_budget_busy(taken));
    return std::move(taken.share);
  }
  // Without waiting: the usual case, the budget has room.
  if (MemoryBudget::Taken now = budget.take(estimate, std::chrono::steady_clock::now(),
                                            client_identity_key(request))) {
    return std::move(now.share);
  }
  const std::shared_ptr<std::shared_ptr<void>> place = held->place;
  if (before_waiting) before_waiting();
  place->reset();
  MemoryBudget::Taken taken = take_read_budget(budget, request, estimate);
  if (!taken) return std::unexpected(heavy_read_budget_busy(taken));
  // Within the same deadline as every wait before.
  HeavyReads::Entered again = state.heavy_reads->enter(client_identity_key(request), true, true,
                                                       request.extension<ReadWaitDeadline>()->at);
  if (!again) return std::unexpected(heavy_read_busy(again));
  *place = platform::giving_back_memory(std::move(again.place));
  return std::move(taken.share);
}

HeavyReads::Limits heavy_read_limits(std::size_t readers) {
  HeavyReads::Limits limits;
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
    {"GET", "/api/v1/action-items"},
    {"GET", "/api/v1/bank/open-items"},
    {"GET", "/api/v1/bank/open-items/summary"},
    {"GET", "/api/v1/yearend/status"},
    {"GET", "/api/v1/annual-report/capital-mutations"},
};

// Reads under a heavy prefix that read little at any size: they run under the
// step meter like any read, and take a place only if they turn out heavy. The
// missing bookings count one year's bookings per period along the company's
// key (0.15 s at a million lines); the recap (not under a heavy prefix)
// counts the bookings since the reader's last visit the same way.
constexpr RoutePattern kMeteredReports[] = {
    {"GET", "/api/v1/reports/missing-bookings"},
};

// A transaction list filtered by a text scans every line's texts.
constexpr RoutePattern kTransactionList[] = {{"GET", "/api/v1/transactions"}};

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
  return matches_route(kHeavyReadRoutes, method, path) &&
         !matches_route(kMeteredReports, method, path);
}

bool is_heavy_request(const http::Request& request) {
  return is_heavy_read(request.method, request.path) || is_transaction_search(request);
}

http::Layer heavy_reads_layer(SharedState state) {
  return
      [state = std::move(state)](http::Request& request, const http::Next& next) -> http::Response {
        const bool known = is_heavy_request(request);
        const bool read = known || request.method == "GET" || request.method == "HEAD";
        if (!read) return next(request);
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
          std::shared_ptr<void> taken;
          bool stopped = false;
          {
            http::Response answer = [&] {
              const storage::StepMeter meter(threshold, [&] {
                HeavyReads::Entered now = places->enter(caller, false);
                // Counted under its place from now on, not in its screen's share.
                give_back_share_turn(request);
                if (now) {
                  taken = platform::giving_back_memory(std::move(now.place));
                  return true;
                }
                stopped = true;
                return false;
              });
              return next(request);
            }();
            if (!stopped) return answer;
          }
        }
        HeavyReads::Entered entered;
        const HeavyPlaceParked* parked = known ? request.extension<HeavyPlaceParked>() : nullptr;
        if (const ReadShareParked* share = known ? request.extension<ReadShareParked>() : nullptr;
            share != nullptr && share->share == nullptr) {
          // Refused its bytes while parked: it never asked for a place.
          const MemoryBudget::Taken refused{nullptr, share->limit};
          request.remove_extension<ReadShareParked>();
          return heavy_read_budget_busy(refused);
        }
        if (parked != nullptr) {
          // Its wait began (and its ReadWaitDeadline was set) when it was parked.
          entered = parked->entered;
          request.remove_extension<HeavyPlaceParked>();
        } else {
          entered = places->enter(caller, true, !known,
                                  read_wait_deadline(request, places->limits().wait));
        }
        if (!entered) {
          request.remove_extension<ReadShareParked>();
          return heavy_read_busy(entered);
        }
        // Held through the request, so that a read waiting for its bytes can let
        // it go meanwhile (take_read_share).
        const auto place = std::make_shared<std::shared_ptr<void>>(
            platform::giving_back_memory(std::move(entered.place)));
        request.set_extension(HeavyPlaceHeld{place});
        http::Response answer = next(request);
        request.remove_extension<HeavyPlaceHeld>();
        return answer;
      };
}

}  // namespace tallvane::api
