// exports::ZipWriter — writes a ZIP archive into a temporary file, so an
// archive of a company's documents never has to fit in memory: every entry
// deflated at level 6, dated 1980-01-01 00:00 (an archive of the same data
// is the same archive whenever it is made), and a second entry of one name
// refused. ZIP64 records are written only where the archive needs them (more
// than 65,535 entries, an entry, size or offset past 4 GiB), so a small
// archive stays readable by readers that do not know them.
//
// The archive lives in an owner-only folder of its own under the system's
// temporary folder (it holds a company's books); `ZipFile` removes it.
// Failures are `Storage` errors naming the step: "zip: …" for an entry
// that cannot be added, "zip write: …" for bytes that cannot be written or
// read, "zip finish: …" for an archive that cannot be completed.
// Thread-safety: one owner at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::exports {

// The most entries an archive holds without ZIP64 records.
inline constexpr std::size_t kZipMaxEntriesWithoutZip64 = 0xFFFF;

// A finished archive in its temporary folder; the folder goes with the value.
class ZipFile {
 public:
  ZipFile(std::filesystem::path folder, std::filesystem::path path, std::uint64_t size);
  ZipFile(ZipFile&& other) noexcept;
  ZipFile& operator=(ZipFile&& other) noexcept;
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;
  ~ZipFile();

  // Empty once open_and_remove has run.
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // The whole archive, for a mail attachment.
  storage::Result<std::string> read_all() const;

  // Opens the archive for reading and removes its file and folder: the
  // descriptor is then the only way to the bytes, which the system frees when
  // it closes, also when a download breaks off half-way.
  storage::Result<platform::UniqueFd> open_and_remove();

 private:
  void remove_folder() noexcept;

  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

// Removes the archive folders under `parent` (the system's temporary folder
// when empty) that a stopped process left: those older than `older_than`
// (no build runs that long; a younger one may be another server's at work).
// Each build makes a fresh folder, so none is ever served again; this gives
// their room back. The number removed.
std::size_t sweep_stale_zip_folders(const std::filesystem::path& parent,
                                    std::chrono::seconds older_than);

class ZipWriter {
 public:
  // A new, empty archive in a fresh owner-only folder under `parent` (the
  // system's temporary folder when empty).
  static storage::Result<ZipWriter> create(const std::filesystem::path& parent = {});

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&& other) noexcept;
  ~ZipWriter();  // an unfinished archive is dropped with its folder

  // An entry holding `bytes`. The name is UTF-8, relative, with "/" between
  // folders and no empty, "." or ".." part; a name already in the archive is
  // refused ("zip: …").
  storage::Result<void> add(std::string_view name, std::string_view bytes);

  // An entry holding the regular file at `path`, read now (a symbolic link in
  // its last part is not followed). A file that cannot be read gives
  // "zip write: …" and leaves the archive as it was.
  storage::Result<void> add_file(std::string_view name, const std::filesystem::path& path);

  // An entry whose bytes `write` hands to its sink piece by piece (the sink
  // answers false when a piece cannot be kept); they go to a file of the
  // archive's folder as they come, so a large entry is never whole in
  // memory. A failure of `write` is returned as it is, and leaves the archive
  // as it was.
  using EntrySink = std::function<bool(std::string_view)>;
  storage::Result<void> add_written(std::string_view name,
                                    const std::function<storage::Result<void>(const EntrySink&)>& write);

  // Gives an entry already added other bytes, in its place among the entries
  // (an entry whose bytes are known only after those that follow it), as
  // add and add_written take them.
  storage::Result<void> replace(std::string_view name, std::string_view bytes);
  storage::Result<void> replace_written(
      std::string_view name, const std::function<storage::Result<void>(const EntrySink&)>& write);

  bool contains(std::string_view name) const;
  std::size_t entry_count() const;

  // Told the bytes the archive has on disk each time they grow (its entries'
  // copies, then the archive as finish writes it), so that a bound on the
  // disk counts what a build writes on the way to its file. Once it answers
  // false nothing more is written: the step fails with "zip write: no room
  // on disk for the archive".
  using DiskMeter = std::function<bool(std::uint64_t)>;
  void set_disk_meter(DiskMeter meter);

  // Writes the archive out; the writer is spent afterwards.
  storage::Result<ZipFile> finish();

 private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallvane::exports
