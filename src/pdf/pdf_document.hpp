// pdf::Document — a PDF writer for simple printed pages: A4 portrait pages
// of texts in the standard Helvetica fonts and straight lines, positioned in
// millimetres from the bottom-left corner, saved to bytes; media, trim and
// crop box of every page are the full A4 sheet. Texts are UTF-8;
// characters outside the fonts' Windows-1252 set print as "?".
// Thread-safety: a Document is used by one thread; documents are independent.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::pdf {

inline constexpr double kA4WidthMm = 210.0;
inline constexpr double kA4HeightMm = 297.0;

struct TextItem {
  double x_mm = 0;
  double y_mm = 0;  // the baseline
  bool bold = false;
  double size_pt = 10;
  std::string text;
};

struct LineItem {
  double x1_mm = 0;
  double y1_mm = 0;
  double x2_mm = 0;
  double y2_mm = 0;
};

struct Page {
  std::vector<TextItem> texts;
  std::vector<LineItem> lines;

  void text(double x, double y, bool bold, double size, std::string value) {
    texts.push_back({x, y, bold, size, std::move(value)});
  }
  void line(double x1, double y1, double x2, double y2) { lines.push_back({x1, y1, x2, y2}); }
};

// The document's bytes, or the writer's error text.
std::expected<std::string, std::string> render_a4(std::string_view title,
                                                  const std::vector<Page>& pages);

// UTF-8 to Windows-1252 as the standard fonts encode it ("?" for the rest).
std::string to_win1252(std::string_view utf8);

}  // namespace tallvane::pdf
