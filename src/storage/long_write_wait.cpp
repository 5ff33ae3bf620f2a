#include "storage/long_write_wait.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"
#include "storage/long_write.hpp"

namespace tallvane::storage {

namespace {

using Clock = std::chrono::steady_clock;

thread_local const std::string* scoped_company = nullptr;
thread_local bool long_write_wait_skipped = false;

struct NotedWrite {
  RunningLongWrite write;
  const Connection* conn = nullptr;
  std::thread::id writer;
  // Its registration is committed: counted as begun.
  bool registered = false;
};

// The long writes of this process, by id, and the writes begun per company.
struct Notes {
  std::mutex mu;
  std::condition_variable ended;
  std::map<std::string, NotedWrite, std::less<>> running;
  std::map<std::string, std::uint64_t, std::less<>> begun;
  std::map<std::string, RunningLongWrite, std::less<>> last;
};

Notes& notes() {
  static Notes n;
  return n;
}

// REQUIRES: notes().mu held. A write of `company` the caller must wait for.
const NotedWrite* blocking_write(const Notes& n, std::string_view company,
                                 const Connection* conn) {
  for (const auto& [id, noted] : n.running) {
    if (noted.write.company != company) continue;
    if (noted.writer == std::this_thread::get_id()) continue;
    if (conn != nullptr && noted.conn == conn) continue;
    return &noted;
  }
  return nullptr;
}

// A refused reader's way back (its client's wait after the Retry-After, the
// request's admission) takes a moment more than the Retry-After itself.
constexpr std::chrono::milliseconds kComingBackSlack{1000};

// The reads' turn of one company (or of the installation).
struct CompanyTurns {
  // When the last reader refused since the window before is due back.
  Clock::time_point back_by{};
  // The window the last ended write left; passed or unset: none.
  Clock::time_point window_ends{};
  // The reads running now: their start and thread.
  std::multiset<std::pair<Clock::time_point, std::thread::id>> reads;

  bool idle(Clock::time_point now) const {
    return reads.empty() && back_by <= now && window_ends <= now;
  }
};

struct ReadTurns {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, CompanyTurns, std::less<>> by_company;
};

ReadTurns& read_turns() {
  static ReadTurns t;
  return t;
}

// A write of `company` ended: its refused readers are given their window.
void open_read_window(const std::string& company) {
  ReadTurns& t = read_turns();
  {
    std::lock_guard lock(t.mu);
    auto it = t.by_company.find(company);
    if (it == t.by_company.end()) return;
    CompanyTurns& turns = it->second;
    const auto now = Clock::now();
    turns.window_ends = turns.back_by > now ? turns.back_by : Clock::time_point{};
    turns.back_by = {};
    if (turns.idle(now)) t.by_company.erase(it);
  }
  t.changed.notify_all();
}

// A write of `company` began: the window it waited for is used.
void close_read_window(const std::string& company) {
  ReadTurns& t = read_turns();
  std::lock_guard lock(t.mu);
  auto it = t.by_company.find(company);
  if (it == t.by_company.end()) return;
  it->second.window_ends = {};
  if (it->second.idle(Clock::now())) t.by_company.erase(it);
}

// REQUIRES: read_turns().mu held. Whether the window of `turns` has closed
// and every read begun before it closed, but the caller's own, has ended.
bool turn_given(const CompanyTurns& turns, Clock::time_point now) {
  if (now < turns.window_ends) return false;
  const std::thread::id self = std::this_thread::get_id();
  for (const auto& [started, thread] : turns.reads) {
    if (started >= turns.window_ends) break;
    if (thread != self) return false;
  }
  return true;
}

}  // namespace

void note_read_refused(std::string_view company, std::chrono::milliseconds retry_after) {
  ReadTurns& t = read_turns();
  std::lock_guard lock(t.mu);
  auto it = t.by_company.find(company);
  if (it == t.by_company.end()) {
    it = t.by_company.emplace(std::string(company), CompanyTurns{}).first;
  }
  it->second.back_by = std::max(it->second.back_by, Clock::now() + retry_after + kComingBackSlack);
}

CompanyRead::CompanyRead(std::string company)
    : company_(std::move(company)), started_(Clock::now()) {
  ReadTurns& t = read_turns();
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(t.mu);
  t.by_company[company_].reads.emplace(started_, self);
  if (company_ != kInstallationLongWrite) {
    t.by_company[std::string(kInstallationLongWrite)].reads.emplace(started_, self);
  }
}

CompanyRead::~CompanyRead() {
  ReadTurns& t = read_turns();
  const std::pair<Clock::time_point, std::thread::id> read(started_, std::this_thread::get_id());
  {
    std::lock_guard lock(t.mu);
    const auto now = Clock::now();
    for (std::string_view of : {std::string_view(company_), kInstallationLongWrite}) {
      auto it = t.by_company.find(of);
      if (it == t.by_company.end()) continue;
      if (auto found = it->second.reads.find(read); found != it->second.reads.end()) {
        it->second.reads.erase(found);
      }
      if (it->second.idle(now)) t.by_company.erase(it);
    }
  }
  t.changed.notify_all();
}

void await_read_turns(std::string_view company, Clock::time_point deadline) {
  ReadTurns& t = read_turns();
  std::unique_lock lock(t.mu);
  for (;;) {
    auto it = t.by_company.find(company);
    if (it == t.by_company.end()) return;
    const auto now = Clock::now();
    if (turn_given(it->second, now) || now >= deadline) return;
    // The window's close wakes no one: waited for by time.
    const auto until =
        now < it->second.window_ends ? std::min(deadline, it->second.window_ends) : deadline;
    t.changed.wait_until(lock, until);
  }
}

CompanyWriteScope::CompanyWriteScope(std::string company)
    : company_(std::move(company)), previous_(scoped_company) {
  scoped_company = &company_;
}

CompanyWriteScope::~CompanyWriteScope() { scoped_company = previous_; }

const std::string* CompanyWriteScope::current() { return scoped_company; }

NoLongWriteWait::NoLongWriteWait() : previous_(long_write_wait_skipped) {
  long_write_wait_skipped = true;
}

NoLongWriteWait::~NoLongWriteWait() { long_write_wait_skipped = previous_; }

bool NoLongWriteWait::active() { return long_write_wait_skipped; }

void note_long_write_started(RunningLongWrite write, const Connection* conn) {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  std::string id = write.id;
  close_read_window(write.company);
  n.running[std::move(id)] = NotedWrite{std::move(write), conn, std::this_thread::get_id()};
}

void note_long_write_registered(std::string_view id) {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  auto it = n.running.find(id);
  if (it == n.running.end() || it->second.registered) return;
  it->second.registered = true;
  ++n.begun[it->second.write.company];
  n.last[it->second.write.company] = it->second.write;
}

void note_long_write_ended(std::string_view id) {
  Notes& n = notes();
  std::string company;
  {
    std::lock_guard lock(n.mu);
    auto it = n.running.find(id);
    if (it == n.running.end()) return;
    company = std::move(it->second.write.company);
    n.running.erase(it);
    // Opened before the writes waiting for this one are woken: none of them
    // begins before its readers' turn.
    open_read_window(company);
  }
  n.ended.notify_all();
}

std::optional<RunningLongWrite> running_long_write_of(std::string_view company) {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  for (const auto& [id, noted] : n.running) {
    if (noted.write.company == company) return noted.write;
  }
  return std::nullopt;
}

std::uint64_t long_writes_begun(std::string_view company) {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  auto it = n.begun.find(company);
  return it == n.begun.end() ? 0 : it->second;
}

std::optional<RunningLongWrite> last_long_write_begun(std::string_view company) {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  auto it = n.last.find(company);
  if (it == n.last.end()) return std::nullopt;
  return it->second;
}

bool long_write_to_await(std::string_view company, const Connection* conn) {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  return blocking_write(n, company, conn) != nullptr;
}

bool await_long_write(std::string_view company, Clock::time_point deadline,
                      const Connection* conn) {
  Notes& n = notes();
  std::unique_lock lock(n.mu);
  return n.ended.wait_until(lock, deadline,
                            [&] { return blocking_write(n, company, conn) == nullptr; });
}

void await_scoped_long_write(Clock::time_point deadline, const Connection* conn) {
  if (long_write_wait_skipped || scoped_company == nullptr) return;
  (void)await_long_write(*scoped_company, deadline, conn);
}

DomainError wait_ran_out(std::string busy_text) {
  if (scoped_company != nullptr && long_write_to_await(*scoped_company)) {
    if (auto running = running_long_write_of(*scoped_company)) {
      return DomainError::long_write_running(*scoped_company, std::move(running->kind),
                                             std::move(running->started_at));
    }
  }
  return DomainError::storage(std::move(busy_text));
}

std::chrono::milliseconds long_write_share_of(std::chrono::milliseconds write_wait) {
  // Four fifths: 4 s of the 5 s bound, the last second for the turn.
  return write_wait * 4 / 5;
}

bool LongWriteWaited::wait_first(std::chrono::milliseconds write_wait) {
  const auto now = Clock::now();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      std::min(WriteDeadline::or_from_now(write_wait), now + write_wait) - now);
  if (left.count() <= 0) return true;
  await_scoped_long_write(now + long_write_share_of(left), nullptr);
  return true;
}

}  // namespace tallvane::storage
