// A Dutch company for the tests of what the system writes out (audit files,
// bundles, exports), set up through the real routes of a running server: a
// company from the "algemeen" chart template whose fiscal year runs from
// April to March, with an opening balance, sales at 21% and 9%, a purchase,
// a bank receipt, a sale in US dollars, an amount with three decimals and a
// booking an approval rule holds; relations in NL and DE with bank accounts,
// one without a country and one with a 70-character name; "&" and a control
// character in descriptions; two receipts named factuur.pdf on one booking
// and one receipt whose file was removed from the document folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::testing {

struct ExportCompanyServer {
  std::uint16_t port = 0;
  // A session of an installation administrator (company `default`'s Admin
  // group): creates the company and may do everything in it.
  std::string admin_session;
  // The server's database, for what no route sets: where documents are kept,
  // and a control character in a stored description (the routes refuse one
  // now; older books hold them).
  storage::Connection* db = nullptr;
  // An empty folder for the company's document files.
  std::filesystem::path documents_dir;
};

struct ExportCompany {
  std::string company_id = "exportbv";
  // Named by the calendar year it starts in: 2025-04-01 .. 2026-03-31.
  std::int32_t year = 2025;
  // Posted bookings of the year and their lines (the held one not counted).
  std::int64_t posted_bookings = 0;
  std::int64_t posted_lines = 0;
  std::int64_t opening_booking = 0;
  std::int64_t usd_booking = 0;
  std::int64_t three_decimals_booking = 0;
  std::int64_t held_booking = 0;
  // The purchase that carries the two receipts named "factuur.pdf".
  std::int64_t receipts_booking = 0;
  std::vector<std::string> receipt_documents;
  // A receipt on the 21% sale whose file is gone from the folder.
  std::string removed_document;
  std::string removed_document_name;
};

// Sets default's fiscal_year_start_month to 4 (periods of companies made
// later start in April) and installs the approval engine as the server's
// start does (the caller's TearDown resets the approval seams), then builds
// the company. Fails the calling test
// (fatally: check with ASSERT_NO_FATAL_FAILURE) when a route refuses a step.
ExportCompany build_export_company(const ExportCompanyServer& server);

}  // namespace tallvane::testing
