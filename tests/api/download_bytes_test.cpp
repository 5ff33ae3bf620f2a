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

// A build counts as all it has on disk while it writes (its file so far and
// what it writes on the way, as an archive's entries beside the archive),
// not only as the largest file seen: past the bound it is stopped and
// answered busy, and the next build reserves what it held at most.
TEST(DownloadBytes, ABuildCountsAllItWritesAndHandsItsFileOver) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  AppState state;
  state.download_bytes = std::make_shared<DownloadBytes>(5 * kMiB);
  const http::Request request;
  std::optional<http::Response> reading =
      finished_file_answer(state, file_of(kMiB), kMiB, nullptr);
  ASSERT_EQ(reading->status, 200);

  auto building = enter_export_download(state, request);
  ASSERT_TRUE(building.has_value());
  EXPECT_EQ(state.download_bytes->held(), 2 * kMiB) << "reserved: the largest file seen";
  const auto meter = building->disk_meter();
  EXPECT_TRUE(meter(kMiB / 2)) << "within its reservation";
  EXPECT_EQ(state.download_bytes->held(), 2 * kMiB);
  EXPECT_TRUE(meter(3 * kMiB)) << "an entry's copy beside the growing archive";
  EXPECT_EQ(state.download_bytes->held(), 4 * kMiB);
  const http::Response beside = finished_file_answer(state, file_of(2 * kMiB), 2 * kMiB, nullptr);
  EXPECT_EQ(beside.status, 503) << "the build's bytes on disk were not counted";

  // Past the bound beside the file being read: stopped, and answered busy.
  EXPECT_FALSE(meter(5 * kMiB));
  EXPECT_FALSE(meter(kMiB)) << "a refused build stays refused";
  EXPECT_EQ(state.download_bytes->held(), 4 * kMiB);
  const http::Response stopped =
      building->build_failed(state, storage::DomainError::storage("zip write: no room"));
  EXPECT_EQ(stopped.status, 503);
  EXPECT_NE(stopped.body.find(R"("error_key":"error.download.busy")"), std::string::npos)
      << stopped.body;
  EXPECT_EQ(stopped.headers.get("retry-after").value_or(""), "30");
  building = std::unexpected(http::Response());
  EXPECT_EQ(state.download_bytes->held(), kMiB);

  // The next build reserves the 3 MiB the last one held (more than any
  // file seen): beside 1 MiB read, another such build does not begin.
  auto next = enter_export_download(state, request);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(state.download_bytes->held(), 4 * kMiB);
  EXPECT_FALSE(enter_export_download(state, request).has_value());

  // Its finished file of 1 MiB takes its bytes from the room, never twice.
  std::optional<http::Response> built = finished_file_answer(
      state, file_of(kMiB), kMiB, std::move(next->download), next->room.lock());
  ASSERT_EQ(built->status, 200);
  next->build.reset();
  EXPECT_EQ(state.download_bytes->held(), 2 * kMiB);
  built.reset();
  reading.reset();
  EXPECT_EQ(state.download_bytes->held(), 0u);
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
