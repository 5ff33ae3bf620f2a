// api::permissions::ApiKeyCache — the API keys that have verified in this
// process, known by an HMAC-SHA-256 of the raw key under a secret drawn from
// the system's random source when the cache is made and kept only in memory.
// A key is a long random secret, not a password: once its Argon2 hash has
// verified it, the digest recognises it on later requests at the cost of one
// HMAC instead of tens of milliseconds of Argon2. The stored hash stays the
// only thing at rest; a restart forgets every digest.
//
// What an entry does NOT vouch for: that the key is still active, its owner
// still active and allowed in the company. The authentication layer reads
// those from the database on every use; an entry only names the key row the
// presented key verified as. Entries are dropped when the key is revoked or
// its owner's access is changed through the API (forget_key, forget_user),
// and when the layer finds the row no longer live.
//
// Wrong keys: the Argon2 check of a key the cache does not know runs one at a
// time per prefix (take_turn), and after a failed check no other key under
// that prefix is checked within the window (kWrongKeyWindowMinutes), so anyone
// who knows a key's prefix makes the server spend at most one Argon2 check
// per prefix and window.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/admission/rate_limiter.hpp"
#include "core/clock.hpp"

namespace tallvane::api::permissions {

class ApiKeyCache {
 public:
  static constexpr std::size_t kMaxEntries = 10000;
  static constexpr std::uint32_t kWrongKeyWindowMinutes = 1;

  // `clock` (the wrong-key window) must outlive the cache.
  explicit ApiKeyCache(const core::Clock& clock = core::system_clock());

  // The digest of a presented key; empty when no secret could be drawn (the
  // cache then knows no key and every request runs its Argon2 check).
  std::string digest(std::string_view key) const;

  // The key row id of the key with `digest`, when it has verified before.
  std::optional<std::string> find(const std::string& digest);
  void remember(const std::string& digest, std::string key_id, std::string user_id);
  void forget_key(std::string_view key_id);
  void forget_user(std::string_view user_id);

  // Holds the Argon2 turn of one prefix until it is destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class ApiKeyCache;
    Turn(ApiKeyCache* cache, std::string prefix) : cache_(cache), prefix_(std::move(prefix)) {}
    ApiKeyCache* cache_;
    std::string prefix_;
  };
  // Waits until no other request runs an Argon2 check under `prefix`.
  Turn take_turn(const std::string& prefix);

  // False when a wrong key was checked under `prefix` within the window.
  bool may_check(std::string_view prefix);
  // Records a check under `prefix` that matched no stored key.
  void check_failed(std::string_view prefix);

 private:
  struct Entry {
    std::string key_id;
    std::string user_id;
  };
  struct Gate {
    bool busy = false;
    std::size_t waiting = 0;
    std::condition_variable cv;
  };
  static std::string wrong_key_limit_key(std::string_view prefix);
  void end_turn(const std::string& prefix);

  std::array<std::uint8_t, 32> secret_{};
  bool has_secret_ = false;

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;

  std::mutex gates_mu_;
  std::unordered_map<std::string, std::unique_ptr<Gate>> gates_;

  RateLimiter wrong_keys_;
};

}  // namespace tallvane::api::permissions
