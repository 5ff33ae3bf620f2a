/*
 * Looks at a ZIP archive in two ways: a hand parser walks bytes in memory, while unzip and Python
 * run as child processes on a file. The parser finds the end record, follows its offset to the
 * central directory and jumps from each entry there to its local header. Faults it detects become
 * non-fatal gtest failures, so the test goes on with the entries read so far.
 */
#include "support/zip_contents.hpp"

#include <gtest/gtest.h>

#include "platform/child_process.hpp"

namespace tallvane::testing {

namespace {

// Little-endian; the casts to unsigned char keep a byte of 0x80 or more from sign-extending over
// the other half. The caller makes sure that at + 1 is in range.
std::uint16_t zip_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Low half first, so the bytes 50 4b 05 06 give 0x06054b50, the end record's signature.
std::uint32_t zip_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(zip_u16(b, at)) |
         (static_cast<std::uint32_t>(zip_u16(b, at + 2)) << 16);
}

std::vector<std::uint16_t> zip_extra_ids(std::string_view extra) {
  std::vector<std::uint16_t> ids;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    ids.push_back(zip_u16(extra, at));
    // Each field is a two-byte id, a two-byte data length and the data: a length of 5 moves on by
    // 9 bytes.
    at += 4 + zip_u16(extra, at + 2);
  }
  return ids;
}

}  // namespace

std::vector<ZipEntryInfo> zip_directory(std::string_view b) {
  std::vector<ZipEntryInfo> out;
  // The end record takes 22 bytes without its comment; a shorter input would also make the
  // subtraction below wrap around.
  if (b.size() < 22) {
    ADD_FAILURE() << "not a ZIP archive: " << b.size() << " bytes";
    return out;
  }
  // The end record, searched backwards past a comment.
  std::size_t end = b.size() - 22;
  while (end > 0 && zip_u32(b, end) != 0x06054b50) --end;
  // The search also stops at offset 0 without having matched, so the signature is tested once
  // more.
  if (zip_u32(b, end) != 0x06054b50) {
    ADD_FAILURE() << "no end-of-central-directory record";
    return out;
  }
  const std::uint16_t count = zip_u16(b, end + 10);
  std::size_t at = zip_u32(b, end + 16);
  for (std::uint16_t i = 0; i < count; ++i) {
    if (at + 46 > b.size() || zip_u32(b, at) != 0x02014b50) {
      ADD_FAILURE() << "bad central header " << i;
      return out;
    }
    ZipEntryInfo e;
    e.flags = zip_u16(b, at + 8);
    e.method = zip_u16(b, at + 10);
    e.dos_time = zip_u16(b, at + 12);
    e.dos_date = zip_u16(b, at + 14);
    e.compressed_size = zip_u32(b, at + 20);
    e.size = zip_u32(b, at + 24);
    const std::uint16_t name_len = zip_u16(b, at + 28);
    const std::uint16_t extra_len = zip_u16(b, at + 30);
    const std::uint16_t comment_len = zip_u16(b, at + 32);
    const std::uint32_t local = zip_u32(b, at + 42);
    e.name = std::string(b.substr(at + 46, name_len));
    e.extra_ids = zip_extra_ids(b.substr(at + 46 + name_len, extra_len));
    // The local header carries its own name and extra lengths, which may differ from the central
    // ones, so both are read again here.
    if (local + 30 <= b.size() && zip_u32(b, local) == 0x04034b50) {
      const std::uint16_t lname = zip_u16(b, local + 26);
      const std::uint16_t lextra = zip_u16(b, local + 28);
      e.local_extra_ids = zip_extra_ids(b.substr(local + 30 + lname, lextra));
    } else {
      // The entry is still listed, with local_extra_ids left empty.
      ADD_FAILURE() << "bad local header of " << e.name;
    }
    out.push_back(std::move(e));
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

std::vector<std::string> zip_entry_names(std::string_view archive) {
  std::vector<std::string> names;
  for (auto& e : zip_directory(archive)) names.push_back(std::move(e.name));
  return names;
}

std::string zip_entry_bytes(const std::filesystem::path& archive, std::string_view name) {
  // unzip reads member names as patterns; escape the pattern characters.
  std::string literal;
  // For example, a[1].pdf becomes a\[1\].pdf.
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') literal += '\\';
    literal += c;
  }
  auto r = platform::run_process({.program = "unzip", .args = {"-p", archive.string(), literal}});
  if (!r || !r->succeeded()) {
    ADD_FAILURE() << "unzip -p " << name << " failed" << (r ? ": " + r->err : std::string());
    return {};
  }
  return r->out;
}

// Unlike the other readers, this records no test failure itself; the caller has to check the
// result.
bool zip_tests_clean(const std::filesystem::path& archive, std::string* report) {
  auto r = platform::run_process({.program = "unzip", .args = {"-t", archive.string()}});
  if (!r) {
    if (report) *report = "unzip could not be started";
    return false;
  }
  if (report) *report = r->out + r->err;
  return r->succeeded();
}

std::vector<std::string> zip_python_names(const std::filesystem::path& archive) {
  // With -c, the archive path arrives as sys.argv[1]. sys.exit with a string prints it to stderr
  // and exits with status 1, so a bad entry ends up in the failure message below.
  static constexpr const char* kScript =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
      "    bad = z.testzip()\n"
      "    if bad is not None:\n"
      "        sys.exit('bad entry: ' + bad)\n"
      "    sys.stdout.write(''.join(n + '\\n' for n in z.namelist()))\n";
  auto r = platform::run_process(
      {.program = "/usr/bin/python3", .args = {"-c", kScript, archive.string()}});
  if (!r || !r->succeeded()) {
    ADD_FAILURE() << "python zipfile could not read " << archive
                  << (r ? ": " + r->err.substr(0, 2000) : std::string());
    return {};
  }
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < r->out.size()) {
    const std::size_t end = r->out.find('\n', at);
    if (end == std::string::npos) break;
    names.push_back(r->out.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace tallvane::testing
