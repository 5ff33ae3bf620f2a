// The printed form of one booking: the layout of its A4 pages (header, the
// table of lines with debit and credit columns, the totals of the whole
// booking, the time of printing) and the amount format. A booking with more
// lines than fit continues on further pages.
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "pdf/pdf_document.hpp"
#include "storage/db.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::ledger {

// Two decimals, cut (not rounded): 1.239 -> "1.23", 5 -> "5.00".
std::string pdf_amount(const core::Decimal& amount);

// At most `max_bytes` bytes of `text`, never ending inside a UTF-8 character.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// The pages of the booking; `printed_at` is "%Y-%m-%d %H:%M" local time.
std::vector<pdf::Page> booking_pdf_pages(std::string_view company_name,
                                         const storage::Transaction& transaction,
                                         std::string_view printed_at);

// The PDF of stored booking `id` of the company, headed by the company's name.
// NotFound for a booking the company does not have; Internal when the
// document cannot be written.
storage::Result<std::string> booking_pdf(storage::Connection& conn, std::string_view company_id,
                                         std::int64_t id, std::string_view printed_at);

}  // namespace tallvane::ledger
