/*
 * Hashes passwords into Argon2 PHC text and checks passwords against such text. hash_password
 * draws a salt, derives the hash and writes both with the cost into one string. verify_password
 * goes the other way: it screens the identifier, lets parse_phc take the text apart, and
 * argon2_check recomputes the hash with the parameters found there. The one piece of shared state
 * is an atomic count of verifications, so no call depends on an earlier one.
 */
#include "core/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <atomic>
#include <limits>

#include "core/argon2_memory.hpp"
#include "core/crypto.hpp"

namespace tallvane::core {
namespace {

constexpr std::size_t kMaxIdentLength = 32;
constexpr std::size_t kMaxValueLength = 64;
// Counts characters of text, not decoded bytes: a four-character salt passes parse_phc but decodes
// to three bytes, which argon2_check then refuses.
constexpr std::size_t kMinSaltText = 4;
constexpr std::size_t kMaxSaltText = 64;

bool is_ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '+' || c == '.' || c == '-';
}

bool is_ident(std::string_view s) {
  if (s.empty() || s.size() > kMaxIdentLength) return false;
  for (char c : s) {
    if (!is_ident_char(c)) return false;
  }
  return true;
}

// '=' is not a value character, so a salt with Base64 padding is refused and a parameter value
// cannot hold a second '='.
bool is_value(std::string_view s) {
  if (s.empty() || s.size() > kMaxValueLength) return false;
  for (char c : s) {
    if (!is_value_char(c)) return false;
  }
  return true;
}

// Plain decimal without sign; nullopt when empty, not digits or above 2^32 - 1.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  // Ten digits at most keep the sum far inside 64 bits, so the range test after the loop sees the
  // true value: "4294967296" gets through here and is refused there.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Never returns an empty list: empty input gives one empty part, and "a$" gives "a" and "". The
// parts are views into `s` and live only as long as its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::optional<argon2_type> argon2_variant(std::string_view algorithm) {
  if (algorithm == "argon2id") return Argon2_id;
  if (algorithm == "argon2i") return Argon2_i;
  if (algorithm == "argon2d") return Argon2_d;
  return std::nullopt;
}

// Computes the Argon2 output for `password` under the parameters of `phc`, or
// nullopt when the PHC text names something this check does not accept.
std::optional<bool> argon2_check(std::string_view password, const PhcString& phc) {
  const auto variant = argon2_variant(phc.algorithm);
  if (!variant) return std::nullopt;

  std::uint32_t version = ARGON2_VERSION_13;
  if (phc.version) {
    if (*phc.version == 16) {
      version = ARGON2_VERSION_10;
    } else if (*phc.version != 19) {
      return std::nullopt;
    }
  }

  // A parameter absent from the text takes the current constant, so changing these constants also
  // changes how stored texts without m, t or p are checked.
  std::uint32_t m = kPasswordMemoryKib;
  std::uint32_t t = kPasswordIterations;
  std::uint32_t p = kPasswordParallelism;
  for (const auto& param : phc.params) {
    const auto value = read_u32(param.value);
    if (!value) return std::nullopt;
    if (param.name == "m") {
      m = *value;
    } else if (param.name == "t") {
      t = *value;
    } else if (param.name == "p") {
      p = *value;
    } else {
      return std::nullopt;  // keyid, data and anything else: no secret or data is configured
    }
  }
  // Argon2 needs at least 8 KiB per lane: with p=2, m=15 gives 15 / 8 = 1 and is refused, while
  // m=16 passes.
  if (t < 1 || p < 1 || p >= (1u << 24) || m < 8 || m / 8 < p) return std::nullopt;

  if (!phc.salt || !phc.hash) return std::nullopt;
  const auto salt = base64_decode_unpadded(*phc.salt);
  if (!salt || salt->size() < ARGON2_MIN_SALT_LENGTH) return std::nullopt;
  const Bytes& expected = *phc.hash;
  if (expected.size() < 10 || expected.size() > 64) return std::nullopt;
  if (password.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  // The output must be as long as the stored hash, because Argon2 mixes the length into its
  // result; a longer output cut short would not match.
  Bytes actual(expected.size());
  argon2_context ctx{};
  ctx.out = actual.data();
  ctx.outlen = static_cast<std::uint32_t>(actual.size());
  // The library's struct takes non-const pointers; the default flags do not ask it to clear the
  // password, so the caller's buffer stays unchanged.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt->data());
  ctx.saltlen = static_cast<std::uint32_t>(salt->size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  // Lanes shape the result, threads only how it is computed, so one thread gives the same hash for
  // any p.
  ctx.threads = 1;
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  use_argon2_huge_page_memory(ctx);
  if (argon2_ctx(&ctx, *variant) != ARGON2_OK) return std::nullopt;
  const bool same = constant_time_equal(actual, expected);
  OPENSSL_cleanse(actual.data(), actual.size());
  return same;
}

}  // namespace

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(as_bytes(data))); }

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

// Walks the fields with one index; each optional part advances it only when present.
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" splits into five fields and leaves the index at
// 5.
std::expected<PhcString, std::string> parse_phc(std::string_view text) {
  if (text.empty() || text.front() != '$') return std::unexpected("missing leading '$'");
  const auto fields = split(text.substr(1), '$');
  PhcString out;
  std::size_t i = 0;
  if (!is_ident(fields[i])) return std::unexpected("invalid algorithm identifier");
  out.algorithm = fields[i++];

  // Has to come before the parameter test, since "v=19" also contains '=' and would be taken for a
  // parameter named v.
  if (i < fields.size() && fields[i].starts_with("v=")) {
    const auto version = read_u32(fields[i].substr(2));
    if (!version) return std::unexpected("invalid version");
    out.version = version;
    ++i;
  }
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    for (std::string_view pair : split(fields[i], ',')) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return std::unexpected("invalid parameter");
      const std::string_view name = pair.substr(0, eq);
      const std::string_view value = pair.substr(eq + 1);
      if (!is_ident(name) || !is_value(value)) {
        return std::unexpected("invalid parameter '" + std::string(name) + "'");
      }
      // argon2_check lets a later value overwrite an earlier one, so a repeated name is refused
      // here rather than silently resolved.
      for (const auto& seen : out.params) {
        if (seen.name == name) {
          return std::unexpected("duplicate parameter '" + std::string(name) + "'");
        }
      }
      out.params.push_back({std::string(name), std::string(value)});
    }
    ++i;
  }
  // From here on, position alone decides: the next field is the salt, then the hash. A '$'
  // straight after the parameters gives an empty salt, which is an error.
  if (i < fields.size()) {
    const std::string_view salt = fields[i++];
    if (salt.size() < kMinSaltText || salt.size() > kMaxSaltText || !is_value(salt)) {
      return std::unexpected("invalid salt");
    }
    out.salt = std::string(salt);
  }
  if (i < fields.size()) {
    auto hash = base64_decode_unpadded(fields[i++]);
    if (!hash) return std::unexpected("invalid hash: " + hash.error());
    out.hash = std::move(*hash);
  }
  // A trailing '$' after the hash lands here too, as an extra empty field.
  if (i < fields.size()) return std::unexpected("too many fields");
  return out;
}

std::expected<std::string, std::string> hash_password(std::string_view password) {
  return hash_password(password, Argon2Cost{.memory_kib = kPasswordMemoryKib,
                                            .iterations = kPasswordIterations,
                                            .parallelism = kPasswordParallelism});
}

std::expected<std::string, std::string> hash_password(std::string_view password,
                                                      const Argon2Cost& cost) {
  if (password.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("Password hashing failed: password is too long");
  }
  auto salt = random_array<kPasswordSaltSize>();
  if (!salt) return std::unexpected("Password hashing failed: " + salt.error());
  // An Argon2id hash is the raw output the key derivation gives.
  static_assert(kPasswordHashSize == kAesKeySize);
  auto hash = derive_argon2id_key(password, ByteView(salt->data(), salt->size()), cost);
  if (!hash) return std::unexpected("Password hashing failed: " + hash.error());
  // The cost travels with the hash, so texts made at an older cost still verify after the
  // constants change. The literal 19 must stay the version derive_argon2id_key computes with, or
  // new hashes would not match.
  std::string phc = "$argon2id$v=19$m=" + std::to_string(cost.memory_kib) +
                    ",t=" + std::to_string(cost.iterations) +
                    ",p=" + std::to_string(cost.parallelism) + "$" + base64_encode_unpadded(*salt) +
                    "$" + base64_encode_unpadded(*hash);
  OPENSSL_cleanse(hash->data(), hash->size());
  return phc;
}

namespace {
// Relaxed order is enough because the number guards no other data.
std::atomic<std::uint64_t>& password_verifications() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}
}  // namespace

std::uint64_t password_verification_count() {
  return password_verifications().load(std::memory_order_relaxed);
}

std::expected<bool, std::string> verify_password(std::string_view password,
                                                 std::string_view phc_text) {
  // Counted before any return, so texts refused without an Argon2 run count as well.
  password_verifications().fetch_add(1, std::memory_order_relaxed);
  // Another scheme's text ("$2b$12$..." of bcrypt) is a clean "no": only the
  // identifier has to be readable to know the hash is not one of ours.
  if (!phc_text.empty() && phc_text.front() == '$') {
    const std::string_view rest = phc_text.substr(1);
    // Without a second '$', find gives npos and the whole rest is the identifier. For "$2b$12$..."
    // it is "2b": readable but no Argon2 variant, hence false. An unreadable one such as "2B" goes
    // on to parse_phc and becomes an error.
    const std::string_view ident = rest.substr(0, rest.find('$'));
    if (is_ident(ident) && !argon2_variant(ident)) return false;
  }
  auto phc = parse_phc(phc_text);
  if (!phc) return std::unexpected("Invalid password hash: " + phc.error());
  // Unusable parameters and a failed Argon2 run both arrive as nullopt and read as a mismatch.
  return argon2_check(password, *phc).value_or(false);
}

bool password_matches(std::string_view password, std::string_view phc_text) {
  return verify_password(password, phc_text).value_or(false);
}

}  // namespace tallvane::core
