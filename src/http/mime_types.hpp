// Content types by file-name extension, and the Content-Disposition value for
// files we hand out. Pure functions over constant tables; safe from any thread.
// Used by the static-file service and by every handler that serves a stored file.
#pragma once

#include <string>
#include <string_view>

namespace tallvane::http {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// Content type for a file name or path, from its extension (ASCII case ignored).
// Text types carry "; charset=utf-8". Unknown or missing extension:
// "application/octet-stream".
std::string_view mime_type_for_path(std::string_view path);

// True when a stored file of this content type may be shown inline by the
// browser: raster images and PDF. Everything else, SVG included (it can carry
// script), is sent as an attachment.
bool may_display_inline(std::string_view content_type);

// The Content-Disposition value for serving a stored file: "inline" or
// "attachment" (see may_display_inline) with the name in both an ASCII
// `filename` fallback and an RFC 5987 `filename*` (UTF-8, percent-encoded).
// Path separators and control characters in the name are never passed on.
std::string content_disposition(std::string_view file_name, std::string_view content_type);

}  // namespace tallvane::http
