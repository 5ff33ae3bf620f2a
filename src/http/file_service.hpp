// Static-file service: answers GET and HEAD from one folder on disk, with
// index.html for folders, conditional requests, byte ranges and streamed
// bodies. Used for the browser front-end and the documentation. Immutable
// after construction: one FileService may serve all handler threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http/handler.hpp"

namespace tallvane::http {

// The file a request path names below a root, before the disk is asked:
// percent-decoded segments, or nullopt when the path must not be served (a
// ".." segment, an encoded "/" or NUL, a backslash, a drive or other ':'
// prefix, bad percent-encoding, a segment whose name starts with "." such as
// ".env" or ".git"). "." and empty segments are dropped.
struct FilePath {
  std::vector<std::string> segments;
  bool trailing_slash = false;  // the path names a folder ("/" itself included)
};
std::optional<FilePath> parse_file_path(std::string_view raw_path);

// An HTTP date (IMF-fixdate, RFC 850 or asctime form) as seconds since the
// epoch; nullopt when the text is none of these.
std::optional<std::int64_t> parse_http_date(std::string_view text);
// Seconds since the epoch as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string format_http_date(std::int64_t seconds);

struct FileServiceOptions {
  std::size_t chunk_size = 64 * 1024;
};

class FileService {
 public:
  // `root` need not exist: requests into a missing folder are answered 404.
  explicit FileService(std::filesystem::path root, FileServiceOptions options = {});

  // Answers the request from the disk. Uses request.path (raw, not decoded):
  // a caller that mounts the service under a prefix passes the rest.
  Response serve(const Request& request) const;

  // The service as a handler; the handler shares this service's settings.
  Handler handler() const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  FileServiceOptions options_;
};

}  // namespace tallvane::http
