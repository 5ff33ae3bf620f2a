// GroupCommit: writers that ask while another writer's transaction is being
// committed share the next transaction. A commit syncs the write-ahead log,
// and there is one writer at a time, so with one transaction per request the
// sync, not the work, set how many requests a second could be stored; here
// one sync stores all that queued meanwhile. Each caller's work runs under a
// savepoint of its own: a failing work is rolled back alone. A caller returns
// only once its work is committed (or has failed), or refused at its bound
// before its work ran.
// Thread-safety: thread-safe. The work may run on another caller's thread and
// connection; it must use only the connection it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/domain_error.hpp"

namespace tallvane::storage {

class Connection;
class Pool;

class GroupCommit {
 public:
  using Work = std::function<Result<void>(Connection&)>;
  // Runs `work` in a write transaction on a connection of `pool` taken by
  // whichever caller commits for it, and returns its result or the commit's
  // error. The caller needs no connection of its own meanwhile (one that
  // held one while waiting would keep it from the others). The caller's wait
  // is one bound (its WriteDeadline, else the pool's write wait from now),
  // whichever batch takes its work, and each caller is refused at its own
  // bound: a batch's leader waits for the write lock within its own bound,
  // a caller of the batch whose bound comes first leaves it then, refused as
  // busy, with its work never run; a leader refused at its bound hands the
  // works of the others back to the line, where the next leader takes them.
  // A work taken into the write transaction is answered by its commit.
  Result<void> run(Pool& pool, const Work& work);

 private:
  struct Entry {
    const Work* work = nullptr;
    std::optional<std::string> company;  // the caller's CompanyWriteScope
    std::optional<Result<void>> result;
    std::chrono::steady_clock::time_point deadline;  // the end of its caller's wait
  };
  void commit_batch(Pool& pool, Entry& leader);
  // Removes `entry` from the line or the batch waiting for the lock; false
  // when it is in neither.
  bool leave(Entry* entry);

  std::mutex mu_;
  std::condition_variable finished_;
  bool committing_ = false;
  std::vector<Entry*> waiting_;  // the line for the next batch
  std::vector<Entry*> batch_;    // the batch whose leader waits for the write lock
};

}  // namespace tallvane::storage
