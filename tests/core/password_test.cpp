/*
 * Checks SHA-256 digests, Argon2 password hashing and the parsing of PHC strings, with libargon2
 * as a second opinion in both directions: it verifies hashes made by the module, and the module
 * verifies hashes it made. The verifier has three outcomes that the tests keep apart: true for a
 * match, false for a wrong password or a hash it cannot use, and an error for text that is not PHC
 * at all. password_matches turns that error into a plain false.
 */
#include "core/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

namespace tallvane::core {
namespace {

TEST(Sha256Hex, IsLowerCaseHexOfTheBytes) {
  // A widely published test digest, so it checks the algorithm and not just agreement with itself.
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Goes through the byte overload with no input, which still has a defined digest.
  EXPECT_EQ(sha256_hex(as_bytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A reset code of two UUIDs: 73 characters in, 64 hex digits out, never the code itself.
  const std::string code =
      "f47ac10b-58cc-4372-a567-0e02b2c3d479-9b2f6a1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string digest = sha256_hex(code);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  // No salt is involved: equal input gives equal output, unlike hash_password below.
  EXPECT_EQ(digest, sha256_hex(code));
}

TEST(HashPassword, WritesTheSystemsPhcForm) {
  const auto phc = hash_password("correct horse battery staple");
  ASSERT_TRUE(phc) << phc.error();
  // Pins the cost settings: m is in KiB, so 19456 is 19 MiB, with two passes and one lane.
  // Changing them in the module means changing this text.
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_TRUE(phc->starts_with(prefix)) << *phc;
  const std::string rest = phc->substr(prefix.size());
  const auto dollar = rest.find('$');
  ASSERT_NE(dollar, std::string::npos);
  // Base64 carries 6 bits per character: 128 bits need 22 characters and 256 bits need 43.
  EXPECT_EQ(dollar, 22u);                    // 16-byte salt, unpadded Base64
  EXPECT_EQ(rest.size() - dollar - 1, 43u);  // 32-byte hash, unpadded Base64
  EXPECT_EQ(rest.find('='), std::string::npos);

  // The whole result is compared with a bool, which holds only if it contains that value. An error
  // equals neither true nor false, so it would fail these checks too.
  EXPECT_EQ(verify_password("correct horse battery staple", *phc), true);
  EXPECT_EQ(verify_password("correct horse battery stapl", *phc), false);
  EXPECT_EQ(verify_password("", *phc), false);
  // libargon2's own reader agrees, so the hash is standard Argon2id and not
  // merely what this module's verifier expects.
  const std::string password = "correct horse battery staple";
  EXPECT_EQ(argon2id_verify(phc->c_str(), password.data(), password.size()), ARGON2_OK);
  // The length is passed separately, so one less drops the last letter without copying the text.
  EXPECT_EQ(argon2id_verify(phc->c_str(), password.data(), password.size() - 1),
            ARGON2_VERIFY_MISMATCH);

  // A fresh salt every time: the same password never gives the same text.
  const auto again = hash_password("correct horse battery staple");
  ASSERT_TRUE(again);
  // Stored hashes can therefore be checked only by verifying, not by hashing again and comparing
  // the text.
  EXPECT_NE(*phc, *again);
  EXPECT_EQ(verify_password("correct horse battery staple", *again), true);
}

TEST(HashPassword, KeepsBlanksAndUnicodeAsGiven) {
  // Blanks are neither trimmed nor refused: three of them match only three, not two and not none.
  const auto spaces = hash_password("   ");
  ASSERT_TRUE(spaces);
  EXPECT_EQ(verify_password("   ", *spaces), true);
  EXPECT_EQ(verify_password("", *spaces), false);
  EXPECT_EQ(verify_password("  ", *spaces), false);
}

// Hashes made by libargon2's own encoder in the test, for every variant and version.
TEST(VerifyPassword, AcceptsEveryArgon2VariantAndVersion) {
  // t is the number of passes, m the memory in KiB, p the lanes and out_len the hash length in
  // bytes.
  struct Case {
    argon2_type type;
    argon2_version version;
    std::uint32_t t, m, p;
    std::size_t out_len;
  };
  const Case cases[] = {
      {Argon2_id, ARGON2_VERSION_13, 2, 64, 1, 32}, {Argon2_i, ARGON2_VERSION_13, 3, 32, 2, 32},
      {Argon2_d, ARGON2_VERSION_13, 1, 16, 1, 16},  {Argon2_id, ARGON2_VERSION_10, 2, 64, 1, 32},
      {Argon2_i, ARGON2_VERSION_10, 1, 128, 4, 64}, {Argon2_d, ARGON2_VERSION_10, 2, 64, 1, 10},
  };
  const std::string salt = "saltsaltsalt";
  for (const auto& c : cases) {
    char encoded[256];
    // The length must count bytes, not letters: the "ä" takes two in UTF-8, so the password has
    // nine. The null pointer says that the raw hash is not wanted, only the encoded text.
    ASSERT_EQ(
        argon2_hash(c.t, c.m, c.p, "pässword", std::string("pässword").size(), salt.data(),
                    salt.size(), nullptr, c.out_len, encoded, sizeof encoded, c.type, c.version),
        ARGON2_OK);
    SCOPED_TRACE(encoded);
    EXPECT_EQ(verify_password("pässword", encoded), true);
    // Differs only in the "ä", so folding accents before hashing would be noticed here.
    EXPECT_EQ(verify_password("password", encoded), false);
    EXPECT_TRUE(password_matches("pässword", encoded));
  }
}

TEST(VerifyPassword, AcceptsFixedKnownHashes) {
  struct Case {
    std::string_view password;
    std::string_view phc;
  };
  // Fixed text guards against a change that alters hashing and verifying together, which a round
  // trip would not reveal.
  const Case cases[] = {
      // The reference implementation's documented example (argon2i, 64 MiB, 4 lanes, 24 bytes).
      {"password", "$argon2i$v=19$m=65536,t=2,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG"},
      // The system's own parameters, computed once with libargon2.
      {"geheim",
       "$argon2id$v=19$m=19456,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZg$"
       "7Uwo0Xi/m7nvp1WBuim3If1n/Vo8kE7COpCcJvCIRag"},
      {"correct horse",
       "$argon2id$v=16$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$MA04vQgOGYbRoth1DwTda1tDycgmDAVVF4SJX2l/3Qs"},
      {"correct horse",
       "$argon2d$v=16$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$HBySXO0jK55c6aY4OJUGyBg+qGQKlQoeUPqhvfPYWxw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phc));
    EXPECT_EQ(verify_password(c.password, c.phc), true);
    EXPECT_EQ(verify_password("wrong", c.phc), false);
  }
}

TEST(VerifyPassword, MissingVersionMeansNineteen) {
  // The v=19 hash above, with its version field left out, still verifies;
  // the same hash labelled v=16 does not.
  const std::string hash = "$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA";
  EXPECT_EQ(verify_password("correct horse", "$argon2id$v=19$m=64,t=2,p=1" + hash), true);
  EXPECT_EQ(verify_password("correct horse", "$argon2id$m=64,t=2,p=1" + hash), true);
  // The version takes part in the Argon2 computation, so the same salt and costs under 16 give a
  // different hash. This also shows that the field is read and not skipped.
  EXPECT_EQ(verify_password("correct horse", "$argon2id$v=16$m=64,t=2,p=1" + hash), false);
}

// These strings split into PHC fields but cannot verify, so the answer is false and not an error.
// Argon2 needs 8 KiB per lane: m=7 is too little for one lane, and p=9 would need 72 where m is
// 64.
TEST(VerifyPassword, UnusableHashesAreFalse) {
  const std::string_view cases[] = {
      // another algorithm
      "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW",
      "$scrypt$ln=16,r=8,p=1$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      // unknown version
      "$argon2id$v=20$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      // unknown parameter, parameter out of range
      "$argon2id$v=19$m=64,t=2,p=1,x=1$c2FsdHNhbHRzYWx0$"
      "aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      "$argon2id$v=19$m=64,t=0,p=1$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      "$argon2id$v=19$m=7,t=2,p=1$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      "$argon2id$v=19$m=64,t=2,p=9$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      "$argon2id$v=19$m=abc,t=2,p=1$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      // salt under 8 bytes, hash missing, hash shorter than 10 bytes
      "$argon2id$v=19$m=64,t=2,p=1$c2FsdA$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0",
      "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CIA",
  };
  for (std::string_view phc : cases) {
    SCOPED_TRACE(std::string(phc));
    const auto r = verify_password("correct horse", phc);
    // Separates "no match" from "not readable", and must come before the result is dereferenced.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(*r);
  }
}

// Here the text itself breaks the format: no leading "$", an upper-case name, bad Base64, an extra
// field, a repeated parameter or an empty salt. A version that is no number is an error, while
// m=abc above is only false, because the parser hands parameter values on as text.
TEST(VerifyPassword, TextThatIsNotPhcIsAnError) {
  const std::string_view cases[] = {
      "",
      "plaintext-password",
      "argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      "$ARGON2ID$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$not base64!",
      "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA$x",
      "$argon2id$v=19$m=64,m=64,t=2$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      "$argon2id$v=x$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
      "$argon2id$v=19$m=64,t=2,p=1$$aLaJqQFb5f1CILsf1cTEp4693N1unODGCdcToVVKvPA",
  };
  for (std::string_view phc : cases) {
    SCOPED_TRACE(std::string(phc));
    const auto r = verify_password("correct horse", phc);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Invalid password hash: ")) << r.error();
    // Callers of password_matches get no error to handle; unreadable text simply does not match.
    EXPECT_FALSE(password_matches("correct horse", phc));
  }
}

TEST(ParsePhc, TakesTheFieldsApart) {
  const auto phc = parse_phc("$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$AAECAwQFBgcICQ");
  ASSERT_TRUE(phc) << phc.error();
  EXPECT_EQ(phc->algorithm, "argon2id");
  EXPECT_EQ(phc->version, 19u);
  // Guards the indexing below. Parameters keep the order in which they were written.
  ASSERT_EQ(phc->params.size(), 3u);
  EXPECT_EQ(phc->params[0].name, "m");
  EXPECT_EQ(phc->params[0].value, "19456");
  EXPECT_EQ(phc->params[2].name, "p");
  // The salt stays in its Base64 form, while the hash is decoded: its 14 characters become the ten
  // bytes 0 to 9.
  EXPECT_EQ(phc->salt, "c2FsdHNhbHRzYWx0");
  EXPECT_EQ(phc->hash, (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // The algorithm name alone is enough to parse. A caller must therefore check that version and
  // salt are present before using them.
  const auto bare = parse_phc("$argon2id");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->version);
  EXPECT_TRUE(bare->params.empty());
  EXPECT_FALSE(bare->salt);
}

}  // namespace
}  // namespace tallvane::core
