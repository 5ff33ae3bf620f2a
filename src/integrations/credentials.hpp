// integrations — sealing and opening an integration's credentials under the
// installation's master key (AES-256-GCM, blob nonce | ciphertext | tag, no
// associated data). The opened text is never logged; failures carry fixed
// texts, never the credentials.
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "integrations/error.hpp"
#include "storage/master_key.hpp"

namespace tallvane::integrations {

// A blob 28 bytes longer than `plaintext`, with a fresh nonce; a cipher
// failure is Crypto "encrypt: <reason>".
IntegrationResult<core::Bytes> encrypt_credentials(const storage::MasterKey& key,
                                                   std::string_view plaintext);
// The plaintext; Crypto "ciphertext too short" below 28 bytes, Crypto
// "decrypt failed (wrong master-key or corrupt blob)" on any other failure.
IntegrationResult<std::string> decrypt_credentials(const storage::MasterKey& key,
                                                   core::ByteView blob);

}  // namespace tallvane::integrations
