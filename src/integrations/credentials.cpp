/*
 * Seals credential text into one blob and opens it again under the same master key; opening checks
 * the length before it tries the cipher.
 */
#include "integrations/credentials.hpp"

#include "core/crypto.hpp"

namespace tallvane::integrations {

namespace {
// Nonce 12 plus tag 16: sealing empty text gives exactly 28 bytes, which passes the length check
// and opens to an empty string.
constexpr std::size_t kSealedCredentialsOverhead = core::kGcmNonceSize + core::kGcmTagSize;
}  // namespace

IntegrationResult<core::Bytes> encrypt_credentials(const storage::MasterKey& key,
                                                   std::string_view plaintext) {
  const core::AesKey aes_key = key;
  auto sealed = core::aes256gcm_seal_blob(
      aes_key, core::ByteView(reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                              plaintext.size()));
  if (!sealed) return std::unexpected(IntegrationError::crypto("encrypt: " + sealed.error()));
  return std::move(*sealed);
}

IntegrationResult<std::string> decrypt_credentials(const storage::MasterKey& key,
                                                   core::ByteView blob) {
  if (blob.size() < kSealedCredentialsOverhead) {
    return std::unexpected(IntegrationError::crypto("ciphertext too short"));
  }
  const core::AesKey aes_key = key;
  auto opened = core::aes256gcm_open_blob(aes_key, blob);
  // A failed tag check cannot tell a wrong key from altered bytes, so one text covers both.
  if (!opened) {
    return std::unexpected(
        IntegrationError::crypto("decrypt failed (wrong master-key or corrupt blob)"));
  }
  return std::string(opened->begin(), opened->end());
}

}  // namespace tallvane::integrations
