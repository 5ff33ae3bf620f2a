/*
 * Feeds hand-built multipart/form-data bodies to the reader and checks the parts, places and
 * errors that come back. Two small builders frame the bodies as raw bytes, so each test controls
 * the line breaks and boundaries exactly. Valid bodies are compared part by part in the order
 * sent. Refused input is told apart by its error kind: one for a content type without a usable
 * boundary, another for a body that breaks the format or exceeds a limit.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallvane::http {
namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=----WebKitFormBoundaryX3f9";
// Must equal the boundary parameter in kType, since the builders frame with this one and the
// reader looks for the other. On the wire a delimiter has two more dashes, so six in front of
// "WebKit".
constexpr std::string_view kBoundary = "----WebKitFormBoundaryX3f9";

// Each header line in `headers` must bring its own CRLF; the CRLF added after them is the empty
// line that ends the block. The CRLF after the data belongs to the next delimiter and is not
// content, so a part is only complete when another part or close() follows.
std::string part(std::string_view headers, std::string_view data) {
  return "--" + std::string(kBoundary) + "\r\n" + std::string(headers) + "\r\n" +
         std::string(data) + "\r\n";
}
std::string close() { return "--" + std::string(kBoundary) + "--\r\n"; }

TEST(Multipart, TwoFilesAndATextFieldStaySeparate) {
  // Binary content with a NUL, CRLFs and boundary-like text that is not a delimiter.
  const std::string pdf = std::string("%PDF-1.7\r\n\0\x01\xff", 13) + "\r\n--not-the-boundary\r\n";
  // No NUL in here, so the plain literal keeps every byte. The PDF content needs its explicit
  // length of 13 (8 for "%PDF-1.7", 2 for CRLF, 3 for the binary bytes), as a literal without it
  // would end at the NUL.
  const std::string png = "\x89PNG\r\n\x1a\n rest";
  const std::string body =
      part("Content-Disposition: form-data; name=\"company_id\"\r\n", "default") +
      part(
          "Content-Disposition: form-data; name=\"file\"; filename=\"factuur 12.pdf\"\r\n"
          "Content-Type: application/pdf\r\n",
          pdf) +
      part(
          "content-disposition: form-data; name=\"file\"; filename=\"bon.png\"\r\n"
          "content-type: image/png\r\n",
          png) +
      close();

  auto parts = read_multipart(kType, body);
  // The value may only be dereferenced once it is known to be there, hence ASSERT, which leaves
  // the test, and not EXPECT.
  ASSERT_TRUE(parts.has_value()) << parts.error().detail;
  ASSERT_EQ(parts->size(), 3u);

  EXPECT_EQ((*parts)[0].name, "company_id");
  EXPECT_FALSE((*parts)[0].is_file());
  EXPECT_FALSE((*parts)[0].content_type.has_value());
  EXPECT_EQ((*parts)[0].data, "default");

  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].file_name, "factuur 12.pdf");
  EXPECT_EQ((*parts)[1].content_type, "application/pdf");
  // The content ends in a CRLF of its own, and part() adds another. Equality shows that just the
  // added one is taken off.
  EXPECT_EQ((*parts)[1].data, pdf);

  EXPECT_EQ((*parts)[2].name, "file");
  EXPECT_EQ((*parts)[2].file_name, "bon.png");
  EXPECT_EQ((*parts)[2].content_type, "image/png");
  EXPECT_EQ((*parts)[2].data, png);
  // The part was sent with lower-case header names, so this lookup also shows that case does not
  // matter.
  EXPECT_EQ((*parts)[2].headers.get("Content-Type"), "image/png");
}

TEST(Multipart, ReadsFromARequest) {
  Request req;
  req.method = "POST";
  req.headers.set("content-type", kType);
  req.body = part("Content-Disposition: form-data; name=\"notes\"\r\n", "lunch") + close();
  auto parts = read_multipart(req);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].data, "lunch");

  // The body is still well formed; without the header there is no boundary to read it with, so the
  // kind is invalid_boundary and not malformed.
  req.headers.remove("content-type");
  auto missing = read_multipart(req);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, MultipartErrorKind::invalid_boundary);
}

TEST(Multipart, WithoutCopiesThePartsAreFoundInTheBody) {
  const std::string_view payload("bytes\0with\r\nbreaks", 18);
  const std::string body =
      part("Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n", payload) +
      part("Content-Disposition: form-data; name=\"notes\"\r\n", "") + close();
  MultipartLimits limits;
  // The content is then only described by offset and size, so the body has to outlive the parts
  // for them to be of use.
  limits.copy_data = false;
  auto parts = read_multipart(kType, body, limits);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_TRUE((*parts)[0].data.empty());
  EXPECT_EQ(std::string_view(body).substr((*parts)[0].data_offset, (*parts)[0].data_size), payload);
  EXPECT_EQ((*parts)[1].data_size, 0u);
  // The copying form reports the same places.
  auto copied = read_multipart(kType, body);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ((*copied)[0].data_offset, (*parts)[0].data_offset);
  EXPECT_EQ((*copied)[0].data, payload);
}

TEST(Multipart, BoundaryFromTheContentType) {
  struct Case {
    std::string content_type;
    // nullopt means the content type must be refused.
    std::optional<std::string> boundary;
  };
  // The edges: 70 characters pass and 71 do not; a space is fine inside a quoted boundary but not
  // at its end; type and parameter names match in any case.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=\"quoted\";x=y", "quoted"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"trailing \"", std::nullopt},
      {"multipart/form-data; boundary=a{b", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = multipart_boundary(c.content_type);
    if (c.boundary) {
      ASSERT_TRUE(b.has_value()) << c.content_type << ": " << b.error().detail;
      EXPECT_EQ(*b, *c.boundary);
    } else {
      ASSERT_FALSE(b.has_value()) << c.content_type;
      EXPECT_EQ(b.error().kind, MultipartErrorKind::invalid_boundary);
      // The message is the same for every refusal; what differs is the detail.
      EXPECT_EQ(b.error().message(), "Invalid `boundary` for `multipart/form-data` request");
    }
  }
}

TEST(Multipart, PreambleEpilogueAndOddButValidShapes) {
  // The third part is written out by hand because part() cannot put padding after the boundary.
  // Its first bare CRLF ends the headers and the second belongs to the closing delimiter, which
  // leaves empty data. The boundary text in the epilogue must not start a fourth part.
  const std::string body = "this is a preamble\r\n" +
                           part("Content-Disposition: form-data; name=a\r\n", "1") +
                           part("", "no headers at all") + "--" + std::string(kBoundary) +
                           "  \t\r\n"  // transport padding
                           "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
                           "\r\n"
                           "\r\n" +
                           close() + "epilogue that is ignored --" + std::string(kBoundary);
  auto parts = read_multipart(kType, body);
  ASSERT_TRUE(parts.has_value()) << parts.error().detail;
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "a");
  EXPECT_EQ((*parts)[0].data, "1");
  EXPECT_EQ((*parts)[1].name, "");
  EXPECT_EQ((*parts)[1].data, "no headers at all");
  EXPECT_EQ((*parts)[2].name, "empty");
  EXPECT_EQ((*parts)[2].file_name, "");
  EXPECT_EQ((*parts)[2].data, "");

  // A closing boundary alone is a valid form with no parts, unlike an empty body, which is an
  // error.
  auto none = read_multipart(kType, close());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Multipart, FileNamesAreKeptAsSent) {
  const std::string body =
      part("Content-Disposition: form-data; name=\"f\"; filename=\"C:\\Users\\jan\\bon.pdf\"\r\n",
           "x") +
      part("Content-Disposition: form-data; name=\"g\"; filename=\"say \\\"hi\\\".txt\"\r\n", "y") +
      part(
          "Content-Disposition: form-data; name=\"h\"; filename=\"fallback.txt\"; "
          "filename*=UTF-8''na%C3%AFef%20%E2%82%AC.txt\r\n",
          "z") +
      part("Content-Disposition: form-data; name=\"i\"; filename=\"../../etc/passwd\"\r\n", "w") +
      close();
  auto parts = read_multipart(kType, body);
  ASSERT_TRUE(parts.has_value()) << parts.error().detail;
  ASSERT_EQ(parts->size(), 4u);
  // Backslashes stay unless they escape a quote, as in the next name; otherwise a Windows path
  // would lose its separators.
  EXPECT_EQ((*parts)[0].file_name, "C:\\Users\\jan\\bon.pdf");
  EXPECT_EQ((*parts)[1].file_name, "say \"hi\".txt");
  // The extended `filename*` wins over the plain `filename` and is percent-decoded to UTF-8. The
  // literal is split because "ef" are hex digits and would be read as part of the \xAF escape.
  EXPECT_EQ((*parts)[2].file_name,
            "na\xC3\xAF"
            "ef \xE2\x82\xAC.txt");
  EXPECT_EQ((*parts)[3].file_name, "../../etc/passwd");  // the caller never uses it as a path
}

TEST(Multipart, MalformedBodiesAndLimits) {
  struct Case {
    std::string name;
    std::string body;
    // Filled by position below: first the number of parts, then the bytes of one part's header
    // block.
    MultipartLimits limits;
    std::string detail;
  };
  const std::string one = part("Content-Disposition: form-data; name=\"a\"\r\n", "1");
  // Part numbers in the details count from 1, and a delimiter already opens the next part: one
  // whole part followed by a bare boundary fails as part 2.
  const std::vector<Case> cases = {
      {"empty body", "", {}, "no opening boundary"},
      {"no boundary in body", "just text", {}, "no opening boundary"},
      {"unterminated part",
       "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
           "data that never ends",
       {},
       "part 1: unterminated part (no boundary after its content)"},
      {"missing closing boundary",
       one + "--" + std::string(kBoundary),
       {},
       "part 2: body ends without the closing boundary"},
      {"junk after boundary",
       one + "--" + std::string(kBoundary) + "junk\r\n",
       {},
       "part 2: boundary line not ended by CRLF"},
      {"header without name",
       part("Content-Disposition: form-data; name=\"a\"\r\nnot a header\r\n", "1") + close(),
       {},
       "part 1: header line without a name"},
      {"headers without end",
       "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"a\"\r\n",
       {},
       "part 1: headers not ended by an empty line"},
      {"too many parts", one + one + one + close(), MultipartLimits{2, 16 * 1024},
       "more than 2 parts"},
      {"header block too large",
       part("Content-Disposition: form-data; name=\"" + std::string(100, 'n') + "\"\r\n", "1") +
           close(),
       MultipartLimits{256, 64}, "part 1: headers longer than 64 bytes"},
  };
  for (const auto& c : cases) {
    auto parts = read_multipart(kType, c.body, c.limits);
    ASSERT_FALSE(parts.has_value()) << c.name;
    EXPECT_EQ(parts.error().kind, MultipartErrorKind::malformed) << c.name;
    // Compared in full, so rewording a detail in the reader means changing this table too.
    EXPECT_EQ(parts.error().detail, c.detail) << c.name;
    EXPECT_EQ(parts.error().message(), "Error parsing `multipart/form-data` request");
  }
  // At the limit is still fine.
  auto two = read_multipart(kType, one + one + close(), MultipartLimits{2, 16 * 1024});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
}

}  // namespace
}  // namespace tallvane::http
