// Two server processes on one database file: the fixture of the tests that
// show a write happens once across processes. SetUp starts the server once so
// it makes, migrates and seeds the database, then signs an administrator in
// (`token_`); a test seeds what it needs through `open_db()` and starts both
// servers with `start_both()`. Header-only: the server's path is known to the
// test programs, not to the support library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "storage/db.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/tallvane_process.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::testing {

class SharedDatabaseServers : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_.mkdir("work");
    db_file_ = work_ / "data" / "tallvane.db";
    // First start: the server makes, migrates and seeds its database.
    TallvaneProcess first(options(ports_[0]));
    ASSERT_TRUE(first.wait_for_log("Server listening on"))
        << first.log() << first.standard_error();
    ASSERT_EQ(first.stop(), 0);
    auto conn = open_db();
    ASSERT_TRUE(conn);
    token_ = add_admin_session(*conn);
  }

  ProcessOptions options(std::uint16_t port) const {
    return ProcessOptions{
        tallvane_binary(),
        work_,
        {{"PORT", std::to_string(port)}, {"DATABASE_URL", "sqlite:" + db_file_.string()}},
        db_file_.parent_path() / "tallvane.log"};
  }

  std::unique_ptr<storage::Connection> open_db() const {
    auto conn = storage::Connection::open(db_file_.string());
    EXPECT_TRUE(conn) << conn.error().display();
    return conn ? std::move(*conn) : nullptr;
  }

  // The first column of the first row, or -1 when the query fails.
  std::int64_t count_rows(std::string_view sql) const {
    auto conn = open_db();
    if (!conn) return -1;
    auto row = conn->query_one(sql);
    return row && row->has_value() ? (*row)->int64(0) : -1;
  }

  // Both servers listening; the caller keeps them alive.
  void start_both(std::unique_ptr<TallvaneProcess>& one, std::unique_ptr<TallvaneProcess>& two) {
    one = std::make_unique<TallvaneProcess>(options(ports_[0]));
    two = std::make_unique<TallvaneProcess>(options(ports_[1]));
    ASSERT_TRUE(one->wait_for_log("Server listening on"))
        << one->new_log() << one->standard_error();
    ASSERT_TRUE(two->wait_for_log("Server listening on"))
        << two->new_log() << two->standard_error();
    ASSERT_TRUE(wait_for_port(ports_[0]) && wait_for_port(ports_[1]));
  }

  TempDir root_;
  std::filesystem::path work_;
  std::filesystem::path db_file_;
  std::string token_;
  std::uint16_t ports_[2] = {free_loopback_port(), free_loopback_port()};
};

}  // namespace tallvane::testing
