// The finished files being downloaded are bounded in all, in bytes on disk,
// for a caller who holds another: a download past the bound lets its file go
// and is answered 503 "error.download.busy" with retry-after; a caller's
// only download always fits (but for the disk's reserve), and the bytes come
// back as soon as a download's answer is let go.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "api/admission/caller_places.hpp"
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

// The caller of a request without a session or key: its address.
const std::string kCaller = "ip:";

// A build reserves what the last build of the same file held: one that would
// not fit beside another file of the same caller's is refused before it
// begins; a build of another file reserves nothing at first.
TEST(DownloadBytes, ABuildBeginsOnlyWithRoomForWhatTheLastBuildOfItsFileHeld) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  AppState state;
  state.download_bytes = std::make_shared<DownloadBytes>(3 * kMiB);
  http::Request request;
  request.path = "/api/v1/xaf/export";
  request.query = "company_id=a&year=2026";
  {
    auto first = enter_export_download(state, request);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(state.download_bytes->held(), 0u) << "no build of it before: nothing reserved";
    EXPECT_TRUE(first->disk_meter()(2 * kMiB));
  }
  EXPECT_EQ(state.download_bytes->held(), 0u);
  auto reading = state.download_bytes->enter(kCaller, 2 * kMiB);
  ASSERT_NE(reading, nullptr);

  // His 2 MiB read and the 2 MiB the file's last build held would pass
  // 3 MiB: refused before it begins.
  auto refused = enter_export_download(state, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_NE(refused.error().body.find(R"("error_key":"error.download.busy")"), std::string::npos)
      << refused.error().body;
  EXPECT_EQ(refused.error().headers.get("retry-after").value_or(""), "30");
  EXPECT_EQ(state.download_bytes->held(), 2 * kMiB);

  // Another company's file has had no build: it reserves nothing.
  http::Request other = request;
  other.query = "company_id=b&year=2026";
  auto small = enter_export_download(state, other);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(state.download_bytes->held(), 2 * kMiB);
  small = std::unexpected(http::Response());

  // Once his file is read, the build begins and holds its room until done.
  reading.reset();
  auto building = enter_export_download(state, request);
  ASSERT_TRUE(building.has_value());
  EXPECT_EQ(state.download_bytes->held(), 2 * kMiB);
  building->build.reset();
  EXPECT_EQ(state.download_bytes->held(), 0u);
}

// A build counts as all it has on disk while it writes (its file so far and
// what it writes on the way, as an archive's entries beside the archive):
// past the bound beside another file of its caller's it is stopped and
// answered busy, and the next build of the file reserves what it held at most.
TEST(DownloadBytes, ABuildCountsAllItWritesAndHandsItsFileOver) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  AppState state;
  state.download_bytes = std::make_shared<DownloadBytes>(5 * kMiB);
  const http::Request request;
  auto reading = state.download_bytes->enter(kCaller, kMiB);
  ASSERT_NE(reading, nullptr);

  auto building = enter_export_download(state, request);
  ASSERT_TRUE(building.has_value());
  const auto meter = building->disk_meter();
  EXPECT_TRUE(meter(kMiB / 2));
  EXPECT_EQ(state.download_bytes->held(), kMiB + kMiB / 2);
  EXPECT_TRUE(meter(3 * kMiB)) << "an entry's copy beside the growing archive";
  EXPECT_EQ(state.download_bytes->held(), 4 * kMiB);
  EXPECT_EQ(state.download_bytes->enter(kCaller, 2 * kMiB), nullptr)
      << "the build's bytes on disk were not counted";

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

  // The next build of it reserves the 3 MiB the last one held.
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

// Slow readers' files are theirs: however many callers each read one, a
// caller who holds none still has his (bounded by the disk alone), while a
// caller's second file meets the bound in all.
TEST(DownloadBytes, ACallerWhoHoldsNoFileHasHisBesideManySlowReaders) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::uint64_t disk_free = 64 * 1024 * kMiB;
  DownloadBytes bytes(3 * kMiB, [&disk_free] { return std::optional(disk_free); });
  std::vector<std::shared_ptr<void>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(bytes.enter("user:reader" + std::to_string(i), 2 * kMiB));
    ASSERT_NE(slow.back(), nullptr) << "reader " << i;
  }
  EXPECT_EQ(bytes.held(), 12 * kMiB);
  EXPECT_EQ(bytes.held_by("user:reader0"), 2 * kMiB);

  // Another company's person: his file, and his build.
  auto his = bytes.enter("user:other", kMiB);
  EXPECT_NE(his, nullptr);
  his.reset();
  auto room = bytes.begin_build("user:other", "audit-file-of-b");
  ASSERT_NE(room, nullptr);
  EXPECT_TRUE(room->cover(8 * kMiB)) << "a lone build is bounded by the disk only";
  room.reset();

  // A reader's second file meets the bound in all.
  EXPECT_EQ(bytes.enter("user:reader0", kMiB), nullptr);

  // The disk keeps its reserve: a lone file that would eat into it waits.
  disk_free = kDiskReserve + kMiB;
  EXPECT_EQ(bytes.enter("user:late", 2 * kMiB), nullptr);
  EXPECT_NE(bytes.enter("user:late", kMiB / 2), nullptr);
  slow.clear();
  EXPECT_EQ(bytes.held(), 0u);
}

// The export builds' places keep the order of those refused: a place let go
// goes to the caller refused first and due back, not to a later asker.
TEST(DownloadBytes, AFreedBuildPlaceIsKeptForTheCallerRefusedFirst) {
  auto places = new_export_builds();
  std::vector<std::shared_ptr<void>> held;
  for (int i = 0; i < static_cast<int>(kExportBuildsAtOnce); ++i) {
    auto entered = places->enter("user:holder" + std::to_string(i));
    ASSERT_TRUE(entered);
    held.push_back(std::move(entered.place));
  }
  EXPECT_FALSE(places->enter("user:first"));
  EXPECT_FALSE(places->enter("user:second"));
  held.erase(held.begin());
  EXPECT_FALSE(places->enter("user:second")) << "the freed place went past the first refused";
  EXPECT_FALSE(places->enter("user:newcomer"));
  auto first = places->enter("user:first");
  ASSERT_TRUE(first) << "the first refused found his place taken";
  first.place.reset();
  auto second = places->enter("user:second");
  EXPECT_TRUE(second);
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
