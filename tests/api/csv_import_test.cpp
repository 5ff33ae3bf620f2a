// The CSV imports of master data through the server: the upload is the part
// named "file", the query's `dry_run` and company, the answer's form, the
// file's refusals as coded errors, and the keys each route needs.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using CsvPart = http::MultipartBody::Part;

// Builds the one part the import reads. Tests that need a wrongly named part spell it out
// themselves instead of calling this.
CsvPart csv_upload_file(std::string data) {
  return {"file", std::move(data), "data.csv", "text/csv"};
}

class CsvImportApiTest : public ApiTest {
 protected:
  // The base set-up runs first because the helpers below build on it, and start() comes last so
  // the companies, users and sessions are in place before the server takes requests. Both users
  // hold a role in both companies, so a refusal of the client follows from the role Klant and not
  // from a missing membership.
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("client", {{"default", "Klant"}, {"acme", "Klant"}}, {"default", "acme"});
    boss_ = add_session("boss");
    client_ = add_session("client");
    start();
  }

  // Sends the parts as a multipart POST over a real connection. If the exchange itself fails, the
  // expectation records that and the caller gets an empty response, so its own checks still run
  // instead of reading a value that is not there.
  http::ClientResponse upload(const std::string& token, const std::string& target,
                              std::vector<CsvPart> parts) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    request.headers = session_headers(token);
    request.body = http::MultipartBody{std::move(parts)};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response);
    return response.value_or(http::ClientResponse{});
  }

  std::int64_t relations_of(const std::string& company) {
    return count("SELECT COUNT(*) FROM relations WHERE company_id = ?1", {company});
  }

  std::string boss_;
  std::string client_;
};

TEST_F(CsvImportApiTest, ImportsTheFilePartIntoTheQueryCompany) {
  // The file starts with a UTF-8 byte order mark and ends its lines with CRLF, and neither may end
  // up in a column name or value. The header is row 1, so R1 is row 2 and R2, which has no name,
  // is the row 3 of the expected error.
  const std::string file = "\xEF\xBB\xBFid;naam\r\nR1;Jansen\r\nR2;\r\n";
  // The first part is a decoy: its name differs from "file" in case alone. Were it read, X would
  // be imported and the error on R2 would be absent.
  auto dry = upload(boss_, "/api/v1/imports/csv/relations?company_id=acme&dry_run=true",
                    {{"File", "id;naam\nX;Y\n", {}, {}}, csv_upload_file(file)});
  ASSERT_EQ(dry.status, 200) << dry.body;
  // The raw text is compared, which also fixes the order of the keys. A dry run counts what would
  // be imported, here 1, while the table stays empty.
  EXPECT_EQ(dry.body,
            R"({"imported":1,"skipped":0,"errors":[{"row":3,"message":"relatie R2: naam is )"
            R"(verplicht"}],"dry_run":true})");
  EXPECT_EQ(relations_of("acme"), 0);

  auto real =
      upload(boss_, "/api/v1/imports/csv/relations?company_id=acme", {csv_upload_file(file)});
  ASSERT_EQ(real.status, 200) << real.body;
  EXPECT_EQ(json::parse(real.body)["dry_run"], false);
  EXPECT_EQ(relations_of("acme"), 1);
  // A row here would mean that the query's company was ignored in favour of the default one.
  EXPECT_EQ(relations_of("default"), 0);
}

TEST_F(CsvImportApiTest, RefusesWhatIsNoImportable) {
  // An empty error_key means that the status alone is checked, as for the dry_run case, where the
  // query is refused before any coded error is expected.
  struct Case {
    const char* name;
    std::string target;
    std::vector<CsvPart> parts;
    int status;
    std::string error_key;
    json params;
  } cases[] = {
      {"no part named file",
       "/api/v1/imports/csv/relations",
       {{"bestand", "id;naam\nR1;J\n", "a.csv", {}}},
       400,
       "error.no_csv_uploaded",
       json::object()},
      {"only a header",
       "/api/v1/imports/csv/vat-codes",
       {csv_upload_file("code;omschrijving;percentage\n")},
       400,
       "error.csv_no_data_rows",
       json::object()},
      {"columns missing",
       "/api/v1/imports/csv/exchange-rates",
       {csv_upload_file("datum;van;koers\n2025-01-01;USD;1\n")},
       400,
       "error.csv_missing_required_columns",
       json{{"cols", "datum van naar koers"}}},
      {"dry_run not a truth value",
       "/api/v1/imports/csv/currencies?dry_run=1",
       {csv_upload_file("code;naam\nXTS;Test\n")},
       400,
       "",
       json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload(boss_, c.target, c.parts);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error_key.empty()) continue;
    json body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body["error_key"], c.error_key) << r.body;
    // For the exchange rates the header lacks just "naar", yet the parameter names all four
    // required columns, not the missing one.
    EXPECT_EQ(body["error_params"], c.params) << r.body;
  }
  // XTS is not among the currencies of a new installation, so a count of 0 shows that the refused
  // `dry_run=1` was not taken as a real import.
  EXPECT_EQ(count("SELECT COUNT(*) FROM currencies WHERE code = 'XTS'"), 0);
}

TEST_F(CsvImportApiTest, AClientIsRefusedOnEveryImport) {
  struct Case {
    std::string route;
    std::string file;
    std::string rows;  // what the import would change
  } cases[] = {
      {"relations", "id;naam\nR1;Jansen\n", "SELECT COUNT(*) FROM relations"},
      {"vat-codes", "code;omschrijving;percentage\nVX;Test;21\n",
       "SELECT COUNT(*) FROM vat_codes WHERE id = 'VX'"},
      {"exchange-rates", "datum;van;naar;koers\n2025-03-10;USD;EUR;0.92\n",
       "SELECT COUNT(*) FROM exchange_rates"},
      {"currencies", "code;naam\nXTS;Test\n", "SELECT COUNT(*) FROM currencies WHERE code = 'XTS'"},
  };
  // Four routes, two companies and two values of dry_run give 16 refusals, so a dry run needs the
  // same permission as a real import.
  for (const Case& c : cases) {
    for (const char* company : {"default", "acme"}) {
      SCOPED_TRACE(c.route + " in " + company);
      // Counted anew for each company, since the administrator's import in the pass for "default"
      // leaves its row behind. Comparing with zero would fail in the pass for "acme".
      const std::int64_t before = count(c.rows);
      for (const char* dry : {"false", "true"}) {
        auto r =
            upload(client_,
                   "/api/v1/imports/csv/" + c.route + "?company_id=" + company + "&dry_run=" + dry,
                   {csv_upload_file(c.file)});
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false)["error_key"], "error.permission_denied")
            << r.body;
      }
      // Checked before the administrator's import, which adds the very row that a wrongly admitted
      // client would have added.
      EXPECT_EQ(count(c.rows), before);
      // The same request of an administrator goes through.
      auto allowed = upload(boss_, "/api/v1/imports/csv/" + c.route + "?company_id=" + company,
                            {csv_upload_file(c.file)});
      EXPECT_EQ(allowed.status, 200) << allowed.body;
      // Currencies are shared by the installation, so in the second pass XTS is already there. The
      // repeated row still counts as imported, not as skipped.
      EXPECT_EQ(json::parse(allowed.body, nullptr, false)["imported"], 1) << allowed.body;
    }
  }
}

}  // namespace
}  // namespace tallvane::api::testing

namespace tallvane::api::testing {
namespace {

TEST_F(CsvImportApiTest, ATextOverItsBoundIsARowErrorNamingTheField) {
  // An open quote takes the rest of the file into the name.
  const std::string open_quote =
      "id;naam;plaats\nR1;\"Jansen" + std::string(1'600'000, 'x') + "\nR2;Pietersen;Delft\n";
  const std::string long_city =
      "id;naam;plaats\nR3;Klaassen;" + std::string(1000, 'y') + "\nR4;Bakker;Gouda\n";
  struct Case {
    std::string file;
    std::string row_message;
    std::int64_t stored;
  } cases[] = {
      {open_quote, "relatie R1: Validation error: error.text_too_long|field=name&max=999", 0},
      {long_city,
       "relatie R3: Validation error: error.text_too_long|field=street_address.city&max=999", 1},
  };
  // In the first file the quote is never closed, so R2 becomes part of R1's name: one error and
  // nothing stored. In the second the long city costs R3 alone, and R4 is stored.
  for (const Case& c : cases) {
    // Both cases count the relations of the same company, so rows from an earlier case must go
    // first.
    exec("DELETE FROM relations");
    auto r = upload(boss_, "/api/v1/imports/csv/relations?company_id=acme",
                    {csv_upload_file(c.file)});
    // A row over its bound does not fail the request: the answer is 200 with the error listed. The
    // printed body is cut because it may be very long.
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const json body = json::parse(r.body);
    ASSERT_EQ(body["errors"].size(), 1u) << r.body.substr(0, 300);
    EXPECT_EQ(body["errors"][0]["message"], c.row_message);
    EXPECT_EQ(relations_of("acme"), c.stored);
  }
}

}  // namespace
}  // namespace tallvane::api::testing
