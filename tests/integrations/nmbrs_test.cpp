// The Nmbrs connector against a scripted SOAP service on loopback: the
// envelope byte for byte, March 2025 from two journal entries summed, drafted
// once, confirmed and booked balanced; answers with namespace prefixes,
// entities and character references, in ISO-8859-1; a document type
// declaration refused; the failures of the Part's table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "integrations/nmbrs/nmbrs.hpp"
#include "payroll_fixture.hpp"
#include "support/log_capture.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;
using testing::dec;
using testing::FakeProvider;
using testing::FakeReply;
using K = IntegrationError::Kind;

// The fake service accepts only this token. The expected envelope in
// TheRequestIsTheEnvelopeByteForByte spells it out as a literal, so a change here has to be made
// there too.
constexpr const char* kNmbrsToken = "nmbrs-token-77ac01";

// Wraps a fragment in the service's answer. Both the default namespace and the prefix a: are
// declared around it, so a case may write <Journal> or <a:Journal> and still be well formed; soap:
// is bound too, for a fault. An empty fragment gives a valid answer without a journal.
std::string soap_answer(const std::string& journal) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
         "  <soap:Body>\n"
         "    <Journal_GetByYearMonthResponse xmlns=\"https://api.nmbrs.nl\">\n"
         "      <Journal_GetByYearMonthResult xmlns:a=\"https://api.nmbrs.nl/journal\">\n" +
         journal +
         "\n      </Journal_GetByYearMonthResult>\n"
         "    </Journal_GetByYearMonthResponse>\n"
         "  </soap:Body>\n"
         "</soap:Envelope>";
}

// March in two halves, one per department; a character reference and an
// entity among them.
std::string march_halves() {
  // The two entries write the same amounts differently: &#50;500.00 reads as 2500.00, the net wage
  // of the first has blanks around it, and the second count is +6. Summed they give gross 5000.00,
  // net 3500.00 and 12 employees. Each half also adds up: 2500 + 400 + 150 + 200 = 3250, equal to
  // 600 tax, 300 pension and 1750 net plus the 400 and 200 still owed. Change one amount and the
  // balances checked after confirming no longer fit.
  return soap_answer(
      "<a:Journal>\n"
      "  <a:CompanyName>Bakkerij De Eik &amp; Zn.</a:CompanyName>\n"
      "  <!-- department Winkel -->\n"
      "  <a:JournalEntry>\n"
      "    <a:GrossWages>&#50;500.00</a:GrossWages>\n"
      "    <a:EmployerSocSec>400.00</a:EmployerSocSec>\n"
      "    <a:EmployerPension>150.00</a:EmployerPension>\n"
      "    <a:HolidayAllowance>200.00</a:HolidayAllowance>\n"
      "    <a:WageTax>600.00</a:WageTax>\n"
      "    <a:PensionTotal>300.00</a:PensionTotal>\n"
      "    <a:NetWages> 1750.00 </a:NetWages>\n"
      "    <a:EmployeeCount>6</a:EmployeeCount>\n"
      "  </a:JournalEntry>\n"
      "  <a:JournalEntry>\n"
      "    <a:GrossWages>2500.00</a:GrossWages>\n"
      "    <a:EmployerSocSec>400.00</a:EmployerSocSec>\n"
      "    <a:EmployerPension>150.00</a:EmployerPension>\n"
      "    <a:HolidayAllowance>200.00</a:HolidayAllowance>\n"
      "    <a:WageTax>600.00</a:WageTax>\n"
      "    <a:PensionTotal>300.00</a:PensionTotal>\n"
      "    <a:NetWages>1750.00</a:NetWages>\n"
      "    <a:EmployeeCount>+6</a:EmployeeCount>\n"
      "  </a:JournalEntry>\n"
      "</a:Journal>");
}

// Leaves the status at the default of FakeReply; a case that needs another one sets it on its
// copy. The content type matters to the connector, because its charset decides how the body is
// decoded.
FakeReply xml_reply(std::string body, std::string content_type = "text/xml; charset=utf-8") {
  FakeReply reply;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

// Runs the connector against a fake service that answers by the content of the request. A reply
// given with fake_.script goes before the handler set in SetUp, so a test can replace one answer
// and leave the rest of the service as it is.
class NmbrsTest : public payroll_test::PayrollConnectorTest {
 protected:
  void SetUp() override {
    PayrollConnectorTest::SetUp();
    // A fatal failure in the base SetUp ends only that function, not this one. Without this check
    // the connector would be built on a fixture that is half set up.
    if (HasFatalFailure()) return;
    use_connector(std::make_shared<NmbrsProvider>(test_clients(), clock_));
    // The checks run in order: the token first, then the operation, then the month. A wrong token
    // is therefore refused for the journal call and for the connection test alike.
    fake_.on("POST", "/CompanyService.asmx", [](const testing::RecordedRequest& r) {
      // The credentials are looked for in the envelope, where this service expects them, not in an
      // HTTP header. The match includes the tags, so the token standing elsewhere in the body does
      // not count.
      if (r.body.find(std::string("<Token>") + kNmbrsToken + "</Token>") == std::string::npos) {
        return FakeReply::text(401, "unauthorized");
      }
      // The quotes belong to the header value, as SOAP 1.1 writes it, so the comparison has to
      // contain them.
      if (r.header("SOAPAction") == "\"https://api.nmbrs.nl/Company_GetCurrent\"") {
        return xml_reply(soap_answer("<a:Company><a:ID>12</a:ID></a:Company>"));
      }
      // Year and month must stand next to each other, in this order and without white space. A
      // change in how the connector lays out its parameters turns up here as an answer without a
      // journal.
      if (r.body.find("<Year>2025</Year><Month>3</Month>") != std::string::npos) {
        return xml_reply(march_halves());
      }
      return xml_reply(soap_answer(""));  // no journal for that month
    });
  }

  // The keys of extra are written last and replace the defaults, so config({{"company_id", 12}})
  // puts a number where the text "12" stood. mock_base_url is what sends the connector to the
  // loopback server instead of the real service.
  Json config(Json extra = Json::object()) {
    Json c = payroll_test::payroll_accounts();
    c["company_id"] = "12";
    c["mock_base_url"] = fake_.base_url();
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
  }
  static Json credentials() {
    return Json{{"username", "loon@bakkerij.nl"}, {"token", kNmbrsToken}};
  }

  // Each test gets its own server, so its list of requests starts empty. The tests that count
  // requests or read the last one depend on that.
  FakeProvider fake_;
};

TEST(NmbrsEnvelope, TwelveLinesByteForByteWithTheCredentialsEscaped) {
  // The input already contains &amp; and comes out as &amp;amp;: escaping does not try to
  // recognise text that was escaped before. Because & is itself escaped, a second pass over the
  // same value would change it again.
  EXPECT_EQ(xml_escape(R"(a&"b<c>'d&amp;)"), "a&amp;&quot;b&lt;c&gt;&apos;d&amp;amp;");
  // The envelope has no line break after its last tag, and an operation without parameters is
  // written as an opening and a closing tag, not as a self-closing one.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
      "  <soap:Header>\n"
      "    <AuthHeader xmlns=\"https://api.nmbrs.nl\">\n"
      "      <Username>a&amp;&quot;b</Username>\n"
      "      <Token>t&lt;1&gt;&apos;</Token>\n"
      "    </AuthHeader>\n"
      "  </soap:Header>\n"
      "  <soap:Body>\n"
      "    <Company_GetCurrent xmlns=\"https://api.nmbrs.nl\"></Company_GetCurrent>\n"
      "  </soap:Body>\n"
      "</soap:Envelope>";
  EXPECT_EQ(build_soap_envelope("a&\"b", "t<1>'", "Company_GetCurrent", ""), want);
}

TEST_F(NmbrsTest, TheRequestIsTheEnvelopeByteForByte) {
  const std::string id = create("nmbrs", config(), credentials());
  // Only the user name carries characters to escape. The token has to stay the one the fake
  // accepts, or the sync would end in a 401.
  const Json creds{{"username", "a&\"b"}, {"token", kNmbrsToken}};
  // The context takes its settings from the test, not from the stored integration, which has
  // company 12. The last argument is the cursor: with 2025-02 done, the sync asks for the month
  // after it, March.
  const auto ctx = context(id, config({{"company_id", "1&2"}}), creds, "2025-02");
  ASSERT_TRUE(connector_->sync(ctx));
  const auto asked = fake_.requests();
  // Creating the integration sends nothing and the sync sends one request. The assertion also
  // guards the indexing below.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].path, "/CompanyService.asmx");
  EXPECT_EQ(asked[0].header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(asked[0].header("SOAPAction"), "\"https://api.nmbrs.nl/Journal_GetByYearMonth\"");
  // No Authorization header goes out; the user name and token travel in the AuthHeader element
  // alone.
  EXPECT_EQ(asked[0].header("Authorization"), "");
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
      "  <soap:Header>\n"
      "    <AuthHeader xmlns=\"https://api.nmbrs.nl\">\n"
      "      <Username>a&amp;&quot;b</Username>\n"
      "      <Token>nmbrs-token-77ac01</Token>\n"
      "    </AuthHeader>\n"
      "  </soap:Header>\n"
      "  <soap:Body>\n"
      "    <Journal_GetByYearMonth xmlns=\"https://api.nmbrs.nl\"><CompanyId>1&amp;2</CompanyId>"
      "<Year>2025</Year><Month>3</Month></Journal_GetByYearMonth>\n"
      "  </soap:Body>\n"
      "</soap:Envelope>";
  // The company id 1&2 is escaped to 1&amp;2 for the envelope only. The event stored afterwards is
  // keyed on the raw value, so escaping must stay inside the building of the request.
  EXPECT_EQ(asked[0].body, want);
  // The external id keeps the company id as configured.
  EXPECT_EQ(text("SELECT external_id FROM integration_events WHERE integration_id = ?1", {id}),
            "1&2-2025-03");
}

TEST_F(NmbrsTest, MarchFromTwoEntriesSummedDraftedOnceAndBookedBalanced) {
  const std::string id = create("nmbrs", config(), credentials());
  // This run goes through the service with the stored settings and credentials, where the later
  // sync calls the connector directly with a context of its own. No cursor is passed in, and the
  // outcome settles on March.
  auto run = run_integration_sync(ctx_, id, testing::kCompany, kManualTrigger);
  ASSERT_TRUE(run) << sync_failure_key(run.error());
  // The first number counts events stored, the second events that were there already; then come
  // the new cursor and the note, which is absent when a journal was found.
  EXPECT_EQ(*run, (SyncOutcome{1, 0, "2025-03", std::nullopt}));
  EXPECT_EQ(cursor_of(id), "2025-03");
  // The SOAP answer itself is the payload, as a JSON string.
  EXPECT_EQ(text("SELECT payload_json FROM integration_events WHERE integration_id = ?1", {id}),
            Json(march_halves()).dump());
  auto draft = parse_suggested_booking(
      text("SELECT suggested_lines_json FROM integration_events WHERE integration_id = ?1", {id}));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->description, "Loonjournaal nmbrs 03/2025 (12 werknemers)");
  ASSERT_EQ(draft->lines.size(), 9u);
  EXPECT_EQ(draft->lines[0].debit, dec("5000"));
  EXPECT_EQ(draft->lines[6].credit, dec("3500"));

  // Handing over the old cursor makes the connector fetch March a second time. The event is
  // recognised as known, so the outcome is 0 stored and 1 already there, and the table still holds
  // one row. This keeps a repeated sync from drafting the same wages twice.
  auto again = connector_->sync(context(id, config(), credentials(), "2025-02"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, (SyncOutcome{0, 1, "2025-03", std::nullopt}));
  EXPECT_EQ(events_of(id), 1);

  // An id of 0 means that no booking was made, and the queries below would then have nothing to
  // look at.
  const std::int64_t booked = confirm_the_draft(id);
  ASSERT_NE(booked, 0);
  // The booking is dated on the last day of the wage month, not on the day of the sync or of the
  // confirmation.
  EXPECT_EQ(text("SELECT date FROM transactions WHERE company_id = ?1 AND id = ?2",
                 {std::string(testing::kCompany), booked}),
            "2025-03-31");
  EXPECT_EQ(balances(), payroll_test::march_balances());
}

TEST_F(NmbrsTest, AnISO88591AnswerIsDecodedBeforeItIsRead) {
  const std::string id = create("nmbrs", config(), credentials());
  // The names hold single Latin-1 bytes that are not valid UTF-8 by themselves. A hex escape runs
  // on while hex digits follow, so the blank after \xE9 and the < after \xEB are what end them.
  // The elements carry no namespace at all, and the reader finds them just the same.
  const std::string latin1 =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
      "<Envelope><Body><Journal><Name>Caf\xE9 Zo\xEB</Name><JournalEntry>"
      "<GrossWages>5000.00</GrossWages><WageTax>1200.00</WageTax><NetWages>3800.00</NetWages>"
      "<EmployeeCount>2</EmployeeCount></JournalEntry></Journal></Body></Envelope>";
  // The charset stands in quotes here, which a Content-Type header may have; the quotes must not
  // become part of the name that is looked up.
  fake_.script("POST", "/CompanyService.asmx", {},
               xml_reply(latin1, "text/xml; charset=\"ISO-8859-1\""));
  auto got = connector_->sync(context(id, config(), credentials(), "2025-02"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->events_processed, 1u);
  const std::string payload =
      text("SELECT payload_json FROM integration_events WHERE integration_id = ?1", {id});
  // The stored payload is the decoded text: \xE9 has become the two UTF-8 bytes \xC3\xA9. Raw
  // Latin-1 bytes would not fit in a JSON string.
  EXPECT_NE(payload.find("Caf\xC3\xA9 Zo\xC3\xAB"), std::string::npos) << payload;
  auto draft = parse_suggested_booking(
      text("SELECT suggested_lines_json FROM integration_events WHERE integration_id = ?1", {id}));
  ASSERT_TRUE(draft);
  std::vector<std::string> texts;
  for (const auto& l : draft->lines) texts.push_back(l.description);
  // Amounts that the answer does not give produce no line, so three lines remain instead of nine.
  // They still balance: 5000 gross against 1200 tax and 3800 net.
  EXPECT_EQ(texts, (std::vector<std::string>{"Brutoloon", "Loonheffing", "Netto loon te betalen"}));
  EXPECT_EQ(draft->description, "Loonjournaal nmbrs 03/2025 (2 werknemers)");
}

TEST(NmbrsBodyDecoding, CharsetsByName) {
  EXPECT_EQ(*decode_nmbrs_body("text/xml; charset=ISO-8859-1", "\xE9"), "\xC3\xA9");
  // Without a charset the body is read as UTF-8 and passes unchanged, whatever encoding is the
  // HTTP default for text types.
  EXPECT_EQ(*decode_nmbrs_body("text/xml", "\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(*decode_nmbrs_body("", "abc"), "abc");
  // Byte \x80 is the euro sign in windows-1252 but a control character in ISO-8859-1, so this case
  // shows that the two are kept apart. The parameter name in capitals, with no blank before it, is
  // accepted as well.
  EXPECT_EQ(*decode_nmbrs_body("text/xml;CHARSET=windows-1252", "\x80"), "\xE2\x82\xAC");
  // An unknown charset is an error even though the body is plain ASCII and could be read. Falling
  // back to UTF-8 would risk storing garbled text without any sign of it.
  auto unknown = decode_nmbrs_body("text/xml; charset=klingon-7", "abc");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), IntegrationError::provider("read body: unknown charset klingon-7"));
  // Byte \xFF cannot occur in UTF-8. The body is refused as a whole, not patched with replacement
  // characters; only the start of the message is compared.
  auto broken = decode_nmbrs_body("text/xml; charset=utf-8", "ab\xFF");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, K::Provider);
  EXPECT_TRUE(broken.error().detail.starts_with("read body: not utf-8 text"))
      << broken.error().detail;
}

// The reading of answers, without the service.
TEST(NmbrsJournalReader, AnswersOfThePartsTable) {
  // When error is set the fields after it are not looked at, so the failing cases leave them out.
  // The defaults describe a journal in which no amount was found.
  struct Case {
    std::string name;
    std::string xml;
    std::optional<std::string> error;  // prefix
    bool journal = true;
    std::string gross = "0";
    std::string net = "0";
    std::uint32_t employees = 0;
  };
  // Where entries exist only they count: 2000 + 3000 gives 5000, not 10000 with the summary added.
  // Without entries the last value of a repeated name wins, so 1 and then 2 gives 2. A value that
  // cannot be read, such as 5000,00 or a count of -3, becomes zero and not an error, while broken
  // XML, an unknown entity or a document type declaration fails the whole answer. An empty body
  // and a self-closing journal both mean that there is no journal.
  const std::vector<Case> cases = {
      {"one entry",
       soap_answer("<a:JournalEntry><a:GrossWages>5000.00</a:GrossWages>"
                   "<a:NetWages>3800.00</a:NetWages><a:EmployeeCount>2"
                   "</a:EmployeeCount></a:JournalEntry>"),
       std::nullopt, true, "5000.00", "3800.00", 2},
      {"two entries summed", march_halves(), std::nullopt, true, "5000.00", "3500.00", 12},
      {"a summary beside the entries is not added again",
       soap_answer("<Journal><GrossWages>5000</GrossWages><JournalEntry><GrossWages>2000"
                   "</GrossWages></JournalEntry><JournalEntry><GrossWages>3000</GrossWages>"
                   "</JournalEntry></Journal>"),
       std::nullopt, true, "5000", "0", 0},
      {"a journal without entries: the last of each name",
       soap_answer("<Journal><GrossWages>1</GrossWages><GrossWages>2</GrossWages></Journal>"),
       std::nullopt, true, "2", "0", 0},
      {"a comma", soap_answer("<Journal><GrossWages>5000,00</GrossWages></Journal>"), std::nullopt,
       true, "0", "0", 0},
      {"a count that is no count",
       soap_answer("<Journal><EmployeeCount>-3</EmployeeCount></Journal>"), std::nullopt, true, "0",
       "0", 0},
      {"CDATA and comments skipped",
       soap_answer("<Journal><GrossWages><![CDATA[9999]]></GrossWages><!-- <NetWages>1"
                   "</NetWages> --></Journal>"),
       std::nullopt, true, "0", "0", 0},
      {"no journal", soap_answer("<a:Other/>"), std::nullopt, false},
      {"a self-closing journal counts for nothing", soap_answer("<a:Journal/>"), std::nullopt,
       false},
      {"an empty body", "", std::nullopt, false},
      {"a declared entity",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE Envelope [<!ENTITY g \"5000\">]>"
       "<Envelope><Journal><GrossWages>&g;</GrossWages></Journal></Envelope>",
       "parse XML: a document type declaration is not allowed in a SOAP answer"},
      {"an external entity",
       "<!DOCTYPE Envelope [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Envelope><Journal>&x;"
       "</Journal></Envelope>",
       "parse XML: a document type declaration is not allowed in a SOAP answer"},
      {"an unknown entity", soap_answer("<Journal><Name>A&nbsp;B</Name></Journal>"),
       "XML unescape: "},
      {"an entity without its semicolon", soap_answer("<Journal><Name>A &amp B</Name></Journal>"),
       "XML unescape: "},
      {"not well formed", soap_answer("<Journal><GrossWages>5000</Journal>"), "parse XML: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_nmbrs_journal(c.xml);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, K::Provider);
      EXPECT_TRUE(got.error().detail.starts_with(*c.error)) << got.error().detail;
      // A failed read holds no journal, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->has_journal, c.journal);
    // Both sides are compared as text. The cases write amounts with as many decimals as the answer
    // has: 5000.00 for two halves of 2500.00, but 5000 for 2000 plus 3000.
    EXPECT_EQ(got->totals.gross_salary.to_string(), dec(c.gross).to_string());
    EXPECT_EQ(got->totals.net_salary.to_string(), dec(c.net).to_string());
    EXPECT_EQ(got->totals.employee_count, c.employees);
  }
}

TEST_F(NmbrsTest, AnswersOtherThanAJournal) {
  const std::string id = create("nmbrs", config(), credentials());
  struct Case {
    std::string name;
    FakeReply reply;
    std::optional<IntegrationError> want;  // none: the note
  };
  // The pages with status 404 and 401 hold XML without a journal. They must be reported by their
  // status, since reading the body first would turn a refusal into "no journal for this month".
  const std::vector<Case> cases = {
      {"no journal", xml_reply(soap_answer("")), std::nullopt},
      {"404", FakeReply::text(404, "<x/>"),
       IntegrationError::provider("Nmbrs Journal_GetByYearMonth returned 404 Not Found")},
      {"401", FakeReply::text(401, "<x/>"),
       IntegrationError::provider("Nmbrs Journal_GetByYearMonth returned 401 Unauthorized")},
      {"500 fault", xml_reply(soap_answer("<soap:Fault>boom</soap:Fault>")),
       std::nullopt},  // scripted 200 below
      {"a declared entity",
       xml_reply("<!DOCTYPE E [<!ENTITY g \"5000\">]><E><Journal><GrossWages>&g;</GrossWages>"
                 "</Journal></E>"),
       IntegrationError::provider(
           "parse XML: a document type declaration is not allowed in a SOAP answer")},
      {"an unknown charset", xml_reply(march_halves(), "text/xml; charset=x-unknown-9"),
       IntegrationError::provider("read body: unknown charset x-unknown-9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply reply = c.reply;
    // The reply is copied so that its status can be set, and the expected error stands in this
    // branch, not in the table. The error names the status and not the text of the fault. This
    // branch skips the count of events, but the next case counts the same table.
    if (c.name == "500 fault") {
      reply.status = 500;
      fake_.script("POST", "/CompanyService.asmx", {}, reply);
      auto got = connector_->sync(context(id, config(), credentials(), "2025-02"));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(),
                IntegrationError::provider(
                    "Nmbrs Journal_GetByYearMonth returned 500 Internal Server Error"));
      continue;
    }
    fake_.script("POST", "/CompanyService.asmx", {}, reply);
    auto got = connector_->sync(context(id, config(), credentials(), "2025-02"));
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().display();
      // The cursor stays at 2025-02 when March has no journal yet. A later sync therefore asks for
      // March again; moving the cursor on would skip that month for good.
      EXPECT_EQ(*got, (SyncOutcome{0, 0, "2025-02", "integrations.payroll.period_not_available"}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.want);
    }
    EXPECT_EQ(events_of(id), 0);
  }
}

TEST_F(NmbrsTest, CredentialsSettingsAndTheTestRequest) {
  const std::string id = create("nmbrs", config(), credentials());
  EXPECT_TRUE(connector_->test_connection(context(id, config(), credentials())));
  // Read directly after the call, because back() gives the last request the fake has received.
  const auto test_call = fake_.requests().back();
  EXPECT_EQ(test_call.header("SOAPAction"), "\"https://api.nmbrs.nl/Company_GetCurrent\"");
  EXPECT_NE(test_call.body.find("<Company_GetCurrent xmlns=\"https://api.nmbrs.nl\">"
                                "</Company_GetCurrent>"),
            std::string::npos);
  // The test needs no company.
  Json no_company = config();
  no_company.erase("company_id");
  EXPECT_TRUE(connector_->test_connection(context(id, no_company, credentials())));

  // Each case is used for both calls, which may differ: the same context can fail a sync and pass
  // the connection test.
  struct Case {
    std::string name;
    Json config;
    Json credentials;
    IntegrationError sync;
    std::optional<IntegrationError> test;  // none: the test succeeds
  };
  // With both credentials absent the user name is reported, and an empty token counts as absent. A
  // refused token is a provider error in a sync but invalid credentials in the test, where the
  // user has just typed it. A company id given as a number is not read as text, so the sync calls
  // it missing.
  const std::vector<Case> cases = {
      {"no user name", config(), Json{{"token", kNmbrsToken}},
       IntegrationError::invalid_credentials("username missing"),
       IntegrationError::invalid_credentials("username missing")},
      {"neither: the user name first", config(), Json::object(),
       IntegrationError::invalid_credentials("username missing"),
       IntegrationError::invalid_credentials("username missing")},
      {"empty token", config(), Json{{"username", "u@x.nl"}, {"token", ""}},
       IntegrationError::invalid_credentials("token missing"),
       IntegrationError::invalid_credentials("token missing")},
      {"wrong token", config(), Json{{"username", "u@x.nl"}, {"token", "other"}},
       IntegrationError::provider("Nmbrs Journal_GetByYearMonth returned 401 Unauthorized"),
       IntegrationError::invalid_credentials("Nmbrs username/token afgewezen (401)")},
      {"no company", no_company, credentials(), IntegrationError::config("company_id missing"),
       std::nullopt},
      {"company a number", config({{"company_id", 12}}), credentials(),
       IntegrationError::config("company_id missing"),
       IntegrationError::config("no base address for nmbrs")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ctx = context(id, c.config, c.credentials, "2025-02");
    auto synced = connector_->sync(ctx);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), c.sync);
    auto tested = connector_->test_connection(ctx);
    if (c.test) {
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error(), *c.test);
    } else {
      EXPECT_TRUE(tested) << tested.error().display();
    }
  }
  // Only the refusal becomes a credentials error; a 500 says nothing about the user name or token
  // and stays a provider error.
  fake_.script("POST", "/CompanyService.asmx", {}, FakeReply::text(500, "x"));
  auto broken = connector_->test_connection(context(id, config(), credentials()));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), IntegrationError::provider(
                                "Nmbrs Company_GetCurrent returned 500 Internal Server Error"));
  EXPECT_EQ(events_of(id), 0);
}

TEST_F(NmbrsTest, OnlyAnEndedMonthIsAskedForAndNoLogLineHoldsTheToken) {
  // Set up before anything else, so that creating the integration is captured too.
  testing::LogCapture log;
  const std::string id = create("nmbrs", config(), credentials());
  const auto before = fake_.request_count();
  // With March done the next month is April, which has not ended by the clock of the fixture. That
  // is decided before any request is made, as the unchanged count shows, and the cursor stays
  // where it was.
  auto april = connector_->sync(context(id, config(), credentials(), "2025-03"));
  ASSERT_TRUE(april) << april.error().display();
  EXPECT_EQ(*april, (SyncOutcome{0, 0, "2025-03", "integrations.payroll.period_not_available"}));
  EXPECT_EQ(fake_.request_count(), before);

  // The body of the reply is the token itself, so a log line that quoted the answer would be
  // caught as well as one that quoted the request.
  fake_.script("POST", "/CompanyService.asmx", {}, FakeReply::text(503, kNmbrsToken));
  auto run = run_integration_sync(ctx_, id, testing::kCompany, kManualTrigger);
  ASSERT_FALSE(run);
  // This check also shows that the capture records the lines of this run; without it the next one
  // would pass on an empty log.
  EXPECT_TRUE(log.contains("Nmbrs Journal_GetByYearMonth returned 503 Service Unavailable"));
  EXPECT_FALSE(log.contains(kNmbrsToken));
}

TEST(NmbrsDescriptor, FieldsAndRegistry) {
  // Built without HTTP clients or a clock: describing the fields needs neither.
  const NmbrsProvider nmbrs;
  EXPECT_EQ(nmbrs.id(), "nmbrs");
  EXPECT_EQ(nmbrs.api_version(), "v3");
  const auto creds = nmbrs.credential_fields();
  ASSERT_EQ(creds.size(), 2u);
  EXPECT_EQ(creds[0].id, "username");
  EXPECT_EQ(creds[0].kind, FieldKind::Email);
  EXPECT_EQ(creds[0].help_key, "integrations.help.nmbrs_username");
  EXPECT_TRUE(creds[0].placeholder);
  EXPECT_EQ(creds[1].id, "token");
  EXPECT_EQ(creds[1].kind, FieldKind::Password);
  EXPECT_FALSE(creds[1].placeholder);
  const auto fields = nmbrs.config_fields();
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[0].label_key, "integrations.nmbrs.field.company_id");
  // The registry is the one the program builds for itself, so a provider that is written but not
  // registered fails here.
  const ProviderRegistry shipped = build_provider_registry();
  for (const char* id : {"employes", "loket", "nmbrs"}) {
    EXPECT_NE(shipped.get_provider(id), nullptr) << id;
  }
}

}  // namespace
}  // namespace tallvane::integrations
