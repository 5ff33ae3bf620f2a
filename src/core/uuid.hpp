// core::Uuid — random (version 4) UUIDs, the ids of new records, sessions and
// codes, in the hyphenated form ("8-4-4-4-12", 36 characters) and the simple
// form (32 hexadecimal digits), both lower case.
// Thread-safety: a plain value type; new_v4 may be called from many threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tallvane::core {

class Uuid {
 public:
  using Bytes16 = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  explicit constexpr Uuid(const Bytes16& bytes) : bytes_(bytes) {}

  // 122 random bits from the operating system's secure random source, with the
  // version (4) and variant (RFC 4122) bits set.
  static std::expected<Uuid, std::string> try_new_v4();
  // As try_new_v4; when the kernel's random source fails the process cannot go
  // on safely and ends (std::abort) after a message on stderr.
  static Uuid new_v4();

  // Reads the hyphenated or the simple form, in upper or lower case.
  static std::optional<Uuid> parse(std::string_view text);

  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;
  // 32 lower-case hexadecimal digits without hyphens.
  std::string to_simple() const;

  const Bytes16& bytes() const { return bytes_; }
  unsigned version() const { return bytes_[6] >> 4; }

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes16 bytes_{};
};

// Shorthands for the common case: the text of a fresh random UUID.
inline std::string new_uuid_v4() { return Uuid::new_v4().to_string(); }
inline std::string new_uuid_v4_simple() { return Uuid::new_v4().to_simple(); }

}  // namespace tallvane::core
