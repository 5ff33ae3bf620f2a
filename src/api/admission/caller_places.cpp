#include "api/admission/caller_places.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tallvane::api {

namespace {
struct Holder {
  std::string key;
  std::optional<std::string> person;
  std::shared_ptr<http::BodyProgress> progress;  // null: never taken from it
  // Ended as too slow for another: still counted until its connection let
  // it go, so the company never runs more uploads than its places.
  bool ending = false;
};
}  // namespace

struct CallerPlaces::State {
  std::size_t installation = 0;
  std::size_t per_key = 0;
  bool first_always = false;
  std::size_t pace = 0;  // bytes a second; 0: no place is taken from a slow upload
  bool beyond_for_none = false;  // let_in_persons_holding_none
  std::chrono::milliseconds grace{0};
  std::mutex mu;
  std::condition_variable freed;  // a place was let go
  std::size_t taken = 0;
  // Those waiting for a place (enter with a bound), in all and per key.
  std::size_t waiting = 0;
  std::unordered_map<std::string, std::size_t> waiting_by_key;
  std::unordered_map<std::string, std::size_t> by_key;
  // Of each key entered with a person, the places each person holds.
  std::unordered_map<std::string, std::unordered_map<std::string, std::size_t>> by_person;
  // Every place held, by its number; one taken from a slow upload leaves
  // here at once, so its late release counts nothing twice.
  std::uint64_t next = 0;
  std::unordered_map<std::uint64_t, Holder> holders;
  // Of each key, the persons refused while they held none of its places,
  // in the order of their first refusal, each until he is due back
  // (keep_for after his latest refusal); empty with keep_for 0.
  struct Refused {
    std::string person;
    std::chrono::steady_clock::time_point due;
  };
  static constexpr std::size_t kRefusedKept = 64;  // per key; more are not kept
  std::chrono::milliseconds keep_for{0};
  std::unordered_map<std::string, std::deque<Refused>> refused;

  // Under mu: whether `person` holds none of `key`'s places.
  bool holds_none(const std::string& key, const std::string& person) const {
    const auto persons = by_person.find(key);
    return persons == by_person.end() || !persons->second.contains(person);
  }
  // Under mu: how many of `list` are due back before `person` (all of them
  // when he is none of them); those no longer due back are let go first.
  static std::size_t ahead_in(std::deque<Refused>& list, const std::string& person,
                              std::chrono::steady_clock::time_point now) {
    std::erase_if(list, [&](const Refused& r) { return r.due <= now; });
    std::size_t ahead = 0;
    for (const Refused& r : list) {
      if (r.person == person) break;
      ++ahead;
    }
    return ahead;
  }
  // Under mu: `person` shut out is due back; he keeps his place in `list`.
  void note_in(std::deque<Refused>& list, const std::string& person,
               std::chrono::steady_clock::time_point now) const {
    for (Refused& r : list) {
      if (r.person == person) {
        r.due = now + keep_for;
        return;
      }
    }
    if (list.size() < kRefusedKept) list.push_back({person, now + keep_for});
  }
  // Under mu: how many refused persons of `key` are due back before
  // `person` (all of them when he is none of them).
  std::size_t refused_ahead(const std::string& key, const std::string& person,
                            std::chrono::steady_clock::time_point now) {
    const auto it = refused.find(key);
    if (it == refused.end()) return 0;
    const std::size_t ahead = ahead_in(it->second, person, now);
    if (it->second.empty()) refused.erase(it);
    return ahead;
  }
  // Under mu: `person`, shut out of `key`'s places, is due back; he
  // keeps his place in the order.
  void note_refused(const std::string& key, const std::string& person,
                    std::chrono::steady_clock::time_point now) {
    if (keep_for.count() <= 0) return;
    note_in(refused[key], person, now);
  }
  void forget_refused(const std::string& key, const std::string& person) {
    const auto it = refused.find(key);
    if (it == refused.end()) return;
    std::erase_if(it->second, [&](const Refused& r) { return r.person == person; });
    if (it->second.empty()) refused.erase(it);
  }
  // Callers entered without a person and shut out by the installation's
  // limit, in the order of their first refusal, each until due back: the
  // installation's free places go to them first.
  std::deque<Refused> refused_everywhere;

  // Under mu: the counts of `holder`'s place go.
  void uncount(const Holder& holder) {
    --taken;
    auto it = by_key.find(holder.key);
    if (it != by_key.end() && --it->second == 0) by_key.erase(it);
    if (!holder.person) return;
    auto persons = by_person.find(holder.key);
    if (persons == by_person.end()) return;
    auto mine = persons->second.find(*holder.person);
    if (mine != persons->second.end() && --mine->second == 0) persons->second.erase(mine);
    if (persons->second.empty()) by_person.erase(persons);
  }

  // Under mu: whether a place of an upload of `key` or (null) of anyone
  // may come by `until` (one past its grace then, which may fall below the
  // pace or end), and the first moment one could be taken: past its grace
  // and below the pace if nothing more of it came. None: no upload's grace
  // ends so soon.
  std::optional<std::chrono::steady_clock::time_point> first_takeable(
      const std::string* key, std::chrono::steady_clock::time_point until) const {
    if (pace == 0) return std::nullopt;
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const auto& [id, h] : holders) {
      if (!h.progress || h.ending || (key != nullptr && h.key != *key)) continue;
      if (!h.progress->reading()) continue;
      const auto started = h.progress->started();
      // Its average falls to the pace when its bytes are the pace's for
      // the time since its start.
      const auto at_pace =
          started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(h.progress->received()) /
                                                      static_cast<double>(pace)));
      if (started + grace > until) continue;
      const auto at = std::max(started + grace, at_pace);
      if (!first || at < *first) first = at;
    }
    return first;
  }

  // Under mu: whether an upload ended for another, of `key` or (null) of
  // anyone, is still to let its place go.
  bool place_coming(const std::string* key) const {
    for (const auto& [id, h] : holders) {
      if (h.ending && (key == nullptr || h.key == *key)) return true;
    }
    return false;
  }

  // Under mu: ends the upload furthest below the pace, of `key` or (null)
  // of anyone; its place is let go when its connection has ended it (the
  // release wakes those waiting). False when every one keeps the pace.
  bool take_from_slowest(const std::string* key) {
    if (pace == 0) return false;
    const auto now = std::chrono::steady_clock::now();
    while (true) {
      auto slowest = holders.end();
      double slowest_share = 1.0;
      for (auto it = holders.begin(); it != holders.end(); ++it) {
        const Holder& h = it->second;
        if (!h.progress || h.ending || (key != nullptr && h.key != *key)) continue;
        const auto elapsed = now - h.progress->started();
        if (elapsed < grace || !h.progress->reading()) continue;
        const double due =
            static_cast<double>(pace) * std::chrono::duration<double>(elapsed).count();
        const double share = static_cast<double>(h.progress->received()) / due;
        if (share < slowest_share) {
          slowest_share = share;
          slowest = it;
        }
      }
      if (slowest == holders.end()) return false;
      // One that came whole meanwhile is no longer reading: the next one.
      if (slowest->second.progress->end_as_too_slow()) {
        slowest->second.ending = true;
        return true;
      }
    }
  }
};

CallerPlaces::CallerPlaces(std::size_t installation, std::size_t per_key, bool first_always)
    : state_(std::make_shared<State>()) {
  state_->installation = installation;
  state_->per_key = per_key;
  state_->first_always = first_always;
}

void CallerPlaces::take_from_slow(std::size_t bytes_per_second, std::chrono::milliseconds grace) {
  std::lock_guard lock(state_->mu);
  state_->pace = bytes_per_second;
  state_->grace = grace;
}

void CallerPlaces::keep_for_refused(std::chrono::milliseconds due_back) {
  std::lock_guard lock(state_->mu);
  state_->keep_for = due_back;
}

void CallerPlaces::let_in_persons_holding_none() {
  std::lock_guard lock(state_->mu);
  state_->beyond_for_none = true;
}

CallerPlaces::Entered CallerPlaces::enter(const std::string& key) {
  return enter_as(key, nullptr, nullptr, std::nullopt);
}

CallerPlaces::Entered CallerPlaces::enter(const std::string& key, const std::string& person) {
  return enter_as(key, &person, nullptr, std::nullopt);
}

CallerPlaces::Entered CallerPlaces::enter(const std::string& key, const std::string& person,
                                          std::shared_ptr<http::BodyProgress> progress) {
  return enter_as(key, &person, std::move(progress), std::nullopt);
}

CallerPlaces::Entered CallerPlaces::enter(const std::string& key, const std::string& person,
                                          std::shared_ptr<http::BodyProgress> progress,
                                          std::chrono::steady_clock::time_point until) {
  return enter_as(key, &person, std::move(progress), until);
}

CallerPlaces::Entered CallerPlaces::enter_as(
    const std::string& key, const std::string* person, std::shared_ptr<http::BodyProgress> progress,
    std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lock(state_->mu);
  // Counted among those waiting from its first wait to its return.
  bool waited = false;
  struct Leave {
    State& state;
    const std::string& key;
    bool& waited;
    ~Leave() {
      if (!waited) return;
      --state.waiting;
      auto it = state.waiting_by_key.find(key);
      if (it != state.waiting_by_key.end() && --it->second == 0) {
        state.waiting_by_key.erase(it);
      }
    }
  } leave{*state_, key, waited};
  // A person shut out is noted as due back, so that a place let go before
  // he comes back after his Retry-After is his, not the next asker's.
  const auto refused = [&](Entered entered) {
    if (person != nullptr && state_->holds_none(key, *person)) {
      state_->note_refused(key, *person, std::chrono::steady_clock::now());
    } else if (person == nullptr && !entered.refusal.by_caller && state_->keep_for.count() > 0) {
      state_->note_in(state_->refused_everywhere, key, std::chrono::steady_clock::now());
    }
    return entered;
  };
  // A place taken: he is no longer due back, and its pace counts from now
  // when he waited for it.
  const auto taken = [&](Entered entered) {
    if (waited && progress) progress->start_now();
    if (person != nullptr) {
      state_->forget_refused(key, *person);
    } else {
      std::erase_if(state_->refused_everywhere,
                    [&](const State::Refused& r) { return r.person == key; });
    }
    return entered;
  };
  // A person who holds none of the key's full places and has no place to
  // wait for by his bound: let in beyond its limit, when that is the rule.
  const auto let_in_or_refused = [&](Entered entered) {
    if (!state_->beyond_for_none || person == nullptr || !entered.refusal.by_caller ||
        !state_->holds_none(key, *person)) {
      return refused(std::move(entered));
    }
    const std::string* no_one = nullptr;
    bool no_take = false;
    Entered beyond = try_enter(key, person, progress, no_one, no_take, true);
    return beyond ? taken(std::move(beyond)) : refused(std::move(beyond));
  };
  while (true) {
    // Whose upload a place could be taken from: the key's, or (null) anyone's.
    const std::string* taken_from = nullptr;
    bool may_take = false;
    Entered entered = try_enter(key, person, progress, taken_from, may_take);
    if (entered) return taken(std::move(entered));
    if (!until) return refused(std::move(entered));
    if (!may_take) return let_in_or_refused(std::move(entered));
    const auto now = std::chrono::steady_clock::now();
    if (now >= *until) return let_in_or_refused(std::move(entered));
    if (!waited) {
      const std::size_t cap = state_->installation != 0 ? state_->installation : state_->per_key;
      const auto mine = state_->waiting_by_key.find(key);
      if (state_->waiting >= cap ||
          (mine != state_->waiting_by_key.end() && mine->second >= state_->per_key)) {
        return let_in_or_refused(std::move(entered));
      }
      ++state_->waiting;
      ++state_->waiting_by_key[key];
      waited = true;
    }
    // Only for one who waits for it is an upload below the pace ended: its
    // place comes to him once its connection lets it go (none more while
    // one is ending).
    if (!state_->place_coming(taken_from)) (void)state_->take_from_slowest(taken_from);
    const auto takeable = state_->first_takeable(taken_from, *until);
    const bool coming = state_->place_coming(taken_from);
    if (!takeable && !coming) return let_in_or_refused(std::move(entered));
    // Until a place is let go (one ended for him among them), or a little
    // past the moment an upload could be below the pace (it may have kept it
    // meanwhile: then the next).
    state_->freed.wait_until(
        lock, takeable ? std::min(*until, std::max(*takeable, now) + std::chrono::milliseconds(5))
                       : *until);
  }
}

CallerPlaces::Entered CallerPlaces::try_enter(const std::string& key, const std::string* person,
                                              std::shared_ptr<http::BodyProgress>& progress,
                                              const std::string*& taken_from, bool& may_take,
                                              bool beyond) {
  const bool person_holds_none = person != nullptr && state_->holds_none(key, *person);
  // A person who holds none of the key's places may have one of a slow
  // upload's when none is free.
  const auto holds_none = [&] { return person_holds_none && progress != nullptr; };
  const auto held = state_->by_key.find(key);
  const bool first = held == state_->by_key.end();
  // Let in beyond the key's limit, he may have up to as many places again.
  const std::size_t room = beyond ? 2 * state_->per_key : state_->per_key;
  // Persons shut out before him and due back have the free places first
  // (and an upload below the pace is ended for them, not for him), those
  // beyond the key's limit too.
  if (person_holds_none && state_->keep_for.count() > 0) {
    const std::size_t ahead = state_->refused_ahead(key, *person, std::chrono::steady_clock::now());
    const std::size_t taken_of_key = first ? 0 : held->second;
    const std::size_t free = taken_of_key < room ? room - taken_of_key : 0;
    if (ahead > 0 && free <= ahead) return {nullptr, {true, state_->per_key}};
  }
  // Callers shut out of the installation's places before him and due back
  // have its free places first.
  if (person == nullptr && state_->installation != 0 && state_->keep_for.count() > 0 &&
      (first || held->second < state_->per_key)) {
    const std::size_t ahead =
        State::ahead_in(state_->refused_everywhere, key, std::chrono::steady_clock::now());
    const std::size_t free =
        state_->taken < state_->installation ? state_->installation - state_->taken : 0;
    if (ahead > 0 && free <= ahead) return {nullptr, {false, state_->installation}};
  }
  const bool all_taken = state_->installation != 0 && state_->taken >= state_->installation &&
                         !(first && state_->first_always);
  const std::size_t before = first ? 0 : held->second;
  const bool let_in_beyond = beyond && person_holds_none && !all_taken && before < room;
  if (before >= state_->per_key && !let_in_beyond) {
    // One of the key's own is to be taken: that frees the installation's
    // too, once its connection has ended it (none more while one is ending).
    taken_from = &key;
    may_take = holds_none();
    return {nullptr, {!all_taken, all_taken ? state_->installation : state_->per_key}};
  }
  if (all_taken) {
    may_take = holds_none();
    return {nullptr, {false, state_->installation}};
  }
  if (person != nullptr && !person_holds_none && before + 1 == state_->per_key) {
    // The last free place is left for a person who holds none yet.
    return {nullptr, {true, state_->per_key}};
  }
  ++state_->by_key[key];
  ++state_->taken;
  Holder holder{key, std::nullopt, progress};
  if (person != nullptr) {
    ++state_->by_person[key][*person];
    holder.person = *person;
  }
  const std::uint64_t id = state_->next++;
  state_->holders.emplace(id, std::move(holder));
  // The place shares the state, so it may be let go after this object.
  auto release = [state = state_, id](void*) {
    std::lock_guard release_lock(state->mu);
    const auto it = state->holders.find(id);
    if (it == state->holders.end()) return;  // taken for another already
    state->uncount(it->second);
    state->holders.erase(it);
    state->freed.notify_all();
  };
  return {std::shared_ptr<void>(static_cast<void*>(state_.get()), std::move(release)), {}};
}

std::shared_ptr<CallerPlaces> new_export_builds() {
  auto places = std::make_shared<CallerPlaces>(kExportBuildsAtOnce, kExportBuildsPerCaller);
  places->keep_for_refused(kExportBusyDueBack);
  return places;
}

std::size_t CallerPlaces::installation_limit() const { return state_->installation; }
std::size_t CallerPlaces::per_key_limit() const { return state_->per_key; }

}  // namespace tallvane::api
