// api::park_for_turns — the server's park hook (http::ServerOptions::park):
// what the admission layers would wait for on a handler thread, waited for
// before a request reaches one, so that a request waiting holds no thread.
// A request meets, in this order:
// - first sight: a credential not seen yet lets a few of its requests go on
//   to learn whose it is; the rest wait until it is known, then walk on as a
//   seen one (CallerShares::first_sight);
// - its caller's turn in his share (CallerShares), in his screen lane, or in
//   his long lane for an estimated long read;
// - its bytes: an estimated read whose estimate is known from a moment ago
//   (ReadEstimates) waits for its share of the memory budget;
// - its place: a known heavy read waits for its heavy place (HeavyReads),
//   after its bytes (a read waiting for its share holds no place the others
//   could run in); such a read takes no screen turn.
// What the request got, or the refusal, is left on it (the structs below)
// for the layers (share_layers.hpp, heavy_reads_layer, the estimated shares
// layer), which use it and answer a refusal as they would have. Its client
// leaving takes it out of whichever line it stands in at once. A request
// outside the API, without a credential, or long and not estimated, keeps
// to the layers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/admission/heavy_reads.hpp"
#include "api/app_state.hpp"
#include "http/request.hpp"

namespace tallvane::api {

std::function<void(http::Request&, std::function<void()>)> park_for_turns(SharedState state);

// What the hook leaves on a request.

// Let on at first sight (CallerShares::first_sight): the slot it holds until
// its handler returns.
struct FirstSightSlot {
  std::shared_ptr<void> slot;
};
// Refused at first sight: answered as a share's refusal.
struct FirstSightRefused {};
// When the request first asked for a turn, parked at first sight: a write's
// one bound starts there.
struct ShareAskedAt {
  std::chrono::steady_clock::time_point at;
};
// The screen turn it waited for: the turn, or null when refused after asking
// at `asked`.
struct ShareTurnParked {
  std::shared_ptr<void> turn;
  std::chrono::steady_clock::time_point asked;
  std::string caller;  // whose turn it is, as the hook found him
};
// The share of the memory budget an estimated read waited for: the share, or
// the budget that refused it (`limit`, in bytes) when `share` is null.
struct ReadShareParked {
  std::shared_ptr<void> share;
  std::uint64_t limit = 0;
};
bool has_parked_read_share(const http::Request& request);
// The place a known heavy read waited for: the place, or why none came.
struct HeavyPlaceParked {
  HeavyReads::Entered entered;
};

}  // namespace tallvane::api
