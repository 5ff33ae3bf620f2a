/*
 * Holds started sign-ins in a mutex-guarded map keyed by state, from `put` until `take` removes
 * them. Both sweep out expired records first, so limits and lookups see live ones only.
 */
#include "identity/pending_sign_ins.hpp"

#include <utility>

namespace tallvane::identity {

// A `per_client` of 0 is raised to 1; a capacity of 0 stays and refuses every `put`.
PendingSignInStore::PendingSignInStore(std::size_t capacity, std::size_t per_client)
    : capacity_(capacity), per_client_(per_client == 0 ? 1 : per_client) {}

bool PendingSignInStore::expired(const PendingOidcSignIn& record,
                                 const core::Timestamp& now) const {
  // The end is exclusive: a record created at 12:00:00 is expired at 12:10:00 exactly.
  return !(now < record.created_at + kLifetime);
}

void PendingSignInStore::drop_expired(const core::Timestamp& now) {
  std::erase_if(records_, [&](const auto& entry) { return expired(entry.second, now); });
}

storage::Result<void> PendingSignInStore::put(PendingOidcSignIn record,
                                              const core::Timestamp& now) {
  std::lock_guard lock(mutex_);
  drop_expired(now);
  std::size_t held = 0;
  auto oldest = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->second.client != record.client) continue;
    ++held;
    if (oldest == records_.end() || it->second.created_at < oldest->second.created_at) oldest = it;
  }
  // Runs before the capacity check, so a client at its own limit can still start a sign-in when
  // the store is full.
  if (held >= per_client_ && oldest != records_.end()) records_.erase(oldest);
  if (records_.size() >= capacity_) {
    return storage::fail(storage::DomainError::rate_limited("error.rate_limited"));
  }
  // Copied first, because the record is moved into the map together with its `state`.
  std::string key = record.state;
  records_.insert_or_assign(std::move(key), std::move(record));
  return {};
}

std::optional<PendingOidcSignIn> PendingSignInStore::take(const std::string& state,
                                                          const core::Timestamp& now) {
  std::lock_guard lock(mutex_);
  drop_expired(now);
  auto it = records_.find(state);
  if (it == records_.end()) return std::nullopt;
  PendingOidcSignIn record = std::move(it->second);
  records_.erase(it);
  return record;
}

// May count expired records, as nothing is swept here.
std::size_t PendingSignInStore::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace tallvane::identity
