// The ZIP writer: entries deflated and dated 1980-01-01 00:00, ZIP64 only
// where the archive needs it (read back by Python's zipfile and unzip), a
// second entry of one name refused, names that would unpack outside the
// target folder refused, the archive readable by the system's unzip.
#include "exports/zip_archive.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/temp_dir.hpp"
#include "support/zip_contents.hpp"

namespace tallvane::exports {
namespace {

using testing::TempDir;

// 1980-01-01 as a DOS date: day 1, month 1, year 0.
constexpr std::uint16_t kDosDate1980 = (1 << 5) | 1;

// Uses EXPECT because the helper returns a value: a failed read is recorded and the caller goes on
// with an empty string.
std::string zip_test_read(ZipFile& file) {
  auto bytes = file.read_all();
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message);
  return bytes ? *bytes : std::string();
}

TEST(ZipWriter, WritesDeflatedEntriesDatedAtTheEpochWithoutZip64) {
  TempDir dir;
  const std::string big(10u << 20, 'x');  // beyond what is held in memory
  const auto doc = dir.write("receipt.pdf", "%PDF-1.4 receipt bytes");
  auto writer = ZipWriter::create(dir.path());
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE(writer->add("company.json", "{\"id\": \"acme\"}"));
  ASSERT_TRUE(writer->add("big.txt", big));
  ASSERT_TRUE(writer->add("empty.json", ""));
  ASSERT_TRUE(writer->add_file("documents/d1__receipt.pdf", doc));
  // The name has a letter outside ASCII, which the flag check below depends on.
  ASSERT_TRUE(writer->add("überblick.txt", "ä"));
  auto file = writer->finish();
  ASSERT_TRUE(file) << file.error().message;
  const std::string bytes = zip_test_read(*file);
  EXPECT_EQ(file->size(), bytes.size());

  const auto entries = testing::zip_directory(bytes);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    // Holds for the empty entry too: it is deflated like the others and not switched to the stored
    // method.
    EXPECT_EQ(e.method, 8) << e.name;  // deflate
    EXPECT_EQ(e.dos_date, kDosDate1980) << e.name;
    EXPECT_EQ(e.dos_time, 0) << e.name;
    // 0x0001 is the id of the ZIP64 extra field. The central and the local header are both
    // checked, since a writer can put the field in one and not in the other.
    EXPECT_EQ(std::count(e.extra_ids.begin(), e.extra_ids.end(), 0x0001), 0) << e.name;
    EXPECT_EQ(std::count(e.local_extra_ids.begin(), e.local_extra_ids.end(), 0x0001), 0) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"company.json", "big.txt", "empty.json",
                                             "documents/d1__receipt.pdf", "überblick.txt"}));
  // Bit 11 of the flags says that the name is UTF-8; without it a reader may take the bytes for an
  // older code page.
  EXPECT_NE(entries[4].flags & 0x0800, 0) << "a UTF-8 name is marked as such";
  // Level 6 packs a run of one letter to a sliver of it.
  EXPECT_LT(entries[1].compressed_size, big.size() / 100);

  std::string report;
  EXPECT_TRUE(testing::zip_tests_clean(file->path(), &report)) << report;
  EXPECT_EQ(testing::zip_entry_bytes(file->path(), "big.txt"), big);
  EXPECT_EQ(testing::zip_entry_bytes(file->path(), "documents/d1__receipt.pdf"),
            "%PDF-1.4 receipt bytes");
  EXPECT_EQ(testing::zip_entry_bytes(file->path(), "empty.json"), "");
}

TEST(ZipWriter, RefusesASecondEntryOfOneNameAndKeepsTheFirst) {
  TempDir dir;
  auto writer = ZipWriter::create(dir.path());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add("documents/7__factuur.pdf", "first"));
  auto again = writer->add("documents/7__factuur.pdf", "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, storage::DomainError::Kind::Storage);
  EXPECT_TRUE(again.error().message.starts_with("zip: ")) << again.error().message;
  // The file "f" is written before add_file runs, so a missing file cannot be the cause: the
  // refusal comes from the name. Neither refusal spoils the writer, which still finishes below.
  EXPECT_FALSE(writer->add_file("documents/7__factuur.pdf", dir.write("f", "third")));
  auto file = writer->finish();
  ASSERT_TRUE(file);
  EXPECT_EQ(testing::zip_entry_names(zip_test_read(*file)),
            std::vector<std::string>{"documents/7__factuur.pdf"});
  EXPECT_EQ(testing::zip_entry_bytes(file->path(), "documents/7__factuur.pdf"), "first");
}

TEST(ZipWriter, RefusesNamesThatLeaveTheTargetFolder) {
  TempDir dir;
  auto writer = ZipWriter::create(dir.path());
  ASSERT_TRUE(writer);
  // In order: empty, absolute, a leading parent step, a parent step midway, an empty part, a
  // backslash, a trailing slash, a NUL byte and a byte that is not UTF-8. The NUL case gives its
  // length, because a view made from the bare literal would end at "a", an ordinary name.
  for (std::string_view name : std::initializer_list<std::string_view>{
           "", "/etc/passwd", "../up.txt", "documents/../../x", "a//b", "a\\b", "dir/",
           std::string_view("a\0b", 3), "\xff.txt"}) {
    auto added = writer->add(name, "x");
    ASSERT_FALSE(added) << name;
    EXPECT_TRUE(added.error().message.starts_with("zip: ")) << added.error().message;
  }
  // Dots inside a part are an ordinary name.
  EXPECT_TRUE(writer->add("documents/d1__..pdf", "x"));
  // Only the accepted name counts; the nine refused ones left no entry.
  EXPECT_EQ(writer->entry_count(), 1u);
}

// The three paths are a missing file, a link and a folder. The link points to a file that can be
// read, so it is refused for being a link. These errors start with "zip write: ", where a refused
// name gives "zip: ".
TEST(ZipWriter, AFileThatCannotBeReadLeavesTheArchiveAsItWas) {
  TempDir dir;
  const auto target = dir.write("real.pdf", "bytes");
  std::filesystem::create_symlink(target, dir / "link.pdf");
  auto writer = ZipWriter::create(dir.path());
  ASSERT_TRUE(writer);
  for (const auto& path : {dir / "missing.pdf", dir / "link.pdf", dir.path()}) {
    auto added = writer->add_file("documents/x.pdf", path);
    ASSERT_FALSE(added) << path;
    EXPECT_TRUE(added.error().message.starts_with("zip write: ")) << added.error().message;
  }
  // A failed add_file must not keep the name taken, or the retry below with a readable file would
  // be refused as a second entry.
  EXPECT_FALSE(writer->contains("documents/x.pdf"));
  EXPECT_TRUE(writer->add_file("documents/x.pdf", target));
}

TEST(ZipWriter, WritesZip64WhenTheEntriesPassWhatTheEndRecordCounts) {
  TempDir dir;
  auto writer = ZipWriter::create(dir.path());
  ASSERT_TRUE(writer);
  // The classic end record counts entries in 16 bits, so a few above the limit are enough to need
  // the ZIP64 records. Each entry holds its own index, which lets the last one be checked by
  // content.
  const std::size_t count = kZipMaxEntriesWithoutZip64 + 5;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(writer->add("documents/" + std::to_string(i) + "__bon.pdf", std::to_string(i)))
        << i;
  }
  auto file = writer->finish();
  ASSERT_TRUE(file) << file.error().message;
  // Read by Python's zipfile, a reader independent of the writer, so the ZIP64 records have to
  // make sense to others. Both ends of the list are checked, as a count cut to 16 bits would lose
  // entries.
  const std::vector<std::string> names = testing::zip_python_names(file->path());
  ASSERT_EQ(names.size(), count);
  EXPECT_EQ(names.front(), "documents/0__bon.pdf");
  EXPECT_EQ(names.back(), "documents/" + std::to_string(count - 1) + "__bon.pdf");
  std::string report;
  // With this many entries the report can be very long, so only its last 500 characters are shown.
  // A shorter report is shown whole.
  EXPECT_TRUE(testing::zip_tests_clean(file->path(), &report)) << report.substr(report.size() > 500 ? report.size() - 500 : 0);
  EXPECT_EQ(testing::zip_entry_bytes(file->path(), names.back()), std::to_string(count - 1));
}

// Bytes that deflate cannot shrink: the archive is as large as its entry.
std::string incompressible(std::size_t n) {
  // A xorshift generator with a fixed start, so each run gets the same bytes. The start must not
  // be zero: shifts and xors of zero stay zero, and the result would be a run of one byte that
  // deflates to almost nothing.
  std::string out(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// The meter is told all the archive has on disk: the copy of an entry too
// large for memory and, beside it, the archive as it is written.
TEST(ZipWriter, TheDiskMeterIsToldTheEntriesCopiesAndTheArchiveBesideThem) {
  TempDir dir;
  const std::string big = incompressible(12u << 20);
  auto writer = ZipWriter::create(dir.path());
  ASSERT_TRUE(writer) << writer.error().message;
  // The highest figure reported so far, not the latest, so each check below asks whether the meter
  // was ever told at least that much.
  std::uint64_t most = 0;
  int told = 0;
  writer->set_disk_meter([&](std::uint64_t bytes) {
    most = std::max(most, bytes);
    ++told;
    return true;
  });
  ASSERT_TRUE(writer->add("big.bin", big));
  EXPECT_GE(most, big.size()) << "the entry's copy";
  // The callback sends the same 1 MiB piece four times, 4 MiB in all. A sink that returns false
  // has refused the bytes, and the callback must turn that into an error for add_written to pass
  // on.
  ASSERT_TRUE(writer->add_written("written.bin", [&](const ZipWriter::EntrySink& sink) {
    for (int i = 0; i < 4; ++i) {
      if (!sink(std::string_view(big).substr(0, 1u << 20))) {
        return storage::Result<void>(storage::fail(storage::DomainError::storage("sink")));
      }
    }
    return storage::Result<void>();
  }));
  // 12 MiB plus 4 MiB is 16,777,216 bytes: the meter is given the sum over the entries, not the
  // size of the one being written.
  EXPECT_GE(most, big.size() + (4u << 20)) << "a written entry's copy as it grows";
  auto file = writer->finish();
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_GE(file->size(), big.size());
  // While the archive is written the copies are still there, so the peak is 16 MiB plus the
  // archive, itself at least 12 MiB.
  EXPECT_GE(most, big.size() + (4u << 20) + file->size()) << "the archive beside the copies";
  EXPECT_GT(told, 3);
}

// A meter that refuses stops the archive: the step fails, and the folder
// goes with the writer.
TEST(ZipWriter, AMeterThatRefusesStopsTheArchive) {
  const std::string big = incompressible(10u << 20);
  struct Case {
    std::uint64_t room;
    bool added;
  };
  // With 1 MiB of room the 10 MiB entry is refused while it is added. With 11 MiB its copy fits,
  // and finish fails because copy and archive together need about 20 MiB.
  for (const Case c : {Case{1u << 20, false}, Case{11u << 20, true}}) {
    TempDir dir;
    auto writer = ZipWriter::create(dir.path());
    ASSERT_TRUE(writer) << writer.error().message;
    writer->set_disk_meter([&](std::uint64_t bytes) { return bytes <= c.room; });
    auto added = writer->add("big.bin", big);
    ASSERT_EQ(added.has_value(), c.added) << c.room;
    if (added) {
      // The copy fits; the archive beside it does not.
      auto file = writer->finish();
      ASSERT_FALSE(file);
      EXPECT_NE(file.error().message.find("no room on disk"), std::string::npos)
          << file.error().message;
    } else {
      EXPECT_NE(added.error().message.find("no room on disk"), std::string::npos)
          << added.error().message;
    }
    // Assigning an error destroys the writer held in the result, and its folder must go with it.
    // This is done while dir still exists, so that the check below can look inside it.
    writer = storage::fail(storage::DomainError::storage("dropped"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.room;
  }
}

TEST(ZipWriter, AnArchiveWithoutEntriesIsValid) {
  TempDir dir;
  auto writer = ZipWriter::create(dir.path());
  ASSERT_TRUE(writer);
  auto file = writer->finish();
  ASSERT_TRUE(file) << file.error().message;
  // 22 bytes is the end of central directory record without a comment, which is all that a valid
  // empty archive contains.
  EXPECT_EQ(file->size(), 22u);
  EXPECT_TRUE(testing::zip_directory(zip_test_read(*file)).empty());
}

TEST(ZipFile, LeavesNothingBehindOnceOpenedOrDropped) {
  TempDir dir;
  std::filesystem::path kept;
  {
    auto writer = ZipWriter::create(dir.path());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add("a.txt", "a"));
    auto file = writer->finish();
    ASSERT_TRUE(file);
    kept = file->path();
    const std::string expected = zip_test_read(*file);
    // The name is gone from the folder but the descriptor still reads: the system keeps the
    // contents of an unlinked file until its last descriptor is closed.
    auto fd = file->open_and_remove();
    ASSERT_TRUE(fd);
    EXPECT_FALSE(std::filesystem::exists(kept));
    // One byte more than expected, so that a file that is too long gives a larger count instead of
    // being cut to the right size.
    std::string read(expected.size() + 1, '\0');
    EXPECT_EQ(::read(fd->get(), read.data(), read.size()), static_cast<ssize_t>(expected.size()));
    // Drops the spare byte again, which would otherwise make the comparison fail.
    read.resize(expected.size());
    EXPECT_EQ(read, expected);
  }
  {
    // A writer dropped without finish, with an entry on disk: its destructor has to remove the
    // folder and the copy.
    auto writer = ZipWriter::create(dir.path());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add("a.txt", std::string(9u << 20, 'a')));  // spilled to a file
  }
  {
    // A finished archive that nobody opens: here dropping the ZipFile has to remove it.
    auto writer = ZipWriter::create(dir.path());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add("a.txt", "a"));
    auto file = writer->finish();
    ASSERT_TRUE(file);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ZipWriter, AStartSweepsTheFoldersOfBuildsAStopLeftAndNoOther) {
  TempDir dir;
  // A build cut off by a kill: its folder and half-written entry stay.
  std::filesystem::path left;
  {
    auto writer = ZipWriter::create(dir.path());
    ASSERT_TRUE(writer);
    auto written = writer->add_written("xaf.xml", [&](const ZipWriter::EntrySink& sink) {
      left = std::filesystem::path();
      // The temporary folder is new, so the only thing in it is the writer's own folder, and that
      // is the path kept.
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left = entry.path();
      EXPECT_TRUE(sink("<auditfile>"));
      return storage::Result<void>();
    });
    ASSERT_TRUE(written);
    ASSERT_FALSE(left.empty());
    // Copied while the writer still lives, because its destructor removes the original at the end
    // of the block. The copy belongs to no writer and stays, as the folder of a killed build
    // would. Its name keeps the prefix tallvane-zip-.
    std::filesystem::copy(left, dir.path() / "tallvane-zip-killed",
                          std::filesystem::copy_options::recursive);
  }
  const std::filesystem::path killed = dir.path() / "tallvane-zip-killed";
  // As old as the killed build but with another prefix, so only its name can spare it from the
  // sweep.
  const std::filesystem::path other = dir.mkdir("tallvane-other");
  auto running = ZipWriter::create(dir.path());
  ASSERT_TRUE(running);
  const auto two_days_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  // Set back last, as creating the folder and copying into it give it the current time. 48 hours
  // lies well past the limit of 24 given to the sweep.
  std::filesystem::last_write_time(killed, two_days_ago);
  std::filesystem::last_write_time(other, two_days_ago);

  // Three folders are present and one may go: the killed build is old and has the prefix, the
  // other folder lacks the prefix, and that of the running writer is too young.
  EXPECT_EQ(sweep_stale_zip_folders(dir.path(), std::chrono::hours(24)), 1u);
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_TRUE(std::filesystem::exists(other));
  // The build at work (a younger folder) goes on and finishes.
  ASSERT_TRUE(running->add("a.txt", "a"));
  EXPECT_TRUE(running->finish());
}

}  // namespace
}  // namespace tallvane::exports
