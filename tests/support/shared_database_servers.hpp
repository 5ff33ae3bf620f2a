// Two server processes on one database file: the fixture of the tests that
// show a write happens once however many processes try. SetUp starts the
// server once so it makes, migrates and seeds the database, then signs an
// administrator in (`token_`); a test seeds what it needs through `open_db()`
// and starts the servers with `start_first_refusing_second()`: the first serves, the second is
// turned away by the first's hold on the file, so every request goes to the
// one that serves. Header-only: the server's path is known to the test
// programs, not to the support library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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

  // The first server listening; the second, started on the same file while
  // the first serves, exits with the file's holder named, so the caller's
  // requests all go to `one`.
  void start_first_refusing_second(std::unique_ptr<TallvaneProcess>& one) {
    one = std::make_unique<TallvaneProcess>(options(ports_[0]));
    ASSERT_TRUE(one->wait_for_log("Server listening on"))
        << one->new_log() << one->standard_error();
    ASSERT_TRUE(wait_for_port(ports_[0]));
    ProcessOptions second = options(ports_[1]);
    second.env["TALLVANE_LOCK_WAIT"] = "1";
    TallvaneProcess refused(second);
    ASSERT_EQ(refused.wait_exit(std::chrono::seconds(60)), 101) << refused.standard_error();
    ASSERT_NE(refused.standard_error().find("in use by another server"), std::string::npos)
        << refused.standard_error();
  }

  TempDir root_;
  std::filesystem::path work_;
  std::filesystem::path db_file_;
  std::string token_;
  std::uint16_t ports_[2] = {free_loopback_port(), free_loopback_port()};
};

}  // namespace tallvane::testing
