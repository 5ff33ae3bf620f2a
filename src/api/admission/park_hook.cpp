#include "api/admission/park_hook.hpp"

#include <optional>
#include <utility>

#include "api/admission/credential_key.hpp"
#include "api/admission/fair_share.hpp"
#include "api/admission/long_requests.hpp"
#include "api/admission/memory_budget.hpp"
#include "api/admission/read_estimates.hpp"
#include "api/admission/share_layers.hpp"
#include "api/request_context.hpp"

namespace tallvane::api {

namespace {

using Go = std::function<void()>;

// The roads, in the order a request meets them.
void park_request(const SharedState& state, http::Request& request, Go go);
void park_at_first_sight(const SharedState& state, http::Request& request,
                         const std::string& credential, Go go);
void park_for_turn(const SharedState& state, http::Request& request, const std::string& caller,
                   std::optional<std::uint64_t> estimate, bool long_request, Go go);
void park_heavy_read(const SharedState& state, http::Request& request, const std::string& caller,
                     std::optional<std::uint64_t> estimate, Go go);
void park_for_bytes(const std::shared_ptr<MemoryBudget>& budget, http::Request& request,
                    const std::string& caller, std::uint64_t estimate,
                    std::function<void(bool shared)> then);
void park_for_place(const std::shared_ptr<HeavyReads>& reads, http::Request& request,
                    const std::string& caller, Go go);

// The client leaving takes the request out of the line it waits in.
void leave_when_gone(const std::shared_ptr<http::Cancellation>& gone, std::function<void()> leave) {
  if (leave && gone) gone->on_cancel(std::move(leave));
}

void park_request(const SharedState& state, http::Request& request, Go go) {
  CallerShares* shares = state->caller_shares.get();
  if (shares == nullptr || !request.path.starts_with("/api/")) return go();
  const std::optional<std::string> credential = credential_key(request);
  if (!credential) return go();
  const std::optional<std::string> caller = shares->caller_of(*credential);
  if (!caller) return park_at_first_sight(state, request, *credential, std::move(go));
  // A count of a moment ago, else a first one from the company's size.
  const std::optional<std::uint64_t> estimate = parked_estimate(*state, *caller, request);
  if (is_heavy_request(request)) {
    if (state->heavy_reads == nullptr) return go();
    return park_heavy_read(state, request, *caller, estimate, std::move(go));
  }
  const bool long_request = is_long_request(request.method, request.path);
  if (long_request && !estimate) return go();
  park_for_turn(state, request, *caller, estimate, long_request, std::move(go));
}

// First sight: a request of a credential not seen yet. A few go on to learn
// whose it is, the rest wait parked until it is known, then walk on as a
// seen one.
void park_at_first_sight(const SharedState& state, http::Request& request,
                         const std::string& credential, Go go) {
  const std::shared_ptr<http::Cancellation> gone = request.cancellation;
  request.set_extension(ShareAskedAt{std::chrono::steady_clock::now()});
  std::optional<std::chrono::milliseconds> wait = share_wait(*state, request);
  if (!http::is_change_method(request.method)) {
    // A read's one deadline starts here, with its first wait.
    const auto until = read_wait_deadline(request, state->caller_shares->limits().wait);
    wait = left_until(until);
  }
  std::function<void()> leave = state->caller_shares->first_sight(
      credential, client_address(request), wait,
      [state, &request, go = std::move(go)](CallerShares::Sight sight,
                                            std::shared_ptr<void> slot) mutable {
        switch (sight) {
          case CallerShares::Sight::Go:
            request.set_extension(FirstSightSlot{std::move(slot)});
            return go();
          case CallerShares::Sight::Known:
            return park_request(state, request, std::move(go));
          case CallerShares::Sight::Refused:
            request.parked_refusal = true;
            request.set_extension(FirstSightRefused{});
            return go();
        }
      });
  leave_when_gone(gone, std::move(leave));
}

// The turn: any request of a seen credential but a known heavy read, in its
// lane; after it, for an estimated read (an export in the long lane), its
// bytes.
void park_for_turn(const SharedState& state, http::Request& request, const std::string& caller,
                   std::optional<std::uint64_t> estimate, bool long_request, Go go) {
  const std::shared_ptr<http::Cancellation> gone = request.cancellation;
  const auto asked = share_asked_at(request);
  std::optional<std::chrono::milliseconds> wait = share_wait(*state, request);
  if (wait) {
    // What is left of a write's one bound.
    wait = left_until(asked + *wait);
  }
  if (!http::is_change_method(request.method)) {
    // A read's one deadline starts here, with its first wait.
    read_wait_deadline(request, state->caller_shares->limits().wait);
  }
  CallerShares::TurnCallback turned = [&request, asked, caller, budget = state->memory_budget,
                                       estimate, go = std::move(go)](std::shared_ptr<void> turn) {
    const bool has_turn = turn != nullptr;
    request.parked_refusal = !has_turn;
    request.set_extension(ShareTurnParked{std::move(turn), asked, caller});
    if (!has_turn || !estimate || budget == nullptr) return go();
    park_for_bytes(budget, request, caller, *estimate, [&request, go](bool shared) {
      request.parked_refusal = !shared;
      go();
    });
  };
  std::function<void()> leave = state->caller_shares->enter_async(
      caller, wait, long_request ? CallerShares::Lane::Long : CallerShares::Lane::Screen,
      std::move(turned));
  leave_when_gone(gone, std::move(leave));
}

// A known heavy read: its bytes first when an estimate is known, then its
// place; it takes no turn of the share.
void park_heavy_read(const SharedState& state, http::Request& request, const std::string& caller,
                     std::optional<std::uint64_t> estimate, Go go) {
  const std::shared_ptr<HeavyReads> reads = state->heavy_reads;
  read_wait_deadline(request, reads->limits().wait);
  if (!estimate) return park_for_place(reads, request, caller, std::move(go));
  park_for_bytes(state->memory_budget, request, caller, *estimate,
                 [reads, &request, caller, go = std::move(go)](bool shared) mutable {
                   // Refused its bytes, it asks for no place: the layers
                   // answer the refusal.
                   if (!shared) {
                     request.parked_refusal = true;
                     return go();
                   }
                   park_for_place(reads, request, caller, std::move(go));
                 });
}

// The bytes: a share of `estimate` for the read (left as ReadShareParked),
// then `then` with whether it came; within the request's deadline.
void park_for_bytes(const std::shared_ptr<MemoryBudget>& budget, http::Request& request,
                    const std::string& caller, std::uint64_t estimate,
                    std::function<void(bool shared)> then) {
  // Taken before the request may be handed on from another thread.
  const std::shared_ptr<http::Cancellation> gone = request.cancellation;
  const auto until = read_wait_deadline(request, budget->limits().wait);
  std::function<void()> leave = budget->take_async(
      estimate, until,
      [&request, then = std::move(then)](MemoryBudget::Taken taken) {
        const bool shared = static_cast<bool>(taken);
        request.set_extension(ReadShareParked{std::move(taken.share), taken.limit});
        then(shared);
      },
      caller);
  leave_when_gone(gone, std::move(leave));
}

// The place: a known heavy read's (left as HeavyPlaceParked), within the
// request's deadline.
void park_for_place(const std::shared_ptr<HeavyReads>& reads, http::Request& request,
                    const std::string& caller, Go go) {
  const std::shared_ptr<http::Cancellation> gone = request.cancellation;
  const auto until = read_wait_deadline(request, reads->limits().wait);
  std::function<void()> leave = reads->enter_async(
      caller, true, false,
      [&request, go = std::move(go)](HeavyReads::Entered entered) {
        request.parked_refusal = !entered;
        request.set_extension(HeavyPlaceParked{std::move(entered)});
        go();
      },
      until);
  leave_when_gone(gone, std::move(leave));
}

}  // namespace

std::function<void(http::Request&, std::function<void()>)> park_for_turns(SharedState state) {
  return [state = std::move(state)](http::Request& request, std::function<void()> go) {
    park_request(state, request, std::move(go));
  };
}

bool has_parked_read_share(const http::Request& request) {
  return request.extension<ReadShareParked>() != nullptr;
}

}  // namespace tallvane::api
