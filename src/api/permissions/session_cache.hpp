// api::permissions::SessionCache — the sessions the authentication layer read
// lately, each with its user's access to one company and, where he may use
// it, his permission keys there. An entry serves only while the pool's write
// generation is still the one noted before it was read — any committed write
// to the database drops every entry — and for at most a second, which bounds
// what a write the pool cannot see (another process) could leave stale. The
// caller still checks the session's expiry on every use.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "identity/access.hpp"

namespace tallvane::api::permissions {

struct CachedSession {
  identity::SessionAccess found;
  // The user's keys in the company; null when he may not use it (not read).
  std::shared_ptr<const std::unordered_set<std::string>> permissions;
};

class SessionCache {
 public:
  static constexpr std::chrono::seconds kMaxAge{1};
  static constexpr std::size_t kMaxEntries = 10000;

  // The entry of (session digest, company) read at `generation`, if any.
  std::optional<CachedSession> find(std::string_view digest, std::string_view company,
                                    std::uint64_t generation);
  // `generation` as noted before the session was read.
  void store(std::string_view digest, std::string_view company, std::uint64_t generation,
             CachedSession entry);

 private:
  struct Slot {
    CachedSession entry;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point read_at;
  };
  static std::string key_of(std::string_view digest, std::string_view company);

  std::mutex mu_;
  std::uint64_t generation_ = 0;  // of the entries held; older ones are dropped
  std::unordered_map<std::string, Slot> slots_;
};

}  // namespace tallvane::api::permissions
