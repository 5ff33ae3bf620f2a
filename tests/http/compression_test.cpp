#include "http/compression.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <vector>

namespace tallvane::http {
namespace {

// ---- decoders, straight on the libraries ----

std::optional<std::string> inflate_all(std::string_view data, int window_bits) {
  z_stream s{};
  if (inflateInit2(&s, window_bits) != Z_OK) return std::nullopt;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> unbrotli(std::string_view data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t avail_in = data.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
  std::string out;
  BrotliDecoderResult rc;
  do {
    uint8_t buf[4096];
    std::size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> unzstd(std::string_view data) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string out;
  std::size_t rc = 1;
  while (in.pos < in.size) {
    char buf[4096];
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(rc)) break;
    out.append(buf, o.pos);
  }
  // Drain what is still buffered.
  while (!ZSTD_isError(rc) && rc != 0) {
    char buf[4096];
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(rc) || o.pos == 0) break;
    out.append(buf, o.pos);
  }
  ZSTD_freeDCtx(ctx);
  if (ZSTD_isError(rc) || rc != 0) return std::nullopt;  // 0: a whole frame ended
  return out;
}

std::optional<std::string> decode(Encoding e, std::string_view data) {
  switch (e) {
    case Encoding::gzip:
      return inflate_all(data, 15 + 16);
    case Encoding::deflate:
      return inflate_all(data, 15);
    case Encoding::br:
      return unbrotli(data);
    case Encoding::zstd:
      return unzstd(data);
    case Encoding::identity:
      return std::string(data);
  }
  return std::nullopt;
}

std::string sample_text(std::size_t size) {
  std::string s;
  const std::string_view words = "Grootboek journaal boeking BTW-aangifte privé € 100,00; ";
  while (s.size() < size) s += words;
  s.resize(size);
  return s;
}

constexpr Encoding kAll[] = {Encoding::gzip, Encoding::deflate, Encoding::br, Encoding::zstd};

TEST(ChooseEncoding, FollowsQValuesAndPreferences) {
  struct Case {
    std::string accept;
    Encoding expected;
  };
  const std::vector<Case> cases = {
      {"", Encoding::identity},
      {"gzip", Encoding::gzip},
      {"GZip", Encoding::gzip},
      {"x-gzip", Encoding::gzip},
      {"deflate", Encoding::deflate},
      {"zstd", Encoding::zstd},
      {"gzip, deflate, br, zstd", Encoding::br},
      {"gzip, deflate, zstd", Encoding::zstd},
      {"gzip, deflate", Encoding::gzip},
      {"gzip;q=0.5, br;q=0.4", Encoding::gzip},
      {" br ; q=0.5 , gzip;q=0.6", Encoding::gzip},
      {"zstd;q=1.0, br;q=0.999", Encoding::zstd},
      {"gzip;q=0.001", Encoding::gzip},
      {"gzip;q=0", Encoding::identity},
      {"gzip;q=0.000", Encoding::identity},
      {"gzip;q=2", Encoding::identity},  // invalid q-value: element ignored
      {"gzip;q=0.5x, deflate", Encoding::deflate},
      {"*", Encoding::br},
      {"*;q=0", Encoding::identity},
      {"br;q=0, *", Encoding::zstd},
      {"br;q=0, zstd;q=0, *;q=0.3, gzip;q=0.2", Encoding::deflate},
      {"identity", Encoding::identity},
      {"identity;q=0", Encoding::identity},
      {"gzip;q=0.5, identity;q=0.8", Encoding::identity},
      {"gzip;q=0.5, identity;q=0.5", Encoding::gzip},
      {"compress, unknown", Encoding::identity},
      {"gzip;level=9", Encoding::gzip},
      {",,gzip,,", Encoding::gzip},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_encoding(c.accept), c.expected) << "'" << c.accept << "'";
  }
}

TEST(Compress, EveryEncodingRoundTrips) {
  for (const std::size_t size : {0u, 1u, 31u, 1000u, 300000u}) {
    const std::string text = sample_text(size);
    for (Encoding e : kAll) {
      auto packed = compress(e, text);
      ASSERT_TRUE(packed.has_value()) << encoding_name(e);
      auto back = decode(e, *packed);
      ASSERT_TRUE(back.has_value()) << encoding_name(e) << " size " << size;
      EXPECT_EQ(*back, text) << encoding_name(e) << " size " << size;
      if (size >= 1000) {
        EXPECT_LT(packed->size(), size / 2) << encoding_name(e);
      }
    }
  }
}

// What a decoder can make of an unfinished stream: the bytes flushed so far.
std::string decode_prefix(Encoding e, std::string_view data) {
  std::string out;
  char buf[4096];
  if (e == Encoding::gzip || e == Encoding::deflate) {
    z_stream s{};
    inflateInit2(&s, e == Encoding::gzip ? 15 + 16 : 15);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      s.next_out = reinterpret_cast<Bytef*>(buf);
      s.avail_out = sizeof buf;
      rc = inflate(&s, Z_SYNC_FLUSH);
      out.append(buf, sizeof buf - s.avail_out);
      if (s.avail_in == 0 && s.avail_out != 0) break;
    }
    inflateEnd(&s);
  } else if (e == Encoding::br) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t avail_in = data.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
    BrotliDecoderResult rc;
    do {
      std::size_t avail_out = sizeof buf;
      auto* next_out = reinterpret_cast<uint8_t*>(buf);
      rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(buf, sizeof buf - avail_out);
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
  } else if (e == Encoding::zstd) {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (true) {
      ZSTD_outBuffer o{buf, sizeof buf, 0};
      const std::size_t rc = ZSTD_decompressStream(ctx, &o, &in);
      out.append(buf, o.pos);
      if (ZSTD_isError(rc) || (in.pos == in.size && o.pos < o.size)) break;
    }
    ZSTD_freeDCtx(ctx);
  }
  return out;
}

TEST(Compress, AFlushedChunkCanBeDecodedBeforeTheStreamEnds) {
  for (Encoding e : kAll) {
    auto encoder = Encoder::create(e);
    ASSERT_TRUE(encoder.has_value());
    auto first = (*encoder)->update("eerste stuk, ", true);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(decode_prefix(e, *first), "eerste stuk, ") << encoding_name(e);
    auto second = (*encoder)->update("tweede stuk", true);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(decode_prefix(e, *first + *second), "eerste stuk, tweede stuk") << encoding_name(e);
  }
}

Response text_response(std::string body, std::string_view type = "text/plain; charset=utf-8") {
  return Response::text(200, std::move(body), type);
}

Response run_layer(const Response& answer, std::string method = "GET",
                   std::string accept = "gzip") {
  Request req;
  req.method = std::move(method);
  req.path = "/x";
  if (!accept.empty()) req.headers.set("accept-encoding", accept);
  const Layer layer = compression_layer();
  return layer(req, [&](Request&) { return answer; });
}

TEST(CompressionLayer, SkipRules) {
  struct Case {
    std::string name;
    Response response;
    std::string method;
    bool compressed;
    bool vary;
  };
  auto with = [](Response r, std::string_view header, std::string_view value) {
    r.headers.set(header, value);
    return r;
  };
  auto with_status = [](Response r, int status) {
    r.status = status;
    return r;
  };
  auto streamed = [](std::string_view type, std::optional<std::uint64_t> length) {
    Response r;
    r.headers.set("content-type", type);
    auto left = std::make_shared<int>(3);
    r.stream = [left]() -> std::optional<std::string> {
      if ((*left)-- <= 0) return std::nullopt;
      return sample_text(100);
    };
    r.stream_length = length;
    return r;
  };
  const std::string big = sample_text(200);
  const std::vector<Case> cases = {
      {"plain text", text_response(big), "GET", true, true},
      {"31 bytes", text_response(sample_text(31)), "GET", false, false},
      {"32 bytes", text_response(sample_text(32)), "GET", true, true},
      {"png", text_response(big, "image/png"), "GET", false, false},
      {"jpeg with params", text_response(big, "IMAGE/JPEG; q=1"), "GET", false, false},
      {"svg", text_response(big, "image/svg+xml"), "GET", true, true},
      {"event stream", streamed("text/event-stream", std::nullopt), "GET", false, false},
      {"grpc", text_response(big, "application/grpc"), "GET", false, false},
      {"grpc+proto", text_response(big, "application/grpc+proto"), "GET", false, false},
      {"already encoded", with(text_response(big), "content-encoding", "br"), "GET", false, false},
      {"content-range", with(text_response(big), "content-range", "bytes 0-199/999"), "GET", false,
       false},
      {"206", with_status(text_response(big), 206), "GET", false, false},
      {"304", with_status(text_response(big), 304), "GET", false, false},
      {"204", with_status(text_response(big), 204), "GET", false, false},
      {"HEAD", text_response(big), "HEAD", false, true},
      {"404 with a body", with_status(text_response(big), 404), "GET", true, true},
      {"stream of unknown length", streamed("text/csv", std::nullopt), "GET", true, true},
      {"stream of 10 bytes", streamed("text/csv", 10), "GET", false, false},
      {"stream of 300 bytes", streamed("text/csv", 300), "GET", true, true},
      {"no content type", with(Response::empty(200), "x", "y"), "GET", false, false},
  };
  for (const auto& c : cases) {
    Response r = run_layer(c.response, c.method);
    EXPECT_EQ(r.headers.has("content-encoding") &&
                  c.response.headers.get("content-encoding") != r.headers.get("content-encoding"),
              c.compressed)
        << c.name;
    EXPECT_EQ(r.headers.get("vary") == std::optional<std::string_view>("accept-encoding"), c.vary)
        << c.name;
  }
  // An empty body with no content type is small; a large one without a type compresses.
  Response untyped;
  untyped.body = big;
  EXPECT_EQ(run_layer(untyped).headers.get("content-encoding"), "gzip");
}

TEST(CompressionLayer, CompressedBodiesDecodeToTheOriginalForEveryEncoding) {
  const std::string text = sample_text(5000);
  for (Encoding e : kAll) {
    Response answer = text_response(text);
    answer.headers.set("content-length", std::to_string(text.size()));
    answer.headers.set("accept-ranges", "bytes");
    answer.headers.set("etag", "\"v7\"");
    Response r = run_layer(answer, "GET", std::string(encoding_name(e)));
    EXPECT_EQ(r.headers.get("content-encoding"), encoding_name(e));
    EXPECT_FALSE(r.headers.has("content-length"));
    EXPECT_FALSE(r.headers.has("accept-ranges"));
    EXPECT_EQ(r.headers.get("etag"), "W/\"v7\"");
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(decode(e, r.body), text) << encoding_name(e);
  }
}

TEST(CompressionLayer, StreamedBodiesStayStreamsOfCompressedChunks) {
  std::vector<std::string> chunks_in;
  for (int i = 0; i < 5; ++i) chunks_in.push_back(sample_text(70000 + i));
  chunks_in.insert(chunks_in.begin() + 2, "");  // an empty upstream chunk must not end the body
  std::string whole;
  for (const auto& p : chunks_in) whole += p;

  for (Encoding e : kAll) {
    Response answer;
    answer.headers.set("content-type", "text/csv; charset=utf-8");
    auto next = std::make_shared<std::size_t>(0);
    answer.stream = [chunks_in, next]() -> std::optional<std::string> {
      if (*next >= chunks_in.size()) return std::nullopt;
      return chunks_in[(*next)++];
    };
    answer.stream_length = whole.size();

    Response r = run_layer(answer, "GET", std::string(encoding_name(e)));
    ASSERT_TRUE(r.stream) << encoding_name(e);
    EXPECT_FALSE(r.stream_length.has_value());
    std::string packed;
    int chunks = 0;
    while (auto chunk = r.stream()) {
      EXPECT_FALSE(chunk->empty()) << encoding_name(e);
      packed += *chunk;
      ++chunks;
    }
    EXPECT_GE(chunks, 5) << encoding_name(e);  // one or more per upstream chunk
    EXPECT_FALSE(r.stream().has_value());
    EXPECT_EQ(decode(e, packed), whole) << encoding_name(e);
  }
}

TEST(CompressionLayer, NoAcceptableEncodingLeavesTheBodyButSetsVary) {
  const std::string text = sample_text(500);
  for (const char* accept : {"", "identity", "gzip;q=0", "compress"}) {
    Response r = run_layer(text_response(text), "GET", accept);
    EXPECT_FALSE(r.headers.has("content-encoding")) << accept;
    EXPECT_EQ(r.body, text);
    EXPECT_EQ(r.headers.get("vary"), "accept-encoding");
  }
  Response existing = text_response(text);
  existing.headers.set("vary", "origin");
  Response r = run_layer(existing);
  EXPECT_EQ(r.headers.get_all("vary"),
            (std::vector<std::string_view>{"origin", "accept-encoding"}));
  Response already = text_response(text);
  already.headers.set("vary", "Origin, Accept-Encoding");
  EXPECT_EQ(run_layer(already).headers.get_all("vary").size(), 1u);
}

}  // namespace
}  // namespace tallvane::http
