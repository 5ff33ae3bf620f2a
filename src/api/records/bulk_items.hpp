// api records — the items of bulk and master-data lists (a relation's bank
// accounts, annual-report section mappings and positions, dimension tags of
// booking lines, monthly budget amounts) and the action bodies that name
// nothing but a company. Integers are JSON integers only (3.0 and "3" are
// refused); amounts travel as text and are parsed by the handler.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "storage/records/relation.hpp"

namespace tallvane::api::records {

// A relation's bank account: the shared record of the storage layer.
using BankAccount = storage::BankAccount;

// One account placed in an annual-report section.
struct BulkMappingItem {
  std::int64_t section_id = 0;
  std::optional<std::string> company_id{};
  std::string account_id{};
  std::optional<std::string> sub_label{};
  std::optional<std::int64_t> sort_order{};

  friend bool operator==(const BulkMappingItem&, const BulkMappingItem&) = default;
};

// The new position of one annual-report section.
struct ReorderItem {
  std::int64_t id = 0;
  std::int64_t sort_order = 0;

  friend bool operator==(const ReorderItem&, const ReorderItem&) = default;
};

// One booking line tagged with one value of an analysis dimension.
struct TagBatchItem {
  std::int64_t transaction_id = 0;
  std::int64_t line_nr = 0;
  std::string dimension_id;
  std::string value_id;

  friend bool operator==(const TagBatchItem&, const TagBatchItem&) = default;
};

// One monthly budget amount; the month's range is the handler's to check.
struct BulkItem {
  std::string account_id;
  std::uint8_t month = 0;
  std::string amount;
  std::optional<std::string> note;

  friend bool operator==(const BulkItem&, const BulkItem&) = default;
};

// The body of an action that names only the company to act on; the handler
// decides what none means.
struct CompanyBody {
  std::optional<std::string> company_id;

  friend bool operator==(const CompanyBody&, const CompanyBody&) = default;
};
using AutoAssignBody = CompanyBody;
using PollNowBody = CompanyBody;
using RunBody = CompanyBody;

core::json::Result<BankAccount> read_BankAccount(core::json::Value v);
core::json::Result<BulkMappingItem> read_BulkMappingItem(core::json::Value v);
core::json::Result<ReorderItem> read_ReorderItem(core::json::Value v);
core::json::Result<TagBatchItem> read_TagBatchItem(core::json::Value v);
core::json::Result<BulkItem> read_BulkItem(core::json::Value v);
// One reader for the three company-only bodies ("struct CompanyBody" in messages).
core::json::Result<CompanyBody> read_CompanyBody(core::json::Value v);

inline core::json::Result<BulkMappingItem> read_json(core::json::Value v,
                                                     core::json::Tag<BulkMappingItem>) {
  return read_BulkMappingItem(v);
}
inline core::json::Result<ReorderItem> read_json(core::json::Value v,
                                                 core::json::Tag<ReorderItem>) {
  return read_ReorderItem(v);
}
inline core::json::Result<TagBatchItem> read_json(core::json::Value v,
                                                  core::json::Tag<TagBatchItem>) {
  return read_TagBatchItem(v);
}
inline core::json::Result<BulkItem> read_json(core::json::Value v, core::json::Tag<BulkItem>) {
  return read_BulkItem(v);
}
inline core::json::Result<CompanyBody> read_json(core::json::Value v,
                                                 core::json::Tag<CompanyBody>) {
  return read_CompanyBody(v);
}

// Members in field order; an absent optional member as null. BankAccount is
// written by the storage layer's to_json.
void to_json(core::json::Json& j, const BulkMappingItem& r);
void to_json(core::json::Json& j, const ReorderItem& r);
void to_json(core::json::Json& j, const TagBatchItem& r);
void to_json(core::json::Json& j, const BulkItem& r);
void to_json(core::json::Json& j, const CompanyBody& r);

}  // namespace tallvane::api::records
