/*
 * Sets up one company over HTTP on a running server and gathers the ids and totals that tests
 * compare against. ExportCompanyBuilder::build() runs the steps in a fixed order: booking,
 * relation and upload helpers shape the requests, and answer_of() sends them and turns the answers
 * into JSON. Results collect in a single ExportCompany, which build_export_company() returns. A
 * few states are written straight into the server's database instead. Order matters: settings come
 * before the steps that depend on them, and the approval rule comes after the bookings that must
 * post.
 */
#include "support/export_company.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "approvals/engine.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"
#include "support/booking_body.hpp"

namespace tallvane::testing {

namespace {

using ExportJson = nlohmann::ordered_json;

// Lives for one build_export_company() call. It keeps only a reference to the server description,
// so that must outlive it.
class ExportCompanyBuilder {
 public:
  explicit ExportCompanyBuilder(const ExportCompanyServer& server) : server_(server) {}

  // Without a body the request carries none; a route that expects JSON but needs no fields is
  // given an empty object instead. A failed call comes back as an empty object, so callers read
  // fields through value() with a default.
  ExportJson call(const std::string& method, const std::string& target,
                  std::optional<ExportJson> body = std::nullopt) {
    http::ClientRequest request;
    request.method = method;
    request.url = url(target);
    request.headers.set("x-session-id", server_.admin_session);
    if (body) request.body = http::JsonBody{body->dump()};
    return answer_of(method + " " + target, std::move(request));
  }

  // Attaches a PDF to a booking as the multipart part "file". The booking id travels in the query,
  // so the booking must exist before its receipts are uploaded.
  ExportJson upload(std::int64_t booking, const std::string& name, const std::string& content) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = url("/api/v1/documents?company_id=" + company_.company_id +
                      "&transaction_id=" + std::to_string(booking));
    request.headers.set("x-session-id", server_.admin_session);
    request.body = http::MultipartBody{{{"file", content, name, "application/pdf"}}};
    return answer_of("upload " + name, std::move(request));
  }

  using Line = tallvane::testing::BookingLine;

  // Returns the new booking's id, or 0 when the answer has none. A status other than "created" is
  // recorded as a test failure but does not stop the build. It does not touch the posted totals;
  // posted() does that.
  std::int64_t book(const std::string& journal, const std::string& date, int period,
                    const std::string& description, const std::vector<Line>& lines,
                    const std::string& currency = "", const std::string& rate = "") {
    const ExportJson t = tallvane::testing::booking_body(
        {company_.company_id, journal, date, company_.year, period, description, currency, rate},
        lines);
    const ExportJson booked =
        call("POST", "/api/v1/journals/book?force=true&company_id=" + company_.company_id, t);
    EXPECT_EQ(booked.value("status", ""), "created") << description << ": " << booked.dump();
    return booked.value("id", std::int64_t{0});
  }

  // Wraps book() for bookings that count towards the year's totals and passes the id through. The
  // line count is given by hand and must match the lines booked: the seven calls in build() add up
  // to 7 bookings and 17 lines.
  std::int64_t posted(std::int64_t id, std::size_t lines) {
    ++company_.posted_bookings;
    company_.posted_lines += static_cast<std::int64_t>(lines);
    return id;
  }

  // The country fills both the tax registration and the address, so an empty string leaves the
  // relation without one in either place.
  void relation(const std::string& id, const std::string& name, const std::string& country,
                ExportJson bank_accounts) {
    ExportJson r = {{"company_id", company_.company_id},
                    {"id", id},
                    {"name", name},
                    {"tax_registration_country", country},
                    {"street_address",
                     {{"street", "Dorpsstraat 7"},
                      {"city", "Utrecht"},
                      {"postal_code", "3511AB"},
                      {"country", country}}},
                    {"bank_accounts", std::move(bank_accounts)}};
    call("POST", "/api/v1/relations?company_id=" + company_.company_id, r);
  }

  // Returns void because gtest's ASSERT macros leave the function with a plain return. Such an
  // exit skips all later steps, so company_ then holds only what was filled in before it.
  void build() {
    const std::string& c = company_.company_id;
    const std::string q = "?company_id=" + c;
    // Set on `default` before the company exists, so that its periods follow an April start. The
    // period numbers below rely on this: May is 2, August is 5 and January of the next calendar
    // year is 10.
    call("POST", "/api/v1/settings?company_id=default",
         ExportJson{{"company_id", "default"}, {"key", "fiscal_year_start_month"}, {"value", "4"}});
    call("POST", "/api/v1/companies", ExportJson{{"id", c}, {"name", "Export & Zonen BV"}});
    call("PUT", "/api/v1/companies/" + c,
         ExportJson{{"tax_ident", "NL001234567B01"},
                    {"tax_registration_country", "NL"},
                    {"street", "Stationsplein 1"},
                    {"city", "Amersfoort"},
                    {"postal_code", "3818LE"},
                    {"country", "NL"}});
    call("POST", "/api/v1/coa-templates/apply",
         ExportJson{{"company_id", c}, {"template_id", "algemeen"}});
    call("POST", "/api/v1/journals" + q,
         ExportJson{{"company_id", c},
                    {"id", "BEGIN"},
                    {"description", "Beginbalans"},
                    {"journal_type", "Opening"}});
    call("POST", "/api/v1/periods?year=" + std::to_string(company_.year) + "&company_id=" + c,
         ExportJson::object());

    // array() is spelled out so that the list holding one account stays a JSON array.
    relation("DEB-NL", "Bakkerij Jansen & Zn", "NL",
             ExportJson::array({{{"account_nr", "NL91ABNA0417164300"}, {"bank_id", "ABNANL2A"}}}));
    relation("DEB-DE", "Müller Backwaren GmbH", "DE",
             ExportJson::array(
                 {{{"account_nr", "DE89370400440532013000"}, {"bank_id", "COBADEFFXXX"}}}));
    relation("CRED-X", "Leverancier zonder land", "", ExportJson::array());
    // 59 letters plus the 11 characters of " Trading Co" make a name of exactly 70.
    relation("DEB-LANG", std::string(59, 'L') + " Trading Co", "US", ExportJson::array());

    // The opening balance goes into period 0, ahead of the twelve months, and balances at 5000.00
    // on both sides.
    company_.opening_booking =
        posted(book("BEGIN", "2025-04-01", 0, "Beginbalans 2025",
                    {{"11000", "5000.00", "Debit"}, {"20000", "5000.00", "Credit"}}),
               2);
    // 1000.00 at 21% gives 210.00 VAT, so the debtor line is 1210.00. The bank receipt further
    // down carries the same relation and invoice number, F001, for that full amount.
    const std::int64_t sale_high =
        posted(book("VERKOOP", "2025-05-10", 2, "Verkoop brood & banket F001",
                    {{"13000", "1210.00", "Debit", "DEB-NL", "F001"},
                     {"80000", "1000.00", "Credit", "DEB-NL"},
                     {"15010", "210.00", "Credit"}}),
               3);
    const std::int64_t sale_low =
        posted(book("VERKOOP", "2025-06-12", 3, "Levering laag tarief F002",
                    {{"13000", "545.00", "Debit", "DEB-DE", "F002"},
                     {"80001", "500.00", "Credit", "DEB-DE"},
                     {"15020", "45.00", "Credit"}}),
               3);
    // The booking routes refuse control characters now; books stored or
    // imported before that still hold them.
    ASSERT_NE(server_.db, nullptr);
    // The description is stored on the booking and on its lines, so both tables are changed to
    // keep them equal. The booking's id is in `id` in the first table and in `transaction_id` in
    // the second. char(1) lands between "Levering" and the space after it.
    for (const char* table : {"transactions", "transaction_lines"}) {
      const std::string column = std::string(table) == "transactions" ? "id" : "transaction_id";
      auto ok = server_.db->execute(std::string("UPDATE ") + table +
                                        " SET description = 'Levering' || char(1) || "
                                        "' laag tarief F002' WHERE company_id = ?1 AND " +
                                        column + " = ?2",
                                    {c, sale_low});
      ASSERT_TRUE(ok) << ok.error().message;
    }
    company_.receipts_booking = posted(book("INKOOP", "2025-07-01", 4, "Inkoop meel I-77",
                                            {{"40000", "800.00", "Debit"},
                                             {"15200", "168.00", "Debit"},
                                             {"16000", "968.00", "Credit", "CRED-X", "I-77"}}),
                                       3);
    posted(book("BANK", "2025-07-15", 4, "Ontvangst F001",
                {{"11000", "1210.00", "Debit"}, {"13000", "1210.00", "Credit", "DEB-NL", "F001"}}),
           2);
    // USD 1234.56 at 0.9213 is 1137.40 in euros.
    company_.usd_booking = posted(book("VERKOOP", "2025-08-20", 5, "Export F003",
                                       {{"13000", "1234.56", "Debit", "DEB-LANG", "F003"},
                                        {"80004", "1234.56", "Credit", "DEB-LANG"}},
                                       "USD", "0.9213"),
                                  2);
    // Both sides carry the same third decimal, so the booking balances before any rounding to
    // cents.
    company_.three_decimals_booking =
        posted(book("MEMO", "2025-09-30", 6, "Bankkosten september",
                    {{"43000", "49.995", "Debit"}, {"11000", "49.995", "Credit"}}),
               2);

    // The approval engine the server's start installs (the caller's
    // TearDown takes it out again).
    approvals::install_approval_engine();
    // The rule needs the id of the company's Admin group, which is looked up by name because the
    // server assigns it.
    const ExportJson groups = call("GET", "/api/v1/groups/list" + q);
    std::string admin_group;
    for (const auto& g : groups.value("items", ExportJson::array())) {
      if (g.value("name", "") == "Admin") admin_group = g.value("id", "");
    }
    ASSERT_FALSE(admin_group.empty()) << groups.dump();
    // Created only now, so it cannot hold the bookings made above. Of the bookings in this build,
    // only the 9000.00 purchase that follows comes after it, and its debit is over 5000.00.
    call(
        "POST", "/api/v1/approvals/rules/create" + q,
        ExportJson{{"company_id", c},
                   {"name", "Grote inkoop"},
                   {"trigger", {{"type", "amount_over"}, {"amount", "5000.00"}, {"side", "debit"}}},
                   {"approver_group_id", admin_group},
                   {"mode", "hard"}});
    // Not wrapped in posted(), since a held booking must stay out of the totals. January 2026
    // still belongs to year 2025, as its tenth period.
    company_.held_booking =
        book("INKOOP", "2026-01-15", 10, "Oven (wacht op akkoord)",
             {{"40000", "9000.00", "Debit"}, {"16000", "9000.00", "Credit", "CRED-X", "I-90"}});

    // What the tests rely on: the booking is held, the relation has no country.
    auto held = server_.db->query_one(
        "SELECT is_posted FROM transactions WHERE company_id = ?1 AND id = ?2",
        {c, company_.held_booking});
    ASSERT_TRUE(held && *held && (**held).int64(0) == 0) << "the large purchase was not held";
    // Two empty columns joined by the bar give exactly "|". A country in either one would add
    // text, and a NULL would make the whole expression NULL in SQL.
    auto no_country = server_.db->query_one(
        "SELECT tax_registration_country || '|' || street_address_country FROM relations "
        "WHERE company_id = ?1 AND id = 'CRED-X'",
        {c});
    ASSERT_TRUE(no_country && *no_country && (**no_country).str(0) == "|")
        << "CRED-X was stored with a country";
    // Must be in place before the first upload, so that the receipts land as files in the test's
    // folder, where one can be deleted below. The path is stored with a trailing slash.
    for (const char* key : {"document_storage", "document_storage_path"}) {
      const std::string value = std::string(key) == "document_storage"
                                    ? "filesystem"
                                    : server_.documents_dir.string() + "/";
      auto ok = server_.db->execute(
          "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, ?2, ?3)",
          {c, std::string(key), value});
      ASSERT_TRUE(ok) << ok.error().message;
    }
    // Same file name, different content: the two receipts can be told apart only by id or bytes,
    // not by name.
    for (const char* content : {"%PDF-1.4 eerste bon\n%%EOF\n", "%PDF-1.4 tweede bon\n%%EOF\n"}) {
      company_.receipt_documents.push_back(
          upload(company_.receipts_booking, "factuur.pdf", content).value("id", ""));
    }
    company_.removed_document_name = "verdwenen.pdf";
    company_.removed_document =
        upload(sale_high, company_.removed_document_name, "%PDF-1.4 weg\n%%EOF\n").value("id", "");
    // The path is read back from the database because the server chooses where the file goes. Only
    // the file is deleted; the documents row stays and points at nothing.
    auto path = server_.db->query_one("SELECT storage_path FROM documents WHERE id = ?1",
                                      {company_.removed_document});
    ASSERT_TRUE(path && *path) << "no stored path for the removed receipt";
    std::error_code ec;
    // remove() returns false without an error when there was no file, so this also proves that the
    // upload had really written one at that path.
    ASSERT_TRUE(std::filesystem::remove((**path).str(0), ec)) << (**path).str(0);
  }

  ExportCompany result() const { return company_; }

 private:
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_.port) + target;
  }

  // Transport errors and any status but 200 are recorded as failures, labelled with `what`, and
  // give an empty object. Parsing runs with exceptions off, so a malformed body does not throw
  // here.
  ExportJson answer_of(const std::string& what, http::ClientRequest request) {
    auto response = http::Client().send(std::move(request));
    if (!response) {
      ADD_FAILURE() << what << ": " << response.error().message;
      return ExportJson::object();
    }
    EXPECT_EQ(response->status, 200) << what << ": " << response->body;
    if (response->status != 200) return ExportJson::object();
    return ExportJson::parse(response->body, nullptr, false);
  }

  const ExportCompanyServer& server_;
  ExportCompany company_;
};

}  // namespace

// Returns the result even when build() stopped early; ids not reached are then still 0 or empty,
// so the caller has to check for failures before using them.
ExportCompany build_export_company(const ExportCompanyServer& server) {
  ExportCompanyBuilder builder(server);
  builder.build();
  return builder.result();
}

}  // namespace tallvane::testing
