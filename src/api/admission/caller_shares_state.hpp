// The state CallerShares keeps under its one lock: each caller's turns and
// line per lane (fair_share.cpp), and the credentials seen and those not seen
// yet with the requests waiting at first sight (first_sight.cpp). Included by
// those two only.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/admission/fair_share.hpp"
#include "api/admission/wait_line.hpp"
#include "core/deadlines.hpp"

namespace tallvane::api {

struct CallerShares::State {
  Limits limits;
  std::shared_ptr<core::Deadlines> deadlines = core::Deadlines::shared();
  mutable std::mutex mu;
  // For a turn: called with the turn or null.
  using Waiter = Waiting<TurnCallback>;
  using TurnLine = WaitLine<Waiter, std::shared_ptr<void>>;
  struct Caller {
    std::size_t running = 0;
    TurnLine::Line line;
  };
  std::unordered_map<std::string, Caller> callers;  // by lane_key
  std::unordered_map<std::string, std::string> known;
  // The requests of a credential not seen yet: those gone on to the
  // handlers, and the rest waiting for it to be known.
  struct SightWaiter : Waiting<SightCallback> {
    std::string credential;
    std::string address;
    // In its address's line (for a place to learn a new credential), not
    // yet in its credential's.
    bool for_address = false;
  };
  // Called with Go and a slot, Known, or Refused.
  using SightLine = WaitLine<SightWaiter, Sight, std::shared_ptr<void>>;
  struct Unseen {
    std::size_t going = 0;
    SightLine::Line line;
    std::string address;  // the address whose place it holds; empty: none
  };
  std::unordered_map<std::string, Unseen> unseen;  // by credential
  // Per address, the credentials not seen yet being learnt now, and the
  // requests of further new ones waiting for one of them to end: made-up
  // credentials cost their address a few handler threads, not one each.
  struct Address {
    std::size_t open = 0;
    SightLine::Line line;
  };
  std::unordered_map<std::string, Address> addresses;

  // REQUIRES: mu held.
  void forget_if_idle(const std::string& key) {
    auto it = callers.find(key);
    if (it != callers.end() && it->second.running == 0 && it->second.line.empty()) {
      callers.erase(it);
    }
  }
  std::size_t running_limit(Lane lane) const {
    return lane == Lane::Long ? limits.long_in_progress : limits.in_progress;
  }
  std::size_t waiting_limit(Lane lane) const {
    return lane == Lane::Long ? limits.long_waiting : limits.waiting;
  }
};

}  // namespace tallvane::api
