// A test of the real `tallvane` executable over a database file of its own:
// a folder with work/ and work/data/tallvane.db, the options that start the
// server there on a free loopback port, and a direct connection to the file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/db.hpp"
#include "support/http_client.hpp"
#include "support/tallvane_process.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::testing {

class ServerFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_.mkdir("work");
    db_file_ = work_ / "data" / "tallvane.db";
  }
  ProcessOptions options() const {
    return ProcessOptions{
        tallvane_binary(),
        work_,
        {{"PORT", std::to_string(port_)}, {"DATABASE_URL", "sqlite:" + db_file_.string()}},
        db_file_.parent_path() / "tallvane.log"};
  }
  // Starts the server and waits until it serves. The start says it listens
  // before it binds: when another process took the port meanwhile, the start
  // ends at once, and the server is started again on another free port.
  std::unique_ptr<TallvaneProcess> serve() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto server = std::make_unique<TallvaneProcess>(options(), descriptor_limit_);
      EXPECT_TRUE(server->wait_for_log("Server listening on")) << server->log();
      if (server->wait_exit(std::chrono::seconds(1)) == -1 && wait_for_port(port_)) {
        return server;
      }
      port_ = free_loopback_port();
    }
    ADD_FAILURE() << "the server did not start serving";
    return nullptr;
  }
  std::unique_ptr<storage::Connection> open_db() const {
    auto conn = storage::Connection::open(db_file_.string());
    EXPECT_TRUE(conn) << conn.error().display();
    return std::move(*conn);
  }
  // The one number `sql` answers, or -1.
  std::int64_t count_rows(std::string_view sql) const {
    auto conn = open_db();
    auto row = conn->query_one(sql);
    return row && row->has_value() ? (*row)->int64(0) : -1;
  }

  TempDir root_;
  std::filesystem::path work_;
  std::filesystem::path db_file_;
  std::uint16_t port_ = free_loopback_port();
  // The open-file limit (soft, hard) the server starts with; the test's own when unset.
  std::optional<DescriptorLimit> descriptor_limit_;
};

}  // namespace tallvane::testing
