/*
 * Finds a content type for a file name by looking its extension up in a sorted constant table, and
 * builds the Content-Disposition value for a file being served. The lookup depends on the table's
 * order, which is checked at compile time. The disposition first cuts the name down to one cleaned
 * component, then derives both spellings from it, a plain ASCII one and a percent-encoded one. The
 * word in front comes from the inline rule, applied to the content type the caller passes in.
 */
#include "http/mime_types.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"

namespace tallvane::http {

namespace {

// Sorted by extension for a binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 50> kTypes{{
    {"7z", "application/x-7z-compressed"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"markdown", "text/markdown; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ogg", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"sql", "application/sql"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xaf", "application/xml"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
}};

// The strict < refuses duplicates as well as misplaced entries, so a lookup has at most one match.
constexpr bool types_sorted() {
  for (std::size_t i = 1; i < kTypes.size(); ++i) {
    if (!(kTypes[i - 1].first < kTypes[i].first)) return false;
  }
  return true;
}
static_assert(types_sorted(), "keep kTypes sorted by extension");

// RFC 5987 attr-char: the bytes that may stay unencoded in `filename*`.
bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The characters ', * and % are left out because they have a meaning of their own in an encoded
  // value; a literal % therefore goes out as %25.
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view mime_type_for_path(std::string_view path) {
  // Without this cut, a dot in a directory name would count: "v1.2/readme" would give the
  // extension "2/readme".
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const auto dot = path.rfind('.');
  // A trailing dot counts as no extension, while ".png" has one, and "a.tar.gz" is looked up as
  // "gz".
  if (dot == std::string_view::npos || dot + 1 == path.size()) return kOctetStream;
  const std::string ext = core::ascii_lowercase(path.substr(dot + 1));
  const auto it =
      std::lower_bound(kTypes.begin(), kTypes.end(), std::string_view(ext),
                       [](const auto& e, std::string_view key) { return e.first < key; });
  // lower_bound gives the first entry not less than the key, which may be another extension: "jpe"
  // lands on "jpeg". Only the equality test makes it a match.
  if (it == kTypes.end() || it->first != ext) return kOctetStream;
  // The view points at a string literal, so it outlives both `path` and the local `ext`.
  return it->second;
}

bool may_display_inline(std::string_view content_type) {
  const auto semi = content_type.find(';');
  // Parameters and trailing blanks must go before the exact comparisons below, or "image/svg+xml;
  // charset=utf-8" would pass as an ordinary image. Without a ';' the count is npos and the whole
  // string is kept.
  std::string type = core::ascii_lowercase(content_type.substr(0, semi));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  if (type == "application/pdf") return true;
  return type.starts_with("image/") && type != "image/svg+xml";
}

std::string content_disposition(std::string_view file_name, std::string_view content_type) {
  // Keep only the last path component and drop control characters, so the
  // name can never be read as a path or break the header.
  std::string name;
  for (char c : file_name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') {
      // Starting over at each separator leaves what follows the last one: "a/b\c.txt" ends as
      // "c.txt".
      name.clear();
    } else if (u >= 0x20 && u != 0x7f) {
      name.push_back(c);
    }
  }
  // A name ending in a separator, or made of control characters alone, is empty by now.
  if (name.empty() || name == "." || name == "..") name = "download";

  std::string fallback;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto u = static_cast<unsigned char>(name[i]);
    if (u >= 0x80) {
      // One '_' per UTF-8 sequence: skip its continuation bytes.
      fallback.push_back('_');
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
    } else if (name[i] == '"' || name[i] == '%') {
      // A quote would end the quoted string early, and some browsers percent-decode this form. A
      // backslash needs no case, since the loop above already cut the name there.
      fallback.push_back('_');
    } else {
      fallback.push_back(name[i]);
    }
  }

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : name) {
    // The unsigned copy matters: a negative char shifted right would index before the start of
    // kHex.
    const auto u = static_cast<unsigned char>(c);
    if (is_attr_char(u)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[u >> 4]);
      encoded.push_back(kHex[u & 0x0F]);
    }
  }

  std::string out = may_display_inline(content_type) ? "inline" : "attachment";
  out += "; filename=\"";
  out += fallback;
  out += "\"; filename*=UTF-8''";
  out += encoded;
  return out;
}

}  // namespace tallvane::http
