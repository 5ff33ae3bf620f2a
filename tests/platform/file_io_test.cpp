#include "platform/file_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"

namespace tallvane::platform {
namespace {

TEST(FileIo, WriteAllOutlastsShortWritesAndReportsErrno) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // Far more than a pipe holds: the writes come back short until the reader drains it.
  const std::string sent(1 << 20, 'x');
  std::string received;
  std::thread drain([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) received.append(buf, n);
  });
  EXPECT_TRUE(write_all(writer.get(), sent));
  writer.reset();
  drain.join();
  EXPECT_EQ(received, sent);

  EXPECT_FALSE(write_all(-1, "x"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(write_all(-1, ""));  // nothing to write touches nothing
}

TEST(FileIo, ReadFileGivesEveryByteOrTheSystemsReason) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tallvane-file-io-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Zero bytes inside, and larger than any first guess of a buffer.
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(dir / "data.bin", std::ios::binary) << bytes;
  std::ofstream(dir / "empty.bin", std::ios::binary);

  EXPECT_EQ(read_file(dir / "data.bin"), bytes);
  EXPECT_EQ(read_file(dir / "empty.bin"), "");
  // Files whose size the system does not know in advance are read to the end.
  const auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);

  EXPECT_EQ(read_file(dir / "missing.bin").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir).error(), std::errc::is_a_directory);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tallvane::platform
