// api::estimated_shares_layer — the heavy reads and exports that build an
// answer (or a file's parts) in memory take their share of the server's byte
// budget (MemoryBudget) before they build, as the open items do: the company's
// booking lines (kept while nothing is written) times what their route
// holds per line, within the budget's floor and whole. Beyond the wait the
// read is refused with the coded 503 "error.report.busy" (`limit`). The
// share is given back once the answer is built: what the answer then holds
// until its last byte has gone out is counted as its own (hold_answers), not
// twice.
// A read whose estimate is known (ReadEstimates: the same caller, the same
// company asked, counted lately; else a first estimate from the company's
// size as last counted, by him or anyone) waits for its share parked, before
// a handler thread takes it up (park_for_turns), and brings it along
// (ReadShareParked); one parked on a first estimate counts the company
// afresh here once it runs (kept for the next, and what it counted beyond
// its share taken when it is free). Every company's size is counted once
// at the start, on a thread of its own (count_every_company), so even the
// first read of a company parks; only a read of a company that had no line
// then and none counted since (or while that count still runs) counts it
// here, on its handler thread, and waits for its share there
// (take_read_share, its heavy place let go meanwhile). Thread-safety:
// ReadEstimates holds its own lock for in-memory work only; the layer is
// stateless over the shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api {

// The bytes per company line a route's read holds while it builds; 0 for the
// routes that take no estimated share here (the open items take their own,
// from the lines they read).
std::uint64_t estimated_bytes_per_line(std::string_view method, std::string_view path);

// The estimates of a moment ago: the companies' line counts, and what each
// caller's estimated reads found, by the company they asked for.
class ReadEstimates {
 public:
  // How old a count the park hook still takes for an estimate whatever was
  // written since: an estimate is a bound on what a read will hold, and a
  // company's lines do not grow by much in half a minute; while nothing is
  // written a count stays exact. Revoking a caller's rights is a write, so
  // what he was admitted to counts no longer than this either.
  static constexpr std::chrono::seconds kRecent{30};

  // The company's booking lines: counted on a connection of its own (let go
  // before any wait), and kept with the database's write count before the
  // count ran, reused while nothing was written.
  storage::Result<std::int64_t> company_lines(storage::Pool& db, std::string_view company);

  // Counts every company's lines in one pass on a thread of its own (joined
  // when this goes), as the sizes first estimates are taken from: a count
  // made since is kept over it. Called once, when the server starts.
  void count_every_company(std::shared_ptr<storage::Pool> db);

  // Notes, for a read the handlers admitted, what its estimate counted:
  // its company's lines, or for the open items the bytes the route's
  // estimate came to (the list and the summary each their own), counted at
  // `generation` (the database's write count before the count ran).
  void remember(const std::string& caller, const http::Request& request, std::uint64_t units,
                std::optional<std::uint64_t> generation);

  // The bytes `caller`'s `request` will take, from what the same caller's
  // read of the same kind in the same company counted lately (within
  // kRecent, or at the write count `db` is still at); none when nothing is
  // known, or the request is not an estimated read.
  std::optional<std::uint64_t> recent_estimate(const std::string& caller,
                                               const http::Request& request,
                                               const storage::Pool* db) const;
  // When none is recent, for a read estimated by its company's lines: the
  // company's size as last counted, however long ago (a company's lines
  // grow slowly), by the same caller for the company he names, else by
  // anyone for the company the request names (or by count_every_company);
  // none when never counted.
  std::optional<std::uint64_t> first_estimate(const std::string& caller,
                                              const http::Request& request) const;

 private:
  static constexpr std::size_t kCompanies = 256;
  // The sizes kept for first estimates: a few dozen bytes a company.
  static constexpr std::size_t kSizes = 65536;
  static constexpr std::size_t kRecentEstimates = 4096;
  struct Kept {
    std::uint64_t generation = 0;
    std::int64_t lines = 0;
  };
  struct Noted {
    std::uint64_t units = 0;
    std::optional<std::uint64_t> generation;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept> lines_;
  // Each company's lines as last counted, whatever was written since.
  std::unordered_map<std::string, std::int64_t> sizes_;
  std::unordered_map<std::string, Noted> noted_;
  // Last: joined before what it fills goes.
  std::jthread counting_;
};

// The estimate `caller`'s `request` waits for parked: a recent one, else a
// first one (the request is then marked to count afresh once it runs); none
// when the request is not estimated or nothing is known.
std::optional<std::uint64_t> parked_estimate(const AppState& state, const std::string& caller,
                                             http::Request& request);

// The layer, inside the heavy places' layer (a read waiting for its bytes
// lets its place go) and around the routes' handlers.
http::Layer estimated_shares_layer(SharedState state);

}  // namespace tallvane::api
