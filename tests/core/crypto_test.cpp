/*
 * Holds the hash, MAC, random, AES-256-GCM and Argon2id functions to fixed answers, and checks
 * what they refuse. Sealing returns the ciphertext followed by its tag; the blob form also puts
 * the nonce in front, so that opening needs only the key. The tests share no state, apart from the
 * key_of helper that builds their keys, and can run in any order. Error texts are compared
 * literally, so rewording one in the implementation breaks a test here.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.hpp"

namespace tallvane::core {
namespace {

TEST(Sha256, KnownAnswers) {
  // FIPS 180-4 examples.
  EXPECT_EQ(hex_encode(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long. With the padding byte and the 8-byte length it needs 65 bytes,
  // one more than a block holds, so it exercises the path where padding spills into a second
  // block.
  EXPECT_EQ(hex_encode(sha256(
                std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Hmac, KnownAnswers) {
  struct Case {
    HashAlgorithm algorithm;
    Bytes key;
    std::string_view data;
    std::string_view mac;
  };
  const Bytes key_0b(20, 0x0b);
  const Bytes jefe = Bytes{'J', 'e', 'f', 'e'};
  // RFC 2202 (SHA-1) and RFC 4231 (SHA-256, SHA-512), test cases 1 and 2.
  const Case cases[] = {
      {HashAlgorithm::Sha1, key_0b, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {HashAlgorithm::Sha1, jefe, "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {HashAlgorithm::Sha256, key_0b, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {HashAlgorithm::Sha256, jefe, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HashAlgorithm::Sha512, key_0b, "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {HashAlgorithm::Sha512, jefe, "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mac));
    const Bytes mac = hmac(c.algorithm, c.key, as_bytes(c.data));
    // Ties digest_size to the real output, so a wrong entry for one algorithm shows up even when
    // the MAC itself is right.
    EXPECT_EQ(mac.size(), digest_size(c.algorithm));
    EXPECT_EQ(hex_encode(mac), c.mac);
  }
  // An empty key is a key like any other, not "reuse the previous one".
  EXPECT_EQ(hex_encode(hmac(HashAlgorithm::Sha256, {}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// The shorter text is a prefix of the longer one, so a comparison that stopped at the shorter
// length would wrongly accept it. Two empty texts count as equal.
TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal(std::string_view("123456"), std::string_view("123456")));
  EXPECT_FALSE(constant_time_equal(std::string_view("123456"), std::string_view("123457")));
  EXPECT_FALSE(constant_time_equal(std::string_view("123456"), std::string_view("12345")));
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
}

TEST(Random, FillsAndDiffers) {
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte values coincide with a chance of 1 in 2^256, so a failure here means
  // the generator repeats itself. The next check catches a buffer that was never filled.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, Bytes(32, 0));
  // Asking for zero bytes is a success with an empty result, not an error.
  EXPECT_TRUE(random_bytes(0).has_value());
  const auto big = random_bytes(1 << 20);  // more than one getrandom call may return
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), std::size_t{1} << 20);
}

AesKey key_of(std::uint8_t fill) {
  AesKey key{};
  key.fill(fill);
  return key;
}

TEST(AesGcm, NistKnownAnswers) {
  // The published GCM test vectors 13 and 14: zero key, zero nonce.
  const AesKey key = key_of(0);
  const GcmNonce nonce{};
  // With no plaintext the output is the 16-byte tag alone.
  const auto empty = aes256gcm_seal(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex_encode(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  // One 16-byte block gives 32 bytes: the first expected line is the ciphertext, the second the
  // tag.
  const auto block = aes256gcm_seal(key, nonce, Bytes(16, 0));
  ASSERT_TRUE(block);
  EXPECT_EQ(hex_encode(*block),
            "cea7403d4d606b6e074ec5d3baf39d18"
            "d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(aes256gcm_open(key, nonce, *block), Bytes(16, 0));
}

TEST(AesGcm, RoundTripWithAssociatedData) {
  const AesKey key = key_of(0x42);
  const GcmNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::string_view text = R"({"api_key":"sk_test_123","account":"NL91ABNA0417164300"})";
  const std::string_view header = "BKHBAK01 header bytes";
  const auto sealed = aes256gcm_seal(key, nonce, as_bytes(text), as_bytes(header));
  ASSERT_TRUE(sealed);
  // GCM does not pad, so the output grows by the tag only. The header is authenticated but not
  // stored in the output, which is why the caller has to supply it again when opening.
  EXPECT_EQ(sealed->size(), text.size() + kGcmTagSize);
  EXPECT_EQ(to_string(aes256gcm_open(key, nonce, *sealed, as_bytes(header)).value()), text);
}

// Each attempt differs from a valid seal in a single respect, so a refusal can be put down to that
// one change.
TEST(AesGcm, DetectsEveryKindOfTampering) {
  const AesKey key = key_of(0x42);
  const GcmNonce nonce{9, 9, 9};
  const Bytes plain(100, 0x5a);
  const Bytes aad = {'h', 'd', 'r'};
  const Bytes sealed = aes256gcm_seal(key, nonce, plain, aad).value();

  // Every mismatch gives the same error text, so a caller cannot tell from it whether the key, the
  // nonce, the header or the data was wrong.
  const auto expect_refused = [&](const AesKey& k, const GcmNonce& n, const Bytes& s,
                                  const Bytes& a) {
    const auto r = aes256gcm_open(k, n, s, a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "authentication failed");
  };

  Bytes flipped_ciphertext = sealed;
  // The sealed value is 116 bytes: 0 to 99 are ciphertext and 100 to 115 the tag. Byte 10
  // therefore damages the ciphertext, and the last byte, changed below, the tag.
  flipped_ciphertext[10] ^= 0x01;
  expect_refused(key, nonce, flipped_ciphertext, aad);

  Bytes flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;
  expect_refused(key, nonce, flipped_tag, aad);

  AesKey wrong_key = key;
  // Changes the last of the 32 key bytes, which would go unnoticed if only a shorter part of the
  // key were used.
  wrong_key[31] ^= 0x01;
  expect_refused(wrong_key, nonce, sealed, aad);

  GcmNonce wrong_nonce = nonce;
  wrong_nonce[0] ^= 0x01;
  expect_refused(key, wrong_nonce, sealed, aad);

  expect_refused(key, nonce, sealed, Bytes{'h', 'd', 'R'});

  // The remaining 115 bytes are still longer than a tag, so this must fail on authentication and
  // not on the length check.
  Bytes truncated(sealed.begin(), sealed.end() - 1);
  expect_refused(key, nonce, truncated, aad);

  // Fifteen bytes cannot even hold the 16-byte tag, so the length error comes instead of the
  // authentication error.
  EXPECT_EQ(aes256gcm_open(key, nonce, Bytes(15, 0)).error(), "ciphertext too short");
}

TEST(AesGcm, BlobCarriesAFreshNonceInFront) {
  const AesKey key = key_of(7);
  const std::string_view secret = "smtp-wachtwoord";
  const auto a = aes256gcm_seal_blob(key, as_bytes(secret));
  const auto b = aes256gcm_seal_blob(key, as_bytes(secret));
  ASSERT_TRUE(a && b);
  // For this secret that is 12 + 15 + 16 = 43 bytes.
  EXPECT_EQ(a->size(), kGcmNonceSize + secret.size() + kGcmTagSize);
  EXPECT_NE(*a, *b);  // fresh nonce each time
  EXPECT_EQ(to_string(aes256gcm_open_blob(key, *a).value()), secret);
  EXPECT_EQ(to_string(aes256gcm_open_blob(key, *b).value()), secret);

  // Bytes 0 and 11 are the ends of the nonce, 12 is the first byte of the ciphertext and the last
  // one belongs to the tag, so a change in any part of the blob is refused.
  for (std::size_t i : {std::size_t{0}, std::size_t{11}, std::size_t{12}, a->size() - 1}) {
    Bytes changed = *a;
    changed[i] ^= 0x04;
    EXPECT_FALSE(aes256gcm_open_blob(key, changed)) << "byte " << i;
  }
  // The shortest possible blob is a nonce and a tag, 12 + 16 = 28 bytes; 27 is one too few.
  EXPECT_EQ(aes256gcm_open_blob(key, Bytes(27, 0)).error(), "blob too short");
  EXPECT_FALSE(aes256gcm_open_blob(key_of(8), *a));
}

// Each variant changes one input, the password, the salt or the number of passes, and must give
// another key. The low cost only keeps the test fast.
TEST(Argon2idKey, DerivesDeterministicallyFromPasswordAndSalt) {
  const Bytes salt(16, 0x11);
  const Argon2Cost cheap{64, 1, 1};
  const auto a = derive_argon2id_key("backup-wachtwoord", salt, cheap);
  const auto b = derive_argon2id_key("backup-wachtwoord", salt, cheap);
  const auto other_password = derive_argon2id_key("backup-wachtwoorD", salt, cheap);
  const auto other_salt = derive_argon2id_key("backup-wachtwoord", Bytes(16, 0x12), cheap);
  const auto other_cost = derive_argon2id_key("backup-wachtwoord", salt, {64, 2, 1});
  ASSERT_TRUE(a && b && other_password && other_salt && other_cost);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other_password);
  EXPECT_NE(*a, *other_salt);
  EXPECT_NE(*a, *other_cost);
  EXPECT_TRUE(derive_argon2id_key("", salt, cheap).has_value());  // any password, empty too
}

// Compares with a value from another implementation. The test above cannot replace this, since any
// consistent function of the same inputs would pass it.
TEST(Argon2idKey, MatchesLibargon2ForTheBackupParameters) {
  // Argon2id v0x13, m=65536, t=3, p=1, "geheim", salt "0123456789abcdef", 32 bytes;
  // computed once with libargon2's argon2id_hash_raw.
  const auto key =
      derive_argon2id_key("geheim", as_bytes("0123456789abcdef"), Argon2Cost{65536, 3, 1});
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_encode(*key), "563814b8db3bc7256094f2f0d02276097d96258970d38d17cac402d7157ceb06");
}

// Cases with more than one bad value fix the order of the checks: minimum memory, time, threads,
// and only then maximum memory. For example, 64 KiB with 9 lanes fails because 8 x 9 = 72, while
// the largest memory value with 2^24 lanes reports the threads first.
TEST(Argon2idKey, RefusesParametersInOrder) {
  const Bytes salt(16, 0);
  struct Case {
    Argon2Cost cost;
    std::string_view error;
  };
  const Case cases[] = {
      {{7, 3, 1}, "memory cost is too small"},
      {{64, 3, 9}, "memory cost is too small"},  // below 8 x parallelism
      {{7, 0, 0}, "memory cost is too small"},   // memory is tested first
      {{64, 0, 1}, "time cost is too small"},
      {{64, 0, 0}, "time cost is too small"},
      {{64, 1, 0}, "not enough threads"},
      {{0xFFFFFFFFu, 1, 1u << 24}, "too many threads"},
      {{kArgon2MaxMemoryKib + 1, 1, 1}, "memory cost is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error));
    const auto r = derive_argon2id_key("pw", salt, c.cost);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // The cost is valid here, so the 7-byte salt is the only thing left to refuse.
  EXPECT_EQ(derive_argon2id_key("pw", Bytes(7, 0), {64, 1, 1}).error(), "salt is too short");
}

}  // namespace
}  // namespace tallvane::core
