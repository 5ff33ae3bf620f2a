/*
 * Wraps OpenSSL, libargon2 and getrandom so that callers deal in byte views and std::expected. The
 * GCM blob calls sit on top of the plain seal and open calls: sealing draws a nonce from the
 * random source and puts it in front, opening splits it off again. Errors from OpenSSL pass
 * through its per-thread queue, which is emptied whenever one is reported. State that outlives a
 * call is limited to the fetched SHA-256 method, shared by the threads, and one digest context per
 * thread.
 */
#include "core/crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "core/argon2_memory.hpp"

namespace tallvane::core {
namespace {

// EVP update calls take an int length; large inputs go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// GCM's counter gives at most 2^32 - 2 blocks of 16 bytes per nonce.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const EVP_MD* evp_md(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Sha1:
      return EVP_sha1();
    case HashAlgorithm::Sha256:
      return EVP_sha256();
    case HashAlgorithm::Sha512:
      return EVP_sha512();
  }
  // Reached only with a value outside the three enumerators, which a cast can produce.
  return EVP_sha256();
}

// Takes the oldest entry of this thread's error queue, usually the root cause, and drops the rest
// so that a later failure does not report a stale one. The fallback text serves when OpenSSL
// queued nothing.
std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Feeds `in` through EVP_*Update in int-sized pieces; out == nullptr feeds AAD.
template <class Update>
bool update_chunked(Update update, EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
  // An input of 2.5 GiB goes through as 1 GiB, 1 GiB and 0.5 GiB; an empty one makes no call and
  // succeeds. `done` can index both buffers because GCM puts out as many bytes as it takes in.
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t piece = std::min(kChunk, in.size() - done);
    int written = 0;
    if (update(ctx, out == nullptr ? nullptr : out + done, &written, in.data() + done,
               static_cast<int>(piece)) != 1) {
      return false;
    }
    done += piece;
  }
  return true;
}

// Every request digests its credential (sessions, API keys, the caller's
// share), so the method is fetched once rather than looked up in the
// provider store, under its lock, at each call (what EVP_sha256() with
// EVP_Digest does), and each thread keeps its own context.
const EVP_MD* fetched_sha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // The init call resets the thread's context, so whatever an earlier digest left in it, even one
  // that failed half way, does not leak into this one.
  if (ctx != nullptr && EVP_DigestInit_ex2(ctx.get(), fetched_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1) {
    return out;
  }
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::size_t digest_size(HashAlgorithm algorithm) {
  return static_cast<std::size_t>(EVP_MD_get_size(evp_md(algorithm)));
}

Bytes hmac(HashAlgorithm algorithm, ByteView key, ByteView data) {
  // A null key pointer means "reuse the previous key" to OpenSSL; an empty key is legitimate.
  static const std::uint8_t kEmpty = 0;
  // Sized for the largest digest, then cut to the length HMAC reports: for SHA-1, 64 bytes shrink
  // to 20.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(evp_md(algorithm), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may hand back fewer bytes than asked for, so the loop goes on from where the last
    // call stopped. With flags 0 it waits until the kernel's source has been seeded.
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      // A signal that arrives before the first byte is no failure of the source; the same request
      // is made again.
      if (errno == EINTR) continue;
      return std::unexpected(std::string("secure random source failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<Bytes, std::string> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto filled = fill_random(out); !filled) return std::unexpected(filled.error());
  return out;
}

std::expected<Bytes, std::string> aes256gcm_seal(const AesKey& key, const GcmNonce& nonce,
                                                 ByteView plaintext, ByteView aad) {
  if (plaintext.size() > kGcmMaxPlaintext) return std::unexpected("plaintext too long");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(openssl_error("cipher context unavailable"));
  // Set-up takes two init calls because the nonce length can be set only once the cipher is
  // chosen, and must be set before the nonce is loaded.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(openssl_error("cipher set-up failed"));
  }
  // Text and tag share one buffer: 100 bytes of plaintext give 116, with the tag at offset 100.
  Bytes out(plaintext.size() + kGcmTagSize);
  // GCM takes the associated data ahead of the text, so these two calls cannot be swapped.
  if (!update_chunked(EVP_EncryptUpdate, ctx.get(), nullptr, aad) ||
      !update_chunked(EVP_EncryptUpdate, ctx.get(), out.data(), plaintext)) {
    return std::unexpected(openssl_error("encryption failed"));
  }
  int tail = 0;
  // The tag exists only after the final step. In GCM that step puts out no text, so pointing it at
  // the tag's place overwrites nothing.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          out.data() + plaintext.size()) != 1) {
    return std::unexpected(openssl_error("encryption failed"));
  }
  return out;
}

std::expected<Bytes, std::string> aes256gcm_open(const AesKey& key, const GcmNonce& nonce,
                                                 ByteView sealed, ByteView aad) {
  // Exactly 16 bytes is valid: a tag over an empty plaintext. The check also keeps the subtraction
  // below from wrapping around.
  if (sealed.size() < kGcmTagSize) return std::unexpected("ciphertext too short");
  const std::size_t text_size = sealed.size() - kGcmTagSize;
  if (text_size > kGcmMaxPlaintext) return std::unexpected("authentication failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(openssl_error("cipher context unavailable"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(openssl_error("cipher set-up failed"));
  }
  Bytes out(text_size);
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy_n(sealed.data() + text_size, kGcmTagSize, tag.begin());
  // The expected tag has to be in the context before the final step, which does the comparison.
  // Until that succeeds, `out` holds unverified text.
  if (!update_chunked(EVP_DecryptUpdate, ctx.get(), nullptr, aad) ||
      !update_chunked(EVP_DecryptUpdate, ctx.get(), out.data(), sealed.first(text_size)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    ERR_clear_error();
    return std::unexpected("authentication failed");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + text_size, &tail) != 1) {
    ERR_clear_error();
    // The text was decrypted but failed its check, so it is wiped before the buffer is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected("authentication failed");
  }
  return out;
}

std::expected<Bytes, std::string> aes256gcm_seal_blob(const AesKey& key, ByteView plaintext,
                                                      ByteView aad) {
  auto nonce = random_array<kGcmNonceSize>();
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = aes256gcm_seal(key, *nonce, plaintext, aad);
  if (!sealed) return std::unexpected(sealed.error());
  Bytes blob;
  // 100 bytes of plaintext make a blob of 12 + 100 + 16 = 128 bytes.
  blob.reserve(kGcmNonceSize + sealed->size());
  blob.insert(blob.end(), nonce->begin(), nonce->end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

std::expected<Bytes, std::string> aes256gcm_open_blob(const AesKey& key, ByteView blob,
                                                      ByteView aad) {
  // Checked first because both the nonce copy and the subspan need at least 12 bytes to be there.
  if (blob.size() < kGcmNonceSize + kGcmTagSize) return std::unexpected("blob too short");
  GcmNonce nonce{};
  std::copy_n(blob.data(), kGcmNonceSize, nonce.begin());
  return aes256gcm_open(key, nonce, blob.subspan(kGcmNonceSize), aad);
}

std::expected<AesKey, std::string> derive_argon2id_key(std::string_view password, ByteView salt,
                                                       const Argon2Cost& cost) {
  // Dividing the memory avoids multiplying the parallelism, which could overflow 32 bits: 2^29 x 8
  // wraps to 0 and would pass. With 64 KiB, 64 / 8 = 8, so 8 lanes pass and 9 are refused.
  // Parallelism 0 passes here and gets its own message below.
  if (cost.memory_kib < 8 || cost.memory_kib / 8 < cost.parallelism) {
    return std::unexpected("memory cost is too small");
  }
  if (cost.iterations == 0) return std::unexpected("time cost is too small");
  if (cost.parallelism == 0) return std::unexpected("not enough threads");
  // To get here with 2^24 lanes the memory cost must be at least 2^27 KiB, which is above the
  // ceiling too; testing the lanes first is what lets this message appear.
  if (cost.parallelism >= (1u << 24)) return std::unexpected("too many threads");
  if (cost.memory_kib > kArgon2MaxMemoryKib) return std::unexpected("memory cost is too large");
  if (salt.size() < ARGON2_MIN_SALT_LENGTH) return std::unexpected("salt is too short");
  // The lengths are narrowed to 32 bits below; without this check a password of 2^32 + 5 bytes
  // would be hashed as its first 5.
  if (password.size() > std::numeric_limits<std::uint32_t>::max() ||
      salt.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("input is too long");
  }

  AesKey key{};
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  // libargon2 takes non-const pointers but only reads them (no clearing flags are set).
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  // Iterations, memory and lanes all enter the hash: changing one gives a different key for the
  // same password and salt, so whoever derives the key again needs the same three values.
  ctx.t_cost = cost.iterations;
  ctx.m_cost = cost.memory_kib;
  ctx.lanes = cost.parallelism;
  ctx.threads = 1;  // the output does not depend on the thread count
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Must come before argon2_ctx, which obtains and releases its working memory through these
  // callbacks.
  use_argon2_huge_page_memory(ctx);
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(std::string(argon2_error_message(rc)));
  }
  return key;
}

}  // namespace tallvane::core
