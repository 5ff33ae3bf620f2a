// The A4 writer: every page carries trim and crop boxes equal to its media box.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "pdf/pdf_document.hpp"
#include "support/pdf_tools.hpp"

namespace tallvane::pdf {
namespace {

int pdf_box_test_count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

TEST(PdfDocument, EveryPageHasTrimAndCropBoxesOfTheWholeSheet) {
  std::vector<Page> pages(3);
  pages[0].text(20, 280, true, 12, "Eerste");
  pages[2].line(20, 100, 190, 100);
  auto bytes = render_a4("Drie bladen", pages);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // The boxes stand in the page dictionaries themselves, not as viewer defaults.
  EXPECT_EQ(pdf_box_test_count_of(*bytes, "/TrimBox"), 3);
  EXPECT_EQ(pdf_box_test_count_of(*bytes, "/CropBox"), 3);

  const std::string info = testing::poppler_output("pdfinfo -box -f 1 -l 3", *bytes);
  const std::regex box_line(
      R"(Page\s+(\d)\s+(\w+Box):\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+))");
  int boxes_seen = 0;
  for (std::sregex_iterator it(info.begin(), info.end(), box_line), end; it != end; ++it) {
    const std::string kind = (*it)[2];
    if (kind != "MediaBox" && kind != "TrimBox" && kind != "CropBox") continue;
    EXPECT_EQ((*it)[3], "0.00") << it->str();
    EXPECT_EQ((*it)[4], "0.00") << it->str();
    EXPECT_EQ((*it)[5], "595.28") << it->str();
    EXPECT_EQ((*it)[6], "841.89") << it->str();
    ++boxes_seen;
  }
  EXPECT_EQ(boxes_seen, 9) << info;
  EXPECT_EQ(testing::rendered_page_count(*bytes), 3);
}

TEST(PdfDocument, TheTitleKeepsDashesAndAccentsOutsideAscii) {
  for (const std::string title : {"Jaarrekening 2024 \xE2\x80\x94 Caf\xC3\xA9 na\xC3\xAF"
                                  "ef",
                                  "\xE2\x82\xAC 5 \xE2\x80\x93 \xE2\x80\x9Cja\xE2\x80\x9D"}) {
    auto bytes = render_a4(title, {Page{}});
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const std::string info = testing::poppler_output("pdfinfo", *bytes);
    EXPECT_NE(info.find("Title:           " + title + "\n"), std::string::npos) << info;
  }
}

}  // namespace
}  // namespace tallvane::pdf
