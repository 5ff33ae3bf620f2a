// storage::long_write_wait — what a write does when it meets a long write of
// its own company. The company the running thread writes for (a request's, a
// loop's pass over one company) is a scope of the thread; the long writes
// running in this process are noted while they run. A write of a company
// whose long write runs waits, holding no write turn and no place, until that
// write ends or its wait bound has nearly passed (Connection's write turn
// does so before it is taken), and the guard's refusal after that names the
// scoped company: each caller is told of its own company's write.
// Thread-safety: the scopes are the thread's own; the notes are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/domain_error.hpp"

namespace tallvane::storage {

class Connection;

// The company the running thread's writes are for while it lives. Scopes nest.
class CompanyWriteScope {
 public:
  explicit CompanyWriteScope(std::string company);
  ~CompanyWriteScope();
  CompanyWriteScope(const CompanyWriteScope&) = delete;
  CompanyWriteScope& operator=(const CompanyWriteScope&) = delete;
  // The innermost scope's company; nullptr outside any.
  static const std::string* current();

 private:
  std::string company_;
  const std::string* previous_;
};

// While one lives on a thread, its writes wait for no long write: the caller
// waited already (LongWriteWaited), or waits in its own way. Scopes nest.
class NoLongWriteWait {
 public:
  NoLongWriteWait();
  ~NoLongWriteWait();
  NoLongWriteWait(const NoLongWriteWait&) = delete;
  NoLongWriteWait& operator=(const NoLongWriteWait&) = delete;
  static bool active();

 private:
  bool previous_;
};

// A long write registered by this process, from its registration to its end.
struct RunningLongWrite {
  std::string id;
  std::string company;
  std::string kind;
  std::string started_at;
};

// Notes a long write of this process: `conn` is its connection, and the
// running thread its writer; their writes never wait for it.
void note_long_write_started(RunningLongWrite write, const Connection* conn);
// Its registration committed (WriteSlices, after a slice's commit that
// leaves it registered): from now on it counts as begun, as other
// connections can see it. Once per write.
void note_long_write_registered(std::string_view id);
// Its end (finished, set back or dropped): the writes waiting for it go on.
void note_long_write_ended(std::string_view id);
// The long write of `company` this process runs now, if any.
std::optional<RunningLongWrite> running_long_write_of(std::string_view company);
// How many long writes of `company` this process has begun (their
// registration committed, note_long_write_registered), and the last of
// them: a reader that sees the count unchanged across its read saw none
// begin meanwhile.
std::uint64_t long_writes_begun(std::string_view company);
std::optional<RunningLongWrite> last_long_write_begun(std::string_view company);

// Whether a long write of `company` that neither this thread nor `conn`
// writes runs in this process: one to wait for.
bool long_write_to_await(std::string_view company, const Connection* conn = nullptr);
// Waits until no long write of `company` that neither this thread nor `conn`
// writes runs in this process, or until `deadline`. Returns whether none
// runs now.
bool await_long_write(std::string_view company, std::chrono::steady_clock::time_point deadline,
                      const Connection* conn = nullptr);

// How long the place of a write refused in its company's line is kept for
// the one who asked it (his Retry-After and a few seconds for the way back).
inline constexpr std::chrono::milliseconds kLongWriteLinePlaceKept{8000};

// The long writes of a company waiting to begin stand in a line: the first to
// come begins first, also when the company's reads' turn came between. A
// place is taken when a write asks to begin and left when it has begun or
// was refused; a refused one that names who asked it may be kept for him
// (keep), and he takes it back when he asks again within
// kLongWriteLinePlaceKept: he stands where he stood, before those who came
// after him. A kept place holds no one back while he is away.
class LongWriteLinePlace {
 public:
  // `waiter`: who asks the write (a caller's key); empty: no one to keep a
  // place for.
  explicit LongWriteLinePlace(std::string company, std::string waiter = {});
  ~LongWriteLinePlace();
  LongWriteLinePlace(const LongWriteLinePlace&) = delete;
  LongWriteLinePlace& operator=(const LongWriteLinePlace&) = delete;
  // Waits until no long write of the company that neither this thread nor
  // `conn` writes runs in this process and this place is the first of its
  // line, or until `deadline`. Returns whether both hold now.
  bool await_turn(std::chrono::steady_clock::time_point deadline, const Connection* conn);
  // Whether this place is the first of its line now.
  bool first() const;
  // The company's writes this one waits for now: those before it in the
  // line and one running that neither this thread nor `conn` writes.
  std::size_t writes_ahead(const Connection* conn) const;
  // Its write is refused for the writes ahead: the place is kept for its
  // waiter when it is left.
  void keep() { keep_ = !waiter_.empty(); }

 private:
  std::string company_;
  std::string waiter_;
  std::uint64_t ticket_;
  bool keep_ = false;
};
// How many long writes of `company` wait in its line to begin, for tests.
std::size_t long_writes_in_line(std::string_view company);

// The reads' turn between a company's long writes. A read of the company
// refused because its long write runs is told to come back after
// `retry_after` (note_read_refused); when that write ends, the company's next
// long write leaves those readers a window, until the last of them is due
// back (with kReadTurnSlack for the way there), and waits too for every
// read of the company that began before the window closed (CompanyRead).
// One window per ended write, opened only when reads were refused during it:
// reads that begin after it closes are not waited for, so reads that keep
// coming cannot hold the writes back, and a write never waits past its
// bound for them (await_read_turns' deadline, kReadTurnsMost).
void note_read_refused(std::string_view company, std::chrono::milliseconds retry_after);

// A person told to come back after a Retry-After takes a few seconds more
// than that to read the message and click again: a second's slack shut out
// those who came back a little late, until the next write ended.
inline constexpr std::chrono::milliseconds kReadTurnSlack{5000};
// How long a long write waits for its company's reads' turn at most, when its
// own bound is shorter: the window (the Retry-After and the slack) and a
// short read begun in it.
inline constexpr std::chrono::milliseconds kReadTurnsMost{9000};

// A read of a company from its start to its end (a request's, on its
// thread): a long write of that company waiting for its reads' turn waits
// for it when it began before the window closed. Counted for the
// installation's writes too, which every read of a company meets.
class CompanyRead {
 public:
  explicit CompanyRead(std::string company);
  ~CompanyRead();
  CompanyRead(const CompanyRead&) = delete;
  CompanyRead& operator=(const CompanyRead&) = delete;

 private:
  std::string company_;
  std::chrono::steady_clock::time_point started_;
};

// Before a long write of `company` begins (no other of it running): waits
// until the window the last ended write of the company left has closed and
// the reads of the company that began before it closed (on other threads)
// have ended, or until `deadline`. Returns whether there was a window to
// wait for.
bool await_read_turns(std::string_view company, std::chrono::steady_clock::time_point deadline);

// What a write of the scoped company (CompanyWriteScope) waits for before
// its write turn: a long write of that company, until `deadline`; nothing
// outside a scope or inside a NoLongWriteWait.
void await_scoped_long_write(std::chrono::steady_clock::time_point deadline,
                             const Connection* conn);

// The refusal of a write of the scoped company whose wait ran out in a line
// (`busy_text`, answered as a busy database): while a long write of that
// company runs in this process, that write's refusal instead
// (DomainError::long_write_running), since it is what the write waited for.
DomainError wait_ran_out(std::string busy_text);

// The part of a writer's wait bound it spends waiting for a long write of
// its company: the rest is left for the write turn itself, so the write is
// refused (or goes on) within its bound.
std::chrono::milliseconds long_write_share_of(std::chrono::milliseconds write_wait);

// For a writer that holds what others need while it writes (a place among
// the few booking writers, a shared transaction): waits first, with nothing
// held, as its write turn would (within what is left of its write's wait:
// the thread's WriteDeadline, else `write_wait` from now), and lets its
// writes skip the wait while it lives.
class LongWriteWaited {
 public:
  explicit LongWriteWaited(std::chrono::milliseconds write_wait = std::chrono::seconds(5))
      : waited_(wait_first(write_wait)) {}
  LongWriteWaited(const LongWriteWaited&) = delete;
  LongWriteWaited& operator=(const LongWriteWaited&) = delete;

 private:
  // Waits unless a NoLongWriteWait of the thread says not; before skip_.
  static bool wait_first(std::chrono::milliseconds write_wait);
  [[maybe_unused]] bool waited_;
  NoLongWriteWait skip_;
};

}  // namespace tallvane::storage
