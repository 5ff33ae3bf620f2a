/*
 * Makes, reads and writes UUIDs over one array of 16 bytes. Both text forms come from the same
 * hexadecimal string, and parse reduces both to 32 digits before decoding.
 */
#include "core/uuid.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tallvane::core {

std::expected<Uuid, std::string> Uuid::try_new_v4() {
  auto random = random_array<16>();
  if (!random) return std::unexpected(random.error());
  Bytes16 bytes = *random;
  // The high half of byte 6 becomes 4, so 0xAB turns into 0x4B. The top two bits of byte 8 become
  // 10, so 0xFF turns into 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

Uuid Uuid::new_v4() {
  auto id = try_new_v4();
  if (!id) {
    std::fprintf(stderr, "fatal: cannot make a random UUID: %s\n", id.error().c_str());
    std::abort();
  }
  return *id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses a missing hyphen as well as one in the wrong place.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  auto raw = hex_decode(digits);
  if (!raw) return std::nullopt;
  Bytes16 bytes{};
  // Fits exactly, since 32 digits decode to 16 bytes. Version and variant are not checked.
  std::copy(raw->begin(), raw->end(), bytes.begin());
  return Uuid(bytes);
}

std::string Uuid::to_simple() const { return hex_encode(bytes_); }

std::string Uuid::to_string() const {
  const std::string hex = to_simple();
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

}  // namespace tallvane::core
