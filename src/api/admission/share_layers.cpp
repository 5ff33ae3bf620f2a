#include "api/admission/share_layers.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/admission/credential_key.hpp"
#include "api/admission/fair_share.hpp"
#include "api/admission/heavy_reads.hpp"
#include "api/admission/long_requests.hpp"
#include "api/admission/park_hook.hpp"
#include "api/error_response.hpp"
#include "api/identity.hpp"
#include "api/request_context.hpp"
#include "storage/db.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::api {

namespace {

// The screen turn a request holds, given back early by give_back_share_turn.
struct ShareTurnHeld {
  std::shared_ptr<std::shared_ptr<void>> turn;
};

// A request whose credential was new: its turn is taken once it is known
// whose it is (a known heavy read takes none: its caller is only noted).
struct ShareAfterAuth {
  std::string credential;
  bool counted = true;
};

}  // namespace

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point until) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now()));
}

std::chrono::steady_clock::time_point share_asked_at(const http::Request& request) {
  if (const ShareAskedAt* asked = request.extension<ShareAskedAt>()) return asked->at;
  return std::chrono::steady_clock::now();
}

std::optional<std::chrono::milliseconds> share_wait(const AppState& state,
                                                    const http::Request& request) {
  if (http::is_change_method(request.method) && state.db) return state.db->write_wait();
  return std::nullopt;
}

void give_back_share_turn(http::Request& request) {
  if (const ShareTurnHeld* held = request.extension<ShareTurnHeld>()) held->turn->reset();
}

namespace {

// A write refused its share's turn while its company's long write runs:
// answered, once the authentication layer has admitted the caller to the
// company, with that long write's refusal instead of the share's 429.
struct ShareRefusedBehindLongWrite {};

// The company the authentication layer admitted the request to (its
// query's, else its body's, else the default one).
std::string admitted_company(const http::Request& request) {
  const NamedCompanies named = named_companies(request);
  if (named.query) return *named.query;
  if (named.body && !request.path.starts_with("/api/v1/auth/")) return *named.body;
  return normalize_company(std::nullopt);
}

// Whether the company the request names has a long write running here. Read
// from the request alone: the answer waits for the authentication layer.
bool names_company_with_long_write(const http::Request& request) {
  const std::vector<std::string> in_query = company_id_values(request.query);
  const std::string company =
      !in_query.empty() ? normalize_company(in_query.front()) : admitted_company(request);
  return storage::running_long_write_of(company).has_value();
}

http::Response share_refusal() {
  http::Response refused =
      error_response(storage::DomainError::rate_limited("error.request.too_many_at_once"));
  refused.headers.set("retry-after", "1");
  return refused;
}

// The refusal of a write that waited in its share behind its company's long
// write, or nullopt when that write has ended meanwhile.
std::optional<http::Response> long_write_refusal(const http::Request& request) {
  const std::string company = admitted_company(request);
  const std::optional<storage::RunningLongWrite> running = storage::running_long_write_of(company);
  if (!running) return std::nullopt;
  return error_response(
      storage::DomainError::long_write_running(company, running->kind, running->started_at));
}

// Runs the request within a turn of `caller`'s share, or refuses it. A
// write's wait is one bound from here (storage::WriteDeadline), over its
// share and every line it stands in after it. `admitted`: the
// authentication layer has admitted the caller already.
// `parked`: the turn was asked for before the request reached a handler
// thread (park_for_turns), and is here already, or was refused.
http::Response run_in_share(const AppState& state, http::Request& request,
                            const std::string& caller, const http::Next& next, bool admitted,
                            std::optional<ShareTurnParked> parked = std::nullopt) {
  const bool write = http::is_change_method(request.method);
  const CallerShares::Lane lane = is_long_request(request.method, request.path)
                                      ? CallerShares::Lane::Long
                                      : CallerShares::Lane::Screen;
  std::optional<std::chrono::milliseconds> wait = share_wait(state, request);
  std::optional<storage::WriteDeadline> deadline;
  const auto asked = parked ? parked->asked : share_asked_at(request);
  if (wait) {
    deadline.emplace(asked + *wait);
    // What is left of it: the write may have waited at first sight.
    wait = left_until(asked + *wait);
  }
  if (!write && !parked) {
    // A read's one deadline starts with its first wait, this one.
    const auto until = read_wait_deadline(request, state.caller_shares->limits().wait);
    wait = left_until(until);
  }
  std::shared_ptr<void> turn =
      parked ? std::move(parked->turn) : state.caller_shares->enter(caller, wait, lane);
  if (!turn) {
    // Behind its company's long write a write hears of that write, as it
    // would have with a turn: named only once the caller is admitted to
    // the company.
    if (write && admitted) {
      if (auto refused = long_write_refusal(request)) return *std::move(refused);
    } else if (write && names_company_with_long_write(request)) {
      request.set_extension(ShareRefusedBehindLongWrite{});
      return next(request);
    }
    return share_refusal();
  }
  request.set_extension(ShareTurnHeld{std::make_shared<std::shared_ptr<void>>(std::move(turn))});
  return next(request);
}

}  // namespace

http::Layer fair_share_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request, const http::Next& next) {
    // Only the frame marks whose turn is still to be taken.
    request.remove_extension<ShareAfterAuth>();
    request.remove_extension<ShareTurnHeld>();
    request.remove_extension<ShareRefusedBehindLongWrite>();
    std::optional<ShareTurnParked> parked;
    if (const ShareTurnParked* taken = request.extension<ShareTurnParked>()) {
      parked = *taken;
      request.remove_extension<ShareTurnParked>();
    }
    // Given back when the handler returns: the credential's next request
    // waiting at first sight may go on.
    std::shared_ptr<void> sight_slot;
    if (const FirstSightSlot* slot = request.extension<FirstSightSlot>()) {
      sight_slot = slot->slot;
      request.remove_extension<FirstSightSlot>();
    }
    if (request.extension<FirstSightRefused>() != nullptr) {
      request.remove_extension<FirstSightRefused>();
      if (http::is_change_method(request.method) && names_company_with_long_write(request)) {
        request.set_extension(ShareRefusedBehindLongWrite{});
        return next(request);
      }
      return share_refusal();
    }
    if (!state->caller_shares) return next(request);
    if (is_heavy_request(request)) {
      // A known heavy read is bounded per caller by its own places, which
      // refuse with the coded 503 instead of keeping it waiting here; whose
      // it is is still noted, so that his next ones wait parked.
      std::optional<std::string> credential = credential_key(request);
      if (credential && !state->caller_shares->caller_of(*credential)) {
        request.set_extension(ShareAfterAuth{std::move(*credential), false});
      }
      return next(request);
    }
    // Parked: the hook found whose credential it is a moment ago.
    if (parked && !parked->caller.empty()) {
      const std::string caller = parked->caller;
      return run_in_share(*state, request, caller, next, false, std::move(parked));
    }
    std::optional<std::string> credential = credential_key(request);
    if (!credential) return next(request);
    if (const std::optional<std::string> caller = state->caller_shares->caller_of(*credential)) {
      return run_in_share(*state, request, *caller, next, false, std::move(parked));
    }
    // Forgotten since it was parked: counted after its session look-up.
    parked.reset();
    request.set_extension(ShareAfterAuth{std::move(*credential)});
    return next(request);
  };
}

http::Layer caller_share_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request, const http::Next& next) {
    if (request.extension<ShareRefusedBehindLongWrite>() != nullptr) {
      request.remove_extension<ShareRefusedBehindLongWrite>();
      if (identity_of(request) != nullptr) {
        if (auto refused = long_write_refusal(request)) return *std::move(refused);
      }
      return share_refusal();
    }
    const ShareAfterAuth* pending = request.extension<ShareAfterAuth>();
    // A public path admits no caller: there is no one to count it for.
    if (pending == nullptr || !state->caller_shares || identity_of(request) == nullptr) {
      return next(request);
    }
    const std::string credential = pending->credential;
    const bool counted = pending->counted;
    request.remove_extension<ShareAfterAuth>();
    const std::string caller = client_identity_key(request);
    state->caller_shares->remember(credential, caller);
    if (!counted) return next(request);
    return run_in_share(*state, request, caller, next, true);
  };
}

http::Layer stop_when_gone_layer() {
  return [](http::Request& request, const http::Next& next) -> http::Response {
    if ((request.method != "GET" && request.method != "HEAD") || !request.cancellation) {
      return next(request);
    }
    const storage::StepMeter meter(std::numeric_limits<std::uint64_t>::max(), nullptr,
                                   [gone = request.cancellation] { return gone->cancelled(); });
    return next(request);
  };
}

}  // namespace tallvane::api
