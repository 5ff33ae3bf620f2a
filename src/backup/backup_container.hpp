// The encrypted backup container: a 48-byte header ("BKHBAK01", the Argon2id
// memory, iterations and lanes as big-endian 32-bit numbers, a 16-byte salt
// and a 12-byte nonce) followed by the AES-256-GCM ciphertext of the whole
// database image and its 16-byte tag. The header is the associated data, so
// changing any of its bytes makes the container fail to open. The key is
// derived from the password with the parameters in the header; parameters
// beyond what this system ever writes by a wide margin are refused before any
// derivation, so a crafted file cannot make the server allocate terabytes or
// spin for hours. Nothing here logs, reads files or touches settings.
//
// What the ciphertext holds (the plaintext): in containers written by older
// versions, the database image alone, which begins with the SQLite header.
// Containers written now may carry the installation's master key in front of
// the image, so a restore on another machine still opens the secrets sealed
// in the database:
//   offset 0   8 bytes   "BKHKEY01"
//   offset 8   32 bytes  the master key
//   offset 40  n bytes   the database image
// The key is thus under the same password and authentication as the image
// and never lies in the clear. The opener tells the two apart by the first 8
// bytes of the plaintext; both kinds open.
// Thread-safety: pure functions apart from the random source; callable from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <optional>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "storage/master_key.hpp"

namespace tallvane::backup {

inline constexpr std::string_view kBackupMagic = "BKHBAK01";
inline constexpr std::size_t kBackupHeaderSize = 48;
inline constexpr std::size_t kBackupSaltSize = 16;
inline constexpr std::size_t kBackupNonceSize = 12;
inline constexpr std::size_t kBackupTagSize = 16;
// An empty image seals into exactly this many bytes.
inline constexpr std::size_t kBackupMinContainerSize = kBackupHeaderSize + kBackupTagSize;

// What the sealer writes into every header.
inline constexpr std::uint32_t kBackupMemoryKib = 65536;
inline constexpr std::uint32_t kBackupIterations = 3;
inline constexpr std::uint32_t kBackupParallelism = 1;

// The most the opener derives with: 1 GiB of memory, 10 passes, 16 lanes.
inline constexpr std::uint32_t kBackupMaxMemoryKib = 1024u * 1024u;
inline constexpr std::uint32_t kBackupMaxIterations = 10;
inline constexpr std::uint32_t kBackupMaxParallelism = 16;

enum class BackupCryptoKind {
  NotABackup,     // the first 8 bytes are not the magic
  WrongPassword,  // authenticated decryption failed (password, damage, altered header)
  KeyDerivation,  // the key-derivation parameters were refused (detail)
  Cipher,         // sealing failed (detail)
  TooShort,       // fewer bytes than the smallest container
};

struct BackupCryptoError {
  BackupCryptoKind kind;
  std::string detail{};

  // The Dutch text shown to people: "Niet een geldige Tallvane-backup",
  // "Onjuist backup-wachtwoord", "Key derivation mislukt: {detail}",
  // "Decrypt/encrypt mislukt: {detail}",
  // "Backup-bestand is te kort om geldig te zijn".
  std::string display_text() const;
};

using BackupKey = std::array<unsigned char, 32>;

// True for at least 8 bytes that begin with the magic: such content is a
// container, anything else is taken for a plain database image.
bool is_backup_container(std::string_view bytes);

// Argon2id (version 0x13, 32-byte output) of the password's bytes and the
// salt. Refusals (kind KeyDerivation), tested in this order: "memory cost is
// too small" (below 8 KiB or below 8 x parallelism), "time cost is too small"
// (0), "not enough threads" (0 lanes), "too many threads" (2^24 lanes or
// more), then the caps above ("memory cost is too large", "time cost is too
// large", "too many lanes", each naming its limit).
std::expected<BackupKey, BackupCryptoError> derive_backup_key(std::string_view password,
                                                              std::string_view salt,
                                                              std::uint32_t memory_kib,
                                                              std::uint32_t iterations,
                                                              std::uint32_t parallelism);

// What the sealer writes into every header, as one cost.
inline constexpr core::Argon2Cost kBackupCost{.memory_kib = kBackupMemoryKib,
                                              .iterations = kBackupIterations,
                                              .parallelism = kBackupParallelism};

// Seals `image` under `password` (any text, the empty one included) with a
// fresh salt and nonce. The result is always image.size() + 64 bytes.
std::expected<std::string, BackupCryptoError> encrypt_backup(std::string_view image,
                                                             std::string_view password);
// The same with another key-derivation cost, written into the header and
// refused (KeyDerivation) as derive_backup_key refuses it. The opener reads
// the cost from the header, so such a container opens like any other.
std::expected<std::string, BackupCryptoError> encrypt_backup(std::string_view image,
                                                             std::string_view password,
                                                             const core::Argon2Cost& cost);

// The same container in its two parts, header and ciphertext with tag, for
// a writer that puts them into a file one after the other without joining
// them in memory first.
struct SealedBackup {
  std::string header;  // kBackupHeaderSize bytes
  core::Bytes body;    // ciphertext followed by the tag
};
std::expected<SealedBackup, BackupCryptoError> seal_backup(std::string_view image,
                                                           std::string_view password);
std::expected<SealedBackup, BackupCryptoError> seal_backup(std::string_view image,
                                                           std::string_view password,
                                                           const core::Argon2Cost& cost);

// The plaintext of a container carrying `master_key` before `image`.
inline constexpr std::string_view kBackupKeyBlockMagic = "BKHKEY01";
inline constexpr std::size_t kBackupKeyBlockSize = 8 + 32;
std::string backup_payload_with_key(std::string_view image, const storage::MasterKey& master_key);

// The same sealing with the master key carried in front of the image.
std::expected<SealedBackup, BackupCryptoError> seal_backup_with_key(
    std::string_view image, const storage::MasterKey& master_key, std::string_view password);
std::expected<std::string, BackupCryptoError> encrypt_backup_with_key(
    std::string_view image, const storage::MasterKey& master_key, std::string_view password);

// An opened container: the database image, and the master key when the
// container carries one.
struct OpenedBackup {
  std::string image;
  std::optional<storage::MasterKey> master_key;
};
std::expected<OpenedBackup, BackupCryptoError> open_backup(std::string_view container,
                                                           std::string_view password);

// Opens a container: TooShort below 64 bytes, NotABackup without the magic,
// KeyDerivation when the header's parameters are refused (before deriving
// anything), WrongPassword when authentication fails. No bytes on failure.
// Gives the image only (a carried master key is left out).
std::expected<std::string, BackupCryptoError> decrypt_backup(std::string_view container,
                                                             std::string_view password);

}  // namespace tallvane::backup
