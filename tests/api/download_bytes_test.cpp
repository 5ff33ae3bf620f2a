// The finished files being downloaded are bounded in all, in bytes on disk:
// a download past the bound lets its file go and is answered 503
// "error.download.busy" with retry-after; a download alone always fits, and
// the bytes come back as soon as a download's answer is let go.
#include <gtest/gtest.h>

#include <string>

#include "api/app_state.hpp"
#include "api/download_bytes.hpp"
#include "api/handler_support.hpp"
#include "platform/file_io.hpp"

namespace tallvane::api {
namespace {

platform::UniqueFd file_of(std::uint64_t bytes) {
  auto fd = platform::unnamed_temp_file();
  EXPECT_TRUE(fd.has_value());
  if (!fd) return platform::UniqueFd();
  EXPECT_TRUE(platform::write_all(fd->get(), std::string(bytes, 'd')));
  return std::move(*fd);
}

TEST(DownloadBytes, DownloadsPastTheBoundInAllAreRefusedWithRetryAfter) {
  AppState state;
  state.download_bytes = std::make_shared<DownloadBytes>(3 * 1024 * 1024);
  std::optional<http::Response> first =
      finished_file_answer(state, file_of(2 * 1024 * 1024), 2 * 1024 * 1024, nullptr);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(state.download_bytes->held(), 2u * 1024 * 1024);

  const http::Response refused =
      finished_file_answer(state, file_of(2 * 1024 * 1024), 2 * 1024 * 1024, nullptr);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find(R"("error_key":"error.download.busy")"), std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find(R"("limit_mb":"3")"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.headers.get("retry-after").value_or(""), "30");
  EXPECT_EQ(state.download_bytes->held(), 2u * 1024 * 1024);

  // A small one still fits beside it.
  const http::Response small = finished_file_answer(state, file_of(1024), 1024, nullptr);
  EXPECT_EQ(small.status, 200);

  // The first download is done: its bytes are free again.
  first.reset();
  EXPECT_EQ(state.download_bytes->held(), 1024u);
  const http::Response again =
      finished_file_answer(state, file_of(2 * 1024 * 1024), 2 * 1024 * 1024, nullptr);
  EXPECT_EQ(again.status, 200);
}

// A build counts as the largest file seen while it writes its own: one that
// would not fit beside the files being read is refused before it begins.
TEST(DownloadBytes, ABuildBeginsOnlyWithRoomForItsFile) {
  AppState state;
  state.download_bytes = std::make_shared<DownloadBytes>(3 * 1024 * 1024);
  const http::Request request;
  std::optional<http::Response> reading =
      finished_file_answer(state, file_of(2 * 1024 * 1024), 2 * 1024 * 1024, nullptr);
  ASSERT_EQ(reading->status, 200);

  // 2 MiB read and 2 MiB to be built would pass 3 MiB: the bound is not
  // full, but the build is refused all the same.
  auto refused = enter_export_download(state, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_NE(refused.error().body.find(R"("error_key":"error.download.busy")"), std::string::npos)
      << refused.error().body;
  EXPECT_EQ(refused.error().headers.get("retry-after").value_or(""), "30");
  EXPECT_EQ(state.download_bytes->held(), 2u * 1024 * 1024);

  // Once it is read, a build begins and holds its room until it is done.
  reading.reset();
  auto building = enter_export_download(state, request);
  ASSERT_TRUE(building.has_value());
  EXPECT_EQ(state.download_bytes->held(), 2u * 1024 * 1024);
  auto second = enter_export_download(state, request);
  EXPECT_FALSE(second.has_value()) << "two builds of 2 MiB were begun within 3 MiB";
  building->build.reset();
  EXPECT_EQ(state.download_bytes->held(), 0u);
  const http::Response built =
      finished_file_answer(state, file_of(2 * 1024 * 1024), 2 * 1024 * 1024, nullptr);
  EXPECT_EQ(built.status, 200);
}

TEST(DownloadBytes, ADownloadAloneAlwaysFits) {
  DownloadBytes bytes(1024);
  auto big = bytes.enter(10 * 1024);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(bytes.enter(1), nullptr);
  big.reset();
  EXPECT_EQ(bytes.held(), 0u);
  EXPECT_NE(bytes.enter(1), nullptr);
}

}  // namespace
}  // namespace tallvane::api
