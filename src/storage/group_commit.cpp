#include "storage/group_commit.hpp"

#include <algorithm>
#include <utility>

#include "storage/db.hpp"
#include "storage/long_write_reads.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::storage {

Result<void> GroupCommit::run(Pool& pool, const Work& work) {
  // The work may be committed on another thread: this one writes all the same.
  note_thread_writes();
  // One wait bound from here (or from when the request asked), whichever
  // batch the work goes out in: a caller never waits a whole bound again
  // for each batch before its own.
  const auto deadline = WriteDeadline::or_from_now(pool.write_wait());
  const WriteDeadline bound(deadline);
  // A long write of the caller's company is waited for here, before the
  // shared transaction: its leader never waits on behalf of the others.
  const LongWriteWaited waited_first(pool.write_wait());
  Entry me;
  me.work = &work;
  me.deadline = deadline;
  if (const std::string* company = CompanyWriteScope::current()) me.company = *company;
  std::unique_lock lock(mu_);
  waiting_.push_back(&me);
  // Wait while another caller commits; it may take this work along.
  const auto done_or_free = [&] { return me.result.has_value() || !committing_; };
  if (!finished_.wait_until(lock, deadline, done_or_free)) {
    if (const auto mine = std::find(waiting_.begin(), waiting_.end(), &me);
        mine != waiting_.end()) {
      // Not taken into a batch yet: it leaves the line, refused as busy.
      waiting_.erase(mine);
      return fail(wait_ran_out("database is locked: no shared commit within the time-out"));
    }
    // A batch under way holds it: its leader waits no longer than the
    // earliest bound of the batch.
    finished_.wait(lock, done_or_free);
  }
  if (me.result) return *std::move(me.result);
  // No commit under way: this caller commits what waits, its own work first
  // among them.
  committing_ = true;
  std::vector<Entry*> batch = std::exchange(waiting_, {});
  lock.unlock();
  commit_batch(pool, batch);
  lock.lock();
  committing_ = false;
  lock.unlock();
  finished_.notify_all();
  return *std::move(me.result);
}

void GroupCommit::commit_batch(Pool& pool, const std::vector<Entry*>& batch) {
  // The results are handed out only after the commit: a waiter that saw its
  // result early could answer for a row that is not stored yet.
  std::vector<Result<void>> outcomes;
  outcomes.reserve(batch.size());
  auto pooled = pool.acquire();
  if (!pooled) {
    outcomes.assign(batch.size(), std::unexpected(pooled.error()));
  }
  std::optional<Tx> tx_open;
  // The callers waited for their companies' long writes before they came.
  const NoLongWriteWait waited;
  if (pooled) {
    // The batch waits for the write lock no longer than its earliest caller may.
    auto earliest = batch.front()->deadline;
    for (const Entry* entry : batch) earliest = std::min(earliest, entry->deadline);
    const WriteDeadline bound(earliest);
    auto tx = Tx::begin(**pooled, Tx::Mode::Immediate);
    if (!tx) {
      outcomes.assign(batch.size(), std::unexpected(tx.error()));
    } else {
      tx_open.emplace(std::move(*tx));
    }
  }
  if (tx_open) {
    Connection& conn = **pooled;
    for (Entry* entry : batch) {
      if (auto saved = conn.execute("SAVEPOINT group_commit_work"); !saved) {
        outcomes.emplace_back(std::unexpected(saved.error()));
        continue;
      }
      Result<void> outcome = [&] {
        // A refusal names the company of the caller whose work it is.
        std::optional<CompanyWriteScope> writes_for;
        if (entry->company) writes_for.emplace(*entry->company);
        return (*entry->work)(conn);
      }();
      if (outcome) {
        if (auto released = conn.execute("RELEASE group_commit_work"); !released) {
          outcome = std::unexpected(released.error());
        }
      } else {
        (void)conn.execute("ROLLBACK TO group_commit_work");
        (void)conn.execute("RELEASE group_commit_work");
      }
      outcomes.push_back(std::move(outcome));
    }
    if (auto committed = tx_open->commit(); !committed) {
      for (Result<void>& outcome : outcomes) {
        if (outcome) outcome = std::unexpected(committed.error());
      }
    }
  }
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(outcomes[i]);
}

}  // namespace tallvane::storage
