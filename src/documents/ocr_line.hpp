// One line of text an OCR service recognised, with its box on the image (in
// the service's units; only compared with each other).
#pragma once

#include <cstdint>
#include <string>

namespace tallvane::documents {

struct OcrLine {
  std::string text;  // never empty
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

}  // namespace tallvane::documents
