#include "storage/long_write_wait.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"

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

}  // namespace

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
  {
    std::lock_guard lock(n.mu);
    auto it = n.running.find(id);
    if (it == n.running.end()) return;
    n.running.erase(it);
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
