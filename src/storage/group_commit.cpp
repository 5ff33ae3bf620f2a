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
  // Wait while another caller commits; it may take this work along, or hand
  // it back when its own bound ends first.
  const auto done_or_free = [&] { return me.result.has_value() || !committing_; };
  const auto refused_at_bound = [] {
    return fail(wait_ran_out("database is locked: no shared commit within the time-out"));
  };
  while (!me.result) {
    if (!committing_ && std::chrono::steady_clock::now() >= deadline && leave(&me)) {
      // Free only when its bound had passed: it leads nothing.
      return refused_at_bound();
    }
    if (!committing_) {
      // No commit under way: this caller leads what waits.
      committing_ = true;
      batch_ = std::exchange(waiting_, {});
      lock.unlock();
      commit_batch(pool, me);
      lock.lock();
      committing_ = false;
      lock.unlock();
      finished_.notify_all();
      return *std::move(me.result);
    }
    if (finished_.wait_until(lock, deadline, done_or_free)) continue;
    // Its bound ran out. A work in the write transaction is answered by the
    // commit, soon; one still in the line or waiting with its batch for the
    // lock leaves, never to be run.
    if (leave(&me)) return refused_at_bound();
    finished_.wait(lock, [&] { return me.result.has_value(); });
  }
  return *std::move(me.result);
}

bool GroupCommit::leave(Entry* entry) {
  for (std::vector<Entry*>* list : {&waiting_, &batch_}) {
    if (const auto at = std::find(list->begin(), list->end(), entry); at != list->end()) {
      list->erase(at);
      return true;
    }
  }
  return false;
}

void GroupCommit::commit_batch(Pool& pool, Entry& leader) {
  // The callers waited for their companies' long writes before they came.
  const NoLongWriteWait waited;
  // The leader waits for the write lock within its own bound; the others of
  // the batch leave at theirs meanwhile.
  const WriteDeadline bound(leader.deadline);
  auto pooled = pool.acquire();
  std::optional<Tx> tx_open;
  std::optional<DomainError> refused;
  if (!pooled) {
    refused = std::move(pooled.error());
  } else if (auto tx = Tx::begin(**pooled, Tx::Mode::Immediate); !tx) {
    refused = std::move(tx.error());
  } else {
    tx_open.emplace(std::move(*tx));
  }
  if (refused) {
    std::lock_guard lock(mu_);
    leave(&leader);
    leader.result = std::unexpected(*refused);
    if (is_storage_busy(*refused)) {
      // Refused at the leader's bound: the others still have theirs, and
      // go back to the head of the line in their order.
      waiting_.insert(waiting_.begin(), batch_.begin(), batch_.end());
    } else {
      for (Entry* entry : batch_) entry->result = std::unexpected(*refused);
    }
    batch_.clear();
    return;
  }
  // Holding the write lock: the works still in the batch are taken, and out
  // of every list no caller leaves after this.
  std::vector<Entry*> batch;
  {
    std::lock_guard lock(mu_);
    batch = std::exchange(batch_, {});
  }
  // The results are handed out only after the commit: a waiter that saw its
  // result early could answer for a row that is not stored yet.
  std::vector<Result<void>> outcomes;
  outcomes.reserve(batch.size());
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
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(outcomes[i]);
}

}  // namespace tallvane::storage
