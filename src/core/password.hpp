// core password — storing and checking passwords and API keys as Argon2 PHC
// text, and the SHA-256 hex digest under which reset codes and tokens are kept.
// Thread-safety: stateless, callable from any thread. Hashing and verifying cost
// about 19 MiB and tens of milliseconds each: never on an I/O thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tallvane::core {

// New hashes: Argon2id, version 19, m=19456 KiB, t=2, p=1, a fresh 16-byte
// salt, 32-byte output, written "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"
// with salt and hash in standard Base64 without "=" (22 and 43 characters).
inline constexpr std::uint32_t kPasswordMemoryKib = 19456;
inline constexpr std::uint32_t kPasswordIterations = 2;
inline constexpr std::uint32_t kPasswordParallelism = 1;
inline constexpr std::size_t kPasswordSaltSize = 16;
inline constexpr std::size_t kPasswordHashSize = 32;

// SHA-256 written as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
std::string sha256_hex(ByteView data);

// A PHC string taken apart: "$<algorithm>[$v=<version>][$<name>=<value>,...][$<salt>[$<hash>]]".
struct PhcString {
  struct Param {
    std::string name;
    std::string value;
  };
  std::string algorithm;
  std::optional<std::uint32_t> version;
  std::vector<Param> params;
  std::optional<std::string> salt;  // as written (Base64 text)
  std::optional<Bytes> hash;        // decoded
};

// Reads the PHC text; the error describes the fault ("missing leading '$'", ...).
std::expected<PhcString, std::string> parse_phc(std::string_view text);

// The PHC text of a new hash of the password's bytes, or the error text
// "Password hashing failed: <description>".
std::expected<std::string, std::string> hash_password(std::string_view password);
// The same at another cost, written into the PHC text (which the check reads
// back): for set-up that does not need the production cost, such as tests.
std::expected<std::string, std::string> hash_password(std::string_view password,
                                                      const Argon2Cost& cost);

// Checks a password against a stored PHC text.
//  - true: the algorithm (argon2id, argon2i or argon2d), version (16 or 19; 19
//    when absent), parameters and salt the text names give its hash (10 to 64 bytes).
//  - false: a mismatch, and every PHC text the check cannot use: another
//    algorithm (bcrypt's "$2b$..." included), another version, an unknown or
//    out-of-range parameter, a salt under 8 bytes, a missing hash.
//  - error "Invalid password hash: <description>": the text is not a PHC text
//    at all (no leading "$", a malformed field, a hash that is not Base64).
// Never throws.
std::expected<bool, std::string> verify_password(std::string_view password,
                                                 std::string_view phc_text);

// verify_password folded to a yes/no: unreadable stored text counts as no match.
bool password_matches(std::string_view password, std::string_view phc_text);

// How many times verify_password has run in this process: the seam by which
// tests and benchmarks count the Argon2 checks a request costs.
std::uint64_t password_verification_count();

}  // namespace tallvane::core
