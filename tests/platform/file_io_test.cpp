#include "platform/file_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace
}  // namespace tallvane::platform
