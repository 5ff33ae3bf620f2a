#include "storage/long_write_wait.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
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
  // The long writes waiting to begin, per company, in the order they came.
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> lines;
  std::uint64_t next_ticket = 0;
  // The places kept for those refused in a line, by company and waiter:
  // their ticket and until when.
  struct Kept {
    std::uint64_t ticket;
    Clock::time_point until;
  };
  std::map<std::pair<std::string, std::string>, Kept> kept;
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

// The turns are kept in shards by company, so that the reads of one company
// never wait on a lock that the reads of every other company take, and a read
// that ends wakes only the long writes waiting in its own shard. The
// installation's turn (its window and refused readers) lives in the shard of
// its own name; its writes look at every shard's reads.
struct TurnShard {
  std::mutex mu;
  std::condition_variable changed;
  // The long writes waiting in this shard for reads to end: a read's end
  // notifies only when one waits.
  std::size_t waiting = 0;
  std::map<std::string, CompanyTurns, std::less<>> by_company;
};

constexpr std::size_t kTurnShards = 64;

std::array<TurnShard, kTurnShards>& turn_shards() {
  static std::array<TurnShard, kTurnShards> shards;
  return shards;
}

TurnShard& shard_of(std::string_view company) {
  return turn_shards()[std::hash<std::string_view>{}(company) % kTurnShards];
}

// A write of `company` ended: its refused readers are given their window.
void open_read_window(const std::string& company) {
  TurnShard& shard = shard_of(company);
  bool wake = false;
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.by_company.find(company);
    if (it == shard.by_company.end()) return;
    CompanyTurns& turns = it->second;
    const auto now = Clock::now();
    turns.window_ends = turns.back_by > now ? turns.back_by : Clock::time_point{};
    turns.back_by = {};
    if (turns.idle(now)) shard.by_company.erase(it);
    wake = shard.waiting > 0;
  }
  if (wake) shard.changed.notify_all();
}

// A write of `company` began: the window it waited for is used.
void close_read_window(const std::string& company) {
  TurnShard& shard = shard_of(company);
  std::lock_guard lock(shard.mu);
  auto it = shard.by_company.find(company);
  if (it == shard.by_company.end()) return;
  it->second.window_ends = {};
  if (it->second.idle(Clock::now())) shard.by_company.erase(it);
}

// REQUIRES: the shard's lock held. Whether a read of `turns` but the
// caller's own began before `before`.
bool read_begun_before(const CompanyTurns& turns, Clock::time_point before) {
  const std::thread::id self = std::this_thread::get_id();
  for (const auto& [started, thread] : turns.reads) {
    if (started >= before) break;
    if (thread != self) return true;
  }
  return false;
}

// Waits, in `shard`, until no read that `begun_before` names runs there, or
// until `deadline`. Returns whether none runs now.
template <typename BegunBefore>
bool await_reads_in(TurnShard& shard, Clock::time_point deadline, BegunBefore begun_before) {
  std::unique_lock lock(shard.mu);
  ++shard.waiting;
  bool ended = true;
  while (begun_before(shard)) {
    if (Clock::now() >= deadline ||
        shard.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      ended = !begun_before(shard);
      break;
    }
  }
  --shard.waiting;
  return ended;
}

// The window of `company`'s turn: when it closes (passed or unset: closed),
// waiting by time until it has or until `deadline`.
Clock::time_point await_window(std::string_view company, Clock::time_point deadline) {
  TurnShard& shard = shard_of(company);
  std::unique_lock lock(shard.mu);
  for (;;) {
    auto it = shard.by_company.find(company);
    if (it == shard.by_company.end()) return Clock::time_point{};
    const auto now = Clock::now();
    const Clock::time_point ends = it->second.window_ends;
    if (now >= ends || now >= deadline) return ends;
    // The window's close wakes no one: waited for by time.
    ++shard.waiting;
    shard.changed.wait_until(lock, std::min(deadline, ends));
    --shard.waiting;
  }
}

}  // namespace

void note_read_refused(std::string_view company, std::chrono::milliseconds retry_after) {
  TurnShard& shard = shard_of(company);
  std::lock_guard lock(shard.mu);
  auto it = shard.by_company.find(company);
  if (it == shard.by_company.end()) {
    it = shard.by_company.emplace(std::string(company), CompanyTurns{}).first;
  }
  it->second.back_by =
      std::max(it->second.back_by, Clock::now() + retry_after + kReadTurnSlack);
}

CompanyRead::CompanyRead(std::string company)
    : company_(std::move(company)), started_(Clock::now()) {
  TurnShard& shard = shard_of(company_);
  std::lock_guard lock(shard.mu);
  shard.by_company[company_].reads.emplace(started_, std::this_thread::get_id());
}

CompanyRead::~CompanyRead() {
  TurnShard& shard = shard_of(company_);
  const std::pair<Clock::time_point, std::thread::id> read(started_, std::this_thread::get_id());
  bool wake = false;
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.by_company.find(company_);
    if (it != shard.by_company.end()) {
      if (auto found = it->second.reads.find(read); found != it->second.reads.end()) {
        it->second.reads.erase(found);
      }
      if (it->second.idle(Clock::now())) shard.by_company.erase(it);
    }
    wake = shard.waiting > 0;
  }
  if (wake) shard.changed.notify_all();
}

bool await_read_turns(std::string_view company, Clock::time_point deadline) {
  const Clock::time_point window_ends = await_window(company, deadline);
  if (window_ends == Clock::time_point{}) return false;
  if (company != kInstallationLongWrite) {
    (void)await_reads_in(shard_of(company), deadline, [&](const TurnShard& shard) {
      auto it = shard.by_company.find(company);
      return it != shard.by_company.end() && read_begun_before(it->second, window_ends);
    });
    return true;
  }
  // Every read of a company meets the installation's writes.
  for (TurnShard& shard : turn_shards()) {
    (void)await_reads_in(shard, deadline, [&](const TurnShard& in) {
      for (const auto& [of, turns] : in.by_company) {
        if (read_begun_before(turns, window_ends)) return true;
      }
      return false;
    });
  }
  return true;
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

LongWriteLinePlace::LongWriteLinePlace(std::string company, std::string waiter)
    : company_(std::move(company)), waiter_(std::move(waiter)) {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  const auto now = Clock::now();
  std::erase_if(n.kept, [&](const auto& kept) { return kept.second.until <= now; });
  std::deque<std::uint64_t>& line = n.lines[company_];
  auto kept = waiter_.empty() ? n.kept.end() : n.kept.find({company_, waiter_});
  if (kept == n.kept.end()) {
    ticket_ = n.next_ticket++;
    line.push_back(ticket_);
    return;
  }
  // Back where he stood: before every place taken after his.
  ticket_ = kept->second.ticket;
  n.kept.erase(kept);
  line.insert(std::lower_bound(line.begin(), line.end(), ticket_), ticket_);
}

LongWriteLinePlace::~LongWriteLinePlace() {
  Notes& n = notes();
  {
    std::lock_guard lock(n.mu);
    if (keep_) n.kept[{company_, waiter_}] = {ticket_, Clock::now() + kLongWriteLinePlaceKept};
    auto it = n.lines.find(company_);
    if (it == n.lines.end()) return;
    std::deque<std::uint64_t>& line = it->second;
    line.erase(std::find(line.begin(), line.end(), ticket_));
    if (line.empty()) n.lines.erase(it);
  }
  // The next in line may begin.
  n.ended.notify_all();
}

std::size_t LongWriteLinePlace::writes_ahead(const Connection* conn) const {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  std::size_t ahead = blocking_write(n, company_, conn) != nullptr ? 1 : 0;
  if (auto it = n.lines.find(company_); it != n.lines.end()) {
    ahead += static_cast<std::size_t>(
        std::find(it->second.begin(), it->second.end(), ticket_) - it->second.begin());
  }
  return ahead;
}

bool LongWriteLinePlace::first() const {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  auto it = n.lines.find(company_);
  return it != n.lines.end() && !it->second.empty() && it->second.front() == ticket_;
}

bool LongWriteLinePlace::await_turn(Clock::time_point deadline, const Connection* conn) {
  Notes& n = notes();
  std::unique_lock lock(n.mu);
  return n.ended.wait_until(lock, deadline, [&] {
    if (blocking_write(n, company_, conn) != nullptr) return false;
    auto it = n.lines.find(company_);
    return it != n.lines.end() && it->second.front() == ticket_;
  });
}

std::size_t long_writes_in_line(std::string_view company) {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  auto it = n.lines.find(company);
  return it == n.lines.end() ? 0 : it->second.size();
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
