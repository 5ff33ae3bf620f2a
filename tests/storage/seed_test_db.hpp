// A fresh, migrated SQLite database in a temporary folder for the seeding,
// settings, company and master-key tests, plus a log file of its own so a
// test can read what was logged.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "storage/companies.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace tallvane::storage::test_db {

// Migrating takes seconds (every statement commits on its own) and CTest runs
// each test in a process of its own, so the migrated schema is built once per
// build of the test program — cached beside it, keyed by the program's size
// and time stamp — and each test starts from a copy of it.
class MigratedTemplate {
 public:
  static const MigratedTemplate& get() {
    static const MigratedTemplate instance;
    return instance;
  }
  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  MigratedTemplate() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const auto size = ec ? 0 : fs::file_size(exe, ec);
    const auto stamp =
        ec ? 0u
           : static_cast<std::uint64_t>(fs::last_write_time(exe, ec).time_since_epoch().count());
    const fs::path dir = exe.empty() ? fs::temp_directory_path() : exe.parent_path();
    path_ =
        dir / ("seed-test-schema-" + std::to_string(size) + "-" + std::to_string(stamp) + ".db");
    if (!ec && fs::exists(path_, ec)) return;

    // Built under a private name and renamed into place, so a parallel test
    // process never copies a half-written file.
    const fs::path building = dir / ("seed-test-schema-" + core::new_uuid_v4_simple() + ".tmp");
    {
      PoolOptions opts;
      opts.path = building.string();
      auto pool = Pool::open(opts);
      if (!pool) {
        error_ = pool.error().display();
        return;
      }
      auto conn = (*pool)->acquire();
      if (!conn) {
        error_ = conn.error().display();
        return;
      }
      auto report = migrate(**conn);
      if (!report) error_ = report.error().display();
      // Fold the write-ahead log into the file so the file alone is complete.
      (void)(*conn)->query("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    if (error_.empty()) fs::rename(building, path_, ec);
    if (ec) error_ = ec.message();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path leftover = building;
      leftover += suffix;
      fs::remove(leftover, ec);
    }
  }

  std::filesystem::path path_;
  std::string error_;
};

class SeedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tallvane-seed-" + core::new_uuid_v4_simple());
    std::filesystem::create_directories(dir_);
    log_path_ = dir_ / "test.log";
    core::log::Options opts;
    opts.file = log_path_;
    core::log::init(opts);

    const auto& tmpl = MigratedTemplate::get();
    ASSERT_TRUE(tmpl.error().empty()) << tmpl.error();
    std::filesystem::copy_file(tmpl.path(), db_path());

    PoolOptions pool_opts;
    pool_opts.path = db_path().string();
    auto pool = Pool::open(pool_opts);
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn) << conn.error().display();
    conn_.emplace(std::move(*conn));
  }

  void TearDown() override {
    conn_.reset();
    pool_.reset();
    core::log::init(core::log::Options{});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Connection& db() { return **conn_; }
  std::filesystem::path db_path() const { return dir_ / "tallvane.db"; }

  std::int64_t count(const std::string& sql, const std::vector<Value>& params = {}) {
    auto row = db().query_one(sql, params);
    EXPECT_TRUE(row) << sql << ": " << row.error().display();
    if (!row || !row->has_value()) return -1;
    return (*row)->int64(0);
  }

  void exec(const std::string& sql, const std::vector<Value>& params = {}) {
    auto r = db().execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }

  std::string logged() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  std::filesystem::path log_path_;
  std::shared_ptr<Pool> pool_;
  std::optional<PooledConnection> conn_;
};

// First-administrator options without spelling out every field.
inline FirstAdminOptions admin_options(std::optional<std::string> password,
                                       bool single_user_requested = false,
                                       bool loopback_bind = true, std::string database_url = "db") {
  FirstAdminOptions o;
  o.admin_password = std::move(password);
  o.single_user_requested = single_user_requested;
  o.loopback_bind = loopback_bind;
  o.database_url = std::move(database_url);
  return o;
}

}  // namespace tallvane::storage::test_db
