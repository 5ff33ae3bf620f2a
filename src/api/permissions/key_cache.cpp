/*
 * Remembers API keys that have verified, under a keyed digest, and lets the costly check of
 * unknown keys run one at a time per prefix. Lookups and turns use separate mutexes, so a thread
 * waiting for its turn does not hold up find or remember.
 */
#include "api/permissions/key_cache.hpp"

#include <utility>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"

namespace tallvane::api::permissions {

ApiKeyCache::ApiKeyCache(const core::Clock& clock) : wrong_keys_(1, kWrongKeyWindowMinutes, clock) {
  if (auto filled = core::fill_random(secret_); filled) {
    has_secret_ = true;
  } else {
    TV_WARN("tallvane::auth",
            "No secret for recognising API keys ({}): every key request runs "
            "its Argon2 check",
            filled.error());
  }
}

std::string ApiKeyCache::digest(std::string_view key) const {
  // Empty stands for "no secret"; find and remember ignore it, since otherwise different keys
  // would all meet in one entry.
  if (!has_secret_) return {};
  return core::to_string(core::hmac(core::HashAlgorithm::Sha256, secret_, core::as_bytes(key)));
}

std::optional<std::string> ApiKeyCache::find(const std::string& digest) {
  if (digest.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return std::nullopt;
  return it->second.key_id;
}

void ApiKeyCache::remember(const std::string& digest, std::string key_id, std::string user_id) {
  if (digest.empty()) return;
  std::lock_guard lock(mu_);
  // Only keys that verified get here, so the bound is never reached in
  // practice; past it the next uses verify again.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  // A full map is emptied even when the digest is already in it, so it never holds more than
  // kMaxEntries.
  entries_.insert_or_assign(digest, Entry{std::move(key_id), std::move(user_id)});
}

void ApiKeyCache::forget_key(std::string_view key_id) {
  std::lock_guard lock(mu_);
  // The map is keyed by digest, so finding a key row takes a full scan.
  std::erase_if(entries_, [&](const auto& e) { return e.second.key_id == key_id; });
}

void ApiKeyCache::forget_user(std::string_view user_id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.second.user_id == user_id; });
}

// The source is left with a null cache, so only one of the two objects ends the turn.
ApiKeyCache::Turn::Turn(Turn&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), prefix_(std::move(other.prefix_)) {}

ApiKeyCache::Turn::~Turn() {
  if (cache_ != nullptr) cache_->end_turn(prefix_);
}

ApiKeyCache::Turn ApiKeyCache::take_turn(const std::string& prefix) {
  std::unique_lock lock(gates_mu_);
  std::unique_ptr<Gate>& slot = gates_[prefix];
  if (!slot) slot = std::make_unique<Gate>();
  Gate& gate = *slot;
  // Counted before the wait, because end_turn erases a gate nobody waits for and this thread still
  // refers to it while asleep.
  ++gate.waiting;
  // The condition is tested again after waking, since a newcomer may have taken the gate first.
  gate.cv.wait(lock, [&gate] { return !gate.busy; });
  --gate.waiting;
  gate.busy = true;
  return Turn(this, prefix);
}

void ApiKeyCache::end_turn(const std::string& prefix) {
  std::lock_guard lock(gates_mu_);
  auto it = gates_.find(prefix);
  if (it == gates_.end()) return;
  it->second->busy = false;
  // With one holder and one waiter the gate stays and the waiter is woken; when that one ends its
  // turn with nobody waiting, the gate goes, so gates_ does not grow with every prefix seen.
  if (it->second->waiting == 0) {
    gates_.erase(it);
  } else {
    it->second->cv.notify_one();
  }
}

std::string ApiKeyCache::wrong_key_limit_key(std::string_view prefix) {
  return "api:" + std::string(prefix);
}

bool ApiKeyCache::may_check(std::string_view prefix) {
  return !wrong_keys_.is_rate_limited(wrong_key_limit_key(prefix));
}

void ApiKeyCache::check_failed(std::string_view prefix) {
  wrong_keys_.record_rate_limit_hit(wrong_key_limit_key(prefix));
}

}  // namespace tallvane::api::permissions
