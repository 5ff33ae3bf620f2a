// GroupCommit: writers that ask while another writer's transaction is being
// committed share the next transaction. A commit syncs the write-ahead log,
// and there is one writer at a time, so with one transaction per request the
// sync, not the work, set how many requests a second could be stored; here
// one sync stores all that queued meanwhile. Each caller's work runs under a
// savepoint of its own: a failing work is rolled back alone. A caller returns
// only once its work is committed (or has failed).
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
  // whichever batch takes its work: a batch waits for the write lock no
  // longer than the earliest bound among its callers, and a caller still
  // waiting for a batch at its bound leaves, refused as busy.
  Result<void> run(Pool& pool, const Work& work);

 private:
  struct Entry {
    const Work* work = nullptr;
    std::optional<std::string> company;  // the caller's CompanyWriteScope
    std::optional<Result<void>> result;
    std::chrono::steady_clock::time_point deadline;  // the end of its caller's wait
  };
  void commit_batch(Pool& pool, const std::vector<Entry*>& batch);

  std::mutex mu_;
  std::condition_variable finished_;
  bool committing_ = false;
  std::vector<Entry*> waiting_;
};

}  // namespace tallvane::storage
