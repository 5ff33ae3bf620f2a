// An audit file of sales for the long-write tests: an import of it into an
// existing company is a long write whose slices a test can hold part way.
// Thread-safety: pure function.
#pragma once

#include <string>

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

}  // namespace tallvane::api::testing
