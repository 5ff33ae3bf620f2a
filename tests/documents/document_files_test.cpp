// Document files: the signature test, the stored name of a file, the company
// folder rule, the folder syncs concurrent writers share, and the write of a
// file under its own name.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "documents/document_files.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::documents {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

TEST(DocumentFormatTest, LeadingBytesDecide) {
  struct Case {
    std::string bytes;
    std::optional<DocumentFormat> format;
  };
  const std::vector<Case> cases = {
      {std::string("\xFF\xD8\xFF\x00", 4), DocumentFormat::jpeg},
      {std::string("\xFF\xD8\xFF", 3), std::nullopt},
      {"%PDF-", DocumentFormat::pdf},
      {"%PDF", std::nullopt},
      {"%PDFx1", std::nullopt},
      {std::string("\x89PNG\r\n\x1A\n", 8), DocumentFormat::png},
      {std::string("\x89PNG\r\n\x1A", 7), std::nullopt},
      {"GIF87a", DocumentFormat::gif},
      {"GIF89a", DocumentFormat::gif},
      {"GIF88a", std::nullopt},
      {"RIFF1234WEBP", DocumentFormat::webp},
      {"RIFF1234WEB", std::nullopt},
      {"RIFF1234WAVE", std::nullopt},
      {std::string("II*\0", 4), DocumentFormat::tiff},
      {std::string("MM\0*", 4), DocumentFormat::tiff},
      {"", std::nullopt},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", std::nullopt},
      {"factuur text", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniff_document_format(c.bytes), c.format) << json(c.bytes).dump();
    EXPECT_EQ(is_supported_document_format(c.bytes), c.format.has_value());
  }
}

TEST(DocumentFormatTest, StorageNameMapsOneForOne) {
  EXPECT_EQ(sanitize_storage_name("Bon 12/03.pdf"), "Bon_12_03.pdf");
  EXPECT_EQ(sanitize_storage_name("..\\..\\etc:passwd"), ".._.._etc_passwd");
  EXPECT_EQ(sanitize_storage_name("café-bon_1.jpg"), "café-bon_1.jpg");
  EXPECT_EQ(sanitize_storage_name(""), "");
  EXPECT_EQ(sanitize_storage_name("a\x01"
                                  "b"),
            "a_b");

  const std::string id = "0b3c2a1e-4f5d-4c6b-8a7e-9d0f1e2a3b4c";
  EXPECT_EQ(stored_file_name(id, ""), id + "_");
  const std::string long_name = std::string(400, 'x') + ".pdf";
  EXPECT_LE(stored_file_name(id, long_name).size(), 255u);
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "é";
  const std::string cut = stored_file_name(id, accents);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ((cut.size() - 37) % 2, 0u) << "cut inside a character";
}

TEST(DocumentFormatTest, CompanyFolderMustBeOneLevel) {
  EXPECT_TRUE(is_safe_company_folder("acme"));
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:", std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_safe_company_folder(bad)) << bad;
  }
}

// A folder sync that counts its runs per folder and, when asked, holds the
// first run until released or fails the runs it is told to.
class FakeFolderSync {
 public:
  int run(const fs::path& folder) {
    std::unique_lock lock(mu_);
    ++runs_[folder.string()];
    const int run = ++total_;
    started_.notify_all();
    if (run == 1 && hold_first_) released_.wait(lock, [&] { return released_now_; });
    return failing_runs_.contains(run) ? EIO : 0;
  }
  int runs(const fs::path& folder) {
    const std::lock_guard lock(mu_);
    return runs_[folder.string()];
  }
  void wait_started(int n) {
    std::unique_lock lock(mu_);
    started_.wait(lock, [&] { return total_ >= n; });
  }
  void release() {
    const std::lock_guard lock(mu_);
    released_now_ = true;
    released_.notify_all();
  }
  bool hold_first_ = false;
  std::set<int> failing_runs_;  // numbered from 1

 private:
  std::mutex mu_;
  std::condition_variable started_;
  std::condition_variable released_;
  bool released_now_ = false;
  int total_ = 0;
  std::map<std::string, int> runs_;
};

TEST(DocumentFolderSyncTest, OneSyncCoversTheChangesNotedBeforeItStarted) {
  FakeFolderSync fake;
  DocumentFolderSyncs syncs([&](const fs::path& f) { return fake.run(f); });
  const fs::path a = "/store/acme";
  const fs::path b = "/store/other";
  const auto t1 = syncs.note_change(a);
  const auto t2 = syncs.note_change(a);
  const auto t3 = syncs.note_change(b);
  EXPECT_EQ(syncs.wait_synced(a, t2), 0);
  EXPECT_EQ(syncs.wait_synced(a, t1), 0);
  EXPECT_EQ(fake.runs(a), 1) << "the second change rode on the first sync";
  EXPECT_EQ(fake.runs(b), 0) << "another folder is synced on its own";
  EXPECT_EQ(syncs.wait_synced(b, t3), 0);
  EXPECT_EQ(fake.runs(b), 1);
  // A change after the last sync needs a new one.
  EXPECT_EQ(syncs.wait_synced(a, syncs.note_change(a)), 0);
  EXPECT_EQ(fake.runs(a), 2);
}

TEST(DocumentFolderSyncTest, AChangeNotedDuringASyncWaitsForTheNextOne) {
  FakeFolderSync fake;
  fake.hold_first_ = true;
  DocumentFolderSyncs syncs([&](const fs::path& f) { return fake.run(f); });
  const fs::path a = "/store/acme";
  std::atomic<int> first{-1};
  std::atomic<int> second{-1};
  std::atomic<int> runs_when_second_returned{0};
  std::thread one([&] { first = syncs.wait_synced(a, syncs.note_change(a)); });
  fake.wait_started(1);
  // Noted while the first sync runs: that sync may have missed it.
  const auto late = syncs.note_change(a);
  std::thread two([&] {
    second = syncs.wait_synced(a, late);
    runs_when_second_returned = fake.runs(a);
  });
  fake.release();
  one.join();
  two.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(runs_when_second_returned, 2);
}

TEST(DocumentFolderSyncTest, AFailedSyncFailsEveryChangeItWasToCover) {
  FakeFolderSync fake;
  fake.failing_runs_ = {1, 3};
  DocumentFolderSyncs syncs([&](const fs::path& f) { return fake.run(f); });
  const fs::path a = "/store/acme";
  const auto t1 = syncs.note_change(a);
  const auto t2 = syncs.note_change(a);
  EXPECT_EQ(syncs.wait_synced(a, t1), EIO);
  EXPECT_EQ(fake.runs(a), 1);
  EXPECT_EQ(syncs.wait_synced(a, syncs.note_change(a)), 0);
  EXPECT_EQ(fake.runs(a), 2);
  EXPECT_EQ(syncs.wait_synced(a, syncs.note_change(a)), EIO);
  EXPECT_EQ(fake.runs(a), 3);
  // Asked only now, after a sync that succeeded and another that failed: a
  // later success never makes good what the failed sync was to write.
  EXPECT_EQ(syncs.wait_synced(a, t2), EIO) << "covered by the failed sync, never passed as synced";
  EXPECT_EQ(fake.runs(a), 3);
}

// A document's file is made under its own name, never over what is already
// there: a file or link of that name is left as it was and the write fails,
// and a write that succeeds leaves its file and nothing else in the folder.
TEST(DocumentFileWriteTest, AWriteNeverReplacesWhatIsAlreadyUnderItsName) {
  tallvane::testing::TempDir scratch;
  const fs::path folder = scratch.mkdir("acme");
  const fs::path outside = scratch.write("outside.pdf", "%PDF-outside");
  const std::string bytes = "%PDF-1.4 new";

  auto written = write_document_file(folder, "id-new_bon.pdf", bytes);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, folder / "id-new_bon.pdf");
  EXPECT_EQ(tallvane::testing::read_file(*written), bytes);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"id-new_bon.pdf"}) << "only the file itself";

  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path&)> still_there;
  };
  const std::vector<Case> cases = {
      {"a file", [&](const fs::path& at) { std::ofstream(at) << "%PDF-kept"; },
       [&](const fs::path& at) {
         EXPECT_FALSE(fs::is_symlink(fs::symlink_status(at)));
         EXPECT_EQ(tallvane::testing::read_file(at), "%PDF-kept");
       }},
      {"a link", [&](const fs::path& at) { fs::create_symlink(outside, at); },
       [&](const fs::path& at) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
         EXPECT_EQ(fs::read_symlink(at), outside);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = folder / ("id-taken-" + c.what.substr(2) + "_bon.pdf");
    c.make(at);
    auto refused = write_document_file(folder, at.filename().string(), bytes);
    EXPECT_FALSE(refused) << "written over " << c.what;
    c.still_there(at);
    EXPECT_EQ(tallvane::testing::read_file(outside), "%PDF-outside");
  }
}

}  // namespace
}  // namespace tallvane::documents
