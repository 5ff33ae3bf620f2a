// core encoding — byte buffers and their text forms: hex, Base64 (standard and
// URL-safe, with or without "=") and Base32 (RFC 4648). Decoders are strict:
// any byte outside the alphabet (a trailing newline too), a wrong length, bad
// padding or non-zero unused bits is refused with a short description.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes as a std::string (binary-safe).
inline std::string to_string(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// How a decoder treats trailing "=" padding.
enum class Padding : std::uint8_t {
  Required,   // the text is a whole number of blocks, padded with "="
  Forbidden,  // no "=" at all; the last block may be short
  Optional,   // either of the above (never a partial padding)
};

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Two lower-case hexadecimal digits per byte, most significant nibble first.
std::string hex_encode(ByteView bytes);
// Accepts upper- and lower-case digits; refuses an odd length or any other byte.
std::expected<Bytes, std::string> hex_decode(std::string_view text);

// Standard alphabet ("+", "/") with "=" padding: 32 bytes give 44 characters.
std::string base64_encode(ByteView bytes);
// Standard alphabet, padding required. "QUJD\n" and "QUI" are refused.
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// Standard alphabet without padding (the form of salts and hashes in PHC strings).
std::string base64_encode_unpadded(ByteView bytes);
std::expected<Bytes, std::string> base64_decode_unpadded(std::string_view text);

// URL-safe alphabet ("-", "_"); `padding` Required writes "=", anything else omits it.
std::string base64url_encode(ByteView bytes, Padding padding = Padding::Forbidden);
std::expected<Bytes, std::string> base64url_decode(std::string_view text,
                                                   Padding padding = Padding::Forbidden);

// RFC 4648 Base32: upper-case A-Z and 2-7. Lower case is refused when decoding.
std::string base32_encode(ByteView bytes, Padding padding = Padding::Forbidden);
std::expected<Bytes, std::string> base32_decode(std::string_view text,
                                                Padding padding = Padding::Forbidden);

}  // namespace tallvane::core
