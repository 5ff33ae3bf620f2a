// Reading multipart/form-data request bodies into their parts: field name,
// file name, content type and bytes, each part on its own (file parts are
// never joined). Pure functions; safe from any thread. Used by the upload
// handlers after the server has enforced the request-body limit.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/headers.hpp"
#include "http/request.hpp"

namespace tallvane::http {

struct MultipartPart {
  std::string name;                         // empty when the part names none
  std::optional<std::string> file_name;     // as sent; never use it as a path
  std::optional<std::string> content_type;  // the part's own content-type, as sent
  Headers headers;                          // all headers of the part
  std::string data;                         // empty when read with MultipartLimits::copy_data off
  // Where the content lies in the body that was read.
  std::size_t data_offset = 0;
  std::size_t data_size = 0;

  bool is_file() const { return file_name.has_value(); }
};

struct MultipartLimits {
  std::size_t max_parts = 256;
  // Bytes of one part's header block (all its header lines together).
  std::size_t max_header_bytes = 16 * 1024;
  // Off: `data` stays empty and the content is read from the body through
  // data_offset and data_size, so a large upload is not copied.
  bool copy_data = true;
};

enum class MultipartErrorKind {
  // The request is not multipart/form-data with a usable boundary.
  invalid_boundary,
  // The body does not follow the multipart framing, or passes a limit.
  malformed,
};

struct MultipartError {
  MultipartErrorKind kind;
  std::string detail;  // what exactly is wrong, for logs and tests

  // The answer text of the request readers: "Invalid `boundary` for
  // `multipart/form-data` request" or "Error parsing `multipart/form-data`
  // request".
  std::string_view message() const;
};

// The boundary of a multipart/form-data content type (quoted or not).
std::expected<std::string, MultipartError> multipart_boundary(std::string_view content_type);

// All parts of a multipart/form-data body, in order.
std::expected<std::vector<MultipartPart>, MultipartError> read_multipart(
    std::string_view content_type, std::string_view body, const MultipartLimits& limits = {});
std::expected<std::vector<MultipartPart>, MultipartError> read_multipart(
    const Request& request, const MultipartLimits& limits = {});

}  // namespace tallvane::http
