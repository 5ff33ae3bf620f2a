/*
 * Builds a table of example requests, one entry per method and route, and fills in the ids those
 * requests name. Small helpers join a route, the company query and further parameters into a
 * target, and attach a JSON body or form parts. The texts hold marks such as @A@ and @tx@ instead
 * of real ids, so the table can be built once and shared before any row exists. The caller takes
 * the table, fills the marks of an example with its own values, and sends the examples flagged as
 * last after the others.
 */
#include "isolation_examples.hpp"

namespace tallvane::api::testing {

namespace {

// A balanced booking of A in the memorial journal; `id` 0 books a new one.
std::string isolation_booking(const std::string& id) {
  // The id goes in without quotes, because it is a JSON number here. "0" gives "id":0 for the
  // booking route, and "@tx@" gives "id":@tx@, which only becomes valid JSON once a number has
  // replaced the mark. The two lines must stay equal, 10.00 debit on 40000 against 10.00 credit on
  // 11000, so that the sum is zero. The date 2025-03-10 agrees with period 3 and fiscal year 2025;
  // change them together.
  return R"({"company_id":"@A@","id":)" + id +
         R"(,"journal_id":"MEMO","description":"Boeking","period_number":3,)"
         R"("fiscal_year":2025,"date":"2025-03-10","lines":[)"
         R"({"line_nr":1,"account_id":"40000","effective_date":"2025-03-10","description":"a",)"
         R"("amount":"10.00","debit_credit":"Debit"},)"
         R"({"line_nr":2,"account_id":"11000","effective_date":"2025-03-10","description":"b",)"
         R"("amount":"10.00","debit_credit":"Credit"}]})";
}

// Serves both the create and the update of a relation. The create passes the fixed id ISONIEUW, so
// it does not touch the relation behind @rel@, while the update passes that mark and aims at the
// existing one.
std::string isolation_relation(const std::string& id) {
  // Unlike the booking, this id stands inside quotes, since a relation's id is text: "@rel@"
  // filled with R1 becomes "R1". The id is joined in as it is, without JSON escaping, so a quote
  // or backslash in it would break the body.
  return R"({"company_id":"@A@","id":")" + id +
         R"(","name":"Relatie","tax_registration_country":"NL",)"
         R"("street_address":{"street":"Markt 1","city":"Utrecht","postal_code":"3511AA",)"
         R"("country":"NL"},"bank_accounts":[]})";
}

// A complete JSON array and nothing more. The create of a template puts it directly after "lines":
// and then adds the closing brace itself, so a brace added here would make that body invalid. The
// lines balance, 100.00 debit on 40000 against 100.00 credit on 11000, and each has a null
// relation, so the template does not depend on the relation that another example deletes.
const std::string kIsolationTemplateLines =
    R"([{"account_id":"40000","description":"Huur","amount":"100.00","debit_credit":"Debit",)"
    R"("relation_id":null},{"account_id":"11000","description":"Bank","amount":"100.00",)"
    R"("debit_credit":"Credit","relation_id":null}])";

// A small audit file: one ledger account, no bookings.
const std::string kIsolationUblInvoice =
    "<Invoice><ID>F-1</ID><AccountingSupplierParty><Party><PartyName><Name>Lev</Name>"
    "</PartyName></Party></AccountingSupplierParty></Invoice>";

// Used by both the import and the peek route, so a change here reaches two examples. The header
// and the totals must agree with the content: there are no transactions, hence a linesCount of 0
// and both totals 0.00. The account ISOXAF has an id that no other example uses, which keeps the
// import apart from the accounts 40000, 11000 and 49600 named elsewhere. The XML declaration has
// to be the very first text of the file, so nothing may be put before it.
const std::string kIsolationAuditFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\"><header><fiscalYear>2025</fiscalYear>"
    "<startDate>2025-01-01</startDate><endDate>2025-12-31</endDate><curCode>EUR</curCode>"
    "<dateCreated>2025-06-01</dateCreated><softwareDesc>T</softwareDesc>"
    "<softwareVersion>1</softwareVersion></header><company><companyIdent>I</companyIdent>"
    "<companyName>Isolatie</companyName><taxRegistrationCountry>NL</taxRegistrationCountry>"
    "<taxRegIdent>NL1</taxRegIdent><streetAddress/><customersSuppliers/><generalLedger>"
    "<ledgerAccount><accID>ISOXAF</accID><accDesc>Kas</accDesc><accTp>B</accTp></ledgerAccount>"
    "</generalLedger><vatCodes/><periods/><transactions><linesCount>0</linesCount>"
    "<totalDebit>0.00</totalDebit><totalCredit>0.00</totalCredit></transactions></company>"
    "</auditfile>";

// A file that is a PDF as far as its first bytes go.
const std::string kIsolationPdf = "%PDF-1.4\n% upload\n%%EOF\n";

// Makes the whole table in one go: first the shared pieces of text, then one small lambda per kind
// of request, then the list itself. The lambdas capture these locals by reference, which holds
// because they are called only while this function runs; each example they return owns its own
// strings. Marks are left unfilled here, so the result is the same on each call and does not
// depend on a database.
std::vector<IsolationExample> make_isolation_examples() {
  // The query's company has its own mark, apart from the @A@ in bodies and paths, so a caller can
  // name one company in the query and another in the body. With qc as b and A as a, the create of
  // a relation asks for company b while its body says a. This piece opens the query with the
  // question mark, so what follows it has to begin with an ampersand: "&id=@rel@" gives
  // "?company_id=@qc@&id=@rel@".
  const std::string q = "?company_id=@qc@";
  // For the routes that take the year as fiscal_year. Others take it as year, and those examples
  // write "&year=2025" out, so the two must not be swapped. It starts with an ampersand and can
  // therefore be joined on either side: "&id=@acc@" + year for a ledger account, year +
  // "&quarter=1" for the margin report.
  const std::string year = "&fiscal_year=2025";
  // Makes a request without body or form. The company can then be named only in the query, or,
  // where a route needs it, in the path or a further parameter. The example keeps the bare route
  // next to the full target, so it can still be matched with the route it stands for after the
  // query has been joined on. It is not flagged as last, since a read takes nothing away from
  // other examples.
  auto get = [&](std::string route, std::string query = "") {
    // Joined before `route` is moved into the example in the next statement; the other way round
    // the target could lose its path. For "/api/v1/ledger/get" and "&id=@acc@" it becomes
    // "/api/v1/ledger/get?company_id=@qc@&id=@acc@".
    std::string target = route + q + query;
    return IsolationExample{"GET", std::move(route), std::move(target), "", {}, false};
  };
  // The common part of `post` and `put`. Such a request carries the company query as well as its
  // body, so a body with company_id names a company twice, by two different marks. The JSON is
  // taken as text and not parsed, because a body with an unquoted mark such as [@line@] is not
  // valid JSON until it is filled.
  auto with_body = [&](std::string method, std::string route, std::string json,
                       std::string query = "") {
    std::string target = route + q + query;
    // The form stays empty, which sets these apart from the uploads. The flag is false even for a
    // request that ends something; such an entry has to be wrapped in `last` or `ending` in the
    // list.
    return IsolationExample{
        std::move(method), std::move(route), std::move(target), std::move(json), {}, false};
  };
  // The JSON comes before the query here, so a request that has parameters but no body must still
  // pass an empty text: post("/api/v1/periods", "", "&year=2026"). With that text left out, the
  // parameters would be sent as the body and the target would lack them.
  auto post = [&](std::string route, std::string json, std::string query = "") {
    return with_body("POST", std::move(route), std::move(json), std::move(query));
  };
  // Takes its arguments in the same order as `post`. A PUT whose route has a path parameter goes
  // through `at` instead, since this one uses the route itself as the path.
  auto put = [&](std::string route, std::string json, std::string query = "") {
    return with_body("PUT", std::move(route), std::move(json), std::move(query));
  };
  // The only one of these short forms that flags its example as last by itself. Entries can
  // therefore stand next to the others of their group: the delete of @rel@ comes before the lookup
  // in the list, yet it is held back until the unflagged examples have gone. The row to delete is
  // named in the query, as "&id=@rel@", and there is no body.
  auto del = [&](std::string route, std::string query = "") {
    // The delete of a VAT return status shows why the whole key goes in here: year +
    // "&period_type=quarter&period_number=1" names one quarter, where other deletes need one id.
    std::string target = route + q + query;
    return IsolationExample{"DELETE", std::move(route), std::move(target), "", {}, true};
  };
  // An example that ends what others need: sent after them.
  auto ending = [](IsolationExample e) {
    // Changes only the copy that was passed in by value, so the wrapped example can be a temporary
    // straight from `post` or `at`. Method, target, body and form stay as they were built; just
    // the moment of sending changes. Wrapping an example that is already flagged has no further
    // effect.
    e.last = true;
    return e;
  };
  // Paths from this prefix tag and untag booking lines, and their examples depend on each other.
  // Tagging needs @dim@ and @dim_value@ to exist, so both deletes and the untag are wrapped in
  // `ending`, although they stand between or before entries that use the same marks.
  const std::string analysis = "/api/v1/analysis";
  // A route with a path parameter: `route` as listed, `path` as sent.
  auto at = [&](std::string method, std::string route, std::string path, std::string json = "",
                std::string query = "") {
    // Built from `path` and not from `route`, because a target with ":id" in it would be sent
    // literally. For the workflow of a company the route stays "/api/v1/companies/:id/workflow",
    // while the target becomes "/api/v1/companies/@A@/workflow?company_id=@qc@". The two are
    // written separately in the list and nothing compares them, so a change to one has to be made
    // in the other too. A mark in the path is filled in the same way as one in a body.
    std::string target = path + q + query;
    return IsolationExample{
        std::move(method), std::move(route), std::move(target), std::move(json), {},
        method == "DELETE"};
  };
  // Makes a POST of form parts with an empty body. A part lists its field name, its content, a
  // file name and a content type, and the last two may be left as {}, as for the plain "note"
  // field of the phone capture. The forms in the list hold no marks, so an upload names its
  // company only in the query. Some contents do not match their file name: "geen spreadsheet" goes
  // as saldi.xlsx and "geen database" as backup.db.
  auto upload = [&](std::string route, std::vector<IsolationFormPart> form,
                    std::string query = "") {
    std::string target = route + q + query;
    // The form takes the place that is {} in the other helpers, and the body is the empty one. An
    // upload that replaces something others need, such as the restore of a backup, is wrapped in
    // `last`.
    return IsolationExample{"POST", std::move(route), std::move(target),
                            "",     std::move(form),  false};
  };
  // Does the same as `ending`, so either may be used. It is needed for requests other than `del`
  // that close, delete or replace something: closing a period or the year, restoring or deleting a
  // backup, ending the session. Left unwrapped, closing 2025 could go out before the examples that
  // book on 2025-03-10.
  auto last = [](IsolationExample e) {
    e.last = true;
    return e;
  };

  // These prefixes are joined into both the route and the sent path, so a changed prefix moves the
  // two together. Routes written out in full in the list do not follow and have to be changed by
  // hand.
  const std::string relations = "/api/v1/relations";
  // The create uses the fixed account 49600 and the other examples the mark @acc@, so creating
  // does not collide with the account that is updated, read and at last deleted. The bookings use
  // 40000 and 11000, which none of these examples removes.
  const std::string ledger = "/api/v1/ledger";
  // Booking goes through this prefix with id 0, so a new booking is made and @tx@ stays as it was.
  // The bookings, the batch and the import name journal MEMO, and not @journal@, so they do not
  // depend on the journal that the delete removes.
  const std::string journals = "/api/v1/journals";
  // Update, reverse, review and bulk all act on the same booking @tx@, one after another in list
  // order, and only the delete is held back. The question threads on a booking and the toggle of
  // the client portal write their paths out in full and do not use this prefix.
  const std::string transactions = "/api/v1/transactions";
  // One route can have several entries here: "/return-status" stands in the list with GET, POST
  // and DELETE. An example is thus told apart by its method and route together, never by the route
  // alone. The delete names the same quarter 1 of 2025 that the POST sets.
  const std::string vat = "/api/v1/vat";
  // Most reports take `year`. The comparison needs two years, "&year1=2024&year2=2025", and the
  // forecast a number of weeks, so these write their own parameters.
  const std::string reports = "/api/v1/reports";
  // Booking and dismissing name the same staging line, @line@, and neither is flagged, so the
  // booking goes first only as long as the list order is kept. The profile isoprof is different:
  // it is created by one entry and deleted by a flagged one, with a fixed id instead of a mark.
  // The id has to be the same in both, or the delete would find nothing to remove.
  const std::string bank = "/api/v1/bank";
  // Listing and uploading share this bare prefix and differ only in method. The upload makes a
  // document of its own, while download and delete name the existing one, @doc@, so they do not
  // need the id that the upload gives out.
  const std::string documents = "/api/v1/documents";
  // The create is put together from three pieces: the head up to "lines":, the shared array and a
  // closing brace. Fetching and running name @tpl@, whose delete is flagged, so the template is
  // still there when the run entries further down are sent.
  const std::string templates = "/api/v1/templates";
  // The backup examples rely on the flag and not on their place. Restoring from the list and
  // deleting use @backup@ and stand before the preview and the scenario that read the same file,
  // but they are flagged and those two are not. Without the flag the file could be gone before the
  // preview asks for it.
  const std::string settings = "/api/v1/settings";
  // The mark @suggestion@ is used in the path of an update and also inside a body, as
  // "rule_ids":[@suggestion@]. The list there has no quotes, so the value must be a number; in the
  // path any text would fit.
  const std::string rules = "/api/v1/account-rules";
  // The purge names its company twice, by @qc@ in the query and by @A@ in confirm. When a caller
  // fills these differently, the confirmation does not name the company of the query. The create
  // uses the fixed id isonieuw and leaves both alone.
  const std::string companies = "/api/v1/companies";
  // The parameter stands in the middle of the message routes: "/messages/:id/process" is sent as
  // "/messages/@message@/process". Dismiss and process act on the same message, in that order, so
  // the second one meets a message that was already dismissed.
  const std::string mailbox = "/api/v1/mailbox";
  // The routes that take a token share the one mark @bogus_token@, as do the sign-in and bank
  // callbacks for their state, so one value serves them all. Logging out is the final entry of the
  // list, because the requests after it would no longer have the caller's session.
  const std::string auth = "/api/v1/auth";
  // The delete of @group@ stands before the entries that set its permissions and add or remove a
  // user, and an approval rule further down names it as approver. The flag on the delete keeps the
  // group in place for all of them.
  const std::string groups = "/api/v1/groups";
  // The delete of @provider@ stands before the login that uses it and depends on `del` for its
  // later turn. The create has a fixed id, isoprov, is not enabled, and its issuer is a local
  // address, so it does not point at a real sign-in service.
  const std::string oauth = "/api/v1/oauth";
  // Written out in full and not built from `bank`, so a change of that prefix has to be repeated
  // here. The toggle stands after the delete of the same rule in the list.
  const std::string match_rules = "/api/v1/bank/match-rules";

  // Grouped by subject and not by the order of sending. Unflagged examples can change rows that
  // later ones use, so keep their order within a group. When you add an entry that removes, closes
  // or replaces something named elsewhere, wrap it in `last` or `ending`. The flag says nothing
  // about the order among flagged entries: the purge and the logout come last of all only if these
  // are sent in list order too. A new mark also needs a value from the caller, as an unknown one
  // stays in the text.
  return {
      // --- relations
      get(relations),
      post(relations, isolation_relation("ISONIEUW")),
      get(relations + "/get", "&id=@rel@"),
      put(relations + "/update", isolation_relation("@rel@")),
      del(relations + "/delete", "&id=@rel@"),
      get(relations + "/lookup-kvk", "&nr=12345678"),
      // --- ledger
      get(ledger),
      post(ledger, R"({"company_id":"@A@","id":"49600","description":"Nieuw",)"
                   R"("account_type":"ProfitLoss","category":null,"rgs_code":null})"),
      get(ledger + "/get", "&id=@acc@"),
      put(ledger + "/update", R"({"company_id":"@A@","id":"@acc@","description":"Gewijzigd",)"
                              R"("account_type":"ProfitLoss","category":null,"rgs_code":null})"),
      del(ledger + "/delete", "&id=@acc@"),
      get(ledger + "/balance", "&id=@acc@" + year),
      get(ledger + "/entries", "&id=@acc@" + year),
      // --- journals
      get(journals),
      post(journals,
           R"({"company_id":"@A@","id":"ISOJ2","description":"Nieuw","journal_type":"Memorial"})"),
      put(journals + "/update", R"({"company_id":"@A@","id":"@journal@","description":"Gewijzigd",)"
                                R"("journal_type":"Memorial"})"),
      del(journals + "/delete", "&id=@journal@"),
      post(journals + "/book", isolation_booking("0"), "&force=true"),
      post(journals + "/book-batch",
           R"({"company_id":"@A@","items":[{"date":"2025-03-11","journal_id":"MEMO",)"
           R"("description":"Batch","expense_account_id":"40000","counter_account_id":"11000",)"
           R"("amount":"5.00"}]})"),
      post(journals + "/import-entries",
           R"({"company_id":"@A@","entries":[{"journal_id":"MEMO","date":"2025-03-12",)"
           R"("description":"Import","lines":[{"account_id":"40000","debit":"3.00"},)"
           R"({"account_id":"11000","credit":"3.00"}]}]})"),
      upload(journals + "/parse-saldibalans", {{"file", "geen spreadsheet", "saldi.xlsx", {}}}),
      // --- transactions
      get(transactions),
      get(transactions + "/get", "&id=@tx@"),
      get(transactions + "/pdf", "&id=@tx@"),
      put(transactions + "/update", isolation_booking("@tx@")),
      del(transactions + "/delete", "&id=@tx@"),
      post(transactions + "/reverse", R"({"company_id":"@A@","id":@tx@,"reason":"Terug"})"),
      post(transactions + "/review",
           R"({"company_id":"@A@","id":@tx@,"status":"question","note":"Gezien"})"),
      post(transactions + "/bulk",
           R"({"company_id":"@A@","ids":[@tx@],"action":"approve","note":"Gezien"})"),
      post(transactions + "/quick-book",
           R"({"company_id":"@A@","kind":"expense","amount_inc_vat":"12.10","vat_rate":21,)"
           R"("date":"2025-03-10","description":"Snel","category_account_id":"40000",)"
           R"("payment_account_id":"11000"})"),
      // --- vat
      get(vat + "/codes"),
      post(vat + "/codes", R"({"company_id":"@A@","id":"ISOV2","description":"Nieuw","rate":"9"})"),
      put(vat + "/codes/update",
          R"({"company_id":"@A@","id":"@vat@","description":"Gewijzigd","rate":"21"})"),
      del(vat + "/codes/delete", "&id=@vat@"),
      get(vat + "/rates", "&vat_code_id=@vat@"),
      post(vat + "/rates", R"({"company_id":"@A@","vat_code_id":"@vat@","rate":"21",)"
                           R"("valid_from":"2026-01-01"})"),
      del(vat + "/rates/delete", "&id=@vat_rate@"),
      get(vat + "/rates/effective", "&vat_code_id=@vat@&date=2025-03-10"),
      get(vat + "/ob-mapping"),
      post(vat + "/ob-mapping",
           R"({"company_id":"@A@","rubriek":"1a","account_ids":["80000"],"description":"Omzet"})"),
      get(vat + "/icp", "&year=2025&quarter=1"),
      get(vat + "/icp/csv", "&year=2025&quarter=1"),
      get(vat + "/return-status", year),
      post(vat + "/return-status", R"({"company_id":"@A@","fiscal_year":2025,)"
                                   R"("period_type":"quarter","period_number":1,"reference":"R"})"),
      del(vat + "/return-status", year + "&period_type=quarter&period_number=1"),
      // --- reports
      get(reports + "/trial-balance", year),
      get(reports + "/balance-sheet", year),
      get(reports + "/profit-loss", year),
      get(reports + "/debtors", year),
      get(reports + "/creditors", year),
      get(reports + "/aging", year),
      get(reports + "/monthly-trend", year),
      get(reports + "/liquidity-trend", year),
      get(reports + "/missing-bookings", year),
      get(reports + "/stats", year),
      get(reports + "/annual-accounts", year),
      get(reports + "/comparison", "&year1=2024&year2=2025"),
      get(reports + "/liquidity-forecast", "&weeks=4"),
      // --- bank
      upload(bank + "/parse", {{"file",
                                "date,amount,description,name,iban\n"
                                "2025-03-20,-7.50,Parkeren,Gemeente,NL91ABNA0417164300\n",
                                "afschrift.csv",
                                {}}}),
      post(bank + "/book",
           R"({"company_id":"@A@","journal_id":"BANK","bank_account_id":"11000",)"
           R"("fiscal_year":2025,"entries":[{"date":"2025-03-15","amount":"25.00",)"
           R"("credit_debit":"Credit","description":"Bank","counter_account_id":"80000",)"
           R"("staging_line_id":@line@}]})"),
      get(bank + "/profiles"),
      post(bank + "/profiles",
           R"({"id":"isoprof","name":"Profiel","delimiter":",","has_header":true,)"
           R"("date_column":0,"date_format":"%Y-%m-%d","amount_column":1,)"
           R"("description_column":2,"amount_is_signed":true})"),
      del(bank + "/profiles/delete", "&id=isoprof"),
      get(bank + "/open-items"),
      get(bank + "/open-items/summary"),
      get(bank + "/staging"),
      get(bank + "/staging/count"),
      post(bank + "/staging/dismiss", R"({"company_id":"@A@","ids":[@line@]})"),
      // --- audit files
      upload("/api/v1/xaf/import", {{"file", kIsolationAuditFile, "a.xaf", {}}}),
      upload("/api/v1/xaf/peek", {{"file", kIsolationAuditFile, "a.xaf", {}}}),
      // --- received e-invoices
      upload("/api/v1/peppol/upload", {{"file", kIsolationUblInvoice, "f.xml", {}}}),
      get("/api/v1/xaf/export", "&year=2025"),
      // --- periods
      get("/api/v1/periods", "&year=2025"),
      post("/api/v1/periods", "", "&year=2026"),
      last(post("/api/v1/periods/close", "", "&year=2025&period=1")),
      // --- audit
      get("/api/v1/audit"),
      get("/api/v1/audit/export"),
      // --- documents
      get(documents),
      upload(documents, {{"file", kIsolationPdf, "bon.pdf", "application/pdf"}}),
      get(documents + "/download", "&id=@doc@"),
      del(documents + "/delete", "&id=@doc@"),
      // --- templates
      get(templates),
      post(templates, R"({"company_id":"@A@","name":"Nieuw","journal_id":"MEMO","lines":)" +
                          kIsolationTemplateLines + "}"),
      get(templates + "/get", "&id=@tpl@"),
      get(templates + "/for-relation", "&relation_id=@rel@"),
      get(templates + "/for-match", "&iban=NL91ABNA0417164300&name=Verhuurder"),
      del(templates + "/delete", "&id=@tpl@"),
      post(templates + "/run-recurring", R"({"company_id":"@A@"})"),
      post(templates + "/run-one", R"({"company_id":"@A@","id":"@tpl@"})"),
      // --- chart templates
      get("/api/v1/coa-templates"),
      at("GET", "/api/v1/coa-templates/:id", "/api/v1/coa-templates/algemeen"),
      post("/api/v1/coa-templates/apply", R"({"company_id":"@A@","template_id":"algemeen"})"),
      // --- anomalies, action items
      get("/api/v1/anomalies"),
      post("/api/v1/anomalies/dismiss",
           R"({"company_id":"@A@","transaction_id":@tx@,"anomaly_type":"possible_duplicate"})"),
      get("/api/v1/action-items"),
      // --- recap, search
      get("/api/v1/recap"),
      get("/api/v1/recap/changes"),
      post("/api/v1/recap/seen", R"({"company_id":"@A@"})"),
      get("/api/v1/search", "&q=ISOLATIE"),
      // --- year end
      last(at("POST", "/api/v1/yearend/:year/close", "/api/v1/yearend/2025/close")),
      get("/api/v1/yearend/status"),
      at("GET", "/api/v1/yearend/:year/checklist", "/api/v1/yearend/2025/checklist"),
      at("PUT", "/api/v1/yearend/:year/checklist/:step_key",
         "/api/v1/yearend/2025/checklist/@step@", R"({"company_id":"@A@","notes":"Klaar"})"),
      // --- currency revaluation
      get("/api/v1/currency/revalue/preview", "&year=2025&period=3"),
      post("/api/v1/currency/revalue/apply", "", "&year=2025&period=3"),
      // --- settings
      get(settings),
      post(settings, R"({"company_id":"@A@","key":"@setting@","value":"Nieuw"})"),
      get(settings + "/get", "&key=@setting@"),
      post(settings + "/backup-now", "{}"),
      get(settings + "/backup/list"),
      get(settings + "/backup/download", "&filename=@backup@"),
      post(settings + "/restart", "{}"),
      post(settings + "/send-test-email", R"({"to":"test@example.com"})"),
      get(settings + "/version-check"),
      get(settings + "/version"),
      get(settings + "/country-profile"),
      last(upload(settings + "/backup/restore", {{"file", "geen database", "backup.db", {}}})),
      last(post(settings + "/backup/restore-from-list", R"({"filename":"@backup@"})")),
      last(post(settings + "/backup/delete", R"({"filename":"@backup@"})")),
      post(settings + "/backup/preview", R"({"filename":"@backup@"})"),
      post(settings + "/backup/restore-as-scenario",
           R"({"filename":"@backup@","source_company_id":"@A@"})"),
      // --- account rules
      get(rules + "/suggestions"),
      post(rules + "/suggestions",
           R"({"scope":"company","company_id":"@A@","prefix":"46","account_type":"any",)"
           R"("section_label":"Nieuw","priority":1})"),
      at("PUT", rules + "/suggestions/:id", rules + "/suggestions/@suggestion@",
         R"({"scope":"company","company_id":"@A@","prefix":"47","account_type":"any",)"
         R"("section_label":"Gewijzigd","priority":2})"),
      at("DELETE", rules + "/suggestions/:id", rules + "/suggestions/@suggestion@"),
      get(rules + "/exclusions"),
      post(rules + "/exclusions",
           R"({"scope":"company","company_id":"@A@","match_type":"prefix","pattern":"46",)"
           R"("target_scope":"pl_all"})"),
      at("PUT", rules + "/exclusions/:id", rules + "/exclusions/@exclusion@",
         R"({"scope":"company","company_id":"@A@","match_type":"prefix","pattern":"47",)"
         R"("target_scope":"pl_all"})"),
      at("DELETE", rules + "/exclusions/:id", rules + "/exclusions/@exclusion@"),
      post(rules + "/promote-to-global",
           R"({"kind":"suggestion","rule_ids":[@suggestion@],"company_id":"@A@"})"),
      post(rules + "/copy-from-company",
           R"({"source_company_id":"@A@","target_company_id":"@A@","rule_ids":[@suggestion@],)"
           R"("kinds":["suggestions"]})"),
      get(rules + "/export"),
      post(rules + "/import", R"({"company_id":"@A@","mode":"merge","data":{"suggestions":[],)"
                              R"("exclusions":[]}})"),
      post(rules + "/restore-defaults", R"({"company_id":"@A@"})"),
      // --- companies
      get(companies),
      post(companies, R"({"id":"isonieuw","name":"Nieuw BV"})"),
      get(companies + "/backup"),
      get(companies + "/backup-sql"),
      get(companies + "/dashboard"),
      at("PUT", companies + "/:id/workflow", companies + "/@A@/workflow",
         R"({"status":"in_progress","note":"Bezig"})"),
      at("GET", companies + "/:id", companies + "/@A@"),
      at("PUT", companies + "/:id", companies + "/@A@", R"({"city":"Amersfoort"})"),
      // --- mails on request
      post("/api/v1/email/send-monthly-pl",
           R"({"company_id":"@A@","year":2025,"month":3,"to":"accountant@example.com"})"),
      post("/api/v1/email/send-weekly-summary",
           R"({"company_id":"@A@","to":"accountant@example.com"})"),
      // --- OCR
      get("/api/v1/ocr/status"),
      upload("/api/v1/ocr/extract", {{"file", kIsolationPdf, "bon.pdf", "application/pdf"}}),
      post("/api/v1/ocr/learn", R"({"supplier":"Leverancier","account_id":"40000",)"
                                R"("company_id":"@A@"})"),
      get("/api/v1/ocr/rules"),
      del("/api/v1/ocr/rules", "&supplier_pattern=@ocr_rule@"),
      post("/api/v1/ocr/rules/dismiss", R"({"company_id":"@A@","supplier_pattern":"@ocr_rule@"})"),
      // --- CSV imports of master data
      upload("/api/v1/imports/csv/relations",
             {{"file", "id;naam\nR-ISO;Iso\n", "relaties.csv", "text/csv"}}),
      upload("/api/v1/imports/csv/vat-codes",
             {{"file", "code;omschrijving;percentage\nVISO;Iso;21\n", "btw.csv", "text/csv"}}),
      upload(
          "/api/v1/imports/csv/exchange-rates",
          {{"file", "datum;van;naar;koers\n2025-03-10;USD;EUR;0.92\n", "koersen.csv", "text/csv"}}),
      upload("/api/v1/imports/csv/currencies",
             {{"file", "code;naam\nXTS;Test\n", "valuta.csv", "text/csv"}}),
      // --- exports
      get("/api/v1/exports/accountant", "&year=2025"),
      post("/api/v1/exports/accountant/email",
           R"({"company_id":"@A@","year":2025,"to":"accountant@example.com"})"),
      get("/api/v1/exports/full"),
      get("/api/v1/exports/csv/relations"),
      get("/api/v1/exports/csv/vat-codes"),
      get("/api/v1/exports/csv/templates"),
      get("/api/v1/exports/csv/exchange-rates"),
      get("/api/v1/exports/csv/currencies"),
      get("/api/v1/exports/csv/periods"),
      // --- annual report: texts, set-up document, multi-year sums
      get("/api/v1/annual-report/texts"),
      post("/api/v1/annual-report/texts",
           R"({"company_id":"@A@","key":"business_activity","value":"Handel"})"),
      get("/api/v1/annual-report/text-defaults", "&legal_form=bv"),
      get("/api/v1/annual-report/config/export"),
      post("/api/v1/annual-report/config/import",
           R"({"company_id":"@A@","data":{"texts":[{"key":"legal_form","value":"BV"}]}})"),
      get("/api/v1/annual-report/multi-year", year),
      get("/api/v1/annual-report/pdf", year),
      // --- ubl
      get("/api/v1/ubl", "&id=@tx@"),
      get("/api/v1/ubl/preview", "&id=@tx@"),
      // --- mailbox
      get(mailbox + "/messages"),
      at("POST", mailbox + "/messages/:id/dismiss", mailbox + "/messages/@message@/dismiss"),
      at("POST", mailbox + "/messages/:id/process", mailbox + "/messages/@message@/process"),
      at("GET", mailbox + "/attachments/:id", mailbox + "/attachments/@attachment@"),
      post(mailbox + "/poll-now", R"({"company_id":"@A@"})"),
      post(mailbox + "/test-connection", R"({"company_id":"@A@"})"),
      get(mailbox + "/filters"),
      post(mailbox + "/filters", R"({"company_id":"@A@","name":"Nieuw","enabled":true,)"
                                 R"("require_attachment":"any","sort_order":1})"),
      at("PUT", mailbox + "/filters/:id", mailbox + "/filters/@filter@",
         R"({"company_id":"@A@","name":"Gewijzigd","enabled":false,"require_attachment":"any",)"
         R"("sort_order":2})"),
      at("DELETE", mailbox + "/filters/:id", mailbox + "/filters/@filter@"),
      // --- phone capture, monitor, integrity, KOR, demo
      upload("/api/v1/mobile-capture",
             {{"file", kIsolationPdf, "bon.pdf", "application/pdf"}, {"note", "Bon", {}, {}}}),
      get("/api/v1/monitor/status"),
      get("/api/v1/monitor/long-writes"),
      // No write is stopped: the id names none, of A or any company.
      post("/api/v1/monitor/long-writes/resolve", "", "&id=lw-onbekend"),
      get("/api/v1/integrity/status"),
      post("/api/v1/integrity/check-now", ""),
      get("/api/v1/kor/status", "&year=2025"),
      post("/api/v1/kor/enable", R"({"company_id":"@A@","start_date":"2025-01-01"})"),
      post("/api/v1/kor/disable", R"({"company_id":"@A@","reason":"Omzet"})"),
      post("/api/v1/demo/seed", R"({"company_id":"@A@","wipe_existing":false})"),
      // --- annual report: sections and proposed sections
      get("/api/v1/annual-report/sections"),
      post("/api/v1/annual-report/sections",
           R"({"company_id":"@A@","parent":"pl_tax","label":"Nieuw"})"),
      put("/api/v1/annual-report/sections/update",
          R"({"company_id":"@A@","id":@section@,"label":"Gewijzigd"})"),
      post("/api/v1/annual-report/sections/reorder",
           R"({"company_id":"@A@","items":[{"id":@section@,"sort_order":7}]})"),
      del("/api/v1/annual-report/sections/delete", "&id=@section@"),
      get("/api/v1/annual-report/suggest-mappings"),
      get("/api/v1/annual-report/generate", year),
      // --- annual report: profit shares per year, then the stakeholders they name
      get("/api/v1/annual-report/profit-shares", year),
      post("/api/v1/annual-report/profit-shares",
           R"({"company_id":"@A@","stakeholder_id":"@stakeholder@","fiscal_year":2025,)"
           R"("share_pct":"50"})"),
      del("/api/v1/annual-report/profit-shares/delete", "&id=@profit_share@"),
      // --- annual report: the partners' capital and the corrections of capital and stock
      get("/api/v1/annual-report/capital-mutations", year),
      post("/api/v1/annual-report/capital-mutations/book-correction",
           R"({"company_id":"@A@","fiscal_year":2025,"stakeholder_id":"@stakeholder@",)"
           R"("target_opening_balance":"100.00","offset_account_id":"11000"})"),
      post("/api/v1/annual-report/capital-mutations/book-voorraadmutation",
           R"({"company_id":"@A@","fiscal_year":2025,"voorraad_account_id":"11000",)"
           R"("kostprijs_account_id":"40000","mutation_amount":"5.00"})"),
      get("/api/v1/annual-report/stakeholders"),
      post("/api/v1/annual-report/stakeholders", R"({"company_id":"@A@","name":"Nieuw"})"),
      put("/api/v1/annual-report/stakeholders/update",
          R"({"company_id":"@A@","id":"@stakeholder@","share_pct":"40"})"),
      del("/api/v1/annual-report/stakeholders/delete", "&id=@stakeholder@"),
      // --- annual report: placing accounts, template, auto-assign, reclassification
      get("/api/v1/annual-report/sections/accounts", "&section_id=@section@"),
      post("/api/v1/annual-report/sections/accounts",
           R"({"company_id":"@A@","section_id":@section@,"account_id":"40000"})"),
      post("/api/v1/annual-report/sections/accounts/bulk",
           R"({"company_id":"@A@","mappings":[{"section_id":@section@,"account_id":"11000",)"
           R"("company_id":"@A@"}]})"),
      del("/api/v1/annual-report/sections/accounts/delete",
          "&section_id=@section@&account_id=40000"),
      post("/api/v1/annual-report/apply-template", "", "&legal_form=bv"),
      post("/api/v1/annual-report/auto-assign-mappings", R"({"company_id":"@A@"})"),
      get("/api/v1/annual-report/reclassify-suggestions", year),
      // --- annual report: fixed-asset register, depreciation, investment deduction
      get("/api/v1/annual-report/fixed-assets", "&year=2025"),
      post("/api/v1/annual-report/fixed-assets",
           R"({"company_id":"@A@","description":"Bus","purchase_date":"2025-03-10",)"
           R"("purchase_price":"1000.00"})"),
      put("/api/v1/annual-report/fixed-assets/update",
          R"({"company_id":"@A@","id":"@asset@","description":"Gewijzigd"})"),
      del("/api/v1/annual-report/fixed-assets/delete", "&id=@asset@"),
      post("/api/v1/annual-report/fixed-assets/calculate-depreciation", "", "&year=2025"),
      get("/api/v1/annual-report/fixed-assets/kia", "&year=2025"),
      // --- analysis: dimensions, values, line tags
      get(analysis + "/dimensions"),
      post(analysis + "/dimensions", R"({"company_id":"@A@","code":"NIEUW","name":"Nieuw"})"),
      post(analysis + "/dimensions/update",
           R"({"company_id":"@A@","id":"@dim@","name":"Gewijzigd"})"),
      ending(post(analysis + "/dimensions/delete", R"({"company_id":"@A@","id":"@dim@"})")),
      get(analysis + "/values", "&dimension_id=@dim@&include_archived=true"),
      post(analysis + "/values",
           R"({"company_id":"@A@","dimension_id":"@dim@","code":"NIEUW","name":"Nieuw"})"),
      post(analysis + "/values/update",
           R"({"company_id":"@A@","id":"@dim_value@","name":"Gewijzigd"})"),
      ending(post(analysis + "/values/delete", R"({"company_id":"@A@","id":"@dim_value@"})")),
      get(analysis + "/usage", "&value_id=@dim_value@"),
      get(analysis + "/lines", "&transaction_id=@tx@&line_nr=1"),
      get(analysis + "/lines/by-transaction", "&transaction_id=@tx@"),
      post(analysis + "/lines/tag",
           R"({"company_id":"@A@","transaction_id":@tx@,"line_nr":2,"dimension_id":"@dim@",)"
           R"("value_id":"@dim_value@"})"),
      post(analysis + "/lines/tag-batch",
           R"({"company_id":"@A@","tags":[{"transaction_id":@tx@,"line_nr":2,)"
           R"("dimension_id":"@dim@","value_id":"@dim_value@"}]})"),
      ending(
          post(analysis + "/lines/untag",
               R"({"company_id":"@A@","transaction_id":@tx@,"line_nr":1,"dimension_id":"@dim@"})")),
      // --- margin scheme
      get("/api/v1/margin/goods", "&status=in_stock"),
      post("/api/v1/margin/goods",
           R"({"company_id":"@A@","description":"Nieuw","purchase_date":"2025-03-01",)"
           R"("purchase_price":"10.00","auto_book":true,"payment_account":"11000",)"
           R"("journal_id":"MEMO"})"),
      get("/api/v1/margin/goods/get", "&id=@margin_good@"),
      ending(post("/api/v1/margin/goods/sell",
                  R"({"company_id":"@A@","good_id":"@margin_good@","sale_date":"2025-03-10",)"
                  R"("sale_price":"60.00","payment_account":"11000","journal_id":"MEMO"})")),
      ending(post("/api/v1/margin/goods/write-off",
                  R"({"company_id":"@A@","good_id":"@margin_good@"})")),
      get("/api/v1/margin/report", year + "&quarter=1"),
      get("/api/v1/margin/period-totals", year),
      // --- budgets
      get("/api/v1/budgets", "&year=2025"),
      post("/api/v1/budgets",
           R"({"company_id":"@A@","fiscal_year":2025,"account_id":"40000","month":3,)"
           R"("amount":"100.00"})"),
      post("/api/v1/budgets/bulk",
           R"({"company_id":"@A@","fiscal_year":2025,"items":[{"account_id":"40000",)"
           R"("month":4,"amount":"100.00"}]})"),
      del("/api/v1/budgets/delete", "&fiscal_year=2025&account_id=40000&month=3"),
      get("/api/v1/budgets/variance", "&year=2025"),
      post("/api/v1/budgets/copy-from",
           R"({"company_id":"@A@","source_year":2025,"target_year":2026})"),
      post("/api/v1/budgets/send-alerts",
           R"({"company_id":"@A@","year":2025,"through_month":3,"dry_run":true})"),
      // --- time entries: A's entry by its id
      get("/api/v1/time-entries", "&from=2025-01-01"),
      post("/api/v1/time-entries",
           R"({"company_id":"@A@","action":"controle","minutes":30,"entry_date":"2025-03-10"})"),
      get("/api/v1/time-entries/summary"),
      at("DELETE", "/api/v1/time-entries/:id", "/api/v1/time-entries/@time_entry@"),
      // --- workbench: the companies named in the body
      post("/api/v1/workbench/bulk-workflow",
           R"({"company_ids":["@A@"],"status":"in_progress","note":"iso"})"),
      post("/api/v1/workbench/bulk-jaarrekening", R"({"company_ids":["@A@"],"fiscal_year":2025})"),
      // --- scenarios
      get("/api/v1/scenarios", "&parent_company_id=@A@"),
      post("/api/v1/scenarios", R"({"company_id":"@A@","label":"Wat als"})"),
      at("GET", "/api/v1/scenarios/:id/compare", "/api/v1/scenarios/@scenario@/compare"),
      ending(at("DELETE", "/api/v1/scenarios/:id", "/api/v1/scenarios/@scenario@")),
      // --- annual report: the depreciation posting
      post("/api/v1/annual-report/fixed-assets/post-depreciation", "", "&year=2025"),
      // --- bulk edit
      post("/api/v1/bulk-edit/preview",
           R"({"company_id":"@A@","filter":{"account_id":"40000"},)"
           R"("action":{"type":"move_account","new_account_id":"11000"}})"),
      post("/api/v1/bulk-edit/apply",
           R"({"company_id":"@A@","filter":{"account_id":"40000"},)"
           R"("action":{"type":"move_account","new_account_id":"11000"}})"),
      // --- custom reports: A's saved report by its id
      get("/api/v1/custom-reports/list"),
      post("/api/v1/custom-reports/create",
           R"({"company_id":"@A@","name":"Nieuw","config":{"rows":{"type":"account"},)"
           R"("columns":{"type":"total"}}})"),
      get("/api/v1/custom-reports/get", "&id=@saved_report@"),
      post("/api/v1/custom-reports/update",
           R"({"company_id":"@A@","id":"@saved_report@","name":"Gewijzigd"})"),
      last(post("/api/v1/custom-reports/delete", R"({"company_id":"@A@","id":"@saved_report@"})")),
      post("/api/v1/custom-reports/run", R"({"company_id":"@A@","id":"@saved_report@"})"),
      post("/api/v1/custom-reports/preview",
           R"({"company_id":"@A@","config":{"rows":{"type":"account"},"columns":{"type":"total"}}})"),
      get("/api/v1/custom-reports/dashboard"),
      get("/api/v1/custom-reports/dashboard-data", "&ids=@saved_report@"),
      // --- integrations: A's connection by its id
      get("/api/v1/integrations"),
      post("/api/v1/integrations", R"({"company_id":"@A@","provider":"mollie","name":"Nieuw",)"
                                   R"("credentials":{"api_key":"good"}})"),
      get("/api/v1/integrations/providers"),
      get("/api/v1/integrations/catalog"),
      get("/api/v1/integrations/get", "&id=@integration@"),
      post("/api/v1/integrations/update", R"({"name":"Gewijzigd"})", "&id=@integration@"),
      post("/api/v1/integrations/test", "", "&id=@integration@"),
      post("/api/v1/integrations/sync", "", "&id=@integration@"),
      get("/api/v1/integrations/runs", "&id=@integration@"),
      last(post("/api/v1/integrations/delete", "", "&id=@integration@")),
      // --- client portal
      get("/api/v1/client/dashboard"),
      get("/api/v1/client/transactions", "&page=1&per_page=10&filter=business"),
      at("POST", "/api/v1/client/transactions/:id/toggle-private",
         "/api/v1/client/transactions/@tx@/toggle-private"),
      upload("/api/v1/client/upload", {{"file", kIsolationPdf, "bon.pdf", "application/pdf"}}),
      // --- bank match rules
      get(match_rules),
      post(match_rules, R"({"company_id":"@A@","name":"Nieuw","target_account_id":"40000"})"),
      at("PUT", match_rules + "/:id", match_rules + "/@bank_rule@",
         R"({"company_id":"@A@","name":"Gewijzigd","target_account_id":"40000"})"),
      at("DELETE", match_rules + "/:id", match_rules + "/@bank_rule@"),
      at("POST", match_rules + "/:id/toggle", match_rules + "/@bank_rule@/toggle"),
      // --- sign-in
      post(auth + "/login", R"({"username":"niemand","password":"geheim123"})"),
      get(auth + "/me"),
      get(auth + "/check"),
      get(auth + "/mode"),
      post(auth + "/auto-login", "{}"),
      get(auth + "/needs-setup"),
      post(auth + "/setup", R"({"username":"nieuw","password":"geheim123"})"),
      post(auth + "/reset-password-token",
           R"({"token":"@bogus_token@","new_password":"geheim123"})"),
      post(auth + "/totp/verify", R"({"code":"123456"})"),
      post(auth + "/totp/login", R"({"session_id":"@bogus_token@","code":"123456"})"),
      post(auth + "/accept-invite", R"({"token":"@bogus_token@","password":"geheim123"})"),
      get(auth + "/invite-info", "&token=@bogus_token@"),
      // --- account administration
      get(auth + "/users"),
      post(auth + "/users", R"({"username":"isonieuw","password":"geheim123",)"
                            R"("display_name":"Nieuw","companies":["@A@"],"groups":["Readonly"]})"),
      put(auth + "/users/update", R"({"id":"@user@","display_name":"Gewijzigd"})"),
      del(auth + "/users/delete", "&id=@user@"),
      put(auth + "/users/groups",
          R"({"user_id":"@user@","company_id":"@A@","groups":["Readonly"]})"),
      put(auth + "/users/companies", R"({"user_id":"@user@","companies":["@A@"]})"),
      put(auth + "/users/password", R"({"user_id":"@user@","new_password":"geheim123"})"),
      put(auth + "/users/reset-password", R"({"user_id":"@user@"})"),
      put(auth + "/change-own-password",
          R"({"current_password":"onjuist1","new_password":"geheim123"})"),
      put(auth + "/change-own-locale", R"({"locale":"en"})"),
      post(auth + "/totp/setup", "{}"),
      post(auth + "/totp/disable", R"({"password":"onjuist1"})"),
      post(auth + "/forgot-password", R"({"email":"niemand@example.com"})"),
      post(auth + "/invite-client", R"({"company_id":"@A@","email":"klant@example.com",)"
                                    R"("display_name":"Klant"})"),
      get(auth + "/api-keys"),
      post(auth + "/api-keys", R"({"name":"Nieuw","company_id":"@A@"})"),
      del(auth + "/api-keys/revoke", "&id=@api_key@"),
      // --- question threads on A's booking
      at("GET", "/api/v1/transactions/:id/questions", "/api/v1/transactions/@tx@/questions"),
      at("POST", "/api/v1/transactions/:id/questions", "/api/v1/transactions/@tx@/questions",
         R"({"company_id":"@A@","body":"Vraag"})"),
      at("POST", "/api/v1/transactions/:id/questions/resolve",
         "/api/v1/transactions/@tx@/questions/resolve"),
      at("POST", "/api/v1/transactions/:id/questions/reopen",
         "/api/v1/transactions/@tx@/questions/reopen"),
      get("/api/v1/questions/threads", "&status=all"),
      // --- groups
      get(groups + "/list"),
      get(groups + "/get", "&id=@group@"),
      post(groups + "/create", R"({"company_id":"@A@","name":"Nieuw","permissions":[]})"),
      post(groups + "/update", R"({"id":"@group@","company_id":"@A@","name":"Gewijzigd"})"),
      last(post(groups + "/delete", R"({"id":"@group@","company_id":"@A@"})")),
      post(groups + "/set-permissions",
           R"({"company_id":"@A@","group_id":"@group@","permissions":["report.view"]})"),
      post(groups + "/add-user", R"({"company_id":"@A@","group_id":"@group@","user_id":"@user@"})"),
      post(groups + "/remove-user",
           R"({"company_id":"@A@","group_id":"@group@","user_id":"@user@"})"),
      get(groups + "/permissions"),
      get(groups + "/my-permissions"),
      // --- sign-in providers
      get(oauth + "/providers"),
      post(oauth + "/providers",
           R"({"id":"isoprov","name":"Nieuw","enabled":false,"issuer_url":"https://127.0.0.1:1",)"
           R"("client_id":"c","client_secret":"s"})"),
      del(oauth + "/providers/delete", "&id=@provider@"),
      get(oauth + "/login", "&provider=@provider@"),
      get(oauth + "/callback", "&code=abc&state=@bogus_token@"),
      // --- PSD2 consents (the callback is public: the state is its only key)
      post("/api/v1/integrations/psd2/start-consent",
           R"({"company_id":"@A@","id":"@integration@","bank_id":"NL-1"})"),
      get("/api/v1/integrations/psd2/callback", "&state=@bogus_token@&code=abc"),
      // --- currencies and exchange rates (installation-wide)
      get("/api/v1/currency/rates", "&from=USD"),
      post("/api/v1/currency/rates",
           R"({"from_currency":"USD","rate":"0.92","date":"2025-03-10"})"),
      get("/api/v1/currency/convert", "&amount=10&from=USD"),
      post("/api/v1/currency/fetch", "", "&date=2025-03-10"),
      get("/api/v1/currency/providers"),
      get("/api/v1/currency/currencies"),
      post("/api/v1/currency/currencies", R"({"code":"XTS","name":"Test"})"),
      del("/api/v1/currency/currencies/delete", "&code=XTS"),
      post("/api/v1/currency/currencies/sync", ""),
      post("/api/v1/currency/currencies/toggle", R"({"code":"XTS","active":true})"),
      // --- approval rules
      get("/api/v1/approvals/rules"),
      post("/api/v1/approvals/rules/create",
           R"({"company_id":"@A@","name":"Regel","approver_group_id":"@group@",)"
           R"("trigger":{"type":"journal","journal_id":"MEMO"}})"),
      post("/api/v1/approvals/rules/update",
           R"({"company_id":"@A@","id":"aprule_iso","name":"X"})"),
      last(post("/api/v1/approvals/rules/delete", R"({"company_id":"@A@","id":"aprule_iso"})")),
      // --- approval requests
      get("/api/v1/approvals/pending"),
      get("/api/v1/approvals/pending-count"),
      get("/api/v1/approvals/for-transaction", "&transaction_id=@tx@"),
      post("/api/v1/approvals/decide",
           R"({"company_id":"@A@","id":"apr_isolatie","decision":"approve"})"),
      // --- integration drafts: A's draft by its id; payouts of A's integration
      get("/api/v1/integrations/drafts"),
      get("/api/v1/integrations/drafts/count"),
      get("/api/v1/integrations/drafts/get", "&id=@draft@"),
      post("/api/v1/integrations/drafts/update", R"({"matched_relation_id":"ISOREL"})",
           "&id=@draft@"),
      ending(post("/api/v1/integrations/drafts/confirm", "{}", "&id=@draft@")),
      ending(post("/api/v1/integrations/drafts/reject", "", "&id=@draft@")),
      post("/api/v1/integrations/match-payouts", "", "&id=@payout_integration@"),
      // --- these two end the company and the caller's session: sent last of all
      last(post(companies + "/purge", "", "&confirm=@A@")),
      last(post(auth + "/logout", "{}")),
  };
}

}  // namespace

// Hands out the one shared table by reference, so callers pay nothing for repeated calls and may
// keep references to its entries until the program ends. It is const: to fill the marks, take
// copies of the texts and pass them to fill_isolation_placeholders, which leaves the table as it
// was for the next caller.
const std::vector<IsolationExample>& isolation_examples() {
  // Built at the first call, and only once even if several threads come at the same time. Building
  // reads the constant texts at the top, which are set up when the program starts, so do not call
  // this while static objects of another source file are still being initialised: those texts
  // might then not exist yet.
  static const std::vector<IsolationExample> table = make_isolation_examples();
  return table;
}

// Takes the text by value and changes that copy. The names in the map are written without the @
// signs, so {"tx", "42"} turns "id":@tx@ into "id":42. Values go in as they are, without escaping
// for JSON or for a URL, so they must fit where the mark stands: a number where there are no
// quotes, and no spaces or ampersands for a target.
std::string fill_isolation_placeholders(std::string text,
                                        const std::map<std::string, std::string>& values) {
  // The names come in sorted order. If a value itself holds the mark of a later name, that mark is
  // filled as well, while the mark of an earlier name stays. With A as "x@B@" and B as "y", @A@
  // ends as "xy".
  for (const auto& [name, value] : values) {
    const std::string mark = "@" + name + "@";
    // Goes on behind the value just put in, and not at its start. A value that contains its own
    // mark would otherwise be found again and again and the loop would not end. In "@A@,@A@" with
    // A as "acme", the first hit is at 0, the text becomes "acme,@A@", the search goes on from 4
    // and finds the second at 5. An empty value works as well: the search then continues at the
    // same place, where the mark has already been taken out.
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      // The lengths of mark and value may differ, so the rest of the text shifts. That is why the
      // next search counts from the length of the value and not of the mark.
      text.replace(at, mark.size(), value);
    }
  }
  // A mark without an entry in the map is still in the result, and nothing reports it. A body with
  // an unquoted one is then not valid JSON; a quoted one is sent as that literal text.
  return text;
}

}  // namespace tallvane::api::testing
