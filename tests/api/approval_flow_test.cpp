// The approval flow end to end through the real server and a real mail
// server: a company made from a chart template, a group of approvers made
// through the groups API, hard rules made through the rules API. A
// bookkeeper's purchase invoice over the threshold is held out of the reports,
// its approvers are mailed, the bookkeeper cannot approve it himself, and it
// counts once approved; a rejected invoice never posts; a held relation change
// is carried out whole once approved, and not when the relation changed in the
// meantime.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "approvals/apply.hpp"
#include "approvals/engine.hpp"
#include "approvals/seam.hpp"
#include "companies/email_seams.hpp"
#include "companies/period_close_followups.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"
#include "mail_fixture.hpp"
#include "mailbox/smtp_test_mail.hpp"

namespace tallvane::api::testing {
namespace {

using flow_json = nlohmann::ordered_json;

// Goes into the query string of each request made by call() and decide(), into the bodies that
// carry company_id, and into the SQL bindings, so all of them point at the same company.
constexpr const char* kFlowCompany = "flowbv";

// GoogleTest builds a new fixture object and runs SetUp() for each test, so the tokens and the
// group id below belong to one test. The rules are left to the tests, because each needs a
// different set.
class ApprovalFlowTest : public MailApiTest {
 protected:
  void SetUp() override {
    MailApiTest::SetUp();
    // A fatal assertion in the base SetUp() only returns from that function. Without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    use_smtp();
    // Both installs come before start(), so the hooks are in place before make_company() sends the
    // first request.
    tallvane::companies::install_email_seams();
    tallvane::approvals::install_approval_engine();

    // The boss gets a role in the default company only, as flowbv does not exist until
    // make_company() creates it with this session.
    add_user("boss", {{"default", "Admin"}}, {"default"}, true, "Beheerder");
    boss_ = add_session("boss");
    start();
    // make_company() holds ASSERTs, and those leave only the function they stand in. The wrapper
    // passes such a failure on, so the test body is not run without a company or a group.
    ASSERT_NO_FATAL_FAILURE(make_company());
  }

  void TearDown() override {
    // These hooks are set through free functions, not on the fixture, so they would outlast it. A
    // later test in the same process could then run with the approval engine still attached.
    journal::set_transaction_rule_matcher(nullptr);
    journal::set_approver_notifier(nullptr);
    tallvane::approvals::set_entity_approval_step(nullptr);
    tallvane::companies::set_period_close_followups(nullptr);
    MailApiTest::TearDown();
  }

  // A null body, the default, is sent as no body at all. A wrong status is recorded without
  // stopping the test, and an answer that is not JSON comes back as a JSON string; calling value()
  // on that string would throw.
  flow_json call(const std::string& token, const std::string& method, const std::string& path,
                 const flow_json& body = nullptr, int expect = 200) {
    // A path may bring its own query: "/api/v1/journals/book?force=true" gets
    // "&company_id=flowbv", while "/api/v1/relations" gets "?company_id=flowbv".
    const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    auto r = as(token, method, path + sep + "company_id=" + kFlowCompany,
                body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()));
    EXPECT_EQ(r.status, expect) << method << " " << path << " " << body.dump() << ": " << r.body;
    // The false turns off parse exceptions; bad input gives a discarded value, which the next line
    // replaces with the raw text.
    auto j = flow_json::parse(r.body, nullptr, false);
    return j.is_discarded() ? flow_json(r.body) : j;
  }

  // The company from the general chart, its approver group with Anton and
  // Bea, and the bookkeeper Bea, who asks.
  void make_company() {
    call(boss_, "POST", "/api/v1/companies", {{"id", kFlowCompany}, {"name", "Flow BV"}});
    call(boss_, "POST", "/api/v1/coa-templates/apply",
         {{"company_id", kFlowCompany}, {"template_id", "algemeen"}});
    // The purchase rule and the invoices name this journal, so a chart without it stops the setup
    // here and not later as a puzzling booking error.
    ASSERT_GT(count("SELECT COUNT(*) FROM journals WHERE company_id = ?1 AND id = 'INKOOP'",
                    {std::string(kFlowCompany)}),
              0);
    add_user("bea", {{kFlowCompany, "Boekhouder"}}, {kFlowCompany}, true, "Bea Boekhouder");
    add_user("anton", {{kFlowCompany, "Boekhouder"}}, {kFlowCompany}, true, "Anton Akkoord");
    // The addresses are written straight into the table; mails_to() later looks for them on the
    // mail envelopes.
    exec("UPDATE users SET email = 'bea@flow.test' WHERE id = 'bea'");
    exec("UPDATE users SET email = 'anton@flow.test' WHERE id = 'anton'");
    bea_ = add_session("bea");
    anton_ = add_session("anton");
    flow_json group = call(boss_, "POST", "/api/v1/groups/create",
                           {{"company_id", kFlowCompany},
                            {"name", "Goedkeurders"},
                            {"permissions", {"booking.approve"}}});
    ASSERT_TRUE(group.contains("id")) << group.dump();
    group_ = group["id"].get<std::string>();
    // Bea is a member too, so when her approval is refused the cause is that the request is her
    // own, not that she lacks the group.
    for (const char* user : {"anton", "bea"}) {
      call(boss_, "POST", "/api/v1/groups/add-user",
           {{"company_id", kFlowCompany}, {"group_id", group_}, {"user_id", user}});
    }
    // The creditor line of each invoice refers to this relation, and the relation test changes it.
    // It starts without an email, so the email sent there is a visible part of the change.
    call(boss_, "POST", "/api/v1/relations",
         {{"company_id", kFlowCompany},
          {"id", "CRED01"},
          {"name", "Groothandel De Vries BV"},
          {"tax_registration_country", "NL"},
          {"street_address",
           {{"street", "Markt 1"},
            {"city", "Utrecht"},
            {"postal_code", "3511AA"},
            {"country", "NL"}}},
          {"bank_accounts", flow_json::array()}});
  }

  // Every rule made here is hard and points at group_, so make_company() must have run. Returns
  // the rule's id, or an empty string when the answer has none.
  std::string add_rule(const std::string& name, const flow_json& trigger) {
    flow_json made = call(boss_, "POST", "/api/v1/approvals/rules/create",
                          {{"company_id", kFlowCompany},
                           {"name", name},
                           {"trigger", trigger},
                           {"approver_group_id", group_},
                           {"mode", "hard"}});
    EXPECT_EQ(made.value("status", ""), "created") << made.dump();
    return made.value("id", "");
  }
  // The amount is held against a debit line, not the invoice total: net 4999.99 with 1050.00 VAT
  // totals 6049.99 and still passes. The bound itself counts, as a net of 5000.00 is held.
  void add_purchase_rule() {
    add_rule("Inkoop boven 5.000", {{"type", "journal_and_amount"},
                                    {"journal_id", "INKOOP"},
                                    {"amount", "5000"},
                                    {"side", "debit"}});
  }

  // A purchase invoice by Bea: net on purchases, 21% VAT to claim, the total
  // owed to the supplier. Returns its number.
  std::int64_t book_purchase(const std::string& net, const std::string& vat,
                             const std::string& total) {
    // Amounts travel as strings, so "4999.99" reaches the server without passing through a
    // floating-point number.
    auto line = [&net](int nr, const char* account, const std::string& amount, const char* side) {
      flow_json l = {
          {"line_nr", nr},           {"account_id", account}, {"effective_date", "2025-03-10"},
          {"description", "Inkoop"}, {"amount", amount},      {"debit_credit", side}};
      if (std::string(account) == "16000") {
        l["relation_id"] = "CRED01";
        l["invoice_ref"] = "F-2025-" + std::to_string(nr) + net;
      }
      return l;
    };
    // The caller must pass a total equal to net plus VAT, since nothing here adds them up. Booking
    // with Bea's session makes her the requester of any approval that follows.
    flow_json booked = call(bea_, "POST", "/api/v1/journals/book?force=true",
                            {{"company_id", kFlowCompany},
                             {"id", 0},
                             {"journal_id", "INKOOP"},
                             {"description", "Inkoopfactuur " + net},
                             {"period_number", 3},
                             {"fiscal_year", 2025},
                             {"date", "2025-03-10"},
                             {"lines",
                              {line(1, "40000", net, "Debit"), line(2, "15200", vat, "Debit"),
                               line(3, "16000", total, "Credit")}}});
    EXPECT_TRUE(booked.contains("id")) << booked.dump();
    return booked.value("id", std::int64_t{0});
  }

  // Reads the flag from the database, so a held invoice (0) can be told from a posted one (1)
  // apart from what the reports show.
  std::int64_t posted(std::int64_t tx) {
    return count("SELECT is_posted FROM transactions WHERE company_id = ?1 AND id = ?2",
                 {std::string(kFlowCompany), tx});
  }
  // The figure is compared as text. When the field is missing, "?" makes the comparison fail where
  // a lookup without a default would throw.
  std::string trial_balance_debit() {
    return call(boss_, "GET", "/api/v1/reports/trial-balance?fiscal_year=2025&date=2025-12-31")
        .value("total_debit", "?");
  }
  std::string net_result() {
    return call(boss_, "GET", "/api/v1/reports/profit-loss?fiscal_year=2025")
        .value("net_result", "?");
  }
  flow_json requests_of(std::int64_t tx) {
    return call(anton_, "GET",
                "/api/v1/approvals/for-transaction?transaction_id=" + std::to_string(tx))["items"];
  }
  // Hands back the raw response, because some callers expect a refusal and need both its status
  // and its error key.
  http::ClientResponse decide(const std::string& token, const std::string& id,
                              const std::string& decision) {
    return as(token, "POST", std::string("/api/v1/approvals/decide?company_id=") + kFlowCompany,
              flow_json{{"company_id", kFlowCompany}, {"id", id}, {"decision", decision}}.dump());
  }
  // Falls back to the whole body, so a failed comparison prints what the server really answered.
  static std::string error_key(const http::ClientResponse& r) {
    auto j = flow_json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error_key", r.body) : r.body;
  }

  // The mails the recording server accepted, waiting a moment for the ones
  // still under way.
  std::vector<std::string> mails_to(const std::string& address, std::size_t at_least) {
    // Looks up to 50 times, 100 ms apart, so it waits about five seconds at most and then returns
    // what it has. With at_least 0 it returns after the first look.
    std::vector<std::string> found;
    for (int attempt = 0; attempt < 50; ++attempt) {
      // Each look reads all messages again from number 1; without the clear, the same mail would
      // be counted once per attempt.
      found.clear();
      for (int n = 1; n <= smtp_->message_count("plain"); ++n) {
        if (smtp_->envelope("plain", n).find(address) != std::string::npos) {
          found.push_back(smtp_->message("plain", n));
        }
      }
      if (found.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return found;
  }

  std::string boss_, bea_, anton_, group_;
};

TEST_F(ApprovalFlowTest, PurchaseOverTheThresholdWaitsForAnotherApproverAndThenCounts) {
  add_purchase_rule();
  // A baseline taken without waiting, so that mail already sent to Anton is not mistaken for the
  // approval request.
  const std::size_t anton_mails_before = mails_to("anton@flow.test", 0).size();

  // Just under the threshold: booked and counted at once.
  const std::int64_t small = book_purchase("4999.99", "1050.00", "6049.99");
  EXPECT_EQ(posted(small), 1);
  EXPECT_TRUE(requests_of(small).empty());
  // 4999.99 net plus 1050.00 VAT, the two debit lines.
  EXPECT_EQ(trial_balance_debit(), "6049.99");

  // At the threshold: held, out of the trial balance and the profit and loss.
  const std::int64_t big = book_purchase("5000.00", "1050.00", "6050.00");
  EXPECT_EQ(posted(big), 0);
  EXPECT_EQ(trial_balance_debit(), "6049.99");
  // Only the net amount is a cost; the VAT to claim stays out of the result. The held invoice
  // would have made this -9999.99.
  EXPECT_EQ(net_result(), "-4999.99");
  flow_json requests = requests_of(big);
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  const std::string request_id = requests[0]["id"];
  EXPECT_EQ(requests[0]["rule_name"], "Inkoop boven 5.000");
  EXPECT_EQ(requests[0]["status"], "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE id = ?1 AND requested_by = 'bea'",
                  {request_id}),
            1);

  // The approver is mailed.
  const auto mails = mails_to("anton@flow.test", anton_mails_before + 1);
  ASSERT_EQ(mails.size(), anton_mails_before + 1);
  const std::string& mail = mails.back();
  EXPECT_EQ(mailbox::smtp_test_header(mail, "Subject"),
            "Goedkeuring gevraagd: boeking #" + std::to_string(big) + " in dagboek INKOOP");
  const std::string body = mailbox::smtp_test_text_body(mail);
  EXPECT_NE(body.find("Regel: Inkoop boven 5.000"), std::string::npos) << body;
  EXPECT_NE(body.find("BLOKKEREND"), std::string::npos) << body;
  EXPECT_NE(body.find("Omschrijving: Inkoopfactuur 5000.00"), std::string::npos) << body;

  // The approver's inbox holds it with the invoice's debit total.
  flow_json inbox = call(anton_, "GET", "/api/v1/approvals/pending")["items"];
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["transaction_id"], big);
  // The inbox gives this total as a JSON number, 5000.00 plus 1050.00, while the trial balance
  // gives its total as a string.
  EXPECT_EQ(inbox[0]["debit_total"], 6050.0);
  EXPECT_EQ(call(anton_, "GET", "/api/v1/approvals/pending-count")["count"], 1);

  // Bea, in the approver group herself, may not approve her own invoice.
  auto own = decide(bea_, request_id, "approve");
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(error_key(own), "error.approval.own_request");
  EXPECT_EQ(posted(big), 0);

  auto approved = decide(anton_, request_id, "approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  // Compares the whole object, so an extra field in the answer fails the test too.
  EXPECT_EQ(flow_json::parse(approved.body), flow_json::parse(R"({"status":"approved"})"));
  EXPECT_EQ(posted(big), 1);
  // 6049.99 from the small invoice plus 6050.00 from this one; the result below likewise goes from
  // -4999.99 to -9999.99.
  EXPECT_EQ(trial_balance_debit(), "12099.99");
  EXPECT_EQ(net_result(), "-9999.99");
  // The earlier list is a copy from before the decision, so it has to be fetched again.
  requests = requests_of(big);
  EXPECT_EQ(requests[0]["status"], "approved");
  EXPECT_EQ(requests[0]["decided_by_name"], "Anton Akkoord");
  EXPECT_EQ(requests[0]["required_group_name"], "Goedkeurders");
  EXPECT_EQ(call(anton_, "GET", "/api/v1/approvals/pending-count")["count"], 0);
}

TEST_F(ApprovalFlowTest, RejectedInvoiceNeverPostsEvenWhenAnotherHardRuleIsApprovedLater) {
  add_purchase_rule();
  // This rule has no amount, so the 7000.00 invoice matches both rules and gets two separate
  // requests.
  add_rule("Alle inkoop", {{"type", "journal"}, {"journal_id", "INKOOP"}});
  const std::string debit_before = trial_balance_debit();
  const std::string result_before = net_result();
  const std::int64_t big = book_purchase("7000.00", "1470.00", "8470.00");
  EXPECT_EQ(posted(big), 0);
  flow_json requests = requests_of(big);
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  std::string amount_request, journal_request;
  // Sorts the requests by rule name, so the test does not depend on the order in which the server
  // lists them.
  for (const auto& r : requests) {
    (r["rule_name"] == "Inkoop boven 5.000" ? amount_request : journal_request) = r["id"];
  }
  ASSERT_EQ(decide(anton_, amount_request, "reject").status, 200);
  EXPECT_EQ(posted(big), 0);
  // With the rejection already in, this approval leaves no request open. It is accepted with
  // status 200, yet the invoice must stay unposted: one rejection outweighs a later approval.
  auto later = decide(anton_, journal_request, "approve");
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(posted(big), 0);
  EXPECT_EQ(trial_balance_debit(), debit_before);
  EXPECT_EQ(net_result(), result_before);
}

TEST_F(ApprovalFlowTest, HeldRelationChangeIsAppliedWholeOnceApprovedButNotOverAnotherChange) {
  add_rule("Relatie wijzigen",
           {{"type", "entity_change"}, {"entity_type", "relation"}, {"operation", "update"}});
  // A held update also answers with status 200, so call() does not flag it; only the status field
  // in the body shows that nothing was changed yet.
  auto update = [&](const std::string& name, const std::string& street) {
    return call(bea_, "PUT", "/api/v1/relations/update",
                {{"company_id", kFlowCompany},
                 {"id", "CRED01"},
                 {"name", name},
                 {"email", "inkoop@devries.test"},
                 {"tax_registration_country", "NL"},
                 {"street_address",
                  {{"street", street},
                   {"city", "Amersfoort"},
                   {"postal_code", "3811AA"},
                   {"country", "NL"}}},
                 {"bank_accounts", flow_json::array()}});
  };
  // Reads the stored row itself, so the checks compare what is in the table and not what an answer
  // claims.
  auto relation = [&] {
    auto row = db().query_one(
        "SELECT name, email, street_address_street, street_address_city FROM relations "
        "WHERE company_id = ?1 AND id = 'CRED01'",
        {std::string(kFlowCompany)});
    EXPECT_TRUE(row && *row);
    return std::vector<std::string>{(*row)->str(0), (*row)->str(1), (*row)->str(2), (*row)->str(3)};
  };
  const auto before = relation();

  flow_json held = update("De Vries Groothandel BV", "Stationsplein 2");
  ASSERT_EQ(held.value("status", ""), "pending_approval") << held.dump();
  // Two ids are in play: this one names the stored change, while decide() takes the id of the
  // approval request, found through the inbox.
  const std::string change = held["pending_change_id"];
  EXPECT_EQ(relation(), before);
  flow_json inbox = call(anton_, "GET", "/api/v1/approvals/pending")["items"];
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["kind"], "entity");
  EXPECT_EQ(inbox[0]["pending_change_id"], change);
  const std::string request_id = inbox[0]["id"];
  EXPECT_EQ(error_key(decide(bea_, request_id, "approve")), "error.approval.own_request");

  ASSERT_EQ(decide(anton_, request_id, "approve").status, 200);
  // All four columns must have moved together, including the email that the relation did not have
  // before.
  EXPECT_EQ(relation(), (std::vector<std::string>{"De Vries Groothandel BV", "inkoop@devries.test",
                                                  "Stationsplein 2", "Amersfoort"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE id = ?1 AND status = 'applied' "
                  "AND decided_by = 'anton'",
                  {change}),
            1);

  // A second change waits while the relation is changed by other means.
  held = update("Vries & Co", "Havenweg 9");
  ASSERT_EQ(held.value("status", ""), "pending_approval") << held.dump();
  const std::string second = held["pending_change_id"];
  // Direct SQL passes by the API, so the update rule does not hold this change. It must come after
  // the second request, or the relation would not differ from what was there when Bea asked.
  exec("UPDATE relations SET name = 'Intussen gewijzigd' WHERE company_id = ?1 AND id = 'CRED01'",
       {std::string(kFlowCompany)});
  inbox = call(anton_, "GET", "/api/v1/approvals/pending")["items"];
  ASSERT_EQ(inbox.size(), 1u);
  auto decided = decide(anton_, inbox[0]["id"], "approve");
  ASSERT_EQ(decided.status, 200) << decided.body;
  // The request and the change end differently: the request counts as approved, while the change
  // it stood for is marked rejected below.
  EXPECT_EQ(flow_json::parse(decided.body)["status"], "approved");
  // Nothing of the second change may land, not even the street, which the direct SQL left alone.
  // Havenweg 9 here would mean it was applied in part.
  EXPECT_EQ(relation(), (std::vector<std::string>{"Intussen gewijzigd", "inkoop@devries.test",
                                                  "Stationsplein 2", "Amersfoort"}));
  auto row =
      db().query_one("SELECT status, decision_reason FROM pending_changes WHERE id = ?1", {second});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->str(0), "rejected");
  // Only the start of the reason is fixed, so further text may follow it.
  EXPECT_TRUE((*row)->str(1).starts_with(tallvane::approvals::kChangedSinceRequest)) << (*row)->str(1);
}

}  // namespace
}  // namespace tallvane::api::testing
