// Base64 as attachments arrive in JSON bodies: the standard alphabet with
// canonical "=" padding. A text that decodes is the one canonical encoding of
// its bytes; a refusal says why; and any bytes, encoded, decode to themselves.
#include <string>

#include "core/encoding.hpp"
#include "fuzz_support.hpp"

namespace tallvane::fuzz {

int fuzz_base64(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  auto decoded = core::base64_decode(text);
  if (decoded) {
    fuzz_check(core::base64_encode(*decoded) == text, "base64",
               "a decoded text is not the canonical encoding of its bytes");
  } else {
    fuzz_check(!decoded.error().empty(), "base64", "a refusal without a reason");
  }
  const core::ByteView bytes(data, size);
  auto round_trip = core::base64_decode(core::base64_encode(bytes));
  fuzz_check(round_trip.has_value() && core::to_string(*round_trip) == core::to_string(bytes),
             "base64", "encoded bytes do not decode to themselves");
  return 0;
}

}  // namespace tallvane::fuzz
