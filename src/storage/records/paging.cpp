/*
 * Builds list parameters, turns a page number into a row offset and writes paged results as JSON.
 * The page size is capped when client parameters are built, but the page number is first checked
 * in page_offset.
 */
#include "storage/records/paging.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "storage/records/ledger_account.hpp"
#include "storage/records/relation.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::storage {

ListParams client_list_params(std::optional<std::string> sort_by,
                              std::optional<std::string> sort_dir, std::uint32_t page,
                              std::uint32_t per_page) {
  ListParams p;
  p.sort_by = std::move(sort_by);
  p.sort_dir = std::move(sort_dir);
  p.page = page;
  // Page 0 passes through here unchanged and is refused by page_offset.
  p.per_page = std::min(per_page, kMaxClientPageSize);
  return p;
}

Result<std::int64_t> page_offset(const ListParams& params) {
  // Must come before the subtraction, which would wrap around for page 0.
  if (params.page == 0) return fail(DomainError::validation("Invalid page: pages count from 1"));
  // Page 3 with 50 per page gives (3 - 1) * 50 = 100. The 64-bit product of two 32-bit values
  // cannot overflow, so the limit test below sees the true offset.
  const std::uint64_t offset =
      (static_cast<std::uint64_t>(params.page) - 1) * static_cast<std::uint64_t>(params.per_page);
  if (offset > std::numeric_limits<std::uint32_t>::max()) {
    return fail(DomainError::validation(
        fmt::format("Invalid page: page {} with per_page {} is beyond the last supported row",
                    params.page, params.per_page)));
  }
  return static_cast<std::int64_t>(offset);
}

template <class T>
void to_json(nlohmann::ordered_json& j, const PaginatedResult<T>& r) {
  j = nlohmann::ordered_json::object();
  // items refers into j, and adding a member to an ordered_json object can move its storage, so
  // the array is filled before total is set.
  auto& items = j["items"] = nlohmann::ordered_json::array();
  for (const T& item : r.items) items.push_back(item);
  j["total"] = r.total;
  j["page"] = r.page;
  j["per_page"] = r.per_page;
}

// The template body is visible only in this source file, so each record type that is paged needs a
// line here; otherwise its callers fail to link.
template void to_json(nlohmann::ordered_json&, const PaginatedResult<Relation>&);
template void to_json(nlohmann::ordered_json&, const PaginatedResult<LedgerAccount>&);
template void to_json(nlohmann::ordered_json&, const PaginatedResult<Transaction>&);

void to_json(nlohmann::ordered_json& j, const CreateResult& r) {
  j = nlohmann::ordered_json::object();
  j["count"] = r.count;
  j["hard_locked"] = r.hard_locked;
}

}  // namespace tallvane::storage
