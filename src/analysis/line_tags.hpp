// Line tags: one value of a dimension on one line of a booking, at most one
// per line and dimension (a second tag replaces the first). A tag is only
// written when its value belongs to its dimension and the booking has the
// line; the transaction, dimension and value must exist in the company
// (foreign keys). A tag hangs on the booking and the line number: deleting
// the booking deletes it.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::analysis {

struct TagItem {
  std::int64_t transaction_id = 0;
  std::int64_t line_nr = 0;
  std::string dimension_id;
  std::string value_id;
};

// A tag of one line, with its dimension's and value's code and name.
struct LineTag {
  std::string dimension_id;
  std::string dimension_code;
  std::string dimension_name;
  std::string value_id;
  std::string value_code;
  std::string value_name;
};

// A tag within a whole booking: its line and the dimension's icon as well.
struct TransactionLineTag {
  std::int64_t line_nr = 0;
  std::string dimension_id;
  std::string dimension_code;
  std::string dimension_name;
  std::optional<std::string> dimension_icon;
  std::string value_id;
  std::string value_code;
  std::string value_name;
};

// All items or none, in one write transaction, in the order given (a later
// item for the same line and dimension wins). The first bad item ends it:
// a value that is not one of the item's dimension (or none of the company)
// is "error.invalid_reference|field=value_id", a line the booking does not
// have "error.invalid_reference|field=line_nr"; an unknown booking fails on
// the foreign key. No items: nothing is begun.
storage::Result<void> tag_lines(storage::Connection& conn, std::string_view company_id,
                                const std::vector<TagItem>& items);

// Removes the line's tag in the dimension; no tag is no failure.
storage::Result<void> untag_line(storage::Connection& conn, std::string_view company_id,
                                 std::int64_t transaction_id, std::int64_t line_nr,
                                 std::string_view dimension_id);

// The tags of one line, by the dimension's sort order, then its code.
storage::Result<std::vector<LineTag>> list_line_tags(storage::Connection& conn,
                                                     std::string_view company_id,
                                                     std::int64_t transaction_id,
                                                     std::int64_t line_nr);

// The tags of every line of a booking: by line, then the dimension's sort
// order and code.
storage::Result<std::vector<TransactionLineTag>> list_transaction_line_tags(
    storage::Connection& conn, std::string_view company_id, std::int64_t transaction_id);

}  // namespace tallvane::analysis
