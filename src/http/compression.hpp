// Response compression: gzip, deflate (zlib), Brotli and zstd, chosen from the
// request's accept-encoding, applied to whole bodies and chunk by chunk to
// streamed ones. Used around the static-file and documentation services only.
// The layer is immutable and may be shared by all handler threads; an Encoder
// is owned by one response stream at a time.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace tallvane::http {

enum class Encoding { identity, gzip, deflate, br, zstd };

// The content-coding token: "identity", "gzip", "deflate", "br", "zstd".
std::string_view encoding_name(Encoding encoding);

struct CompressionOptions {
  // Bodies whose size is known and below this stay uncompressed.
  std::size_t min_size = 32;
  // zlib's default level for gzip and deflate.
  int zlib_level = -1;
  // Brotli's own default (11) is meant for compressing ahead of time and costs
  // about a CPU second per megabyte; on the fly we use a middle quality.
  int brotli_quality = 4;
  // zstd's default level.
  int zstd_level = 3;
};

// The coding to use for an accept-encoding value (all header values joined
// with ","): the acceptable coding with the highest q-value, ties broken in
// the order br, zstd, gzip, deflate. "*" stands for every coding not named;
// q=0 refuses a coding. Identity wins only when named with a higher q-value
// than every acceptable coding, or when no coding is acceptable.
Encoding choose_encoding(std::string_view accept_encoding);

// True when the answer may be compressed at all, whatever the client accepts
// and whatever the request method. Refuses 1xx, 204, 206
// and 304 answers, answers with content-range or content-encoding, bodies of
// known size below `min_size`, and the content types application/grpc,
// text/event-stream and image/* other than image/svg+xml.
bool is_compressible(const Response& response, const CompressionOptions& options = {});

// A compressor for one body. update() takes the next stretch of input and
// returns what is ready; with `flush` everything given so far is emitted, so
// a streamed chunk reaches the client without waiting for the next one.
// finish() ends the stream. Failures are texts (they mean a library fault or
// an exhausted memory, never bad input).
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual std::expected<std::string, std::string> update(std::string_view input, bool flush) = 0;
  virtual std::expected<std::string, std::string> finish() = 0;

  // REQUIRES: encoding != Encoding::identity.
  static std::expected<std::unique_ptr<Encoder>, std::string> create(
      Encoding encoding, const CompressionOptions& options = {});
};

// One-shot compression of a whole body.
std::expected<std::string, std::string> compress(Encoding encoding, std::string_view data,
                                                 const CompressionOptions& options = {});

// The layer: calls `next`, and when the answer is compressible (above) and the
// request is not HEAD, encodes it with choose_encoding(accept-encoding). A
// compressed answer gets content-encoding, loses content-length and
// accept-ranges, has a strong etag made weak, and a streamed body stays a
// stream of compressed chunks. Every compressible answer, compressed or not,
// gets "vary: accept-encoding".
Layer compression_layer(CompressionOptions options = {});

}  // namespace tallvane::http
