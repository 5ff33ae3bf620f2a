// core crypto — the system's cryptographic primitives: SHA-256, HMAC (SHA-1,
// SHA-256, SHA-512), AES-256-GCM sealing with a 12-byte nonce and a 16-byte tag,
// Argon2id key derivation, the operating system's secure random source and
// constant-time comparison. Any layer may call these; every function is
// stateless and safe to call from many threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.hpp"

namespace tallvane::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

enum class HashAlgorithm : std::uint8_t { Sha1, Sha256, Sha512 };

// Digest size in bytes: 20, 32 or 64.
std::size_t digest_size(HashAlgorithm algorithm);

// HMAC of `data` under `key`; the result has digest_size(algorithm) bytes.
Bytes hmac(HashAlgorithm algorithm, ByteView key, ByteView data);

// Compares in time that depends only on the lengths, so a digest or code
// check does not reveal how many leading bytes matched.
bool constant_time_equal(ByteView a, ByteView b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

// Fills `out` from the operating system's secure random source (getrandom).
// Fails only when the kernel refuses, with a description of the fault.
std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);
std::expected<Bytes, std::string> random_bytes(std::size_t count);

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> random_array() {
  std::array<std::uint8_t, N> out{};
  if (auto filled = fill_random(out); !filled) return std::unexpected(filled.error());
  return out;
}

// ---- AES-256-GCM -------------------------------------------------------------

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

using AesKey = std::array<std::uint8_t, kAesKeySize>;
using GcmNonce = std::array<std::uint8_t, kGcmNonceSize>;

// Encrypts `plaintext` under `key` and `nonce`, authenticating `aad` as well.
// Result: ciphertext (as long as the plaintext) followed by the 16-byte tag.
// A nonce must never be used twice with one key; callers draw a fresh one.
// Fails ("plaintext too long") above GCM's limit of 2^36 - 32 bytes.
std::expected<Bytes, std::string> aes256gcm_seal(const AesKey& key, const GcmNonce& nonce,
                                                 ByteView plaintext, ByteView aad = {});

// Reverses aes256gcm_seal. Any change to key, nonce, aad, ciphertext or tag
// fails with "authentication failed"; no plaintext is returned then.
std::expected<Bytes, std::string> aes256gcm_open(const AesKey& key, const GcmNonce& nonce,
                                                 ByteView sealed, ByteView aad = {});

// Blob form with a fresh random nonce in front: nonce (12) | ciphertext | tag (16).
std::expected<Bytes, std::string> aes256gcm_seal_blob(const AesKey& key, ByteView plaintext,
                                                      ByteView aad = {});
// Opens a blob of aes256gcm_seal_blob; shorter than 28 bytes fails with "blob too short".
std::expected<Bytes, std::string> aes256gcm_open_blob(const AesKey& key, ByteView blob,
                                                      ByteView aad = {});

// ---- Argon2id key derivation -------------------------------------------------

struct Argon2Cost {
  std::uint32_t memory_kib = 65536;
  std::uint32_t iterations = 3;
  std::uint32_t parallelism = 1;
};

// Highest memory cost the derivation accepts (1 GiB). The cost may come from
// a file header, and a larger value would let one file exhaust the server's memory.
inline constexpr std::uint32_t kArgon2MaxMemoryKib = 1024u * 1024u;

// Argon2id, version 0x13, 32-byte output, no secret and no associated data.
// Refusals, tested in this order, with these texts: "memory cost is too small"
// (below 8 KiB or below 8 x parallelism), "time cost is too small" (0),
// "not enough threads" (parallelism 0), "too many threads" (2^24 or more),
// "memory cost is too large" (above kArgon2MaxMemoryKib), "salt is too short"
// (under 8 bytes); any failure inside the hash is described by libargon2.
std::expected<AesKey, std::string> derive_argon2id_key(std::string_view password, ByteView salt,
                                                       const Argon2Cost& cost);

}  // namespace tallvane::core
