// What a server killed outright leaves in its temporary folder (spooled
// request bodies, a half-built export archive) is removed by the next start
// of the same database, and only that: another server sharing the system's
// temporary folder keeps its files.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/server_folder.hpp"
#include "support/tallvane_process.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;

class TempFolderSweepTest : public testing::ServerFolderTest {
 protected:
  testing::ProcessOptions options_with_tmp() const {
    testing::ProcessOptions o = options();
    o.env["TMPDIR"] = tmp_.string();
    return o;
  }
  std::unique_ptr<testing::TallvaneProcess> serve_with_tmp() {
    auto server = std::make_unique<testing::TallvaneProcess>(options_with_tmp());
    EXPECT_TRUE(server->wait_for_log("Server listening on")) << server->log();
    return server;
  }
  // The folders named like a server's own in the shared temporary folder.
  std::vector<fs::path> server_folders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && name.starts_with("tallvane-") && name.size() == 9 + 16) {
        out.push_back(entry.path());
      }
    }
    return out;
  }
  static void write(const fs::path& file, std::size_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(bytes, 'k');
  }

  void SetUp() override {
    ServerFolderTest::SetUp();
    tmp_ = root_.mkdir("shared-tmp");
  }
  fs::path tmp_;
};

TEST_F(TempFolderSweepTest, AStartRemovesWhatAKilledServerOfItsDatabaseLeftAndNothingElse) {
  fs::path own;
  {
    auto first = serve_with_tmp();
    ASSERT_TRUE(first);
    const auto folders = server_folders();
    ASSERT_EQ(folders.size(), 1u) << "the server made no temporary folder of its own";
    own = folders.front();
    // What a server killed during two uploads and a bundle build leaves.
    write(own / "tallvane_body_a1b2c3", 1 << 20);
    write(own / "tallvane_body_d4e5f6", 4096);
    write(own / "tallvane-zip-g7h8i9" / "archive.zip", 1 << 20);
    ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    first->wait_exit(std::chrono::seconds(20));
  }
  // Another server's, beside it in the same shared folder.
  const fs::path other = tmp_ / "tallvane-0123456789abcdef";
  write(other / "tallvane_body_zz9999", 4096);
  write(other / "tallvane-zip-yy8888" / "archive.zip", 4096);
  write(tmp_ / "tallvane_body_xx7777", 4096);

  auto second = serve_with_tmp();
  ASSERT_TRUE(second);
  ASSERT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(fs::is_empty(own)) << (fs::directory_iterator(own)->path().string());
  EXPECT_TRUE(fs::exists(other / "tallvane_body_zz9999"));
  EXPECT_TRUE(fs::exists(other / "tallvane-zip-yy8888" / "archive.zip"));
  EXPECT_TRUE(fs::exists(tmp_ / "tallvane_body_xx7777"));
  EXPECT_NE(second->new_log().find("an earlier server left"), std::string::npos)
      << second->new_log();
  EXPECT_EQ(second->stop(), 0) << second->log() << second->standard_error();
}

}  // namespace
}  // namespace tallvane::web
