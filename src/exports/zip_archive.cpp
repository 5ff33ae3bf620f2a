/*
 * Builds a ZIP archive in a private temporary folder and hands it over as a value that owns that
 * folder. Entries are queued as libzip sources, either copies in memory or "entry-N" files beside
 * the archive, and libzip reads them only when finish closes the archive, so those files must stay
 * until then. The bytes written to disk are told to one meter, whose refusal sticks for the rest
 * of the build. finish moves the folder from the writer to a ZipFile, which deletes it in its
 * destructor or in open_and_remove. A separate sweep removes folders that a stopped process left
 * behind.
 */
#include "exports/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>

#include "core/text.hpp"
#include "platform/file_io.hpp"
#include "platform/temp_folder.hpp"

namespace tallvane::exports {

namespace fs = std::filesystem;
using storage::DomainError;

namespace {

// The archive folders' names begin so (the sweep finds what a stop left).
constexpr std::string_view kZipFolderPrefix = "tallvane-zip-";

// Entries held in memory until the archive is written, at most this much
// together; larger ones wait in a file of the archive's folder.
constexpr std::uint64_t kZipInMemoryBudget = 8u << 20;
constexpr std::string_view kNoRoom = "zip write: no room on disk for the archive";
// How often a growing entry's copy is told to the meter.
constexpr std::uint64_t kMeterStepBytes = 1u << 20;

// Takes the code as an argument, because a clean-up call between the failure and the message may
// change errno.
std::string zip_errno_text(int err) { return std::generic_category().message(err); }

// 1980-01-01 00:00 in the local time the ZIP writer converts its dates with.
std::time_t zip_entry_time() {
  // tm counts years from 1900 and months from 0, so 80 and 0 are January 1980, the earliest date a
  // ZIP entry's DOS date field can hold.
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  // -1 lets mktime work out whether daylight time applied; a fixed value could shift the hour.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Gives the reason a name is refused, or nullopt when it may be used.
std::optional<std::string> zip_name_refusal(std::string_view name) {
  if (name.empty()) return "an entry needs a name";
  // ZIP headers keep the name's length in 16 bits.
  if (name.size() > 0xFFFF) return "the entry name is too long";
  if (!core::is_valid_utf8(name)) return "the entry name is not UTF-8";
  if (name.front() == '/') return "the entry name is absolute";
  for (char c : name) {
    // A NUL would cut the name short where add_source passes it on as a C string, and the archive
    // would then differ from `names`.
    if (c == '\0' || c == '\\') return "the entry name holds a NUL or a backslash";
  }
  std::size_t start = 0;
  // `<=` gives a trailing slash its own empty part: in "a/" the first part ends at 1, start
  // becomes 2, and the empty part there is refused. For "a/b" start goes 0, 2, 4 and the loop
  // ends.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      return "the entry name has an empty, \".\" or \"..\" part";
    start = end + 1;
  }
  return std::nullopt;
}

// The text belongs to the archive and changes with later calls on it, so it is copied into a
// string at once.
std::string zip_archive_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

}  // namespace

// ---- ZipFile ---------------------------------------------------------------

ZipFile::ZipFile(fs::path folder, fs::path path, std::uint64_t size)
    : folder_(std::move(folder)), path_(std::move(path)), size_(size) {}

// The source must end with an empty folder_, the mark for "nothing to delete"; a plain path move
// promises no particular content afterwards.
ZipFile::ZipFile(ZipFile&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      path_(std::exchange(other.path_, {})),
      size_(other.size_) {}

ZipFile& ZipFile::operator=(ZipFile&& other) noexcept {
  if (this != &other) {
    // The folder held so far goes first, since its path is about to be overwritten. The self-check
    // above keeps a self-assignment from deleting its own archive.
    remove_folder();
    folder_ = std::exchange(other.folder_, {});
    path_ = std::exchange(other.path_, {});
    size_ = other.size_;
  }
  return *this;
}

ZipFile::~ZipFile() { remove_folder(); }

// Clearing folder_ turns later calls, the destructor's included, into no-ops. Errors are dropped
// because a destructor has nobody to tell.
void ZipFile::remove_folder() noexcept {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
  folder_.clear();
  path_.clear();
}

storage::Result<std::string> ZipFile::read_all() const {
  auto bytes = platform::read_file(path_);
  if (!bytes) return storage::fail(DomainError::storage("zip read: " + bytes.error().message()));
  return std::move(*bytes);
}

storage::Result<platform::UniqueFd> ZipFile::open_and_remove() {
  platform::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return storage::fail(DomainError::storage("zip read: " + zip_errno_text(errno)));
  // Must follow the open: POSIX keeps an unlinked file readable through a descriptor that is
  // already open. When the open fails, the folder stays with this value and goes with its
  // destructor.
  remove_folder();
  return fd;
}

std::size_t sweep_stale_zip_folders(const fs::path& parent, std::chrono::seconds older_than) {
  std::error_code ec;
  const fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  if (ec) return 0;
  const auto cutoff = fs::file_time_type::clock::now() - older_than;
  std::size_t removed = 0;
  // The error_code forms keep the walk from throwing; a listing error ends it with the count
  // reached so far.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& folder = it->path();
    if (!folder.filename().string().starts_with(kZipFolderPrefix)) continue;
    std::error_code entry_ec;
    // Only our own folders (mkdtemp's, owner-only), never a link to elsewhere.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    // A folder's time moves when a file in it is created, renamed or removed, not when one grows,
    // so the age runs from the last such change. With older_than at one hour, a folder last
    // changed at 10:00 stays at 10:59 and goes at 11:01.
    const auto written = fs::last_write_time(folder, entry_ec);
    if (entry_ec || written > cutoff) continue;
    // remove_all gives the largest integer on failure and 0 when the folder was already gone, so
    // both tests are needed for a true count.
    if (fs::remove_all(folder, entry_ec) > 0 && !entry_ec) ++removed;
  }
  return removed;
}

// ---- ZipWriter -------------------------------------------------------------

struct ZipWriter::Impl {
  fs::path folder;
  fs::path path;
  // Null once finish has written the archive; check_name, replace_written and finish read that as
  // "finished", and the destructor then has nothing to discard.
  zip_t* archive = nullptr;
  // Kept in step with the archive's entries by add_source. std::less<> allows a lookup by
  // string_view without building a string.
  std::set<std::string, std::less<>> names;
  // Only grows: replacing an entry that was held in memory does not lower it.
  std::uint64_t in_memory = 0;
  // The number of the last "entry-N" name tried, failed ones included, so that no name is used
  // twice and finish can walk from 1 to here.
  std::size_t spilled = 0;
  std::time_t entry_time = zip_entry_time();
  DiskMeter meter;
  // The total size of the copies counted so far, the base on which the next entry's size is told
  // to the meter.
  std::uint64_t spilled_bytes = 0;
  bool out_of_room = false;

  // Tells the meter the archive now has `bytes` on disk; false once it refused.
  bool tell(std::uint64_t bytes) {
    // After one refusal the meter is not asked again. Without a meter the answer stays true.
    if (out_of_room) return false;
    if (meter && !meter(bytes)) out_of_room = true;
    return !out_of_room;
  }
  // What the folder holds now: the entries' copies and the archive so far.
  std::uint64_t folder_bytes() const {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      // A file that vanishes between the listing and this call sets size_ec and counts as nothing.
      const std::uintmax_t size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
      if (!size_ec) bytes += size;
    }
    return bytes;
  }

  ~Impl() {
    // zip_discard closes the archive without writing its queued entries. It comes before the
    // folder is removed, while the files its sources name still exist.
    if (archive != nullptr) zip_discard(archive);
    if (!folder.empty()) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  }

  storage::Result<void> check_name(std::string_view name) const {
    if (archive == nullptr)
      return storage::fail(DomainError::storage("zip: the archive is finished"));
    if (auto refusal = zip_name_refusal(name)) {
      return storage::fail(DomainError::storage("zip: " + *refusal));
    }
    if (names.contains(name)) {
      return storage::fail(DomainError::storage("zip: an entry named '" + std::string(name) +
                                                "' is already in the archive"));
    }
    return {};
  }

  // A file of the archive's folder for an entry's bytes, owner-only.
  storage::Result<std::pair<platform::UniqueFd, fs::path>> spill_file() {
    fs::path spill = folder / ("entry-" + std::to_string(++spilled));
    // O_EXCL makes an existing file of that name an error instead of overwriting it.
    platform::UniqueFd fd(::open(spill.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return storage::fail(DomainError::storage("zip write: " + zip_errno_text(errno)));
    return std::pair{std::move(fd), std::move(spill)};
  }

  // Adds `source` under `name` with the entry's fixed options; takes the source.
  storage::Result<void> add_source(std::string_view name, zip_source_t* source) {
    // On success the archive owns `source`; on failure it is still ours and has to be freed here.
    const zip_int64_t index =
        zip_file_add(archive, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      std::string text = zip_archive_error(archive);
      zip_source_free(source);
      return storage::fail(DomainError::storage("zip: " + text));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_mtime(archive, at, entry_time, 0) != 0) {
      // The source now belongs to the archive, so zip_delete drops it with the entry and no
      // zip_source_free follows. The text is taken first, as zip_delete may change the archive's
      // error.
      std::string text = zip_archive_error(archive);
      zip_delete(archive, at);
      return storage::fail(DomainError::storage("zip: " + text));
    }
    // Recorded last, so a name whose add failed can be tried again.
    names.emplace(name);
    return {};
  }

  storage::Result<void> add_spilled(std::string_view name, const fs::path& spill) {
    zip_error_t error;
    zip_error_init(&error);
    // Start 0 and length -1 mean the whole file. Its bytes are read when the archive is closed, so
    // the file must not be removed before.
    zip_source_t* source = zip_source_file_create(spill.c_str(), 0, -1, &error);
    if (source == nullptr) {
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      return storage::fail(DomainError::storage("zip: " + text));
    }
    zip_error_fini(&error);
    return add_source(name, source);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as unique_ptr needs in order to delete it. A
// moved-from writer has no Impl and may only be assigned to or destroyed.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept = default;
ZipWriter::~ZipWriter() = default;

storage::Result<ZipWriter> ZipWriter::create(const fs::path& parent) {
  std::error_code ec;
  const fs::path base = parent.empty() ? platform::temp_folder(ec) : parent;
  if (ec) return storage::fail(DomainError::storage("zip: " + ec.message()));
  // mkdtemp makes the folder owner-only (0700), so the archive, whatever mode
  // the ZIP library gives its file, is no other local user's to read.
  std::string pattern = (base / (std::string(kZipFolderPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return storage::fail(DomainError::storage("zip: " + zip_errno_text(errno)));
  }
  auto impl = std::make_unique<Impl>();
  // From here Impl owns the folder, and a failed return below removes it.
  impl->folder = pattern;
  impl->path = impl->folder / "archive.zip";
  int err = 0;
  // zip_open leaves only a code in `err`, which has to be wrapped in a zip_error_t to get its
  // text.
  impl->archive = zip_open(impl->path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (impl->archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, err);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return storage::fail(DomainError::storage("zip: " + text));
  }
  return ZipWriter(std::move(impl));
}

storage::Result<void> ZipWriter::add(std::string_view name, std::string_view bytes) {
  if (auto ok = impl_->check_name(name); !ok) return ok;
  // The budget is for all entries together: with 5 MiB held, a 4 MiB entry goes to a file, while a
  // later one of 3 MiB still stays in memory, as 5 + 3 does not exceed 8.
  if (impl_->in_memory + bytes.size() > kZipInMemoryBudget) {
    if (!impl_->tell(impl_->spilled_bytes + bytes.size())) {
      return storage::fail(DomainError::storage(std::string(kNoRoom)));
    }
    auto spill = impl_->spill_file();
    if (!spill) return storage::fail(std::move(spill.error()));
    if (!platform::write_all(spill->first.get(), bytes)) {
      // Saved before fs::remove, which may overwrite errno.
      const int err = errno;
      std::error_code ec;
      fs::remove(spill->second, ec);
      return storage::fail(DomainError::storage("zip write: " + zip_errno_text(err)));
    }
    spill->first.reset();
    impl_->spilled_bytes += bytes.size();
    return impl_->add_spilled(name, spill->second);
  }
  // The library frees the copy with the archive (an empty entry has none).
  void* copy = nullptr;
  if (!bytes.empty()) {
    copy = std::malloc(bytes.size());
    if (copy == nullptr) return storage::fail(DomainError::storage("zip write: out of memory"));
    std::memcpy(copy, bytes.data(), bytes.size());
  }
  zip_error_t error;
  zip_error_init(&error);
  // The third argument tells libzip to release the copy with free(), hence malloc above. When the
  // call fails the copy is still ours.
  zip_source_t* source = zip_source_buffer_create(copy, bytes.size(), copy != nullptr, &error);
  if (source == nullptr) {
    std::free(copy);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return storage::fail(DomainError::storage("zip write: " + text));
  }
  zip_error_fini(&error);
  if (auto ok = impl_->add_source(name, source); !ok) return ok;
  // Counted only once the entry is in, so a failed add uses up none of the budget.
  impl_->in_memory += bytes.size();
  return {};
}

storage::Result<void> ZipWriter::add_file(std::string_view name, const fs::path& path) {
  if (auto ok = impl_->check_name(name); !ok) return ok;
  platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return storage::fail(DomainError::storage("zip write: " + zip_errno_text(errno)));
  struct stat st {};
  // Asked of the open descriptor, not the path, so the check and the copy concern the same file
  // even if the path is replaced meanwhile.
  if (::fstat(in.get(), &st) != 0) {
    return storage::fail(DomainError::storage("zip write: " + zip_errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode))
    return storage::fail(DomainError::storage("zip write: not a regular file"));
  // The copy's room is taken before it is written (a file that grows while
  // it is copied is told again as it goes past that).
  std::uint64_t told = impl_->spilled_bytes + static_cast<std::uint64_t>(st.st_size);
  if (!impl_->tell(told)) return storage::fail(DomainError::storage(std::string(kNoRoom)));
  // A copy in the archive's folder: the entry is read when the archive is
  // written, and by then the original may have changed or gone.
  auto spill = impl_->spill_file();
  if (!spill) return storage::fail(std::move(spill.error()));
  // One 64 KiB buffer for the whole copy, whatever the size of the file.
  std::string chunk(1 << 16, '\0');
  for (;;) {
    const ssize_t got = ::read(in.get(), chunk.data(), chunk.size());
    // A signal came before any byte was read; the read is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || (got > 0 && !platform::write_all(spill->first.get(),
                                                    std::string_view(chunk.data(), got)))) {
      const int err = errno;
      std::error_code ec;
      fs::remove(spill->second, ec);
      return storage::fail(DomainError::storage("zip write: " + zip_errno_text(err)));
    }
    if (got == 0) break;
    impl_->spilled_bytes += static_cast<std::uint64_t>(got);
    // `told` is the highest total the meter has heard. With nothing spilled before and 100 bytes
    // at fstat, a read that brings the total to 150 is told as 150.
    if (impl_->spilled_bytes > told) {
      told = impl_->spilled_bytes;
      if (!impl_->tell(told)) {
        std::error_code ec;
        fs::remove(spill->second, ec);
        return storage::fail(DomainError::storage(std::string(kNoRoom)));
      }
    }
  }
  spill->first.reset();
  return impl_->add_spilled(name, spill->second);
}

namespace {

// The bytes `write` hands over, written to `fd` as they come: their size, or
// the failure (the sink's own, else the writer's).

storage::Result<std::uint64_t> write_entry_file(
    int fd, const std::function<storage::Result<void>(const ZipWriter::EntrySink&)>& write,
    const std::function<bool(std::uint64_t)>& grown) {
  // `size` is what has been written, `told` the room already claimed for this entry.
  std::uint64_t size = 0;
  std::uint64_t told = 0;
  int write_error = 0;
  bool no_room = false;
  auto written = write([&](std::string_view piece) {
    // Once a piece has failed every later one is refused, so a writer that ignores the answer
    // cannot leave a file with a gap in it.
    if (write_error != 0 || no_room) return false;
    // The room for the next step is taken before it is written, so that
    // what is on disk never runs ahead of what the meter was told.
    if (size + piece.size() > told) {
      // A first piece of 100 bytes claims 1,048,676; the meter is not asked again until the entry
      // would pass that size.
      told = size + piece.size() + kMeterStepBytes;
      if (!grown(told)) {
        no_room = true;
        return false;
      }
    }
    if (!platform::write_all(fd, piece)) {
      // 0 stands for "no error" here, so a failure that left errno at 0 needs a value of its own.
      write_error = errno != 0 ? errno : EIO;
      return false;
    }
    size += piece.size();
    return true;
  });
  // The sink's failures are looked at before the writer's result: a writer may turn a refused
  // piece into a vaguer error, as replace does, or even report success.
  if (no_room) return storage::fail(DomainError::storage(std::string(kNoRoom)));
  if (write_error != 0) {
    return storage::fail(DomainError::storage("zip write: " + zip_errno_text(write_error)));
  }
  if (!written) return storage::fail(std::move(written.error()));
  return size;
}

}  // namespace

storage::Result<void> ZipWriter::add_written(
    std::string_view name, const std::function<storage::Result<void>(const EntrySink&)>& write) {
  if (auto ok = impl_->check_name(name); !ok) return ok;
  auto spill = impl_->spill_file();
  if (!spill) return storage::fail(std::move(spill.error()));
  // `n` covers this entry alone. spilled_bytes is raised only after the entry is complete, so
  // nothing is counted twice.
  auto size = write_entry_file(spill->first.get(), write, [this](std::uint64_t n) {
    return impl_->tell(impl_->spilled_bytes + n);
  });
  spill->first.reset();
  if (!size) {
    std::error_code ec;
    fs::remove(spill->second, ec);
    return storage::fail(std::move(size.error()));
  }
  impl_->spilled_bytes += *size;
  return impl_->add_spilled(name, spill->second);
}

storage::Result<void> ZipWriter::replace_written(
    std::string_view name, const std::function<storage::Result<void>(const EntrySink&)>& write) {
  // Tested before the name, because `names` still lists the entries after finish.
  if (impl_->archive == nullptr)
    return storage::fail(DomainError::storage("zip: the archive is finished"));
  if (!impl_->names.contains(name)) {
    return storage::fail(
        DomainError::storage("zip: no entry named '" + std::string(name) + "' to replace"));
  }
  auto spill = impl_->spill_file();
  if (!spill) return storage::fail(std::move(spill.error()));
  auto size = write_entry_file(spill->first.get(), write, [this](std::uint64_t n) {
    return impl_->tell(impl_->spilled_bytes + n);
  });
  spill->first.reset();
  if (!size) return storage::fail(std::move(size.error()));
  // The earlier copy stays on disk until finish, so both count: a spilled entry of 10 MiB replaced
  // by one of 12 MiB makes 22.
  impl_->spilled_bytes += *size;
  const zip_int64_t index = zip_name_locate(impl_->archive, std::string(name).c_str(), 0);
  if (index < 0) {
    return storage::fail(DomainError::storage("zip: " + zip_archive_error(impl_->archive)));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(spill->second.c_str(), 0, -1, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return storage::fail(DomainError::storage("zip: " + text));
  }
  zip_error_fini(&error);
  const auto at = static_cast<zip_uint64_t>(index);
  // The entry keeps its index, and so its place. As in add_source, the source is ours to free only
  // when the call fails.
  if (zip_file_replace(impl_->archive, at, source, ZIP_FL_ENC_UTF_8) != 0) {
    std::string text = zip_archive_error(impl_->archive);
    zip_source_free(source);
    return storage::fail(DomainError::storage("zip: " + text));
  }
  if (zip_set_file_compression(impl_->archive, at, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_mtime(impl_->archive, at, impl_->entry_time, 0) != 0) {
    return storage::fail(DomainError::storage("zip: " + zip_archive_error(impl_->archive)));
  }
  return {};
}

storage::Result<void> ZipWriter::replace(std::string_view name, std::string_view bytes) {
  // The new bytes go through a file whatever their size. The lambda runs before replace returns,
  // so the view needs to stay valid only during the call.
  return replace_written(name, [bytes](const EntrySink& sink) -> storage::Result<void> {
    if (!bytes.empty() && !sink(bytes)) {
      return storage::fail(DomainError::storage("zip write: the entry could not be kept"));
    }
    return {};
  });
}

// Copies made before this call are still part of the next total told. finish hooks into libzip
// only if a meter is set by then.
void ZipWriter::set_disk_meter(DiskMeter meter) { impl_->meter = std::move(meter); }

bool ZipWriter::contains(std::string_view name) const { return impl_->names.contains(name); }

std::size_t ZipWriter::entry_count() const { return impl_->names.size(); }

storage::Result<ZipFile> ZipWriter::finish() {
  if (impl_->archive == nullptr)
    return storage::fail(DomainError::storage("zip finish: the archive is finished"));
  // An archive without entries is written by the library as no file at all;
  // an empty archive is its end record alone.
  if (impl_->names.empty()) {
    zip_discard(impl_->archive);
    impl_->archive = nullptr;
    // The 18 bytes not listed are zero, which makes a 22-byte end record with no entries and no
    // comment.
    static constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};
    platform::UniqueFd fd(
        ::open(impl_->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || !platform::write_all(fd.get(), std::string_view(kEmptyZip, sizeof kEmptyZip))) {
      return storage::fail(DomainError::storage("zip finish: " + zip_errno_text(errno)));
    }
  } else {
    if (impl_->meter) {
      // The archive is written beside the entries' copies: the meter is told
      // what the folder holds as it grows, and a refusal stops the writing.
      zip_register_progress_callback_with_state(
          impl_->archive, 0.001,
          [](zip_t*, double, void* self) {
            // The state is the Impl itself, whose address stays the same when the writer is moved.
            auto* impl = static_cast<Impl*>(self);
            // A progress callback cannot stop libzip, so the answer is left in out_of_room, which
            // the cancel callback below reads. One step is added for what gets written before the
            // next call.
            impl->tell(impl->folder_bytes() + kMeterStepBytes);
          },
          nullptr, impl_.get());
      zip_register_cancel_callback_with_state(
          impl_->archive,
          [](zip_t*, void* self) { return static_cast<Impl*>(self)->out_of_room ? 1 : 0; },
          nullptr, impl_.get());
    }
    if (zip_close(impl_->archive) != 0) {
      // libzip reports a cancelled write in its own words; the flag gives the real reason.
      if (impl_->out_of_room) return storage::fail(DomainError::storage(std::string(kNoRoom)));
      std::string text = zip_archive_error(impl_->archive);
      return storage::fail(DomainError::storage("zip finish: " + text));
    }
    // A successful zip_close has freed the archive, and a pointer kept here would be discarded a
    // second time by ~Impl. After a failed one the archive is still open and is left for ~Impl.
    impl_->archive = nullptr;
  }
  std::error_code ec;
  const std::uint64_t size = fs::file_size(impl_->path, ec);
  if (ec) return storage::fail(DomainError::storage("zip finish: " + ec.message()));
  // The archive whole beside the copies, once more: a write the progress
  // did not see.
  if (impl_->meter && !impl_->tell(impl_->spilled_bytes + size)) {
    return storage::fail(DomainError::storage(std::string(kNoRoom)));
  }
  // The entries' copies are no longer needed; the folder now holds the archive alone.
  for (std::size_t i = 1; i <= impl_->spilled; ++i) {
    // Files already removed after a failed add are visited too; removing a missing file is not an
    // error, and `ec` is not looked at.
    fs::remove(impl_->folder / ("entry-" + std::to_string(i)), ec);
  }
  // Emptying Impl's folder hands over its ownership; otherwise ~Impl would delete the archive that
  // the ZipFile has just received.
  ZipFile file(std::exchange(impl_->folder, {}), impl_->path, size);
  return file;
}

}  // namespace tallvane::exports
