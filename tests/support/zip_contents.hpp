// tallvane::testing zip_contents — what a test needs to check a ZIP archive
// the server wrote: its central directory read by hand (names in order,
// method, DOS date and time, extra-field ids of both headers), the bytes of
// one entry and `unzip -t` over the whole, both through the system's unzip as
// a child process, a reader independent of the one that wrote the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::testing {

struct ZipEntryInfo {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::vector<std::uint16_t> extra_ids;        // central header
  std::vector<std::uint16_t> local_extra_ids;  // local header
};

// The archive's entries in central-directory order. A malformed archive
// fails the running test and gives what was read up to the fault.
std::vector<ZipEntryInfo> zip_directory(std::string_view archive);

// The entries' names in order.
std::vector<std::string> zip_entry_names(std::string_view archive);

// One entry's bytes through `unzip -p` (the name taken literally).
std::string zip_entry_bytes(const std::filesystem::path& archive, std::string_view name);

// `unzip -t`: true when unzip finds no error; its output goes to `report`.
bool zip_tests_clean(const std::filesystem::path& archive, std::string* report = nullptr);

// The entries' names as Python's `zipfile` reads them (ZIP64 records
// included), after `testzip` has read every entry and checked its CRC; a
// failure fails the running test and gives no names.
std::vector<std::string> zip_python_names(const std::filesystem::path& archive);

}  // namespace tallvane::testing
