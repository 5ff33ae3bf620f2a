// The documents attached to a company's posted bookings of one fiscal year:
// the files an accountant gets beside the year's audit file. Listed without
// their bytes; each is read through read_document, which follows a stored
// path only when it has the shape of its row's file.
// Thread-safety: stateless; one Connection per call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::documents {

struct BookedDocument {
  std::string id;
  std::int64_t transaction_id = 0;
  std::string filename;
  bool on_disk = false;  // kept as a file, not in the row
};

// Ordered by booking, then upload (the first uploaded first); documents of
// unposted bookings, of other years and of no booking are not listed.
storage::Result<std::vector<BookedDocument>> list_posted_year_documents(storage::Connection& conn,
                                                                        std::string_view company,
                                                                        std::int32_t fiscal_year);

}  // namespace tallvane::documents
