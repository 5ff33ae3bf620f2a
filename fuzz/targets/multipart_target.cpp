// multipart/form-data as the upload handlers read it. An input that starts
// with "multipart/" carries its own content type on the first line; any other
// is a body under a fixed boundary. Each part must lie inside the body, with
// the bytes it names, and a read without copying must find the same parts.
#include <string>

#include "fuzz_support.hpp"
#include "http/multipart.hpp"

namespace tallvane::fuzz {

int fuzz_multipart(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = as_text(data, size);
  std::string_view content_type = "multipart/form-data; boundary=fuzzb";
  std::string_view body = input;
  if (input.starts_with("multipart/")) {
    const std::size_t eol = input.find('\n');
    content_type = input.substr(0, eol);
    body = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  }

  http::MultipartLimits limits;
  limits.max_parts = 16;
  limits.max_header_bytes = 512;
  auto parts = http::read_multipart(content_type, body, limits);
  limits.copy_data = false;
  auto views = http::read_multipart(content_type, body, limits);
  fuzz_check(parts.has_value() == views.has_value(), "multipart",
             "copying changes whether the body reads");
  if (!parts) {
    fuzz_check(!parts.error().message().empty(), "multipart", "refusal without a text");
    return 0;
  }
  fuzz_check(parts->size() <= 16, "multipart", "more parts than the limit");
  fuzz_check(views && views->size() == parts->size(), "multipart", "part counts differ");
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const http::MultipartPart& part = (*parts)[i];
    fuzz_check(part.data_offset <= body.size() && part.data_size <= body.size() - part.data_offset,
               "multipart", "part content outside the body");
    if (part.data_offset > body.size() || part.data_size > body.size() - part.data_offset) continue;
    fuzz_check(part.data == body.substr(part.data_offset, part.data_size), "multipart",
               "part bytes differ from the body at its offset");
    const http::MultipartPart& view = (*views)[i];
    fuzz_check(view.data.empty() && view.data_offset == part.data_offset &&
                   view.data_size == part.data_size && view.name == part.name &&
                   view.file_name == part.file_name,
               "multipart", "a read without copying finds another part");
  }
  return 0;
}

}  // namespace tallvane::fuzz
