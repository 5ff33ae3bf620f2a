// Pending sign-ins — what a sign-in start leaves for the provider's callback,
// kept in memory under the state it sent: the provider, the PKCE verifier,
// the redirect URI exactly as sent, the nonce, the client that started it and
// the digest of the browser-binding cookie it set. A record can be taken once
// and lives ten minutes; expired records are dropped whenever the store is
// used. The store is bounded because anyone can start sign-ins on the public
// path: one client holds at most `per_client` live records (its oldest makes
// room for its newest, so its own flood displaces only its own sign-ins), and
// when the whole store is full of live records it refuses the new one
// (RateLimited) rather than evict another client's sign-in.
// Thread-safety: put and take each run under the store's lock, so two
// callbacks with one state cannot both take it.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/timestamp.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::identity {

struct PendingOidcSignIn {
  std::string state;
  std::string provider_id;
  std::string code_verifier;
  std::string redirect_uri;
  std::string nonce;
  core::Timestamp created_at;
  // The caller's client_identity_key.
  std::string client;
  // SHA-256 (hex) of the browser-binding cookie value set with the redirect.
  std::string browser_binding;
};

class PendingSignInStore {
 public:
  static constexpr std::size_t kDefaultCapacity = 10'000;
  static constexpr std::size_t kDefaultPerClient = 32;
  static constexpr std::chrono::minutes kLifetime{10};

  explicit PendingSignInStore(std::size_t capacity = kDefaultCapacity,
                              std::size_t per_client = kDefaultPerClient);

  // Keeps `record` under its state; RateLimited "error.rate_limited" when the
  // store is full of live records.
  storage::Result<void> put(PendingOidcSignIn record, const core::Timestamp& now);
  // The record of `state`, removed; none when never issued, taken or expired.
  std::optional<PendingOidcSignIn> take(const std::string& state, const core::Timestamp& now);
  std::size_t size() const;

 private:
  bool expired(const PendingOidcSignIn& record, const core::Timestamp& now) const;
  void drop_expired(const core::Timestamp& now);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t per_client_;
  std::unordered_map<std::string, PendingOidcSignIn> records_;
};

}  // namespace tallvane::identity
