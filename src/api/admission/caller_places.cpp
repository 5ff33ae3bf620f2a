#include "api/admission/caller_places.hpp"

#include <mutex>
#include <optional>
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
  // Of each caller entered with a person, the places each person holds.
  std::unordered_map<std::string, std::unordered_map<std::string, std::size_t>> by_person;
};

CallerPlaces::CallerPlaces(std::size_t installation, std::size_t per_caller, bool first_always)
    : state_(std::make_shared<State>()) {
  state_->installation = installation;
  state_->per_caller = per_caller;
  state_->first_always = first_always;
}

CallerPlaces::Entered CallerPlaces::enter(const std::string& caller) {
  return enter_as(caller, nullptr);
}

CallerPlaces::Entered CallerPlaces::enter(const std::string& caller, const std::string& person) {
  return enter_as(caller, &person);
}

CallerPlaces::Entered CallerPlaces::enter_as(const std::string& caller,
                                             const std::string* person) {
  std::lock_guard lock(state_->mu);
  const auto held = state_->by_caller.find(caller);
  const bool first = held == state_->by_caller.end();
  if (state_->installation != 0 && state_->taken >= state_->installation &&
      !(first && state_->first_always)) {
    return {nullptr, {false, state_->installation}};
  }
  const std::size_t before = first ? 0 : held->second;
  if (before >= state_->per_caller) return {nullptr, {true, state_->per_caller}};
  if (person != nullptr && before + 1 == state_->per_caller) {
    // The last free place is left for a person who holds none yet.
    const auto persons = state_->by_person.find(caller);
    if (persons != state_->by_person.end() && persons->second.contains(*person)) {
      return {nullptr, {true, state_->per_caller}};
    }
  }
  ++state_->by_caller[caller];
  ++state_->taken;
  std::optional<std::string> who;
  if (person != nullptr) {
    ++state_->by_person[caller][*person];
    who = *person;
  }
  // The place shares the state, so it may be let go after this object.
  auto release = [state = state_, caller, who = std::move(who)](void*) {
    std::lock_guard release_lock(state->mu);
    --state->taken;
    auto it = state->by_caller.find(caller);
    if (it != state->by_caller.end() && --it->second == 0) state->by_caller.erase(it);
    if (!who) return;
    auto persons = state->by_person.find(caller);
    if (persons == state->by_person.end()) return;
    auto mine = persons->second.find(*who);
    if (mine != persons->second.end() && --mine->second == 0) persons->second.erase(mine);
    if (persons->second.empty()) state->by_person.erase(persons);
  };
  return {std::shared_ptr<void>(static_cast<void*>(state_.get()), std::move(release)), {}};
}

std::size_t CallerPlaces::installation_limit() const { return state_->installation; }
std::size_t CallerPlaces::per_caller_limit() const { return state_->per_caller; }

}  // namespace tallvane::api
