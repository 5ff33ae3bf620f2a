// core TOTP — one-time codes for the second sign-in factor (RFC 6238 over RFC
// 4226): new secrets, computing and checking codes, and the otpauth URI.
// Error texts are complete ("Invalid TOTP secret", "TOTP error: ..."); callers
// wrap them in an internal error. Thread-safety: stateless, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tallvane::core {

// The system's settings: HMAC-SHA-1, 6 digits, a 30-second step from the Unix
// epoch, one step of tolerance either side; secrets of at least 16 bytes kept
// as RFC 4648 Base32 without padding (new secrets: 20 bytes, 32 characters).
inline constexpr std::size_t kTotpSecretSize = 20;
inline constexpr std::size_t kTotpMinSecretSize = 16;

struct TotpParams {
  HashAlgorithm algorithm = HashAlgorithm::Sha1;
  unsigned digits = 6;             // 1 to 10
  std::int64_t step_seconds = 30;  // > 0
};

// HOTP: dynamic truncation of HMAC(secret, counter), zero-padded to `digits`.
std::string hotp_code(ByteView secret, std::uint64_t counter, HashAlgorithm algorithm,
                      unsigned digits);
// TOTP at a Unix time: HOTP with counter floor(unix_seconds / step) (times before
// 1970 give the code of counter 0).
std::string totp_code(ByteView secret, std::int64_t unix_seconds, const TotpParams& params = {});

// Decodes a stored secret: "Invalid TOTP secret" for text that is not upper-case
// Base32 without padding, "TOTP error: ..." for a secret under 16 bytes.
std::expected<Bytes, std::string> decode_totp_secret(std::string_view base32_secret);

// A new secret: 20 random bytes as Base32 (32 characters).
std::expected<std::string, std::string> new_totp_secret();

// True when `code` equals, as text and in constant time, the 6-digit code of
// the step of `unix_seconds` or of the step before or after it. The code is not
// trimmed: blanks or another number of digits give false.
std::expected<bool, std::string> verify_totp_code(std::string_view base32_secret,
                                                  std::string_view code, std::int64_t unix_seconds);
std::expected<bool, std::string> verify_totp_code(std::string_view base32_secret,
                                                  std::string_view code,
                                                  const Clock& clock = system_clock());

// The 6-digit code of the current step.
std::expected<std::string, std::string> current_totp_code(std::string_view base32_secret,
                                                          const Clock& clock = system_clock());

// "otpauth://totp/<issuer>:<account>?secret=<secret>&issuer=<issuer>", issuer
// and account percent-encoded (A-Z a-z 0-9 - . _ ~ kept, every other byte as
// "%XX"). Refused with "TOTP error: ..." when issuer or account contains ":".
std::expected<std::string, std::string> totp_uri(std::string_view base32_secret,
                                                 std::string_view issuer, std::string_view account);

}  // namespace tallvane::core
