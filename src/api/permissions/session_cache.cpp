/*
 * Keeps sessions by digest and company under one lock and hands out copies while their generation
 * and age still hold. The cache's generation only moves forward, and only in store, which then
 * empties the map.
 */
#include "api/permissions/session_cache.hpp"

namespace tallvane::api::permissions {

std::string SessionCache::key_of(std::string_view digest, std::string_view company) {
  std::string key;
  key.reserve(digest.size() + 1 + company.size());
  key.append(digest).push_back('\0');  // a digest is hex: the separator is unambiguous
  key.append(company);
  return key;
}

std::optional<CachedSession> SessionCache::find(std::string_view digest, std::string_view company,
                                                std::uint64_t generation) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // A newer generation misses here, but the old entries stay until the next store.
  if (generation != generation_) return std::nullopt;
  auto it = slots_.find(key_of(digest, company));
  if (it == slots_.end()) return std::nullopt;
  // An entry exactly one second old is already too old.
  if (it->second.generation != generation || now - it->second.read_at >= kMaxAge) {
    slots_.erase(it);
    return std::nullopt;
  }
  return it->second.entry;
}

void SessionCache::store(std::string_view digest, std::string_view company,
                         std::uint64_t generation, CachedSession entry) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (generation < generation_) return;  // read before a write the cache has already seen
  // With the cache at generation 7, a store at 6 is dropped, one at 7 is added, and one at 8
  // empties the map first.
  if (generation > generation_ || slots_.size() >= kMaxEntries) {
    slots_.clear();
    generation_ = generation;
  }
  slots_.insert_or_assign(key_of(digest, company), Slot{std::move(entry), generation, now});
}

}  // namespace tallvane::api::permissions
