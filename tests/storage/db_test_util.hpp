// Helpers for the storage-layer tests: a temporary folder removed afterwards,
// a capture of what the "tallvane::storage" logger writes, and small query
// shortcuts that fail the test on a database error.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace tallvane::storage::test_db {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (base() / "tallvane-db-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  // A memory-backed folder where there is one: every schema statement commits
  // on its own, and syncing each to disk would make the tests slow, not better.
  static std::filesystem::path base() {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) return shm;
    return std::filesystem::temp_directory_path();
  }

  std::filesystem::path path_;
};

// A pool on a new database "tallvane.db" in `dir` with the whole schema made
// by migrate; null, with the test failed, when either fails.
inline std::shared_ptr<Pool> open_migrated_pool(const TempDir& dir) {
  auto pool = Pool::open(PoolOptions{.path = dir.file("tallvane.db")});
  EXPECT_TRUE(pool) << pool.error().display();
  if (!pool) return nullptr;
  auto conn = (*pool)->acquire();
  EXPECT_TRUE(conn);
  if (!conn) return nullptr;
  auto report = migrate(**conn);
  EXPECT_TRUE(report) << (report ? std::string() : report.error().display());
  return report ? *pool : nullptr;
}

// Records the storage logger's events (level and raw message) from debug up,
// for as long as it lives. Single-threaded use: attach before, read after.
class StorageLog {
 public:
  struct Entry {
    spdlog::level::level_enum level;
    std::string message;
  };

  StorageLog() : dir_(), sink_(std::make_shared<Sink>()) {
    core::log::Options options;
    options.filter = *core::log::Filter::parse("tallvane::storage=debug");
    options.file = dir_.path() / "test.log";  // keeps debug lines off the test output
    core::log::init(options);
    core::log::get("tallvane::storage").backend().sinks().push_back(sink_);
  }
  ~StorageLog() {
    auto& sinks = core::log::get("tallvane::storage").backend().sinks();
    std::erase(sinks, sink_);
    core::log::init(core::log::Options{});
  }
  StorageLog(const StorageLog&) = delete;
  StorageLog& operator=(const StorageLog&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard lock(sink_->entries_mu);
    return sink_->entries;
  }
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const Entry& e : entries()) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }
  bool contains(std::string_view text) const {
    const auto all = entries();
    return std::any_of(all.begin(), all.end(),
                       [&](const Entry& e) { return e.message.find(text) != std::string::npos; });
  }
  void clear() {
    std::lock_guard lock(sink_->entries_mu);
    sink_->entries.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex entries_mu;
    std::vector<Entry> entries;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(entries_mu);
      entries.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };

  TempDir dir_;
  std::shared_ptr<Sink> sink_;
};

inline std::unique_ptr<Connection> open_db(const std::string& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn) << conn.error().display();
  return conn ? *std::move(conn) : nullptr;
}

inline void exec(Connection& db, std::string_view sql, const std::vector<Value>& params = {}) {
  auto r = db.execute(sql, params);
  ASSERT_TRUE(r) << sql << ": " << r.error().display();
}

inline std::int64_t count(Connection& db, std::string_view sql,
                          const std::vector<Value>& params = {}) {
  auto row = db.query_one(sql, params);
  EXPECT_TRUE(row) << sql << ": " << row.error().display();
  if (!row || !row->has_value()) return -1;
  return (*row)->int64(0);
}

inline std::string text(Connection& db, std::string_view sql,
                        const std::vector<Value>& params = {}) {
  auto row = db.query_one(sql, params);
  EXPECT_TRUE(row) << sql << ": " << row.error().display();
  if (!row || !row->has_value()) return "<no row>";
  return (*row)->text(0).value_or("<null>");
}

// The error text of a statement that must fail.
inline std::string failure(Connection& db, std::string_view sql,
                           const std::vector<Value>& params = {}) {
  auto r = db.execute(sql, params);
  EXPECT_FALSE(r) << sql << " succeeded";
  return r ? std::string() : r.error().message;
}

}  // namespace tallvane::storage::test_db
