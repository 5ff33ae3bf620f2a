// The question routes through the server: a client's question about an
// invoice answered and resolved by the bookkeeper, the body's byte limit and
// the author role per company. Who may use each route is the callers' table
// of collaboration_callers_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collaboration_callers.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Dumped before and after a refused request, so that a refusal which still wrote a message or
// touched a thread shows up as a difference.
const std::vector<std::string> kQuestionTables = {"transaction_questions",
                                                  "transaction_question_threads"};

// The callers are added before the server starts, and one invoice of each company is looked up for
// the tests to ask about. Helpers build the path and the body; the tests then act as a named
// caller, or as a user of their own when the roles per company matter.
class QuestionRoutesTest : public CollaborationApiTest {
 protected:
  void SetUp() override {
    CollaborationApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_collaboration_callers();
    // Checked a second time because adding the callers can fail fatally too, and that would not
    // stop this function by itself.
    if (HasFatalFailure()) return;
    start();
    invoice_a_ = first_invoice_id(kCollabCompanyA);
    invoice_b_ = first_invoice_id(kCollabCompanyB);
  }

  // Id 7, company x and action "resolve" give
  // /api/v1/transactions/7/questions/resolve?company_id=x; without an action the path ends at
  // /questions before the query. Nothing is percent-encoded here, so company and action must be
  // plain URL text.
  static std::string thread_path(std::int64_t id, std::string_view company,
                                 std::string_view action = "") {
    return "/api/v1/transactions/" + std::to_string(id) + "/questions" +
           (action.empty() ? "" : "/" + std::string(action)) +
           "?company_id=" + std::string(company);
  }
  // Building the body through dump escapes newlines, tabs and quotes in the text. The text must be
  // valid UTF-8, as dump throws on anything else.
  static std::string post_body(std::string_view company, const std::string& text) {
    return json{{"company_id", company}, {"body", text}}.dump();
  }
  // A wrong status is recorded without ending the test. The parse runs with exceptions off, so a
  // body that is no JSON yields a discarded value.
  json post(const std::string& caller_name, std::int64_t id, std::string_view company,
            const std::string& text, int status = 200) {
    auto r =
        as_caller(caller(caller_name), "POST", thread_path(id, company), post_body(company, text));
    EXPECT_EQ(r.status, status) << caller_name << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::int64_t invoice_a_ = 0;
  std::int64_t invoice_b_ = 0;
};

TEST_F(QuestionRoutesTest, ClientAsksAboutAnInvoiceTheBookkeeperAnswersAndResolves) {
  const std::string a(kCollabCompanyA);
  // The spaces in front and the newline at the end must be gone when the message is read back
  // below.
  json asked = post("Klant", invoice_a_, a, "  Wat is deze factuur van maart?\n");
  EXPECT_EQ(asked["status"], "posted");
  EXPECT_EQ(asked["author_role"], "client");

  auto read = as_caller(caller("Boekhouder"), "GET", thread_path(invoice_a_, a));
  ASSERT_EQ(read.status, 200) << read.body;
  json thread = json::parse(read.body);
  ASSERT_EQ(thread["messages"].size(), 1u);
  EXPECT_EQ(thread["messages"][0]["body"], "Wat is deze factuur van maart?");
  EXPECT_EQ(thread["messages"][0]["author_display_name"], "Klant van Bouwcentrum");
  EXPECT_EQ(thread["thread"]["status"], "open");
  // The thread carries the very timestamp the post returned for its message, so the two may not
  // come from separate clock readings.
  EXPECT_EQ(thread["thread"]["last_message_at"], asked["created_at"]);

  json answered = post("Boekhouder", invoice_a_, a, "De verkoop aan Jansen.");
  EXPECT_EQ(answered["author_role"], "accountant");

  auto listed = as_caller(caller("Boekhouder"), "GET", "/api/v1/questions/threads?company_id=" + a);
  ASSERT_EQ(listed.status, 200) << listed.body;
  json items = json::parse(listed.body)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["transaction_id"], invoice_a_);
  EXPECT_EQ(items[0]["msg_count"], 2);
  EXPECT_EQ(items[0]["last_message_by_role"], "accountant");
  // The expected date and description are read from the booking itself, which keeps the test
  // independent of the seeded texts.
  auto booking = db().query_one(
      "SELECT date, description, journal_id FROM transactions WHERE company_id = ?1 AND id = ?2",
      {a, invoice_a_});
  // The outer value tells whether the query ran, the inner one whether it found a row; both are
  // needed before the row is read.
  ASSERT_TRUE(booking && *booking);
  EXPECT_EQ(items[0]["tx_date"], (*booking)->str(0));
  EXPECT_EQ(items[0]["tx_description"], (*booking)->str(1));
  EXPECT_EQ(items[0]["journal_id"], "VERK");

  auto resolved = as_caller(caller("Boekhouder"), "POST", thread_path(invoice_a_, a, "resolve"));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  json done = json::parse(resolved.body);
  EXPECT_EQ(done["status"], "resolved");
  // Ties the answer to the stored row: the resolver is the bookkeeper's user id and resolved_at is
  // the same text the route returned.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM transaction_question_threads WHERE company_id = ?1 AND "
            "transaction_id = ?2 AND status = 'resolved' AND resolved_by = ?3 AND "
            "resolved_at = ?4",
            {a, invoice_a_, caller("Boekhouder").user_id, done["resolved_at"].get<std::string>()}),
      1);
  // Read as the client, who may not resolve but does see the resolved thread in the list.
  auto resolved_list = json::parse(
      as_caller(caller("Klant"), "GET", "/api/v1/questions/threads?status=resolved&company_id=" + a)
          .body);
  ASSERT_EQ(resolved_list["items"].size(), 1u);
  EXPECT_EQ(resolved_list["items"][0]["resolved_at"], done["resolved_at"]);

  // A booking without a thread has nothing to resolve or reopen.
  const std::int64_t other = invoice_a_ + 1;
  for (const char* action : {"resolve", "reopen"}) {
    auto r = as_caller(caller("Boekhouder"), "POST", thread_path(other, a, action));
    EXPECT_EQ(r.status, 404) << action << ": " << r.body;
  }
  // The refused calls on the other booking may not leave an empty thread behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_question_threads"), 1);
}

TEST_F(QuestionRoutesTest, BodyLimitIsFourThousandBytesAfterTrimming) {
  const std::string a(kCollabCompanyA);
  auto repeat = [](const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string two_byte = "\xC3\xAB";  // ë
  // The limit counts bytes after trimming. With the spaces around it, 4000 letters arrive as 4002
  // bytes and pass; 2000 two-byte characters are exactly 4000 bytes and pass, while 2001 of them
  // make 4002 and are refused. A body of white space alone trims to nothing and gets its own error
  // key.
  struct Case {
    std::string body;
    int status;
    std::string error;  // error_key of a refusal
  } cases[] = {
      {repeat("a", 4000), 200, ""},
      {repeat("a", 4001), 400, "error.question.too_long"},
      {" " + repeat("a", 4000) + " ", 200, ""},
      {repeat(two_byte, 2000), 200, ""},
      {repeat(two_byte, 2001), 400, "error.question.too_long"},
      {" \t\n", 400, "error.question.empty_body"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the accepted cases before it have added rows.
    const std::string before = dump_tables(kQuestionTables);
    auto r = as_caller(caller("Klant"), "POST", thread_path(invoice_a_, a), post_body(a, c.body));
    EXPECT_EQ(r.status, c.status) << c.body.size() << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(r.body, nullptr, false).value("error_key", ""), c.error);
      EXPECT_EQ(dump_tables(kQuestionTables), before);
    }
  }
  // Without a writing key the body is not looked at.
  add_user("zonder-groep", {}, {a});
  // The user may enter the company but has no role in it. The blank body would earn a permitted
  // caller error.question.empty_body, so permission_denied shows that the rights are checked
  // first.
  auto keyless = send("POST", thread_path(invoice_a_, a),
                      session_headers(add_session("zonder-groep")), post_body(a, "   "));
  EXPECT_EQ(keyless.status, 400) << keyless.body;
  EXPECT_EQ(json::parse(keyless.body, nullptr, false).value("error", ""),
            "error.permission_denied");
  // The three accepted bodies. SQLite's length counts characters for text and bytes for a blob;
  // without the cast the two-byte body would count as 2000 and be missed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_questions WHERE length(CAST(body AS BLOB)) = "
                  "4000"),
            3);
}

TEST_F(QuestionRoutesTest, AnAccountantElsewhereIsAClientWhereHeIsOnlyAClient) {
  const std::string a(kCollabCompanyA);
  const std::string b(kCollabCompanyB);
  add_user("dubbel", {{b, "Boekhouder"}, {a, "Klant"}}, {a, b}, true, "Dubbel");
  // One session serves both companies, so only the company in the request can make the difference
  // in role.
  const http::Headers dual = session_headers(add_session("dubbel"));
  auto in_a = send("POST", thread_path(invoice_a_, a), dual, post_body(a, "Vraag in A"));
  ASSERT_EQ(in_a.status, 200) << in_a.body;
  EXPECT_EQ(json::parse(in_a.body)["author_role"], "client");
  auto in_b = send("POST", thread_path(invoice_b_, b), dual, post_body(b, "Antwoord in B"));
  ASSERT_EQ(in_b.status, 200) << in_b.body;
  EXPECT_EQ(json::parse(in_b.body)["author_role"], "accountant");

  const std::string before = dump_tables(kQuestionTables);
  // Being an accountant in B gives no right to resolve in A; the thread exists, so the refusal is
  // about the role.
  auto resolve = send("POST", thread_path(invoice_a_, a, "resolve"), dual);
  EXPECT_EQ(resolve.status, 403) << resolve.body;
  EXPECT_EQ(json::parse(resolve.body, nullptr, false).value("error", ""),
            "error.question.client_cannot_resolve");
  EXPECT_EQ(dump_tables(kQuestionTables), before);
  // The same user and session succeed in B, where the question posted above opened a thread.
  EXPECT_EQ(send("POST", thread_path(invoice_b_, b, "resolve"), dual).status, 200);
}

}  // namespace
}  // namespace tallvane::api::testing
