#include "pdf/pdf_document.hpp"

#include <hpdf.h>
#include <hpdf_objects.h>

#include <cstdint>
#include <memory>

namespace tallvane::pdf {

namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;

struct DocDeleter {
  void operator()(HPDF_Doc doc) const { HPDF_Free(doc); }
};

void ignore_errors(HPDF_STATUS, HPDF_STATUS, void*) {}

// The writer sets only the media box; printers and imposition tools also read
// the trim and crop boxes, so every page carries both, equal to the full page.
// The writer has no setter for them: they go in as box arrays on the page's
// dictionary.
bool add_page_box(HPDF_Page page, const char* key, HPDF_Box box) {
  HPDF_Array array = HPDF_Box_Array_New(page->mmgr, box);
  return array != nullptr && HPDF_Dict_Add(page, key, array) == HPDF_OK;
}

// Windows-1252 bytes 0x80..0x9F and the code points they stand for.
constexpr char32_t kHighTable[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char encode(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (int i = 0; i < 32; ++i) {
    if (kHighTable[i] != 0 && kHighTable[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// PDFDocEncoding, the encoding of the document's own texts (its title): it
// follows Latin-1 from 0xA1 on, but its bytes 0x80..0xA0 stand for other
// characters than Windows-1252's (0x97 is "Š" there, the em dash is 0x84).
constexpr char32_t kDocHighTable[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0,      0x20AC};

char encode_pdf_doc(char32_t c) {
  if (c < 0x80 || (c >= 0xA1 && c <= 0xFF && c != 0xAD)) return static_cast<char>(c);
  for (int i = 0; i < 33; ++i) {
    if (kDocHighTable[i] != 0 && kDocHighTable[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

}  // namespace

namespace {

// UTF-8 to a one-byte encoding; broken sequences become "?".
std::string encode_utf8_as(std::string_view s, char (*encode_one)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    std::size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      n = 4;
    } else {
      out.push_back('?');
      ++i;
      continue;
    }
    if (i + n > s.size()) {
      out.push_back('?');
      break;
    }
    bool valid = true;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!valid) {
      out.push_back('?');
      ++i;
      continue;
    }
    // Control characters would only confuse a viewer.
    out.push_back(c < 0x20 ? ' ' : encode_one(c));
    i += n;
  }
  return out;
}

}  // namespace

std::string to_win1252(std::string_view s) { return encode_utf8_as(s, encode); }

std::expected<std::string, std::string> render_a4(std::string_view title,
                                                  const std::vector<Page>& pages) {
  std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocDeleter> doc(
      HPDF_New(ignore_errors, nullptr));
  if (!doc) return std::unexpected(std::string("cannot create PDF document"));
  HPDF_Doc d = doc.get();
  HPDF_SetInfoAttr(d, HPDF_INFO_TITLE, encode_utf8_as(title, encode_pdf_doc).c_str());
  HPDF_Font regular = HPDF_GetFont(d, "Helvetica", "WinAnsiEncoding");
  HPDF_Font bold = HPDF_GetFont(d, "Helvetica-Bold", "WinAnsiEncoding");
  if (regular == nullptr || bold == nullptr) {
    return std::unexpected(std::string("cannot load the standard fonts"));
  }
  for (const Page& p : pages) {
    HPDF_Page page = HPDF_AddPage(d);
    if (page == nullptr) return std::unexpected(std::string("cannot add a page"));
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(kA4WidthMm * kPointsPerMm));
    HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(kA4HeightMm * kPointsPerMm));
    const HPDF_Box full{0, 0, static_cast<HPDF_REAL>(kA4WidthMm * kPointsPerMm),
                        static_cast<HPDF_REAL>(kA4HeightMm * kPointsPerMm)};
    if (!add_page_box(page, "TrimBox", full) || !add_page_box(page, "CropBox", full)) {
      return std::unexpected(std::string("cannot set the page boxes"));
    }
    for (const LineItem& l : p.lines) {
      HPDF_Page_MoveTo(page, static_cast<HPDF_REAL>(l.x1_mm * kPointsPerMm),
                       static_cast<HPDF_REAL>(l.y1_mm * kPointsPerMm));
      HPDF_Page_LineTo(page, static_cast<HPDF_REAL>(l.x2_mm * kPointsPerMm),
                       static_cast<HPDF_REAL>(l.y2_mm * kPointsPerMm));
      HPDF_Page_Stroke(page);
    }
    for (const TextItem& t : p.texts) {
      HPDF_Page_BeginText(page);
      HPDF_Page_SetFontAndSize(page, t.bold ? bold : regular, static_cast<HPDF_REAL>(t.size_pt));
      HPDF_Page_MoveTextPos(page, static_cast<HPDF_REAL>(t.x_mm * kPointsPerMm),
                            static_cast<HPDF_REAL>(t.y_mm * kPointsPerMm));
      HPDF_Page_ShowText(page, to_win1252(t.text).c_str());
      HPDF_Page_EndText(page);
    }
  }
  if (HPDF_SaveToStream(d) != HPDF_OK) return std::unexpected(std::string("cannot save PDF"));
  HPDF_ResetStream(d);
  std::string out;
  for (;;) {
    HPDF_BYTE buffer[8192];
    HPDF_UINT32 size = sizeof(buffer);
    const HPDF_STATUS st = HPDF_ReadFromStream(d, buffer, &size);
    out.append(reinterpret_cast<const char*>(buffer), size);
    if (st == HPDF_STREAM_EOF || size == 0) break;
    if (st != HPDF_OK) return std::unexpected(std::string("cannot read PDF stream"));
  }
  return out;
}

}  // namespace tallvane::pdf
