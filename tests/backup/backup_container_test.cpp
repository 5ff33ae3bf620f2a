// The encrypted backup container: its size, its header, what opens and what is
// refused, and that parameters a crafted header asks for are bounded.
#include "backup/backup_container.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "support/backup_cost.hpp"

namespace tallvane::backup {
namespace {

// Reads four bytes with the most significant first: 00 01 00 00 gives 65536. The cast to unsigned
// char matters where char is signed, since a byte 0xFF would otherwise widen to 0xFFFFFFFF and
// overwrite the bits gathered so far. The caller sees to it that offset + 3 lies inside the
// string.
std::uint32_t container_u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

// Inverse of container_u32_at: the first byte takes the top eight bits, so 4096 is stored as 00 00
// 10 00. It writes in place and leaves the tag alone, so changing a field of a sealed container
// makes its header disagree with the tag.
void container_put_u32_at(std::string& bytes, std::size_t offset, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xFF);
  }
}

// A container sealed the way encrypt_backup does, with other parameters in
// its header (as another writer could have chosen them).
std::string seal_container_with_parameters(std::string_view image, std::string_view password,
                                           std::uint32_t memory, std::uint32_t iterations,
                                           std::uint32_t lanes) {
  // Fixed salt and nonce make equal arguments give equal bytes. That suits a test; real use of GCM
  // needs a new nonce for each message under the same key.
  const std::string salt(16, '\x5a');
  const core::GcmNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::string header(kBackupMagic);
  // After the magic the header holds memory at 8, iterations at 12, lanes at 16, the salt at 20 to
  // 35 and the nonce at 36 to 47. The replacements below swap equal lengths, so no later field
  // shifts.
  header.resize(kBackupHeaderSize, '\0');
  container_put_u32_at(header, 8, memory);
  container_put_u32_at(header, 12, iterations);
  container_put_u32_at(header, 16, lanes);
  header.replace(20, 16, salt);
  header.replace(36, 12, std::string(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  // The key comes from the same numbers that were written into the header, because the opener
  // derives its key from those fields.
  auto key = derive_backup_key(password, salt, memory, iterations, lanes);
  // EXPECT rather than ASSERT: the fatal form returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_TRUE(key.has_value());
  core::AesKey aes{};
  std::copy(key->begin(), key->end(), aes.begin());
  // The header goes in as associated data: it stays readable but is covered by the tag. It must
  // therefore be complete before this call, as a later change would make the container fail to
  // open.
  auto sealed = core::aes256gcm_seal(aes, nonce, core::as_bytes(image), core::as_bytes(header));
  EXPECT_TRUE(sealed.has_value());
  return header + core::to_string(*sealed);
}

TEST(BackupContainer, EmptyImageSealsIntoSixtyFourBytesAndOpensAgain) {
  auto sealed = encrypt_backup("", "geheim");
  ASSERT_TRUE(sealed.has_value());
  // 48 bytes of header, no ciphertext and a tag of 16 bytes. This is also the smallest length the
  // opener lets through.
  EXPECT_EQ(sealed->size(), 64u);
  auto opened = decrypt_backup(*sealed, "geheim");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "");
}

TEST(BackupContainer, HeaderCarriesTheWrittenParametersAndFreshSaltAndNonce) {
  // The explicit length 16 keeps the closing zero byte of the SQLite signature, at which a plain C
  // string would end.
  const std::string image = std::string("SQLite format 3\0", 16) + std::string(5000, '\x07');
  auto first = encrypt_backup(image, "wachtwoord");
  auto second = encrypt_backup(image, "wachtwoord");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->size(), image.size() + 64);
  EXPECT_EQ(first->substr(0, 8), "BKHBAK01");
  // Memory is counted in KiB, so 65536 is 64 MiB; three passes and one lane follow. These are the
  // costs used when the caller gives none.
  EXPECT_EQ(container_u32_at(*first, 8), 65536u);
  EXPECT_EQ(container_u32_at(*first, 12), 3u);
  EXPECT_EQ(container_u32_at(*first, 16), 1u);
  EXPECT_NE(first->substr(20, 16), second->substr(20, 16)) << "salt drawn anew";
  EXPECT_NE(first->substr(36, 12), second->substr(36, 12)) << "nonce drawn anew";
  // Looks for a run of 64 equal bytes from the image, which is long enough not to turn up by
  // chance in the ciphertext.
  EXPECT_EQ(first->find(image.substr(16, 64)), std::string::npos) << "image not in clear";
  for (const std::string* c : {&*first, &*second}) {
    auto opened = decrypt_backup(*c, "wachtwoord");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, image);
  }
}

TEST(BackupContainer, CarriesTheMasterKeyInsideAndOpensOlderContainersWithout) {
  const std::string image = std::string("SQLite format 3\0", 16) + "inhoud van de boeken";
  storage::MasterKey master{};
  // Bytes counting up from 0xA0 form a recognisable pattern for the search in the sealed bytes
  // below.
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string master_bytes(reinterpret_cast<const char*>(master.data()), master.size());

  auto keyed = encrypt_backup_with_key(image, master, "wachtwoord");
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->starts_with(kBackupMagic));
  // The key block is the sole growth over a container without a key.
  EXPECT_EQ(keyed->size(), image.size() + kBackupMinContainerSize + kBackupKeyBlockSize);
  EXPECT_EQ(keyed->find(master_bytes), std::string::npos) << "never in the clear";
  auto opened = open_backup(*keyed, "wachtwoord");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->image, image);
  EXPECT_EQ(opened->master_key, master);
  // decrypt_backup returns the image alone for a container with a key as well; the key is reached
  // through open_backup.
  EXPECT_EQ(decrypt_backup(*keyed, "wachtwoord").value_or(""), image);
  EXPECT_EQ(open_backup(*keyed, "verkeerd").error().kind, BackupCryptoKind::WrongPassword);

  // A container of an older version holds the image alone.
  auto older = encrypt_backup(image, "wachtwoord", testing::kLightBackupCost);
  ASSERT_TRUE(older);
  auto opened_older = open_backup(*older, "wachtwoord");
  ASSERT_TRUE(opened_older);
  EXPECT_EQ(opened_older->image, image);
  // An absent key is no error: the caller has to test for it before use.
  EXPECT_FALSE(opened_older->master_key.has_value());
}

// The empty password is an ordinary password here, not a way to skip the check: a container sealed
// with "" still refuses "x".
TEST(BackupContainer, EmptyPasswordIsAcceptedByTheContainer) {
  auto sealed = encrypt_backup("inhoud", "", testing::kLightBackupCost);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(decrypt_backup(*sealed, "").value_or("?"), "inhoud");
  auto wrong = decrypt_backup(*sealed, "x");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, BackupCryptoKind::WrongPassword);
}

// Length is checked before the magic. 63 foreign bytes are too short, and so are 8 bytes of magic
// with 55 zeros; at 64 bytes the length passes and the magic decides.
TEST(BackupContainer, ShortAndForeignContentIsRefusedInOrder) {
  const std::string not_magic_63(63, 'x');
  auto short_one = decrypt_backup(not_magic_63, "pw");
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().kind, BackupCryptoKind::TooShort);
  EXPECT_EQ(short_one.error().display_text(), "Backup-bestand is te kort om geldig te zijn");

  auto magic_but_short = decrypt_backup(std::string("BKHBAK01") + std::string(55, '\0'), "pw");
  ASSERT_FALSE(magic_but_short.has_value());
  EXPECT_EQ(magic_but_short.error().kind, BackupCryptoKind::TooShort);

  auto foreign = decrypt_backup(std::string(64, 'x'), "pw");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind, BackupCryptoKind::NotABackup);
  EXPECT_EQ(foreign.error().display_text(), "Niet een geldige Tallvane-backup");
}

TEST(BackupContainer, WrongPasswordIsReportedAsSuch) {
  auto sealed = encrypt_backup("boeken", "goed", testing::kLightBackupCost);
  ASSERT_TRUE(sealed.has_value());
  auto opened = decrypt_backup(*sealed, "fout");
  ASSERT_FALSE(opened.has_value());
  // A wrong password shows up as a failed tag check, which cannot be told from altered content.
  // That is why the tests on changed bytes expect this same kind.
  EXPECT_EQ(opened.error().kind, BackupCryptoKind::WrongPassword);
  EXPECT_EQ(opened.error().display_text(), "Onjuist backup-wachtwoord");
}

// With an image of 300 bytes the header takes offsets 0 to 47, the ciphertext 48 to 347 and the
// tag 348 to 363. Both ends of several parts are tried.
TEST(BackupContainer, EveryChangedByteIsNoticed) {
  const std::string image(300, 'b');
  auto sealed = encrypt_backup(image, "pw", testing::kLightBackupCost);
  ASSERT_TRUE(sealed.has_value());
  struct Case {
    const char* what;
    std::size_t offset;
    BackupCryptoKind kind;
  };
  // The memory row changes byte 10, worth 256 KiB, so the cost stays within bounds and merely
  // yields another key. Byte 8 would add 16777216 KiB, far above the limit, and the kind would
  // become KeyDerivation.
  const Case cases[] = {
      {"magic", 0, BackupCryptoKind::NotABackup},
      {"magic end", 7, BackupCryptoKind::NotABackup},
      {"memory", 10, BackupCryptoKind::WrongPassword},
      {"salt", 20, BackupCryptoKind::WrongPassword},
      {"salt end", 35, BackupCryptoKind::WrongPassword},
      {"nonce", 36, BackupCryptoKind::WrongPassword},
      {"nonce end", 47, BackupCryptoKind::WrongPassword},
      {"ciphertext", 48, BackupCryptoKind::WrongPassword},
      {"ciphertext middle", 200, BackupCryptoKind::WrongPassword},
      {"tag", 48 + 300, BackupCryptoKind::WrongPassword},
      {"tag end", 48 + 300 + 15, BackupCryptoKind::WrongPassword},
  };
  for (const Case& c : cases) {
    // A new copy for each row, so exactly one byte differs from the sealed container.
    std::string changed = *sealed;
    // Flipping a bit changes the byte whatever its value; writing a constant could happen to leave
    // it as it was.
    changed[c.offset] = static_cast<char>(changed[c.offset] ^ 0x01);
    auto opened = decrypt_backup(changed, "pw");
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error().kind, c.kind) << c.what;
  }
  // Truncated by one byte: still a container, no longer authentic.
  auto truncated = decrypt_backup(std::string_view(*sealed).substr(0, sealed->size() - 1), "pw");
  // The 363 remaining bytes still pass the length and magic checks, so it is the tag that refuses
  // them.
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind, BackupCryptoKind::WrongPassword);
}

TEST(BackupContainer, HeaderParametersAreAuthenticatedAndValidated) {
  auto sealed = encrypt_backup("data", "pw", {.memory_kib = 8, .iterations = 3, .parallelism = 1});
  ASSERT_TRUE(sealed.has_value());

  std::string zero_iterations = *sealed;
  // Zero passes cannot be derived with at all, so the error names the key derivation before the
  // tag is looked at.
  container_put_u32_at(zero_iterations, 12, 0);
  auto refused = decrypt_backup(zero_iterations, "pw");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, BackupCryptoKind::KeyDerivation);
  EXPECT_EQ(refused.error().detail, "time cost is too small");
  EXPECT_EQ(refused.error().display_text(), "Key derivation mislukt: time cost is too small");

  std::string two_iterations = *sealed;
  // Two passes are a valid cost, so derivation succeeds. The key then differs from the one made
  // with three passes, and the header no longer fits the tag either.
  container_put_u32_at(two_iterations, 12, 2);
  auto lowered = decrypt_backup(two_iterations, "pw");
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error().kind, BackupCryptoKind::WrongPassword);
}

TEST(BackupContainer, OpenerUsesTheParametersOfTheHeader) {
  // These costs differ from the default of 65536, 3 and 1. An opener that used its own defaults
  // would derive another key and report a wrong password.
  const std::string other = seal_container_with_parameters("andere parameters", "pw", 4096, 2, 2);
  EXPECT_EQ(container_u32_at(other, 12), 2u);
  auto opened = decrypt_backup(other, "pw");
  ASSERT_TRUE(opened.has_value()) << opened.error().display_text();
  EXPECT_EQ(*opened, "andere parameters");
}

TEST(BackupContainer, SealerWritesTheCostItIsGivenAndRefusesOneOutOfBounds) {
  // The sealer applies the same bounds as the opener, so it does not produce a container that
  // could not be opened again.
  auto sealed =
      encrypt_backup("eigen kosten", "pw", {.memory_kib = 4096, .iterations = 2, .parallelism = 2});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(container_u32_at(*sealed, 8), 4096u);
  EXPECT_EQ(container_u32_at(*sealed, 12), 2u);
  EXPECT_EQ(container_u32_at(*sealed, 16), 2u);
  EXPECT_EQ(decrypt_backup(*sealed, "pw").value_or("?"), "eigen kosten");

  auto too_dear =
      encrypt_backup("x", "pw", {.memory_kib = 65536, .iterations = 11, .parallelism = 1});
  ASSERT_FALSE(too_dear.has_value());
  EXPECT_EQ(too_dear.error().kind, BackupCryptoKind::KeyDerivation);
  EXPECT_TRUE(too_dear.error().detail.starts_with("time cost is too large"))
      << too_dear.error().detail;
}

// A header may ask for anything its 32-bit fields hold; the opener refuses
// what lies beyond its bounds before deriving, so the answer comes at once
// instead of after terabytes of allocation or billions of passes.
TEST(BackupContainer, CraftedHeaderBeyondTheBoundsIsRefusedBeforeDeriving) {
  auto sealed = encrypt_backup("data", "pw", testing::kLightBackupCost);
  ASSERT_TRUE(sealed.has_value());
  struct Case {
    const char* what;
    std::uint32_t memory, iterations, lanes;
    const char* detail_start;
  };
  // 0xFFFFFFFF KiB is just under 4 TiB, and 1048577 is 1024 * 1024 + 1, one KiB above 1 GiB. The
  // minimum is 8 KiB per lane, so 16 lanes need 128 and 64 is too small. The row with 2^24 lanes
  // also asks for too much memory, yet the thread count is what gets reported.
  const Case cases[] = {
      {"4 TiB of memory", 0xFFFFFFFFu, 3, 1, "memory cost is too large"},
      {"just above 1 GiB", 1048577u, 3, 1, "memory cost is too large"},
      {"four billion passes", 65536, 0xFFFFFFFFu, 1, "time cost is too large"},
      {"eleven passes", 65536, 11, 1, "time cost is too large"},
      {"seventeen lanes", 65536, 3, 17, "too many lanes"},
      {"2^24 lanes", 0xFFFFFFFFu, 3, 1u << 24, "too many threads"},
      {"memory below lanes", 64, 3, 16, "memory cost is too small"},
      {"no lanes", 65536, 3, 0, "not enough threads"},
  };
  for (const Case& c : cases) {
    std::string crafted = *sealed;
    // All three fields are overwritten, so a row does not depend on the light cost the container
    // was sealed with.
    container_put_u32_at(crafted, 8, c.memory);
    container_put_u32_at(crafted, 12, c.iterations);
    container_put_u32_at(crafted, 16, c.lanes);
    auto opened = decrypt_backup(crafted, "pw");
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error().kind, BackupCryptoKind::KeyDerivation) << c.what;
    EXPECT_TRUE(opened.error().detail.starts_with(c.detail_start))
        << c.what << ": " << opened.error().detail;
    EXPECT_TRUE(opened.error().display_text().starts_with("Key derivation mislukt: ")) << c.what;
  }
}

TEST(BackupContainer, KeyDerivationRefusalsAndDeterminism) {
  const std::string salt(16, 's');
  struct Case {
    std::uint32_t memory, iterations, lanes;
    const char* detail;
  };
  // 7 is below 8 * 1 and 15 is below 8 * 2, each one KiB short of the minimum. Unlike the crafted
  // headers above, these details are compared in full.
  const Case cases[] = {
      {7, 3, 1, "memory cost is too small"},          {15, 3, 2, "memory cost is too small"},
      {65536, 0, 1, "time cost is too small"},        {65536, 3, 0, "not enough threads"},
      {0xFFFFFFFFu, 3, 1u << 24, "too many threads"},
  };
  for (const Case& c : cases) {
    auto key = derive_backup_key("pw", salt, c.memory, c.iterations, c.lanes);
    ASSERT_FALSE(key.has_value()) << c.detail;
    EXPECT_EQ(key.error().kind, BackupCryptoKind::KeyDerivation);
    EXPECT_EQ(key.error().detail, c.detail);
  }
  // The bounds themselves are accepted.
  EXPECT_TRUE(derive_backup_key("pw", salt, 256, kBackupMaxIterations, kBackupMaxParallelism));
  // The smallest cost keeps these four derivations quick. Equal input must give an equal key,
  // because opening a backup derives it anew from the password and the stored salt.
  auto a = derive_backup_key("pw", salt, 8, 1, 1);
  auto b = derive_backup_key("pw", salt, 8, 1, 1);
  auto other_salt = derive_backup_key("pw", std::string(16, 't'), 8, 1, 1);
  auto other_password = derive_backup_key("pW", salt, 8, 1, 1);
  // Stops before any of the results is dereferenced without a value.
  ASSERT_TRUE(a && b && other_salt && other_password);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other_salt);
  EXPECT_NE(*a, *other_password);
}

// The test reads the prefix alone and says nothing about whether the content opens: the eight
// bytes of magic count as a container although decrypt_backup would call them too short. Content
// shorter than the magic, the empty string included, is simply not a container.
TEST(BackupContainer, ContainerIsToldApartByItsFirstEightBytes) {
  struct Case {
    std::string bytes;
    bool container;
  };
  const Case cases[] = {
      {"BKHBAK01", true},
      {"BKHBAK01 en meer", true},
      {"BKHBAK0", false},
      {"bkhbak01", false},
      {std::string("SQLite format 3\0", 16), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_backup_container(c.bytes), c.container) << c.bytes;
}

}  // namespace
}  // namespace tallvane::backup
