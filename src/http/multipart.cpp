/*
 * Splits a multipart/form-data body into parts by searching for the boundary that the content type
 * announces. The boundary is validated first. The reader then repeats three steps, finishing the
 * boundary line, reading the part's header block and searching for the next delimiter, until a
 * boundary followed by "--" ends the body. One parameter parser serves both the request's content
 * type and each part's content-disposition. The first error ends the read, and the parts collected
 * up to then are dropped.
 */
#include "http/multipart.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace tallvane::http {

namespace {

// Counts the boundary alone, without the two hyphens put in front of it in the body.
constexpr std::size_t kMaxBoundary = 70;

std::unexpected<MultipartError> fail(MultipartErrorKind kind, std::string detail) {
  return std::unexpected(MultipartError{kind, std::move(detail)});
}

// `part` counts from 1, as the reader passes parts.size() + 1.
std::unexpected<MultipartError> malformed(std::size_t part, std::string detail) {
  return fail(MultipartErrorKind::malformed, "part " + std::to_string(part) + ": " + detail);
}

// Header parameters after the first ';': lower-cased names, values with their
// quotes removed. Inside quotes only \" and \\ are escapes: browsers send
// Windows paths with bare backslashes.
std::vector<std::pair<std::string, std::string>> parse_params(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // At the top of each round `i` is at a ';' or is npos. Text without a ';' gives an empty list.
  std::size_t i = text.find(';');
  while (i != std::string_view::npos && i < text.size()) {
    ++i;  // past ';'
    const std::size_t eq = text.find_first_of("=;", i);
    // A parameter without '=' is dropped. Stopping at ';' too keeps its name from running into the
    // next one: "x; b; c=1" yields just c=1.
    if (eq == std::string_view::npos || text[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = core::ascii_lowercase(trim_ows(text.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    std::string value;
    if (j < text.size() && text[j] == '"') {
      ++j;
      while (j < text.size() && text[j] != '"') {
        // Steps over the backslash so that the character after it is stored. In "C:\temp" the
        // backslash is followed by 't', so it is kept as it stands.
        if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\')) {
          ++j;
        }
        value.push_back(text[j]);
        ++j;
      }
      // Searching from the closing quote means a ';' inside the quotes does not split the value.
      // If the quote never closes, `j` is at the end, the search gives npos and the loop stops
      // after this parameter.
      i = text.find(';', j);
    } else {
      const std::size_t end = text.find(';', j);
      value = std::string(trim_ows(text.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// RFC 5987 ext-value ("UTF-8''na%C3%AFve.txt"); nullopt unless UTF-8 and well formed.
std::optional<std::string> decode_ext_value(std::string_view value) {
  // The form is charset'language'text. The language between the two quotes is skipped.
  const auto q1 = value.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = core::ascii_lowercase(value.substr(0, q1));
  if (charset != "utf-8") return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // Both digits must lie inside the value. In "UTF-8''%C" the '%' is at index 7 and the size is
    // 9, so 7 + 2 >= 9 and the value is refused.
    if (i + 2 >= value.size()) return std::nullopt;
    const int hi = core::hex_digit_value(value[i + 1]);
    const int lo = core::hex_digit_value(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "C3" gives 12 * 16 + 3 = 195, the byte 0xC3.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool is_bchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The set includes a space, which is allowed inside a boundary but not at its end; the caller
  // checks the last character itself.
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Reads the header block of part `index` (lines without the final blank line).
std::expected<void, MultipartError> read_part_headers(std::string_view block, std::size_t index,
                                                      MultipartPart& part) {
  // Lines are gathered before any is added to the headers, because a folded line may still extend
  // the value before it.
  std::vector<std::pair<std::string, std::string>> lines;
  while (!block.empty()) {
    const auto eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (line.empty()) continue;
    // A folded line that comes first has nothing to continue, so it is treated as an ordinary
    // header line.
    if ((line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
      // Obsolete line folding: the line continues the previous value.
      lines.back().second += ' ';
      lines.back().second += trim_ows(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return malformed(index, "header line without a name");
    }
    lines.emplace_back(trim_ows(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
  }
  for (const auto& [name, value] : lines) part.headers.add(name, value);

  if (auto cd = part.headers.get("content-disposition")) {
    std::optional<std::string> ext_file_name;
    // When a parameter is repeated, the last plain value wins.
    for (auto& [name, value] : parse_params(*cd)) {
      if (name == "name") {
        part.name = std::move(value);
      } else if (name == "filename") {
        part.file_name = std::move(value);
      } else if (name == "filename*") {
        ext_file_name = decode_ext_value(value);
      }
    }
    // Applied after the loop so that a decoded `filename*` beats `filename` in whichever order
    // they come. One that can't be decoded leaves the plain name in place.
    if (ext_file_name) part.file_name = std::move(ext_file_name);
  }
  if (auto ct = part.headers.get("content-type")) part.content_type = std::string(*ct);
  return {};
}

}  // namespace

// Depends on `kind` alone; `detail` is not part of the text.
std::string_view MultipartError::message() const {
  return kind == MultipartErrorKind::invalid_boundary
             ? "Invalid `boundary` for `multipart/form-data` request"
             : "Error parsing `multipart/form-data` request";
}

std::expected<std::string, MultipartError> multipart_boundary(std::string_view content_type) {
  const std::string type =
      core::ascii_lowercase(trim_ows(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") {
    return fail(MultipartErrorKind::invalid_boundary, "content type is not multipart/form-data");
  }
  std::optional<std::string> boundary;
  for (auto& [name, value] : parse_params(content_type)) {
    if (name == "boundary") {
      boundary = std::move(value);
      // The first boundary parameter wins.
      break;
    }
  }
  if (!boundary || boundary->empty()) {
    return fail(MultipartErrorKind::invalid_boundary, "missing boundary");
  }
  if (boundary->size() > kMaxBoundary) {
    return fail(MultipartErrorKind::invalid_boundary, "boundary longer than 70 characters");
  }
  // A trailing space can get this far only from a quoted value, since unquoted ones are trimmed.
  if (!std::all_of(boundary->begin(), boundary->end(), is_bchar) || boundary->back() == ' ') {
    return fail(MultipartErrorKind::invalid_boundary, "boundary has characters not allowed");
  }
  return std::move(*boundary);
}

std::expected<std::vector<MultipartPart>, MultipartError> read_multipart(
    std::string_view content_type, std::string_view body, const MultipartLimits& limits) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) return std::unexpected(boundary.error());

  const std::string dash_boundary = "--" + *boundary;
  // The CRLF before a boundary belongs to the delimiter, so it is not counted as part content.
  const std::string delimiter = "\r\n" + dash_boundary;
  // Built once and reused for each search. It keeps iterators into `delimiter`, which must stay
  // alive and unchanged while it is in use.
  const std::boyer_moore_horspool_searcher searcher(delimiter.begin(), delimiter.end());
  auto find_delimiter = [&](std::size_t from) -> std::size_t {
    const auto it =
        std::search(body.begin() + static_cast<std::ptrdiff_t>(from), body.end(), searcher);
    return it == body.end() ? std::string_view::npos : static_cast<std::size_t>(it - body.begin());
  };

  // Anything before the first boundary is a preamble and is skipped.
  std::size_t pos = 0;
  // A boundary at the very start has no CRLF before it, so the delimiter search would miss it and
  // skip the first part as preamble.
  if (body.starts_with(dash_boundary)) {
    pos = dash_boundary.size();
  } else {
    const std::size_t first = find_delimiter(0);
    if (first == std::string_view::npos) {
      return fail(MultipartErrorKind::malformed, "no opening boundary");
    }
    pos = first + delimiter.size();
  }

  std::vector<MultipartPart> parts;
  while (true) {
    const std::size_t index = parts.size() + 1;
    // Here `pos` is just past a boundary, whether the opening one or the one that ended the
    // previous part.
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return parts;  // closing boundary; the epilogue is ignored
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty()) return malformed(index, "body ends without the closing boundary");
    if (!rest.starts_with("\r\n")) return malformed(index, "boundary line not ended by CRLF");
    rest.remove_prefix(2);
    // Checked after the closing boundary, so a body with exactly max_parts parts is accepted and
    // the next part is refused before its headers are read.
    if (parts.size() >= limits.max_parts) {
      return fail(MultipartErrorKind::malformed,
                  "more than " + std::to_string(limits.max_parts) + " parts");
    }

    MultipartPart part;
    std::string_view header_block;
    // The boundary line's CRLF is already removed, so a search for two CRLFs in a row would miss
    // an empty header block.
    if (rest.starts_with("\r\n")) {
      rest.remove_prefix(2);  // no headers at all
    } else {
      // The 4 extra bytes leave room for the closing CRLFCRLF: with a limit of 16384 the window is
      // 16388, and a block of exactly 16384 bytes still fits. The window also bounds the search.
      const std::string_view window = rest.substr(0, limits.max_header_bytes + 4);
      const auto end = window.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        // Tells a block that is too long from a body that simply stops. If the window cut
        // something off, or what is left already exceeds the limit, it is the length; otherwise
        // the empty line is absent.
        return window.size() < rest.size() || rest.size() > limits.max_header_bytes
                   ? malformed(index, "headers longer than " +
                                          std::to_string(limits.max_header_bytes) + " bytes")
                   : malformed(index, "headers not ended by an empty line");
      }
      header_block = rest.substr(0, end);
      rest.remove_prefix(end + 4);
    }
    if (auto ok = read_part_headers(header_block, index, part); !ok) {
      return std::unexpected(ok.error());
    }

    // `rest` is a suffix of `body`, so the difference in size is its offset: 200 bytes with 120
    // left puts the content at 80.
    const std::size_t content_start = body.size() - rest.size();
    const std::size_t content_end = find_delimiter(content_start);
    if (content_end == std::string_view::npos) {
      return malformed(index, "unterminated part (no boundary after its content)");
    }
    part.data_offset = content_start;
    // Zero when the delimiter follows the headers directly, which is a valid empty part.
    part.data_size = content_end - content_start;
    if (limits.copy_data) part.data = std::string(body.substr(content_start, part.data_size));
    parts.push_back(std::move(part));
    pos = content_end + delimiter.size();
  }
}

std::expected<std::vector<MultipartPart>, MultipartError> read_multipart(
    const Request& request, const MultipartLimits& limits) {
  const auto content_type = request.header("content-type");
  if (!content_type) {
    return fail(MultipartErrorKind::invalid_boundary, "no content type");
  }
  // The parts' offsets are therefore positions in request.body.
  return read_multipart(*content_type, request.body, limits);
}

}  // namespace tallvane::http
