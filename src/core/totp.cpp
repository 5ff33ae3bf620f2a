/*
 * Computes counter-based one-time codes from an HMAC and builds the time-based ones on top by
 * turning a Unix time into a counter. Secrets arrive as Base32 text and pass through
 * decode_totp_secret before a code is made or checked. Checking recomputes the codes around the
 * given time and compares text, so it keeps no record of codes already accepted. Nothing here
 * holds state: the clock overloads read the time once and pass it on as seconds.
 */
#include "core/totp.hpp"

#include <array>

#include "core/timestamp.hpp"

namespace tallvane::core {
namespace {

// verify_totp_code uses these two, while current_totp_code relies on the defaults of TotpParams.
// Both sets must agree, or a code from current_totp_code would not verify.
constexpr unsigned kSystemDigits = 6;
constexpr std::int64_t kSystemStep = 30;

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Made unsigned so that a byte above 0x7F gives a table index of 0 to 15 below. "é" in UTF-8
    // is C3 A9 and becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string hotp_code(ByteView secret, std::uint64_t counter, HashAlgorithm algorithm,
                      unsigned digits) {
  std::array<std::uint8_t, 8> message{};
  // The counter is hashed as eight bytes, most significant first: counter 1 gives seven zero bytes
  // and then 01.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  const Bytes mac = hmac(algorithm, secret, message);
  // The low four bits of the last byte pick a start from 0 to 15, so the read ends at index 18 at
  // most, inside the 20 bytes of SHA-1. The 0x7F mask clears the top bit, leaving a 31-bit number.
  const std::size_t offset = mac.back() & 0x0F;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                               static_cast<std::uint32_t>(mac[offset + 3]);
  if (digits < 1) digits = 1;
  if (digits > 10) digits = 10;
  // 64 bits wide because ten digits need 10,000,000,000, which does not fit in 32. With six
  // digits, 1,000,042 leaves 42 and is padded to "000042".
  std::uint64_t modulus = 1;
  for (unsigned i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  if (code.size() < digits) code.insert(0, digits - code.size(), '0');
  return code;
}

std::string totp_code(ByteView secret, std::int64_t unix_seconds, const TotpParams& params) {
  const std::int64_t step = params.step_seconds > 0 ? params.step_seconds : kSystemStep;
  const std::int64_t counter = floor_div(unix_seconds, step);
  // Clamped before the cast: second -1 falls in step -1, which as an unsigned number would be a
  // huge counter.
  return hotp_code(secret, counter < 0 ? 0 : static_cast<std::uint64_t>(counter), params.algorithm,
                   params.digits);
}

std::expected<Bytes, std::string> decode_totp_secret(std::string_view base32_secret) {
  auto secret = base32_decode(base32_secret, Padding::Forbidden);
  if (!secret) return std::unexpected("Invalid TOTP secret");
  if (secret->size() < kTotpMinSecretSize) {
    return std::unexpected("TOTP error: the secret is " + std::to_string(secret->size() * 8) +
                           " bits long; at least " + std::to_string(kTotpMinSecretSize * 8) +
                           " bits are required");
  }
  return secret;
}

std::expected<std::string, std::string> new_totp_secret() {
  auto bytes = random_array<kTotpSecretSize>();
  if (!bytes) return std::unexpected("TOTP error: " + bytes.error());
  return base32_encode(*bytes, Padding::Forbidden);
}

std::expected<bool, std::string> verify_totp_code(std::string_view base32_secret,
                                                  std::string_view code,
                                                  std::int64_t unix_seconds) {
  auto secret = decode_totp_secret(base32_secret);
  if (!secret) return std::unexpected(secret.error());
  const std::int64_t step = floor_div(unix_seconds, kSystemStep);
  bool match = false;
  // All three candidates are computed and compared, whichever matches.
  for (std::int64_t counter = step - 1; counter <= step + 1; ++counter) {
    // Skipped, not clamped, so that counter 0 is tried once. At second 59 the step is 1 and
    // counters 0, 1 and 2 are tried; at second 10 just 0 and 1.
    if (counter < 0) continue;
    const std::string expected =
        hotp_code(*secret, static_cast<std::uint64_t>(counter), HashAlgorithm::Sha1, kSystemDigits);
    match |= constant_time_equal(expected, code);
  }
  return match;
}

std::expected<bool, std::string> verify_totp_code(std::string_view base32_secret,
                                                  std::string_view code, const Clock& clock) {
  return verify_totp_code(base32_secret, code, clock.now().unix_seconds());
}

std::expected<std::string, std::string> current_totp_code(std::string_view base32_secret,
                                                          const Clock& clock) {
  auto secret = decode_totp_secret(base32_secret);
  if (!secret) return std::unexpected(secret.error());
  return totp_code(*secret, clock.now().unix_seconds());
}

std::expected<std::string, std::string> totp_uri(std::string_view base32_secret,
                                                 std::string_view issuer,
                                                 std::string_view account) {
  // The colon separates issuer and account in the label, so neither part may hold one.
  if (issuer.find(':') != std::string_view::npos) {
    return std::unexpected("TOTP error: the issuer must not contain ':'");
  }
  if (account.find(':') != std::string_view::npos) {
    return std::unexpected("TOTP error: the account name must not contain ':'");
  }
  const std::string encoded_issuer = percent_encode(issuer);
  // The secret is inserted as given, neither decoded nor escaped; unpadded Base32 has no character
  // that needs escaping.
  return "otpauth://totp/" + encoded_issuer + ":" + percent_encode(account) +
         "?secret=" + std::string(base32_secret) + "&issuer=" + encoded_issuer;
}

}  // namespace tallvane::core
