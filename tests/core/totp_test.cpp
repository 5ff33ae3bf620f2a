/*
 * Checks one-time codes from the bare counter code up to the check of a typed code against a
 * stored Base32 secret. The published vectors pin down the arithmetic, and the later tests reuse
 * the same seed, so their expected codes can be traced back to those vectors. Verification gives
 * an error for an unusable secret and a plain true or false for a code, and the two outcomes are
 * tested separately. Times are passed as Unix seconds or through a manual clock, so the results do
 * not depend on when the tests run.
 */
#include "core/totp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallvane::core {
namespace {

// RFC 6238 appendix B: 8-digit codes with the ASCII seeds of 20, 32 and 64 bytes.
TEST(Totp, Rfc6238TestVectors) {
  // The seeds repeat the same ten digits up to the output length of their hash: 20 bytes for
  // SHA-1, 32 for SHA-256 and 64 for SHA-512.
  const std::string seed20 = "12345678901234567890";
  const std::string seed32 = "12345678901234567890123456789012";
  const std::string seed64 = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Case {
    std::int64_t time;
    std::string_view sha1, sha256, sha512;
  };
  // The counter is the time divided by 30, rounded down: 59 gives step 1. 1111111109 and
  // 1111111111 are two seconds apart but fall in steps 37037036 and 37037037, so their codes
  // differ. The last time does not fit in 32 bits.
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(totp_code(as_bytes(seed20), c.time, {HashAlgorithm::Sha1, 8, 30}), c.sha1);
    EXPECT_EQ(totp_code(as_bytes(seed32), c.time, {HashAlgorithm::Sha256, 8, 30}), c.sha256);
    EXPECT_EQ(totp_code(as_bytes(seed64), c.time, {HashAlgorithm::Sha512, 8, 30}), c.sha512);
  }
}

TEST(Hotp, Rfc4226TestVectors) {
  const std::string secret = "12345678901234567890";
  const std::string_view expected[] = {"755224", "287082", "359152", "969429", "338314",
                                       "254676", "287922", "162583", "399871", "520489"};
  // The counter is used directly here. Counter 1 gives 287082, the code that the time-based tests
  // below expect for step 1.
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(hotp_code(as_bytes(secret), counter, HashAlgorithm::Sha1, 6), expected[counter]);
  }
}

// Base32 of "12345678901234567890": the RFC seed as a stored secret.
constexpr std::string_view kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(VerifyTotpCode, AcceptsOneStepEitherSide) {
  // Step 1 (t = 30..59) has the code 287082 (the last six digits of 94287082).
  EXPECT_EQ(verify_totp_code(kSecret, "287082", 59), true);
  EXPECT_EQ(verify_totp_code(kSecret, "287082", 30), true);
  EXPECT_EQ(verify_totp_code(kSecret, "287082", 89), true);   // one step later
  EXPECT_EQ(verify_totp_code(kSecret, "287082", 29), true);   // one step earlier
  EXPECT_EQ(verify_totp_code(kSecret, "287082", 90), false);  // two steps later
  EXPECT_EQ(verify_totp_code(kSecret, "287082", 120), false);
  EXPECT_EQ(verify_totp_code(kSecret, "287083", 59), false);
}

TEST(VerifyTotpCode, ComparesTheTextExactly) {
  // The code is compared as text, without trimming or conversion to a number. The last entry ends
  // in the right six digits and is still refused.
  const std::string_view cases[] = {" 287082", "287082 ", "28708", "2870820", "", "94287082"};
  for (std::string_view code : cases) {
    EXPECT_EQ(verify_totp_code(kSecret, code, 59), false) << "'" << code << "'";
  }
  ManualClock clock(*Timestamp::from_unix(1111111109));
  const auto current = current_totp_code(kSecret, clock);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, "081804");  // RFC value 07081804, six digits with the leading zero
  EXPECT_EQ(verify_totp_code(kSecret, "081804", clock), true);
  EXPECT_EQ(verify_totp_code(kSecret, "81804", clock), false);
  // 61 seconds later the time is 1111111170, which begins step 37037039. That is three steps on
  // and outside the window of one.
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(verify_totp_code(kSecret, "081804", clock), false);
}

TEST(VerifyTotpCode, RefusesBadSecrets) {
  // The decoder takes uppercase letters without padding; lowercase, trailing equals signs and the
  // digit 1, which is not in the Base32 alphabet, all give the same message.
  const auto lower = verify_totp_code("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "287082", 59);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error(), "Invalid TOTP secret");
  EXPECT_EQ(verify_totp_code("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====", "1", 59).error(),
            "Invalid TOTP secret");
  EXPECT_EQ(verify_totp_code("GEZDGNBVGY3TQOJ1", "1", 59).error(), "Invalid TOTP secret");

  // 10 bytes (80 bits) is valid Base32 but too short.
  const std::string ten = base32_encode(Bytes(10, 0x33));
  const auto short_secret = verify_totp_code(ten, "123456", 59);
  ASSERT_FALSE(short_secret);
  EXPECT_TRUE(short_secret.error().starts_with("TOTP error: ")) << short_secret.error();
  EXPECT_NE(short_secret.error().find("80"), std::string::npos);
  // At 16 bytes, or 128 bits, the secret is long enough. The check asks just whether an answer was
  // given, not whether the code matched.
  EXPECT_TRUE(verify_totp_code(base32_encode(Bytes(16, 0x33)), "123456", 59).has_value());
}

TEST(NewTotpSecret, Is32Base32CharactersOf20RandomBytes) {
  const auto a = new_totp_secret();
  const auto b = new_totp_secret();
  ASSERT_TRUE(a && b);
  // 20 bytes are 160 bits, and at five bits a character they fill 32 characters exactly, so no
  // padding arises. The decoder above would refuse a secret with padding.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(decode_totp_secret(*a)->size(), 20u);
}

TEST(TotpUri, BuildsTheKeyUriWithPercentEncoding) {
  EXPECT_EQ(totp_uri(kSecret, "Tallvane", "admin").value(),
            "otpauth://totp/Tallvane:admin?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
            "&issuer=Tallvane");
  EXPECT_EQ(totp_uri(kSecret, "Tallvane", "jan de vries").value(),
            "otpauth://totp/Tallvane:jan%20de%20vries?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
            "&issuer=Tallvane");
  // The letters, digits and the signs . ~ _ - stay as they are; other text is escaped byte by
  // byte, so é becomes %C3%A9.
  EXPECT_EQ(totp_uri(kSecret, "Tallvane", "josé@x.nl~_-").value(),
            "otpauth://totp/Tallvane:jos%C3%A9%40x.nl~_-?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
            "&issuer=Tallvane");

  // A colon separates issuer and account in the label, so one inside either name would make the
  // split ambiguous and is refused.
  const auto colon = totp_uri(kSecret, "Tallvane", "a:b");
  ASSERT_FALSE(colon);
  EXPECT_TRUE(colon.error().starts_with("TOTP error: ")) << colon.error();
  EXPECT_FALSE(totp_uri(kSecret, "Tall:vane", "admin"));
}

}  // namespace
}  // namespace tallvane::core
