// The staging lines that wait to be booked: a page of them, their count, and
// setting lines aside (dismissal), which books and deletes nothing.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/records/paging.hpp"

namespace tallvane::banking {

// One waiting line as stored; the texts absent for NULL.
struct StagingLine {
  std::int64_t id = 0;
  std::string statement_date;
  std::string amount;
  std::string credit_debit;
  std::string description;
  std::optional<std::string> counterparty_name;
  std::optional<std::string> counterparty_iban;
  std::optional<std::string> bank_account_iban;
  std::optional<std::string> suggested_account_id;
  std::optional<std::string> suggested_relation_id;
  std::optional<std::string> suggested_invoice_ref;
  std::string imported_at;
  // A payment of several invoices: their JSON array of splits as stored.
  std::optional<std::string> suggested_open_items;
};

struct StagingPage {
  std::vector<StagingLine> items;
  std::int64_t total = 0;
};

// The company's waiting lines, latest imported first, the page `params` names.
storage::Result<StagingPage> list_waiting_staging_lines(storage::Connection& conn,
                                                        std::string_view company,
                                                        const storage::ListParams& params);

// How many lines of the company wait.
storage::Result<std::int64_t> count_waiting_staging_lines(storage::Connection& conn,
                                                          std::string_view company);

// Marks the company's waiting lines of `ids` dismissed, in one transaction (a
// long list costs one commit, a failure leaves nothing half done); gives how
// many changed.
storage::Result<std::int64_t> dismiss_staging_lines(storage::Connection& conn,
                                                    std::string_view company,
                                                    const std::vector<std::int64_t>& ids);

}  // namespace tallvane::banking
