/*
 * Compresses response bodies with zlib, Brotli or zstd behind the Encoder interface. Control
 * starts in the layer's lambda: it runs the next handler, asks is_compressible about the answer,
 * joins the accept-encoding lines, lets choose_encoding pick a coding and gets an encoder from
 * Encoder::create. Whole bodies pass through update and finish in one go, while streamed ones are
 * wrapped so that chunks are compressed as they are pulled. The encoder classes keep their library
 * state across calls and loop in a private run() until the library has handed over its output;
 * init must succeed before update, and finish comes last.
 */
#include "http/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

namespace tallvane::http {

namespace {

// Size of the stack buffer that ZlibEncoder::run drains deflate into; more output than 65536 bytes
// just takes more rounds of its loop.
constexpr std::size_t kOutBlock = 64 * 1024;

// The media type without parameters, lower-cased.
std::string media_type(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole value, so "Text/HTML; charset=utf-8"
  // and "text/html" both end as "text/html".
  std::string out(trim_ows(content_type.substr(0, content_type.find(';'))));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- zlib (gzip and deflate) ----

class ZlibEncoder final : public Encoder {
 public:
  ZlibEncoder() = default;
  // zlib's internal state points back to its z_stream, so a stream_ copied to another address
  // would be refused by deflate.
  ZlibEncoder(const ZlibEncoder&) = delete;
  ZlibEncoder& operator=(const ZlibEncoder&) = delete;
  ~ZlibEncoder() override {
    // Only a stream that deflateInit2 has set up holds anything to release.
    if (initialised_) deflateEnd(&stream_);
  }

  std::optional<std::string> init(bool gzip, int level) {
    // 15 window bits; +16 asks zlib for the gzip wrapper instead of zlib's.
    const int rc =
        deflateInit2(&stream_, level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return "zlib init failed: " + std::to_string(rc);
    initialised_ = true;
    return std::nullopt;
  }

  // Collects the output of all slices in one string. The do loop runs once even for empty input,
  // so a flush without new data still reaches deflate.
  std::expected<std::string, std::string> update(std::string_view input, bool flush) override {
    std::string out;
    // avail_in is 32 bits wide; feed larger inputs in slices.
    do {
      // With a 32-bit unsigned int the limit is 2147483647, so a 3 GiB input goes in as 2147483647
      // and then 1073741825 bytes.
      const std::size_t slice = std::min<std::size_t>(input.size(), UINT_MAX / 2);
      // Only the last slice carries the flush; flushing earlier ones would cost compression and
      // gain nothing, as the caller gets all output at once.
      const bool last = slice == input.size();
      if (auto err = run(input.substr(0, slice), last && flush ? Z_SYNC_FLUSH : Z_NO_FLUSH, out)) {
        return std::unexpected(*err);
      }
      input.remove_prefix(slice);
    } while (!input.empty());
    return out;
  }

  std::expected<std::string, std::string> finish() override {
    std::string out;
    if (auto err = run({}, Z_FINISH, out)) return std::unexpected(*err);
    return out;
  }

 private:
  // The input fields are set once, because deflate advances next_in and avail_in itself, while the
  // output side starts afresh each round.
  std::optional<std::string> run(std::string_view input, int mode, std::string& out) {
    // zlib declares next_in without const, but deflate only reads through it, so the caller's data
    // stays unchanged.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    std::array<unsigned char, kOutBlock> buffer;
    while (true) {
      stream_.next_out = buffer.data();
      stream_.avail_out = static_cast<uInt>(buffer.size());
      const int rc = deflate(&stream_, mode);
      // Z_BUF_ERROR passes this test. It means no progress was possible, as when the round before
      // ended exactly on a full buffer, and outside Z_FINISH the last check then ends the loop
      // with nothing added.
      if (rc == Z_STREAM_ERROR) return std::string("zlib deflate failed");
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream_.avail_out);
      if (mode == Z_FINISH) {
        // A finish is complete only at Z_STREAM_END, once the trailer is out; until then deflate
        // needs more output space.
        if (rc == Z_STREAM_END) return std::nullopt;
        continue;
      }
      // Done when all input is taken and zlib did not fill the whole buffer.
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return std::nullopt;
    }
  }

  // Zeroing leaves zalloc, zfree and opaque null, which selects zlib's default allocator.
  z_stream stream_{};
  bool initialised_ = false;
};

// ---- Brotli ----

class BrotliEncoder final : public Encoder {
 public:
  // Null allocators select Brotli's default ones. A failed creation leaves state_ null, which init
  // turns into an error text.
  BrotliEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {}
  BrotliEncoder(const BrotliEncoder&) = delete;
  BrotliEncoder& operator=(const BrotliEncoder&) = delete;
  ~BrotliEncoder() override {
    if (state_ != nullptr) BrotliEncoderDestroyInstance(state_);
  }

  std::optional<std::string> init(int quality) {
    if (state_ == nullptr) return std::string("brotli init failed");
    // Must come before the first run(), since Brotli refuses parameter changes once compression
    // has begun.
    if (!BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality))) {
      return std::string("brotli quality refused");
    }
    return std::nullopt;
  }

  std::expected<std::string, std::string> update(std::string_view input, bool flush) override {
    std::string out;
    if (auto err = run(input, flush ? BROTLI_OPERATION_FLUSH : BROTLI_OPERATION_PROCESS, out)) {
      return std::unexpected(*err);
    }
    return out;
  }

  std::expected<std::string, std::string> finish() override {
    std::string out;
    if (auto err = run({}, BROTLI_OPERATION_FINISH, out)) return std::unexpected(*err);
    return out;
  }

 private:
  // Loops until the encoder has taken all input, holds no more output and, for a finish, has
  // closed the stream.
  std::optional<std::string> run(std::string_view input, BrotliEncoderOperation op,
                                 std::string& out) {
    std::size_t avail_in = input.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(input.data());
    while (true) {
      // With no output space offered, Brotli keeps its output internally until
      // BrotliEncoderTakeOutput fetches it, so no buffer is needed here.
      std::size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, nullptr,
                                       nullptr)) {
        return std::string("brotli compression failed");
      }
      // Zero asks for as much as is ready. The returned pointer is valid only until the next
      // encoder call, so the bytes are copied at once.
      std::size_t produced = 0;
      const uint8_t* data = BrotliEncoderTakeOutput(state_, &produced);
      out.append(reinterpret_cast<const char*>(data), produced);
      if (avail_in != 0 || BrotliEncoderHasMoreOutput(state_)) continue;
      if (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(state_)) continue;
      return std::nullopt;
    }
  }

  BrotliEncoderState* state_;
};

// ---- zstd ----

class ZstdEncoder final : public Encoder {
 public:
  ZstdEncoder() : ctx_(ZSTD_createCCtx()) {}
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;
  // zstd accepts a null context here, so a failed creation needs no guard.
  ~ZstdEncoder() override { ZSTD_freeCCtx(ctx_); }

  std::optional<std::string> init(int level) {
    if (ctx_ == nullptr) return std::string("zstd init failed");
    const std::size_t rc = ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) return std::string("zstd level refused: ") + ZSTD_getErrorName(rc);
    return std::nullopt;
  }

  std::expected<std::string, std::string> update(std::string_view input, bool flush) override {
    std::string out;
    if (auto err = run(input, flush ? ZSTD_e_flush : ZSTD_e_continue, out)) {
      return std::unexpected(*err);
    }
    return out;
  }

  std::expected<std::string, std::string> finish() override {
    std::string out;
    if (auto err = run({}, ZSTD_e_end, out)) return std::unexpected(*err);
    return out;
  }

 private:
  std::optional<std::string> run(std::string_view input, ZSTD_EndDirective mode, std::string& out) {
    // in.pos moves forward from round to round, so input already taken is not compressed twice.
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    while (true) {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      const std::size_t remaining = ZSTD_compressStream2(ctx_, &o, &in, mode);
      if (ZSTD_isError(remaining)) {
        return std::string("zstd compression failed: ") + ZSTD_getErrorName(remaining);
      }
      out.append(buffer.data(), o.pos);
      // For ZSTD_e_continue the return value is only a hint, so the loop ends when all input is
      // consumed, though some may stay buffered in ctx_. For flush and end it tells how much is
      // still held back, and zero means complete.
      if (mode == ZSTD_e_continue) {
        if (in.pos == in.size) return std::nullopt;
      } else if (remaining == 0) {
        return std::nullopt;
      }
    }
  }

  ZSTD_CCtx* ctx_;
};

// q-value in thousandths, or nullopt when the text is no valid q-value.
std::optional<int> parse_qvalue(std::string_view text) {
  text = trim_ows(text);
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int value = (text[0] - '0') * 1000;
  if (text.size() == 1) return value;
  // Five characters leave room for three decimals: "0.85" gives 0 + 8 * 100 + 5 * 10 = 850, and
  // "0." counts as 0.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    value += (c - '0') * scale;
    scale /= 10;
  }
  // Catches values such as "1.001" (1001), as only zeros may follow a leading 1.
  if (value > 1000) return std::nullopt;
  return value;
}

// Compares whole list elements, ignoring case, across all header lines of that name, so
// "accept-encoding-x" does not pass for "accept-encoding".
bool has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.get_all(name)) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      if (iequals(trim_ows(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Uses the first source that applies: the body itself, the stream's announced length, then a
// content-length header. A header that is not a plain number, such as "12x", counts as unknown,
// and is_compressible does not refuse unknown sizes.
std::optional<std::uint64_t> known_body_size(const Response& response) {
  if (!response.stream) return response.body.size();
  if (response.stream_length) return *response.stream_length;
  if (auto cl = response.headers.get("content-length")) {
    std::uint64_t n = 0;
    const auto v = trim_ows(*cl);
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && ptr == v.data() + v.size()) return n;
  }
  return std::nullopt;
}

// Wraps a streamed body so each upstream chunk leaves compressed and flushed.
BodyProducer compressing_stream(BodyProducer upstream, std::unique_ptr<Encoder> encoder) {
  struct State {
    BodyProducer upstream;
    std::unique_ptr<Encoder> encoder;
    bool done = false;
  };
  // Copies of the returned callable share this state and so advance the same upstream and encoder;
  // a State holding a unique_ptr could not be copied into each.
  auto state = std::make_shared<State>(State{std::move(upstream), std::move(encoder)});
  return [state]() -> std::optional<std::string> {
    // Never hand out an empty chunk: to a chunked writer it would mean the end.
    while (!state->done) {
      std::optional<std::string> chunk = state->upstream();
      if (!chunk) {
        // Set before finish, so the tail is the last chunk and neither upstream nor encoder is
        // called again.
        state->done = true;
        auto tail = state->encoder->finish();
        if (!tail || tail->empty()) return std::nullopt;
        return std::move(*tail);
      }
      // Skipped before update, so no flush is spent on a chunk without data.
      if (chunk->empty()) continue;
      auto out = state->encoder->update(*chunk, true);
      if (!out) {
        // Stop here: the client's decoder sees an unfinished stream and fails
        // rather than taking a cut body as whole.
        state->done = true;
        return std::nullopt;
      }
      if (!out->empty()) return std::move(*out);
    }
    return std::nullopt;
  };
}

}  // namespace

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::gzip:
      return "gzip";
    case Encoding::deflate:
      return "deflate";
    case Encoding::br:
      return "br";
    case Encoding::zstd:
      return "zstd";
    case Encoding::identity:
      break;
  }
  return "identity";
}

// Collects q-values into slots, then picks the best. For "gzip;q=0.8, *;q=0.5" the gzip slot holds
// 800 and star 500: br leads with 500, zstd ties and does not displace it, gzip wins with 800.
Encoding choose_encoding(std::string_view accept_encoding) {
  // Preference order for equal q-values.
  constexpr std::array<Encoding, 4> kOrder{Encoding::br, Encoding::zstd, Encoding::gzip,
                                           Encoding::deflate};
  // The fixed indices used below (0 br, 1 zstd, 2 gzip, 3 deflate) must follow kOrder; reordering
  // one without the other would credit q-values to the wrong coding.
  std::array<std::optional<int>, 4> named{};  // q per kOrder entry when named
  std::optional<int> star;
  std::optional<int> identity;

  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);

    const auto semi = element.find(';');
    const std::string_view coding = trim_ows(element.substr(0, semi));
    if (coding.empty()) continue;
    int q = 1000;
    bool valid = true;
    std::string_view params =
        semi == std::string_view::npos ? std::string_view{} : element.substr(semi + 1);
    while (!params.empty()) {
      const auto next = params.find(';');
      const std::string_view param = trim_ows(params.substr(0, next));
      // Advanced before the checks, so each continue below moves on to the next parameter and the
      // loop ends.
      params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
      const auto eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      if (!iequals(trim_ows(param.substr(0, eq)), "q")) continue;
      if (auto parsed = parse_qvalue(param.substr(eq + 1))) {
        q = *parsed;
      } else {
        valid = false;
      }
    }
    // A bad q drops the whole element and leaves the coding unnamed, so "*" may still speak for
    // it.
    if (!valid) continue;

    auto remember = [q](std::optional<int>& slot) {
      // Both gzip names share a slot, so "gzip;q=0.5, x-gzip" stays at 500.
      if (!slot) slot = q;  // the first mention counts
    };
    if (coding == "*") {
      remember(star);
    } else if (iequals(coding, "identity")) {
      remember(identity);
    } else if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
      remember(named[2]);
    } else if (iequals(coding, "br")) {
      remember(named[0]);
    } else if (iequals(coding, "zstd")) {
      remember(named[1]);
    } else if (iequals(coding, "deflate")) {
      remember(named[3]);
    }
  }

  Encoding best = Encoding::identity;
  int best_q = 0;
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    const int q = named[i] ? *named[i] : star.value_or(0);
    // Strictly greater keeps the earlier kOrder entry on a tie and never selects a coding with q
    // 0.
    if (q > best_q) {
      best_q = q;
      best = kOrder[i];
    }
  }
  if (best_q == 0) return Encoding::identity;
  // "gzip;q=0.5, identity" sets 1000 against 500 and sends the body plain, while "gzip, identity"
  // is a tie and yields gzip.
  if (identity && *identity > best_q) return Encoding::identity;
  return best;
}

bool is_compressible(const Response& response, const CompressionOptions& options) {
  const int s = response.status;
  if (s < 200 || s == 204 || s == 206 || s == 304) return false;
  // An encoded body must not be encoded again, and a content-range counts bytes that compression
  // would change.
  if (response.headers.has("content-encoding") || response.headers.has("content-range")) {
    return false;
  }
  if (auto size = known_body_size(response); size && *size < options.min_size) return false;
  if (auto ct = response.headers.get("content-type")) {
    const std::string type = media_type(*ct);
    // The '+' limits the prefix test to subtypes like "application/grpc+proto";
    // "application/grpc-web" is not matched.
    if (type == "application/grpc" || type.starts_with("application/grpc+")) return false;
    if (type == "text/event-stream") return false;
    if (type.starts_with("image/") && type != "image/svg+xml") return false;
  }
  return true;
}

// init belongs to the concrete classes and not to Encoder, so each case calls it before the
// pointer moves into out. A failed init is reported after the switch, and the destructor releases
// whatever had been set up.
std::expected<std::unique_ptr<Encoder>, std::string> Encoder::create(
    Encoding encoding, const CompressionOptions& options) {
  std::optional<std::string> err;
  std::unique_ptr<Encoder> out;
  switch (encoding) {
    case Encoding::gzip:
    case Encoding::deflate: {
      auto e = std::make_unique<ZlibEncoder>();
      err = e->init(encoding == Encoding::gzip, options.zlib_level);
      out = std::move(e);
      break;
    }
    case Encoding::br: {
      auto e = std::make_unique<BrotliEncoder>();
      err = e->init(options.brotli_quality);
      out = std::move(e);
      break;
    }
    case Encoding::zstd: {
      auto e = std::make_unique<ZstdEncoder>();
      err = e->init(options.zstd_level);
      out = std::move(e);
      break;
    }
    case Encoding::identity:
      return std::unexpected(std::string("identity has no encoder"));
  }
  if (err) return std::unexpected(*err);
  return out;
}

std::expected<std::string, std::string> compress(Encoding encoding, std::string_view data,
                                                 const CompressionOptions& options) {
  auto encoder = Encoder::create(encoding, options);
  if (!encoder) return std::unexpected(encoder.error());
  // No flush is needed, because finish follows directly and emits whatever the encoder still
  // holds.
  auto body = (*encoder)->update(data, false);
  if (!body) return body;
  auto tail = (*encoder)->finish();
  if (!tail) return tail;
  *body += *tail;
  return body;
}

Layer compression_layer(CompressionOptions options) {
  return [options](Request& request, const Next& next) -> Response {
    Response response = next(request);
    if (!is_compressible(response, options)) return response;
    // Comes before the HEAD and identity exits, so caches learn that the answer varies even when
    // this copy is sent plain.
    if (!has_token(response.headers, "vary", "accept-encoding") &&
        !has_token(response.headers, "vary", "*")) {
      response.headers.add("vary", "accept-encoding");
    }
    if (request.method == "HEAD") return response;

    // Repeated header lines form one list, and the first-mention rule of choose_encoding has to
    // see them together and in order.
    std::string accepted;
    for (std::string_view v : request.headers.get_all("accept-encoding")) {
      if (!accepted.empty()) accepted += ',';
      accepted += v;
    }
    const Encoding encoding = choose_encoding(accepted);
    if (encoding == Encoding::identity) return response;

    auto encoder = Encoder::create(encoding, options);
    if (!encoder) return response;  // cannot happen short of memory; send it plain
    if (response.stream) {
      response.stream = compressing_stream(std::move(response.stream), std::move(*encoder));
      // The compressed length is unknown until the stream ends, so the plain length must not be
      // announced.
      response.stream_length.reset();
    } else {
      // Both parts are built aside and response.body is replaced only when both succeeded, so a
      // failure returns the plain body with matching headers.
      auto body = (*encoder)->update(response.body, false);
      auto tail = body ? (*encoder)->finish() : body;
      if (!body || !tail) return response;
      response.body = std::move(*body) + *tail;
    }
    response.headers.set("content-encoding", encoding_name(encoding));
    response.headers.remove("content-length");
    // Offsets into the plain body do not fit the compressed bytes the client receives.
    response.headers.remove("accept-ranges");
    // A strong etag promises identical bytes, which no longer holds, so "v1" becomes W/"v1"; one
    // that is already weak stays as it is.
    if (auto etag = response.headers.get("etag"); etag && !etag->starts_with("W/")) {
      response.headers.set("etag", "W/" + std::string(*etag));
    }
    return response;
  };
}

}  // namespace tallvane::http
