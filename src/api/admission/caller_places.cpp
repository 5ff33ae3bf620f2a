#include "api/admission/caller_places.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace tallvane::api {

struct CallerPlaces::State {
  std::size_t installation = 0;
  std::size_t per_caller = 0;
  bool first_always = false;
  std::mutex mu;
  std::size_t taken = 0;
  std::unordered_map<std::string, std::size_t> by_caller;
};

CallerPlaces::CallerPlaces(std::size_t installation, std::size_t per_caller, bool first_always)
    : state_(std::make_shared<State>()) {
  state_->installation = installation;
  state_->per_caller = per_caller;
  state_->first_always = first_always;
}

CallerPlaces::Entered CallerPlaces::enter(const std::string& caller) {
  std::lock_guard lock(state_->mu);
  const auto held = state_->by_caller.find(caller);
  const bool first = held == state_->by_caller.end();
  if (state_->installation != 0 && state_->taken >= state_->installation &&
      !(first && state_->first_always)) {
    return {nullptr, {false, state_->installation}};
  }
  std::size_t& mine = first ? state_->by_caller[caller] : held->second;
  if (mine >= state_->per_caller) return {nullptr, {true, state_->per_caller}};
  ++mine;
  ++state_->taken;
  // The place shares the state, so it may be let go after this object.
  auto release = [state = state_, caller](void*) {
    std::lock_guard release_lock(state->mu);
    --state->taken;
    auto it = state->by_caller.find(caller);
    if (it != state->by_caller.end() && --it->second == 0) state->by_caller.erase(it);
  };
  return {std::shared_ptr<void>(static_cast<void*>(state_.get()), std::move(release)), {}};
}

std::size_t CallerPlaces::installation_limit() const { return state_->installation; }
std::size_t CallerPlaces::per_caller_limit() const { return state_->per_caller; }

}  // namespace tallvane::api
