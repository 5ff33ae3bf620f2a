/*
 * Checks hex, base64, base64url and base32 coding, then the making and reading of UUIDs. Known
 * texts are encoded and decoded both ways, and malformed ones must be refused, because the
 * decoders accept only the one canonical spelling of a byte string, apart from letter case in hex
 * and optional padding where a caller asks for it. Base32 and base64url take a Padding mode, while
 * standard base64 has separate unpadded functions. Fixed tables carry most cases; loops cover many
 * lengths and repeated UUID creation.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/uuid.hpp"

namespace tallvane::core {
namespace {

// Turns a failed decode into visible text, so a mismatch prints the decoder's reason instead of
// just a missing value.
std::string text_of(const std::expected<Bytes, std::string>& r) {
  return r ? to_string(*r) : "<error: " + r.error() + ">";
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // 0x00 and 0x0f make sure that each byte yields two digits, leading zeros included.
  const Bytes bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_decode("000fa5ff"), bytes);
  EXPECT_EQ(hex_decode("000FA5FF"), bytes);
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_FALSE(hex_decode("abc"));   // odd length
  EXPECT_FALSE(hex_decode("zz"));    // not a digit
  EXPECT_FALSE(hex_decode("ab\n"));  // trailing newline
}

// RFC 4648 section 10 test vectors.
struct Rfc4648Case {
  std::string_view plain;
  std::string_view base64;
  std::string_view base32;
};

TEST(Rfc4648, TestVectorsRoundTrip) {
  // Traced for "f", bits 01100110: base64 takes 011001 (Z) and 10 filled up with zeros to 100000
  // (g); base32 takes 01100 (M) and 110 filled up to 11000 (Y). Padding then completes a block of
  // 4 or 8 symbols.
  const Rfc4648Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "MY======"},
      {"fo", "Zm8=", "MZXQ===="},
      {"foo", "Zm9v", "MZXW6==="},
      {"foob", "Zm9vYg==", "MZXW6YQ="},
      {"fooba", "Zm9vYmE=", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plain));
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.base64);
    EXPECT_EQ(text_of(base64_decode(c.base64)), c.plain);
    EXPECT_EQ(base32_encode(as_bytes(c.plain), Padding::Required), c.base32);
    EXPECT_EQ(text_of(base32_decode(c.base32, Padding::Required)), c.plain);

    // If there is no '=', find returns npos and substr keeps the whole text, as for "fooba" in
    // base32.
    std::string unpadded32(c.base32.substr(0, c.base32.find('=')));
    // Without a Padding argument, base32 both writes and expects the unpadded form.
    EXPECT_EQ(base32_encode(as_bytes(c.plain)), unpadded32);
    EXPECT_EQ(text_of(base32_decode(unpadded32)), c.plain);
    std::string unpadded64(c.base64.substr(0, c.base64.find('=')));
    EXPECT_EQ(base64_encode_unpadded(as_bytes(c.plain)), unpadded64);
    EXPECT_EQ(text_of(base64_decode_unpadded(unpadded64)), c.plain);
  }
}

TEST(Base64, StandardDecoderIsStrict) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted
  };
  // Errors give the symbol as its decimal byte value and a zero-based offset. A foreign symbol is
  // reported ahead of a bad length: "QUJD\n" has five characters yet names symbol 10, while
  // "QUJDR" gets the length error. In "QR==", R is 010001; its top two bits finish the byte and
  // the other four, 0001, should be zero, so only "QQ==" is accepted for that byte.
  const Case cases[] = {
      {"QUJD", ""},
      {"QUI=", ""},
      {"QQ==", ""},
      {"QUJD\n", "invalid symbol 10 at offset 4"},  // trailing newline
      {"QUJD\r\n", "invalid symbol 13 at offset 4"},
      {"QUI=\n", "invalid symbol 10 at offset 4"},
      {" QUJD", "invalid symbol 32 at offset 0"},
      {"QU JD", "invalid symbol 32 at offset 2"},
      {"QUJ-", "invalid symbol 45 at offset 3"},  // URL-safe symbol in the standard alphabet
      {"QUJ_", "invalid symbol 95 at offset 3"},
      {"QUI", "missing padding"},
      {"QQ", "missing padding"},
      {"QQ=", "invalid padding at offset 2"},
      {"QUJDR", "invalid length 5"},
      {"QUJDR===", "invalid length 8"},
      {"Q===", "invalid length 4"},
      {"QQ==QUJD", "invalid padding at offset 2"},  // data after padding
      {"QUI==", "invalid padding at offset 3"},
      {"QR==", "invalid last symbol 82 at offset 1"},  // non-zero unused bits
      {"QUJ=", "invalid last symbol 74 at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto r = base64_decode(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Base64, MasterKeySizedValueIs44Characters) {
  Bytes key(32);
  // The cast wraps modulo 256, so the key runs 250, 1, 8 and so on, mixing high and low bytes.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 250);
  const std::string text = base64_encode(key);
  // Ten groups of three bytes give 40 symbols, and the last two bytes give three symbols and one
  // '='.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(base64_decode(text), key);
  EXPECT_FALSE(base64_decode(text + "\n"));
  // A value of 16 bytes decodes cleanly; the length check belongs to the caller.
  EXPECT_EQ(base64_decode(base64_encode(Bytes(16, 1)))->size(), 16u);
}

TEST(Base64, AllByteValuesRoundTripInEveryAlphabet) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // Steps of 37 give lengths 0 to 222 that leave every remainder modulo 3 and modulo 5, so each
  // kind of final block occurs in base64 and in base32.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const ByteView part(all.data(), len);
    const Bytes expected(part.begin(), part.end());
    EXPECT_EQ(base64_decode(base64_encode(part)), expected);
    EXPECT_EQ(base64_decode_unpadded(base64_encode_unpadded(part)), expected);
    EXPECT_EQ(base64url_decode(base64url_encode(part)), expected);
    EXPECT_EQ(base64url_decode(base64url_encode(part, Padding::Required), Padding::Required),
              expected);
    EXPECT_EQ(base32_decode(base32_encode(part)), expected);
  }
}

TEST(Base64Url, UsesUrlAlphabetAndPaddingModes) {
  // These 24 bits split into 62, 63, 62, 63, the two values on which the standard and URL
  // alphabets differ.
  const Bytes bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_encode(Bytes{0xfb}), "-w");
  EXPECT_EQ(base64url_encode(Bytes{0xfb}, Padding::Required), "-w==");

  EXPECT_EQ(base64url_decode("-w"), Bytes{0xfb});
  EXPECT_FALSE(base64url_decode("-w=="));  // padding where none is allowed
  EXPECT_FALSE(base64url_decode("-w", Padding::Required));
  // Optional accepts full padding or none; the half-padded "-w=" below is still refused.
  EXPECT_EQ(base64url_decode("-w==", Padding::Optional), Bytes{0xfb});
  EXPECT_EQ(base64url_decode("-w", Padding::Optional), Bytes{0xfb});
  EXPECT_FALSE(base64url_decode("-w=", Padding::Optional));
  EXPECT_FALSE(base64url_decode("+/+/"));  // standard symbols refused
}

TEST(Base64Url, PkceVerifierOf32BytesIs43Characters) {
  // 256 bits at 6 per symbol need 42.67 symbols, rounded up to 43 with no padding.
  EXPECT_EQ(base64url_encode(Bytes(32, 0xAB)).size(), 43u);
}

TEST(Base32, RefusesLowerCasePaddingAndImpossibleLengths) {
  EXPECT_FALSE(base32_decode("mzxw6ytb"));  // lower case
  EXPECT_FALSE(base32_decode("MZXW6==="));  // padding where none is allowed
  EXPECT_FALSE(base32_decode("MZXW1YTB"));  // 1 is not in the alphabet
  EXPECT_FALSE(base32_decode("MZX"));       // 3 symbols cannot end a block
  EXPECT_FALSE(base32_decode("M"));
  EXPECT_FALSE(base32_decode("MZ"));  // "MY" is canonical for "f"; Z leaves bits set
  EXPECT_EQ(text_of(base32_decode("MY")), "f");
  // 160 bits divide evenly into 32 symbols of 5 bits, so no padding arises in either mode.
  EXPECT_EQ(base32_encode(Bytes(20, 0)).size(), 32u);  // a TOTP secret
}

TEST(Uuid, NewV4HasVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::new_v4();
    EXPECT_EQ(id.version(), 4u);
    // The top two bits of byte 8 must be 10; the mask ignores the other six.
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text[13], '-');
    // The version digit opens the third group, right after the hyphen at 13.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(text[18], '-');
    EXPECT_EQ(text[23], '-');
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(id.to_simple().size(), 32u);
    seen.insert(text);
  }
  // The set merges duplicates, so 64 entries mean that no two ids were equal.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(new_uuid_v4().size(), 36u);
  EXPECT_EQ(new_uuid_v4_simple().size(), 32u);
}

TEST(Uuid, ParsesBothFormsInEitherCase) {
  const auto a = Uuid::parse("f47ac10b-58cc-4372-a567-0e02b2c3d479");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_string(), "f47ac10b-58cc-4372-a567-0e02b2c3d479");
  EXPECT_EQ(a->to_simple(), "f47ac10b58cc4372a5670e02b2c3d479");
  // Both sides are parse results, so upper case and the form without hyphens must yield the same
  // id as the canonical text.
  EXPECT_EQ(Uuid::parse("F47AC10B-58CC-4372-A567-0E02B2C3D479"), a);
  EXPECT_EQ(Uuid::parse("f47ac10b58cc4372a5670e02b2c3d479"), a);
  EXPECT_EQ(Uuid::parse(a->to_string()), a);

  EXPECT_FALSE(Uuid::parse(""));
  EXPECT_FALSE(Uuid::parse("f47ac10b-58cc-4372-a567-0e02b2c3d47"));    // short
  EXPECT_FALSE(Uuid::parse("f47ac10b-58cc-4372-a567-0e02b2c3d4790"));  // long
  // Still 36 characters long, so a length check alone would accept it.
  EXPECT_FALSE(Uuid::parse("f47ac10b058cc-4372-a567-0e02b2c3d479"));   // hyphen misplaced
  EXPECT_FALSE(Uuid::parse("g47ac10b-58cc-4372-a567-0e02b2c3d479"));
  EXPECT_FALSE(Uuid::parse("{f47ac10b-58cc-4372-a567-0e02b2c3d479}"));
}

}  // namespace
}  // namespace tallvane::core
