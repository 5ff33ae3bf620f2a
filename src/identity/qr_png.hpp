// identity QR image — the picture an authenticator app scans when a user sets up
// the TOTP second factor: a QR code of a text's bytes (one byte-mode segment,
// the smallest version at level M, raised to Q or H while that version still
// holds the text; the mask by the standard's penalty rule) drawn 8 pixels per
// module with a light border of 4 modules, as an 8-bit grey-scale PNG.
// Thread-safety: stateless; libqrencode and libpng keep no shared state here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::identity {

inline constexpr int kQrModulePixels = 8;
inline constexpr int kQrBorderModules = 4;

// The modules of the code: `width` rows of `width` values, true = dark.
struct QrMatrix {
  int version = 0;
  int width = 0;
  std::vector<bool> dark;  // row by row
};

// The code of `text`; an error text (the encoder's) when no version holds it.
std::expected<QrMatrix, std::string> encode_qr(std::string_view text);

// The PNG file of the matrix: side 8 * width + 64 pixels, dark 0, light 255.
std::expected<std::string, std::string> qr_png(const QrMatrix& matrix);

// "data:image/png;base64," and the Base64 of the PNG of `text`'s code.
std::expected<std::string, std::string> qr_png_data_url(std::string_view text);

}  // namespace tallvane::identity
