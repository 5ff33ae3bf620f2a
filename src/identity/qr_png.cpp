/*
 * Turns a text into a QR code and the code into a PNG or a data URL. `qr_png_data_url` chains the
 * two steps: `encode_qr` yields a matrix of booleans, `qr_png` paints it into a grey pixel buffer
 * and compresses that in memory. Each step returns its error as text, and the chain passes the
 * first one on unchanged.
 */
#include "identity/qr_png.hpp"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/encoding.hpp"

namespace tallvane::identity {

namespace {

// Lets a unique_ptr release the C library's codes, including the level M code that a stronger one
// replaces in `encode_qr`.
struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrCodePtr = std::unique_ptr<QRcode, QrCodeFree>;

// `version` 0 lets the encoder pick the smallest version for the level.
QrCodePtr encode_qr_at(std::string_view text, int version, QRecLevel level) {
  return QrCodePtr(QRcode_encodeData(static_cast<int>(text.size()),
                                     reinterpret_cast<const unsigned char*>(text.data()), version,
                                     level));
}

}  // namespace

std::expected<QrMatrix, std::string> encode_qr(std::string_view text) {
  if (text.empty()) return std::unexpected("nothing to encode");
  // Cleared first, so a value left by an earlier call is not read as this encoder's failure.
  errno = 0;
  QrCodePtr code = encode_qr_at(text, 0, QR_ECLEVEL_M);
  if (!code) {
    const int err = errno;
    return std::unexpected(err == ERANGE ? std::string("data too long for a QR code")
                                         : std::string(std::strerror(err)));
  }
  // A stronger level is free while the same version still holds the text.
  const int version = code->version;
  // H is the strongest level, so it is tried before Q. The version passed in is a minimum for the
  // encoder, which may return a larger code; hence the comparison before accepting it.
  for (QRecLevel level : {QR_ECLEVEL_H, QR_ECLEVEL_Q}) {
    QrCodePtr stronger = encode_qr_at(text, version, level);
    if (stronger && stronger->version == version) {
      code = std::move(stronger);
      break;
    }
  }
  QrMatrix matrix;
  matrix.version = code->version;
  matrix.width = code->width;
  const std::size_t cells = static_cast<std::size_t>(code->width) * code->width;
  matrix.dark.resize(cells);
  // Bit 0 of a libqrencode cell is its colour and the higher bits describe its role: 0x03 gives
  // true, 0x02 gives false.
  for (std::size_t i = 0; i < cells; ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

std::expected<std::string, std::string> qr_png(const QrMatrix& matrix) {
  // The size check keeps the index `y * width + x` below inside `dark`.
  if (matrix.width <= 0 ||
      matrix.dark.size() != static_cast<std::size_t>(matrix.width) * matrix.width) {
    return std::unexpected("malformed QR matrix");
  }
  // For width 21: (21 + 2 * 4) * 8 = 232 pixels.
  const int side = (matrix.width + 2 * kQrBorderModules) * kQrModulePixels;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side, 255);
  for (int y = 0; y < matrix.width; ++y) {
    for (int x = 0; x < matrix.width; ++x) {
      if (!matrix.dark[static_cast<std::size_t>(y) * matrix.width + x]) continue;
      // Module (0, 0) starts at row 32, column 32, just inside the border.
      const int top = (y + kQrBorderModules) * kQrModulePixels;
      const int left = (x + kQrBorderModules) * kQrModulePixels;
      for (int row = top; row < top + kQrModulePixels; ++row) {
        std::memset(&pixels[static_cast<std::size_t>(row) * side + left], 0, kQrModulePixels);
      }
    }
  }

  // The simplified libpng interface reports errors in the image, with no longjmp.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the bytes needed in `size`; the second call writes
  // them.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), side, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("PNG writing failed: " + message);
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), side, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("PNG writing failed: " + message);
  }
  // The second call sets `size` to the bytes written, so any spare tail is cut off.
  png.resize(size);
  png_image_free(&image);
  return png;
}

std::expected<std::string, std::string> qr_png_data_url(std::string_view text) {
  auto matrix = encode_qr(text);
  if (!matrix) return std::unexpected(std::move(matrix.error()));
  auto png = qr_png(*matrix);
  if (!png) return std::unexpected(std::move(png.error()));
  return "data:image/png;base64," + core::base64_encode(core::as_bytes(*png));
}

}  // namespace tallvane::identity
