// An audit file of sales for the long-write tests: an import of it into an
// existing company is a long write whose slices a test can hold part way.
// Thread-safety: pure functions; the import is sent from the caller's thread.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "http_client/client.hpp"

namespace tallvane::api::testing {

// An audit file of 2025 for the accounts 1300 and 8000 and the journal VK:
// `bookings` sales of 10.00, 11.00, ... each a debit of 1300 and a credit of 8000.
inline std::string sales_audit_file(int bookings) {
  std::string lines;
  long long cents = 0;
  for (int i = 0; i < bookings; ++i) {
    const long long amount = 1000 + 100LL * i;
    cents += amount;
    const std::string text = std::to_string(amount / 100) + "." + (amount % 100 < 10 ? "0" : "") +
                             std::to_string(amount % 100);
    const std::string day =
        "2025-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1);
    const std::string nr = "XAF" + std::to_string(i + 1);
    auto line = [&](int n, const char* account, const char* side) {
      return "<trLine><nr>" + std::to_string(n) + "</nr><accID>" + account + "</accID><docRef>" +
             nr + "</docRef><effDate>" + day + "</effDate><desc>Verkoop " + nr + "</desc><amnt>" +
             text + "</amnt><amntTp>" + side + "</amntTp></trLine>";
    };
    lines += "<transaction><nr>" + nr + "</nr><desc>Verkoop " + nr +
             "</desc><periodNumber>3</periodNumber><trDt>" + day + "</trDt><amnt>" + text +
             "</amnt><amntTp>D</amntTp><sourceID>t</sourceID>" + line(1, "1300", "D") +
             line(2, "8000", "C") + "</transaction>";
  }
  const std::string total = std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") +
                            std::to_string(cents % 100);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\"><header>"
         "<fiscalYear>2025</fiscalYear><startDate>2025-01-01</startDate>"
         "<endDate>2025-12-31</endDate><curCode>EUR</curCode><dateCreated>2025-06-01"
         "</dateCreated><softwareDesc>T</softwareDesc><softwareVersion>1</softwareVersion>"
         "</header><company><companyIdent>K</companyIdent><companyName>Kessel</companyName>"
         "<taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent>NL1</taxRegIdent>"
         "<streetAddress/><customersSuppliers/><generalLedger>"
         "<ledgerAccount><accID>1300</accID><accDesc>Debiteuren</accDesc><accTp>B</accTp>"
         "</ledgerAccount><ledgerAccount><accID>8000</accID><accDesc>Omzet</accDesc>"
         "<accTp>P</accTp></ledgerAccount></generalLedger><vatCodes/><periods/>"
         "<transactions><linesCount>" +
         std::to_string(2 * bookings) + "</linesCount><totalDebit>" + total +
         "</totalDebit><totalCredit>" + total +
         "</totalCredit><journal><jrnID>VK</jrnID><desc>Verkoop</desc><jrnTp>S</jrnTp>" + lines +
         "</journal></transactions></company></auditfile>";
}

// One sale of 7.50 on 3 February 2025 in `company` (debit 1300, credit
// 8000, journal VK), as the booking route takes it.
inline std::string one_sale_json(const std::string& company, const std::string& description) {
  const nlohmann::ordered_json booking = {
      {"company_id", company},
      {"id", 0},
      {"journal_id", "VK"},
      {"description", description},
      {"period_number", 2},
      {"fiscal_year", 2025},
      {"date", "2025-02-03"},
      {"lines",
       {{{"line_nr", 1}, {"account_id", "1300"}, {"effective_date", "2025-02-03"},
         {"description", "Verkoop"}, {"amount", "7.50"}, {"debit_credit", "Debit"}},
        {{"line_nr", 2}, {"account_id", "8000"}, {"effective_date", "2025-02-03"},
         {"description", "Verkoop"}, {"amount", "7.50"}, {"debit_credit", "Credit"}}}}};
  return booking.dump();
}

// Sends the audit-file import of `bookings` sales into acme to the server on
// `port` with `headers`, and waits for its answer (an empty one, status 0,
// when none came).
inline http::ClientResponse send_sales_import_into_acme(int port, http::Headers headers,
                                                        int bookings) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/xaf/import?company_id=acme";
  request.headers = std::move(headers);
  request.body =
      http::MultipartBody{{{"file", sales_audit_file(bookings), "acme.xaf", std::nullopt}}};
  http::ClientOptions options;
  options.timeout = std::chrono::minutes(3);
  auto response = http::Client(std::move(options)).send(std::move(request));
  return response ? *response : http::ClientResponse{};
}

}  // namespace tallvane::api::testing
