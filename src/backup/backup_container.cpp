/*
 * Seals a database image under a password into a self-describing container and opens it again.
 * Sealing draws a salt and nonce, derives the key, builds the header and then encrypts with that
 * header as associated data, so the header must be final before encryption starts. Opening runs
 * the same steps from the stored header: length, magic, parameter limits, key derivation,
 * authenticated decryption. The variants with a master key only put a 40-byte block in front of
 * the image before sealing, and open_backup takes it off again. No state is kept between calls.
 */
#include "backup/backup_container.hpp"

#include <algorithm>
#include <string>

#include <openssl/crypto.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tallvane::backup {

namespace {

BackupCryptoError container_error(BackupCryptoKind kind, std::string detail = {}) {
  return BackupCryptoError{kind, std::move(detail)};
}

// Most significant byte first, whatever the machine's own order: 65536 (0x00010000) is written as
// 00 01 00 00.
void put_u32_be(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 24) & 0xFF);
  out += static_cast<char>((value >> 16) & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

// The caller must make sure that four bytes exist at offset. The cast to unsigned char matters
// where char is signed: a byte 0x80 would otherwise widen to 0xFFFFFF80 and spoil the higher
// bytes.
std::uint32_t get_u32_be(std::string_view bytes, std::size_t offset) {
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i]));
  };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Offsets of the header fields.
constexpr std::size_t kMemoryOffset = 8;
// These offsets must follow the order in which seal_backup appends the fields. Three 4-byte
// numbers fill 8 to 19, the salt 20 to 35 and the nonce 36 to 47, which ends the 48-byte header.
constexpr std::size_t kIterationsOffset = 12;
constexpr std::size_t kParallelismOffset = 16;
constexpr std::size_t kSaltOffset = 20;
constexpr std::size_t kNonceOffset = 36;

// The opened plaintext, whatever it holds (defined at the end of the file).
std::expected<std::string, BackupCryptoError> decrypt_container_payload(std::string_view container,
                                                                        std::string_view password);

}  // namespace

std::string BackupCryptoError::display_text() const {
  switch (kind) {
    case BackupCryptoKind::NotABackup:
      return "Niet een geldige Tallvane-backup";
    case BackupCryptoKind::WrongPassword:
      return "Onjuist backup-wachtwoord";
    case BackupCryptoKind::KeyDerivation:
      return "Key derivation mislukt: " + detail;
    case BackupCryptoKind::Cipher:
      return "Decrypt/encrypt mislukt: " + detail;
    case BackupCryptoKind::TooShort:
      return "Backup-bestand is te kort om geldig te zijn";
  }
  // Reached only for a kind outside the enumerators, since every case above returns.
  return "Decrypt/encrypt mislukt: " + detail;
}

bool is_backup_container(std::string_view bytes) {
  return bytes.size() >= kBackupMagic.size() && bytes.starts_with(kBackupMagic);
}

std::expected<BackupKey, BackupCryptoError> derive_backup_key(std::string_view password,
                                                              std::string_view salt,
                                                              std::uint32_t memory_kib,
                                                              std::uint32_t iterations,
                                                              std::uint32_t parallelism) {
  const auto refuse = [](std::string detail) {
    return std::unexpected(container_error(BackupCryptoKind::KeyDerivation, std::move(detail)));
  };
  // Dividing the memory avoids 8 * parallelism, which can wrap in 32 bits: 2^29 lanes would give
  // 0. With 64 KiB, 8 lanes pass and 9 are refused, because 64 / 8 is 8. Zero lanes pass this test
  // and are caught two lines on.
  if (memory_kib < 8 || memory_kib / 8 < parallelism) return refuse("memory cost is too small");
  if (iterations == 0) return refuse("time cost is too small");
  if (parallelism == 0) return refuse("not enough threads");
  // Seen only with at least 2^27 KiB of memory, since the first test already refuses this many
  // lanes with less.
  if (parallelism >= (1u << 24)) return refuse("too many threads");
  // The parameters may come from a file someone hands the server: beyond
  // these bounds one file could take all memory or hours of work.
  if (memory_kib > kBackupMaxMemoryKib) {
    return refuse("memory cost is too large (at most " + std::to_string(kBackupMaxMemoryKib) +
                  " KiB)");
  }
  if (iterations > kBackupMaxIterations) {
    return refuse("time cost is too large (at most " + std::to_string(kBackupMaxIterations) + ")");
  }
  if (parallelism > kBackupMaxParallelism) {
    return refuse("too many lanes (at most " + std::to_string(kBackupMaxParallelism) + ")");
  }
  auto key = core::derive_argon2id_key(
      password, core::as_bytes(salt),
      core::Argon2Cost{
          .memory_kib = memory_kib, .iterations = iterations, .parallelism = parallelism});
  if (!key) return refuse(key.error());
  BackupKey out{};
  std::copy(key->begin(), key->end(), out.begin());
  std::fill(key->begin(), key->end(), std::uint8_t{0});
  return out;
}

std::expected<SealedBackup, BackupCryptoError> seal_backup(std::string_view image,
                                                           std::string_view password) {
  return seal_backup(image, password, kBackupCost);
}

std::expected<SealedBackup, BackupCryptoError> seal_backup(std::string_view image,
                                                           std::string_view password,
                                                           const core::Argon2Cost& cost) {
  // A fresh salt gives the same password a different key in each container. The nonce is fresh as
  // well, because AES-GCM must not use one nonce twice under the same key.
  auto salt = core::random_array<kBackupSaltSize>();
  if (!salt) {
    // A failed random source is reported as Cipher, so people see it behind the "Decrypt/encrypt
    // mislukt" text.
    return std::unexpected(
        container_error(BackupCryptoKind::Cipher, "secure random source failed: " + salt.error()));
  }
  auto nonce = core::random_array<kBackupNonceSize>();
  if (!nonce) {
    return std::unexpected(
        container_error(BackupCryptoKind::Cipher, "secure random source failed: " + nonce.error()));
  }
  // Only a view into salt, used for the derivation and again for the header, so salt must stay
  // alive and unchanged until both are done.
  const std::string_view salt_text(reinterpret_cast<const char*>(salt->data()), salt->size());
  auto key =
      derive_backup_key(password, salt_text, cost.memory_kib, cost.iterations, cost.parallelism);
  if (!key) return std::unexpected(std::move(key.error()));

  // The cost written here is the one the key was just derived with. The opener has no other source
  // for it, so the two must not differ.
  std::string header;
  header.reserve(kBackupHeaderSize);
  header += kBackupMagic;
  put_u32_be(header, cost.memory_kib);
  put_u32_be(header, cost.iterations);
  put_u32_be(header, cost.parallelism);
  header += salt_text;
  header.append(reinterpret_cast<const char*>(nonce->data()), nonce->size());

  core::AesKey aes_key{};
  std::copy(key->begin(), key->end(), aes_key.begin());
  auto sealed =
      core::aes256gcm_seal(aes_key, *nonce, core::as_bytes(image), core::as_bytes(header));
  std::fill(aes_key.begin(), aes_key.end(), std::uint8_t{0});
  std::fill(key->begin(), key->end(), static_cast<unsigned char>(0));
  if (!sealed) return std::unexpected(container_error(BackupCryptoKind::Cipher, sealed.error()));

  return SealedBackup{std::move(header), std::move(*sealed)};
}

std::expected<std::string, BackupCryptoError> encrypt_backup(std::string_view image,
                                                             std::string_view password) {
  return encrypt_backup(image, password, kBackupCost);
}

// Holds the sealed body and the joined container in memory at the same time. A 1000-byte image
// gives 48 + 1000 + 16 = 1064 bytes.
std::expected<std::string, BackupCryptoError> encrypt_backup(std::string_view image,
                                                             std::string_view password,
                                                             const core::Argon2Cost& cost) {
  auto sealed = seal_backup(image, password, cost);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  std::string container;
  container.reserve(sealed->header.size() + sealed->body.size());
  container += sealed->header;
  container.append(reinterpret_cast<const char*>(sealed->body.data()), sealed->body.size());
  return container;
}

// The result holds the master key in readable form, so the caller has to wipe the first
// kBackupKeyBlockSize bytes when done. Reserving the full size first keeps the string from growing
// after the key is in it, which would leave a copy in freed memory.
std::string backup_payload_with_key(std::string_view image, const storage::MasterKey& master_key) {
  std::string payload;
  payload.reserve(kBackupKeyBlockSize + image.size());
  payload += kBackupKeyBlockMagic;
  payload.append(reinterpret_cast<const char*>(master_key.data()), master_key.size());
  payload += image;
  return payload;
}

std::expected<SealedBackup, BackupCryptoError> seal_backup_with_key(
    std::string_view image, const storage::MasterKey& master_key, std::string_view password) {
  std::string payload = backup_payload_with_key(image, master_key);
  auto sealed = seal_backup(payload, password);
  // Runs before the result is looked at, so the key block is wiped whether sealing succeeded or
  // failed. The payload always begins with the whole block, so the range is valid even for an
  // empty image.
  OPENSSL_cleanse(payload.data(), kBackupKeyBlockSize);
  return sealed;
}

std::expected<std::string, BackupCryptoError> encrypt_backup_with_key(
    std::string_view image, const storage::MasterKey& master_key, std::string_view password) {
  std::string payload = backup_payload_with_key(image, master_key);
  auto sealed = encrypt_backup(payload, password);
  OPENSSL_cleanse(payload.data(), kBackupKeyBlockSize);
  return sealed;
}

std::expected<OpenedBackup, BackupCryptoError> open_backup(std::string_view container,
                                                           std::string_view password) {
  auto plain = decrypt_container_payload(container, password);
  if (!plain) return std::unexpected(std::move(plain.error()));
  OpenedBackup out;
  // The size test keeps the key copy below inside the plaintext. A plain database image begins
  // with the SQLite header, so it does not match the magic and is passed on whole, with master_key
  // left empty.
  if (plain->size() >= kBackupKeyBlockSize && plain->starts_with(kBackupKeyBlockMagic)) {
    storage::MasterKey key{};
    std::copy_n(plain->data() + kBackupKeyBlockMagic.size(), key.size(),
                reinterpret_cast<char*>(key.data()));
    out.master_key = key;
    // Must come before the erase, which moves the image to the front: from then on offset 0 holds
    // image bytes. A plaintext of 4136 bytes leaves an image of 4096.
    OPENSSL_cleanse(plain->data(), kBackupKeyBlockSize);
    plain->erase(0, kBackupKeyBlockSize);
  }
  out.image = std::move(*plain);
  return out;
}

std::expected<std::string, BackupCryptoError> decrypt_backup(std::string_view container,
                                                             std::string_view password) {
  auto opened = open_backup(container, password);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // This caller gets the image only, so the key that open_backup took out is wiped here.
  if (opened->master_key) OPENSSL_cleanse(opened->master_key->data(), opened->master_key->size());
  return std::move(opened->image);
}

namespace {

// Completes the declaration near the top; an unnamed namespace opened again in the same source
// file is the same namespace. A key block is left in the returned text for open_backup to split
// off.
std::expected<std::string, BackupCryptoError> decrypt_container_payload(std::string_view container,
                                                                        std::string_view password) {
  // Comes first because the fixed-offset reads below rely on a whole header being there. A 10-byte
  // input is therefore TooShort whether or not it begins with the magic.
  if (container.size() < kBackupMinContainerSize) {
    return std::unexpected(container_error(BackupCryptoKind::TooShort));
  }
  if (!container.starts_with(kBackupMagic)) {
    return std::unexpected(container_error(BackupCryptoKind::NotABackup));
  }
  // The three numbers are not yet authenticated at this point, so the limits in derive_backup_key
  // are what bounds the work. An altered number within the limits derives another key and fails as
  // WrongPassword; one beyond them fails as KeyDerivation.
  auto key = derive_backup_key(password, container.substr(kSaltOffset, kBackupSaltSize),
                               get_u32_be(container, kMemoryOffset),
                               get_u32_be(container, kIterationsOffset),
                               get_u32_be(container, kParallelismOffset));
  if (!key) return std::unexpected(std::move(key.error()));

  core::AesKey aes_key{};
  std::copy(key->begin(), key->end(), aes_key.begin());
  std::fill(key->begin(), key->end(), static_cast<unsigned char>(0));
  core::GcmNonce nonce{};
  const std::string_view nonce_text = container.substr(kNonceOffset, kBackupNonceSize);
  std::copy(nonce_text.begin(), nonce_text.end(), nonce.begin());
  // Everything after the header, tag included, goes in as ciphertext. The associated data must be
  // the same 48 bytes that were sealed.
  auto image =
      core::aes256gcm_open(aes_key, nonce, core::as_bytes(container.substr(kBackupHeaderSize)),
                           core::as_bytes(container.substr(0, kBackupHeaderSize)));
  std::fill(aes_key.begin(), aes_key.end(), std::uint8_t{0});
  // The cause is not passed on: a failed tag check cannot tell a wrong password from damaged
  // bytes.
  if (!image) return std::unexpected(container_error(BackupCryptoKind::WrongPassword));
  std::string plain = core::to_string(*image);
  // The first 40 bytes may hold the master key, and plain now has its own copy of them. The
  // minimum covers a plaintext shorter than the key block, such as an empty image.
  OPENSSL_cleanse(image->data(), std::min(image->size(), kBackupKeyBlockSize));
  return plain;
}

}  // namespace

}  // namespace tallvane::backup
