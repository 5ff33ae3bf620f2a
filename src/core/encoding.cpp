/*
 * Converts bytes to hex, Base64 and Base32 text and back. Both Base64 alphabets and Base32 share
 * one encode and one decode routine, which move bits through a small accumulator and take
 * alphabet, symbol width and block size from a Radix; the public functions only choose the Radix
 * and the padding rule. Decoders check the symbols of the whole text before they build output, and
 * report failures as strings, with an offset where one symbol is to blame.
 */
#include "core/encoding.hpp"

#include <array>
#include <string>

namespace tallvane::core {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Reverse lookup: symbol value, or -1 for a byte outside the alphabet.
using ReverseTable = std::array<std::int8_t, 256>;

constexpr ReverseTable make_reverse(std::string_view alphabet) {
  ReverseTable table{};
  // Zero is the value of each alphabet's first symbol, so unused entries need -1 to be told apart
  // from it.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr ReverseTable kBase64StandardReverse = make_reverse(kBase64Standard);
constexpr ReverseTable kBase64UrlReverse = make_reverse(kBase64Url);
constexpr ReverseTable kBase32Reverse = make_reverse(kBase32);

// One radix-2^k codec: Base64 is k = 6 in blocks of 4 symbols, Base32 k = 5 in blocks of 8.
struct Radix {
  std::string_view alphabet;
  // Must be the table built from the same alphabet, or decode won't undo encode.
  const ReverseTable* reverse;
  unsigned bits;      // bits per symbol
  std::size_t block;  // symbols per padded block
};

constexpr Radix kStd64{kBase64Standard, &kBase64StandardReverse, 6, 4};
constexpr Radix kUrl64{kBase64Url, &kBase64UrlReverse, 6, 4};
constexpr Radix kStd32{kBase32, &kBase32Reverse, 5, 8};

std::string encode(const Radix& radix, ByteView bytes, bool pad) {
  std::string out;
  // Symbol count rounded up, plus room for one block of padding.
  out.reserve((bytes.size() * 8 + radix.bits - 1) / radix.bits + radix.block);
  const unsigned mask = (1u << radix.bits) - 1;
  std::uint32_t acc = 0;
  unsigned acc_bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    acc_bits += 8;
    while (acc_bits >= radix.bits) {
      acc_bits -= radix.bits;
      out.push_back(radix.alphabet[(acc >> acc_bits) & mask]);
    }
    // At most 5 bits stay behind, so the next shift by 8 can't overflow acc.
    acc &= (1u << acc_bits) - 1;  // keep only the unread bits
  }
  // The last bits are filled up with zeros on the right. The byte 77 (01001101) gives 010011 = T,
  // then 01 becomes 010000 = Q, so padded Base64 is "TQ==".
  if (acc_bits > 0) {
    out.push_back(radix.alphabet[(acc << (radix.bits - acc_bits)) & mask]);
  }
  if (pad) {
    while (out.size() % radix.block != 0) out.push_back('=');
  }
  return out;
}

std::string describe_symbol(std::string_view what, unsigned char c, std::size_t offset) {
  return std::string(what) + " " + std::to_string(static_cast<unsigned>(c)) + " at offset " +
         std::to_string(offset);
}

// The first loop settles symbols and where padding starts, the length checks follow, and only then
// are bits unpacked. That order decides which error a text with several faults reports.
std::expected<Bytes, std::string> decode(const Radix& radix, std::string_view text,
                                         Padding padding) {
  const std::size_t n = text.size();
  std::size_t first_pad = std::string_view::npos;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (padding == Padding::Forbidden) {
        return std::unexpected(describe_symbol("invalid symbol", c, i));
      }
      if (first_pad == std::string_view::npos) first_pad = i;
      continue;
    }
    if ((*radix.reverse)[c] < 0) {
      return std::unexpected(describe_symbol("invalid symbol", c, i));
    }
    // A valid symbol after "=" means the padding sits inside the text; the error points at the
    // first "=".
    if (first_pad != std::string_view::npos) {
      return std::unexpected("invalid padding at offset " + std::to_string(first_pad));
    }
  }
  // The loop has refused anything but "=" after first_pad, so the rest of the text is all padding.
  const std::size_t pads = first_pad == std::string_view::npos ? 0 : n - first_pad;
  const std::size_t body = n - pads;
  const std::size_t leftover_bits = (body * radix.bits) % 8;
  // This many spare bits mean the last symbol completes no byte. In Base64, 5 symbols hold 30 bits
  // and leave 6, which is refused; 2 symbols hold 12 and leave 4, which is fine.
  if (leftover_bits >= radix.bits) {
    return std::unexpected("invalid length " + std::to_string(n));
  }
  // The outer remainder turns a full block into 0 pads instead of a whole block of them.
  const std::size_t expected_pads = (radix.block - body % radix.block) % radix.block;
  if (padding == Padding::Required && pads == 0 && expected_pads != 0) {
    return std::unexpected("missing padding");
  }
  // Padding, once present, must be complete: "TQ=" fails, and so does "====", whose empty body
  // expects none.
  if (pads != 0 && pads != expected_pads) {
    return std::unexpected("invalid padding at offset " + std::to_string(first_pad));
  }

  Bytes out;
  out.reserve(body * radix.bits / 8);
  std::uint32_t acc = 0;
  unsigned acc_bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    acc = (acc << radix.bits) |
          static_cast<std::uint32_t>((*radix.reverse)[static_cast<unsigned char>(text[i])]);
    acc_bits += radix.bits;
    // At most 7 bits wait here and a symbol adds at most 6, so one symbol never completes two
    // bytes.
    if (acc_bits >= 8) {
      acc_bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> acc_bits));
      acc &= (1u << acc_bits) - 1;
    }
  }
  // A canonical encoding leaves the unused low bits of the last symbol at zero.
  if (acc != 0) {
    // "TR==" would give the same byte as "TQ==" but leaves acc at 1, so it is refused and each
    // byte string has one accepted body. A nonzero acc implies at least one symbol, so body - 1
    // can't wrap.
    return std::unexpected(describe_symbol("invalid last symbol",
                                           static_cast<unsigned char>(text[body - 1]), body - 1));
  }
  return out;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  // Symbols are checked before the length, so "abz" reports the z at offset 2 and not its odd
  // length.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) < 0) {
      return std::unexpected(
          describe_symbol("invalid symbol", static_cast<unsigned char>(text[i]), i));
    }
  }
  if (text.size() % 2 != 0) return std::unexpected("invalid length " + std::to_string(text.size()));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The first digit is the high half: "4f" gives 4 * 16 + 15 = 79.
    out.push_back(
        static_cast<std::uint8_t>(hex_digit_value(text[i]) << 4 | hex_digit_value(text[i + 1])));
  }
  return out;
}

std::string base64_encode(ByteView bytes) { return encode(kStd64, bytes, true); }

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  return decode(kStd64, text, Padding::Required);
}

std::string base64_encode_unpadded(ByteView bytes) { return encode(kStd64, bytes, false); }

std::expected<Bytes, std::string> base64_decode_unpadded(std::string_view text) {
  return decode(kStd64, text, Padding::Forbidden);
}

std::string base64url_encode(ByteView bytes, Padding padding) {
  // Only Required writes "="; any other mode leaves the text unpadded.
  return encode(kUrl64, bytes, padding == Padding::Required);
}

std::expected<Bytes, std::string> base64url_decode(std::string_view text, Padding padding) {
  return decode(kUrl64, text, padding);
}

std::string base32_encode(ByteView bytes, Padding padding) {
  return encode(kStd32, bytes, padding == Padding::Required);
}

std::expected<Bytes, std::string> base32_decode(std::string_view text, Padding padding) {
  return decode(kStd32, text, padding);
}

// Takes both letter cases, while hex_encode writes lowercase, so decoding "4F" and encoding it
// again gives "4f".
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tallvane::core
