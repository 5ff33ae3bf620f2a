// The approval step of master-data changes through the real server with the
// approval engine installed: entity-change rules hold a change (recorded with
// its requester and the state of its record) or let it go ahead with its
// requests confirmed only once the route's write succeeded; approvers are
// mailed through the recording SMTP server; a held change is carried out
// whole once approved, and not when its record changed meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "approvals/apply.hpp"
#include "approvals/engine.hpp"
#include "approvals/entity_approval.hpp"
#include "approvals/seam.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"
#include "long_write_refusal.hpp"
#include "mail_fixture.hpp"
#include "mailbox/mail_approval.hpp"
#include "http_client/client.hpp"
#include "mailbox/smtp_test_mail.hpp"
#include "storage/long_write.hpp"
#include "storage/secret_settings.hpp"
#include "support/slice_scope.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

json held_relation_json(const std::string& company, const std::string& id, const std::string& name,
                        const std::string& city = "Utrecht") {
  return {{"company_id", company},
          {"id", id},
          {"name", name},
          {"tax_registration_country", "NL"},
          {"street_address",
           {{"street", "Markt 1"}, {"city", city}, {"postal_code", "3511AA"}, {"country", "NL"}}},
          {"bank_accounts", json::array()}};
}

std::string entity_mail_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class EntityApprovalTest : public MailApiTest {
 protected:
  void SetUp() override {
    MailApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("anna", {{"default", "Boekhouder"}, {"acme", "Boekhouder"}}, {"default", "acme"});
    exec("UPDATE users SET email = 'anna@kantoor.test' WHERE id = 'anna'");
    boss_ = add_session("boss");
    use_smtp();
    tallvane::approvals::install_approval_engine();
    start();
  }
  void TearDown() override {
    tallvane::approvals::set_entity_approval_step(nullptr);
    journal::set_transaction_rule_matcher(nullptr);
    MailApiTest::TearDown();
  }

  // A rule of `company` whose deciders are its built-in group Boekhouder.
  void rule(const std::string& company, const std::string& id, const std::string& name,
            const std::string& entity_type, const std::string& operation, const std::string& mode,
            int enabled = 1) {
    exec(
        "INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, "
        "approver_group_id) SELECT ?1, ?2, ?3, ?4, ?5, ?6, id FROM groups "
        "WHERE company_id = ?2 AND name = 'Boekhouder'",
        {id, company, name,
         json{{"type", "entity_change"}, {"entity_type", entity_type}, {"operation", operation}}
             .dump(),
         mode, std::int64_t{enabled}});
  }

  int sent() const { return smtp_->message_count("plain"); }
  std::string last_message() const { return smtp_->message("plain", sent()); }

  std::string field(const std::string& sql, const std::vector<storage::Value>& params = {}) {
    auto row = db().query_one(sql, params);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (**row).text(0).value_or("NULL") : std::string();
  }

  // The held change, carried out as the decision does: in its transaction.
  std::expected<void, std::string> approve(const std::string& company, const std::string& id) {
    auto change = tallvane::approvals::load_pending_change(db(), company, id);
    EXPECT_TRUE(change && *change);
    if (!change || !*change) return std::unexpected(std::string("no change"));
    auto tx = storage::Tx::begin(db(), storage::Tx::Mode::Immediate);
    EXPECT_TRUE(tx);
    auto outcome = tallvane::approvals::apply_pending_change(tx->conn(), **change);
    EXPECT_TRUE(tx->commit());
    return outcome;
  }

  std::string pending_id(const http::ClientResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("status", ""), "pending_approval") << r.body;
    return body.value("pending_change_id", "");
  }

  // A bank statement of `entries` lines uploaded to `company`: a long write
  // of the company, in slices.
  http::ClientResponse upload_statement(const std::string& company, int entries) {
    std::string csv = "date,amount,description,name,iban\n";
    for (int i = 0; i < entries; ++i) {
      csv += "2024-03-" + std::to_string(10 + i % 18) + "," + std::to_string(1 + i % 900) +
             ".00,betaling " + std::to_string(i) + "\n";
    }
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) +
                  "/api/v1/bank/parse?company_id=" + company;
    request.headers = session_headers(boss_);
    request.body = http::MultipartBody{{{"file", csv, "afschrift.csv", std::nullopt}}};
    auto r = http::Client().send(std::move(request));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(http::ClientResponse{});
  }

  std::string boss_;
};

TEST_F(EntityApprovalTest, AnAnyRuleHoldsEveryChangeOfItsKindOnly) {
  ASSERT_EQ(
      as(boss_, "POST", "/api/v1/relations", held_relation_json("acme", "R1", "Jansen").dump())
          .status,
      200);
  rule("acme", "r-any", "Relaties", "relation", "any", "hard");
  // Rules that must not match: disabled, another case, another kind.
  rule("acme", "r-off", "Uit", "relation", "any", "hard", 0);
  rule("acme", "r-case", "Hoofdletter", "Relation", "any", "hard");
  rule("acme", "r-ledger", "Rekeningen", "ledger_account", "create", "hard");

  const std::string created = pending_id(
      as(boss_, "POST", "/api/v1/relations", held_relation_json("acme", "R2", "Pietersen").dump()));
  const std::string updated = pending_id(as(boss_, "PUT", "/api/v1/relations/update",
                                            held_relation_json("acme", "R1", "Jansen BV").dump()));
  const std::string deleted =
      pending_id(as(boss_, "DELETE", "/api/v1/relations/delete?id=R1&company_id=acme"));
  EXPECT_TRUE(created.starts_with("pc_")) << created;
  EXPECT_EQ(created.size(), 3U + 36U);

  struct Expected {
    std::string id, operation, entity_id;
    bool absent_before;
  };
  for (const Expected& e :
       {Expected{created, "create", "NULL", true}, Expected{updated, "update", "R1", false},
        Expected{deleted, "delete", "R1", false}}) {
    SCOPED_TRACE(e.operation);
    EXPECT_EQ(
        field("SELECT operation || '|' || COALESCE(entity_id, 'NULL') || '|' || status || "
              "'|' || requested_by FROM pending_changes WHERE company_id = 'acme' AND id = ?1",
              {e.id}),
        e.operation + "|" + e.entity_id + "|pending|boss");
    const std::string fingerprint =
        field("SELECT base_fingerprint FROM pending_changes WHERE id = ?1", {e.id});
    if (e.absent_before) {
      EXPECT_EQ(fingerprint, "absent");
    } else {
      EXPECT_TRUE(fingerprint.starts_with("sha256:")) << fingerprint;
    }
    EXPECT_EQ(field("SELECT group_concat(rule_id || '/' || mode || '/' || status || '/' || "
                    "transaction_id) FROM approval_requests WHERE pending_change_id = ?1",
                    {e.id}),
              "r-any/hard/pending/0");
  }
  EXPECT_EQ(field("SELECT name FROM relations WHERE company_id = 'acme' AND id = 'R1'"), "Jansen");
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'R2'"), 0);

  // A ledger-account update matches no rule and goes ahead at once.
  const json account = {
      {"company_id", "acme"}, {"id", "1000"}, {"description", "Kas"}, {"account_type", "Balance"}};
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
      "VALUES ('acme', '1000', 'Oud', 'Balance')");
  EXPECT_EQ(as(boss_, "PUT", "/api/v1/ledger/update", account.dump()).body,
            R"({"status":"updated"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 3);
}

TEST_F(EntityApprovalTest, TheApproversAreMailedOnlyWhenTheCompanyItselfSaysSo) {
  rule("acme", "r-upd", "Relatie wijzigen", "relation", "update", "hard");
  ASSERT_EQ(
      as(boss_, "POST", "/api/v1/relations", held_relation_json("acme", "R1", "Jansen").dump())
          .status,
      200);
  // Company default switching mail off says nothing about company acme.
  put_setting("default", "approval.notify.email", "false");
  const int before = sent();
  pending_id(as(boss_, "PUT", "/api/v1/relations/update",
                held_relation_json("acme", "R1", "Jansen BV").dump()));
  ASSERT_EQ(sent(), before + 1);
  EXPECT_NE(smtp_->envelope("plain", sent()).find("anna@kantoor.test"), std::string::npos);
  const std::string message = last_message();
  EXPECT_EQ(mailbox::smtp_test_header(message, "Subject"),
            "Goedkeuring gevraagd: relation-update #R1");
  EXPECT_EQ(mailbox::smtp_test_text_body(message),
            entity_mail_crlf(mailbox::format_approval_mail(
                                 "Relatie wijzigen", "hard",
                                 mailbox::ApprovalEntityTarget{"relation", "update", "R1"})
                                 .body));

  put_setting("acme", "approval.notify.email", "false");
  pending_id(as(boss_, "PUT", "/api/v1/relations/update",
                held_relation_json("acme", "R1", "Jansen Holding").dump()));
  EXPECT_EQ(sent(), before + 1);
}

TEST_F(EntityApprovalTest, ASoftChangeIsRecordedAsCarriedOutOnlyWhenItsWriteSucceeded) {
  rule("acme", "r-soft", "Nieuwe relaties", "relation", "create", "soft");
  const int before = sent();
  auto made =
      as(boss_, "POST", "/api/v1/relations", held_relation_json("acme", "R1", "Jansen").dump());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"status":"created","id":"R1"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'R1'"), 1);
  EXPECT_EQ(field("SELECT pc.status || '/' || r.status || '/' || r.mode FROM pending_changes pc "
                  "JOIN approval_requests r ON r.pending_change_id = pc.id "
                  "WHERE pc.company_id = 'acme'"),
            "applied/pending/soft");
  ASSERT_EQ(sent(), before + 1);
  EXPECT_NE(mailbox::smtp_test_text_body(last_message()).find("ZACHT"), std::string::npos);
  // The decision never carries out a change that was carried out already.
  const std::string applied_id = field("SELECT id FROM pending_changes WHERE status = 'applied'");
  auto again = approve("acme", applied_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the change is applied, not pending");

  // A write that fails after the step leaves the change not carried out,
  // its request not pending, and nobody mailed.
  exec(
      "CREATE TRIGGER refuse_relation BEFORE INSERT ON relations WHEN NEW.name = 'Weigeren' "
      "BEGIN SELECT RAISE(ABORT, 'relation refused'); END");
  auto refused =
      as(boss_, "POST", "/api/v1/relations", held_relation_json("acme", "R2", "Weigeren").dump());
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'R2'"), 0);
  EXPECT_EQ(field("SELECT pc.status || '/' || r.status FROM pending_changes pc "
                  "JOIN approval_requests r ON r.pending_change_id = pc.id "
                  "WHERE pc.company_id = 'acme' AND pc.id <> ?1",
                  {applied_id}),
            "cancelled/cancelled");
  EXPECT_EQ(sent(), before + 1);
}

TEST_F(EntityApprovalTest, AHeldRelationUpdateIsCarriedOutWholeUnlessTheRelationChanged) {
  ASSERT_EQ(
      as(boss_, "POST", "/api/v1/relations", held_relation_json("acme", "R1", "Jansen").dump())
          .status,
      200);
  rule("acme", "r-upd", "Relatie wijzigen", "relation", "update", "hard");
  json wanted = held_relation_json("acme", "R1", "Jansen en Zn", "Gouda");
  wanted["email"] = "post@jansen.nl";
  wanted["bank_accounts"] = {{{"account_nr", "NL91ABNA0417164300"}, {"bank_id", "ABNANL2A"}}};
  const std::string first = pending_id(as(boss_, "PUT", "/api/v1/relations/update", wanted.dump()));
  const std::string second =
      pending_id(as(boss_, "PUT", "/api/v1/relations/update",
                    held_relation_json("acme", "R1", "Jansen Later").dump()));
  ASSERT_TRUE(approve("acme", first));
  auto stored = json::parse(as(boss_, "GET", "/api/v1/relations/get?id=R1&company_id=acme").body);
  EXPECT_EQ(stored["name"], "Jansen en Zn");
  EXPECT_EQ(stored["email"], "post@jansen.nl");
  EXPECT_EQ(stored["street_address"]["city"], "Gouda");
  ASSERT_EQ(stored["bank_accounts"].size(), 1U);
  EXPECT_EQ(stored["bank_accounts"][0]["account_nr"], "NL91ABNA0417164300");

  // The second change was asked against the relation before the first one
  // was carried out: carrying it out now would overwrite that.
  auto outcome = approve("acme", second);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), tallvane::approvals::kChangedSinceRequest);
  EXPECT_EQ(
      json::parse(as(boss_, "GET", "/api/v1/relations/get?id=R1&company_id=acme").body)["name"],
      "Jansen en Zn");
}

TEST_F(EntityApprovalTest, AHeldLedgerAccountCreationIsCarriedOutWithItsWholeRecord) {
  rule("acme", "r-led", "Nieuwe rekening", "ledger_account", "create", "hard");
  const json account = {{"company_id", "acme"},          {"id", "4010"},
                        {"description", "Huur kantoor"}, {"account_type", "ProfitLoss"},
                        {"category", "Huisvesting"},     {"rgs_code", "WBedHuiHur"}};
  const std::string id = pending_id(as(boss_, "POST", "/api/v1/ledger", account.dump()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE id = '4010'"), 0);
  ASSERT_TRUE(approve("acme", id));
  auto stored = json::parse(as(boss_, "GET", "/api/v1/ledger/get?id=4010&company_id=acme").body);
  EXPECT_EQ(stored["description"], "Huur kantoor");
  EXPECT_EQ(stored["account_type"], "ProfitLoss");
  EXPECT_EQ(stored["category"], "Huisvesting");
  EXPECT_EQ(stored["rgs_code"], "WBedHuiHur");
}

TEST_F(EntityApprovalTest, CompanyChangesAreHeldUnderTheRulesOfCompanyDefault) {
  rule("default", "r-comp", "Administraties", "company", "any", "hard");
  // A rule of company acme on companies plays no part.
  rule("acme", "r-acme", "Niet deze", "company", "any", "soft");
  const std::string created =
      pending_id(as(boss_, "POST", "/api/v1/companies", R"({"id":"nieuw","name":"Nieuw BV"})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'nieuw'"), 0);
  EXPECT_EQ(field("SELECT company_id || '|' || requested_by FROM pending_changes WHERE id = ?1",
                  {created}),
            "default|boss");
  const std::string updated =
      pending_id(as(boss_, "PUT", "/api/v1/companies/acme", R"({"name":"Acme Holding"})"));
  EXPECT_EQ(field("SELECT name FROM companies WHERE id = 'acme'"), "acme");
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE rule_id = 'r-acme'"), 0);

  ASSERT_TRUE(approve("default", created));
  ASSERT_TRUE(approve("default", updated));
  EXPECT_EQ(field("SELECT name FROM companies WHERE id = 'nieuw'"), "Nieuw BV");
  EXPECT_EQ(field("SELECT name FROM companies WHERE id = 'acme'"), "Acme Holding");
  // The requester can work in the company the approved creation made.
  EXPECT_EQ(as(boss_, "GET", "/api/v1/relations?company_id=nieuw").status, 200);
}

TEST_F(EntityApprovalTest, AFailingStepRefusesTheChange) {
  rule("acme", "r-any", "Relaties", "relation", "any", "hard");
  exec("ALTER TABLE approval_rules RENAME TO approval_rules_elsewhere");
  auto r =
      as(boss_, "POST", "/api/v1/relations", held_relation_json("acme", "R1", "Jansen").dump());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'R1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
  exec("ALTER TABLE approval_rules_elsewhere RENAME TO approval_rules");
}

// A company rename or deletion held by a rule of `default` and approved
// while a statement upload of that company runs: the approval is refused
// as every other write of the company is, nothing is decided, and the same
// approval after the upload carries the change out. (An approval that waits
// for the upload's end is carried out then.) Never "approved" and lost.
TEST_F(EntityApprovalTest, AnApprovalDuringALongWriteOfItsCompanyIsCarriedOutOrStaysPending) {
  rule("default", "r-comp", "Administraties", "company", "any", "hard");
  const std::string anna = add_session("anna");
  struct Case {
    const char* name;
    std::function<std::string()> hold;  // the pending change's id
    std::function<bool()> carried_out;
  };
  const std::vector<Case> cases = {
      {"rename",
       [&] {
         return pending_id(
             as(boss_, "PUT", "/api/v1/companies/acme", R"({"name":"Acme Holding"})"));
       },
       [&] { return field("SELECT name FROM companies WHERE id = 'acme'") == "Acme Holding"; }},
      {"deletion",
       [&] {
         auto tx = storage::Tx::begin(db(), storage::Tx::Mode::Immediate);
         EXPECT_TRUE(tx);
         auto held = tallvane::approvals::run_entity_approval_step_in(
             tx->conn(), {"default", "company", "delete", "acme", "boss", "{}"});
         EXPECT_EQ(held.kind, tallvane::approvals::EntityApprovalOutcome::Kind::Held) << held.text;
         EXPECT_TRUE(tx->commit());
         return held.text;
       },
       [&] { return count("SELECT COUNT(*) FROM companies WHERE id = 'acme'") == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string change = c.hold();
    ASSERT_FALSE(change.empty());
    const std::string request =
        field("SELECT id FROM approval_requests WHERE pending_change_id = ?1", {change});
    const auto approve_request = [&] {
      return as(anna, "POST", "/api/v1/approvals/decide?company_id=default",
                json{{"id", request}, {"decision", "approve"}}.dump());
    };
    std::optional<http::ClientResponse> during;
    std::future<http::ClientResponse> waiting;
    http::ClientResponse uploaded;
    {
      // The upload's own first slice: the approval comes while it is registered.
      std::optional<std::thread::id> uploader;
      const tallvane::testing::SliceScope slices([&] {
        if (!uploader) uploader = std::this_thread::get_id();
        if (*uploader != std::this_thread::get_id() || during || waiting.valid()) return;
        std::future<http::ClientResponse> decided = std::async(std::launch::async, approve_request);
        if (decided.wait_for(std::chrono::seconds(3)) == std::future_status::ready) {
          during = decided.get();
        } else {
          waiting = std::move(decided);  // it waits for the upload: answered after it
        }
      });
      uploaded = upload_statement("acme", 300);
    }
    ASSERT_EQ(uploaded.status, 200) << uploaded.body.substr(0, 300);
    if (waiting.valid()) during = waiting.get();
    ASSERT_TRUE(during);
    if (during->status == 200) {
      EXPECT_EQ(json::parse(during->body)["status"], "approved") << during->body;
      EXPECT_TRUE(c.carried_out());
      EXPECT_EQ(field("SELECT status FROM pending_changes WHERE id = ?1", {change}), "applied");
      continue;
    }
    EXPECT_TRUE(refused_by_long_write(*during, "acme")) << during->status << " " << during->body;
    EXPECT_EQ(field("SELECT status || '/' || COALESCE(decided_by, '-') FROM approval_requests "
                    "WHERE id = ?1",
                    {request}),
              "pending/-");
    EXPECT_EQ(field("SELECT status || '/' || COALESCE(decision_reason, '-') FROM pending_changes "
                    "WHERE id = ?1",
                    {change}),
              "pending/-");
    EXPECT_FALSE(c.carried_out());
    // After the upload the same approval goes through.
    auto after = approve_request();
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(json::parse(after.body)["status"], "approved");
    EXPECT_TRUE(c.carried_out());
    EXPECT_EQ(field("SELECT status FROM pending_changes WHERE id = ?1", {change}), "applied");
  }
}

// A change an approval rule holds, made while a long write of the company
// that records it runs: the approval step's own writes are refused as the
// change itself would be, answered with that refusal (never a 500), and
// nothing is recorded; after the write the same change is held as usual.
TEST_F(EntityApprovalTest, AHeldChangeDuringALongWriteIsAnsweredTheRefusalAndRecordsNothing) {
  rule("acme", "r-led", "Rekeningen", "ledger_account", "any", "hard");
  rule("acme", "r-rel", "Relaties", "relation", "any", "hard");
  rule("acme", "r-dag", "Dagboeken", "journal", "any", "hard");
  rule("default", "r-comp", "Administraties", "company", "any", "hard");
  struct Case {
    const char* entity;
    std::string method;
    std::string path;
    std::string body;
    std::string company;  // whose long write refuses it: where the change is recorded
  };
  const std::vector<Case> cases = {
      {"ledger account", "POST", "/api/v1/ledger",
       json{{"company_id", "acme"}, {"id", "4010"}, {"description", "Huur"},
            {"account_type", "ProfitLoss"}}
           .dump(),
       "acme"},
      {"relation", "POST", "/api/v1/relations", held_relation_json("acme", "R1", "Jansen").dump(),
       "acme"},
      {"journal", "POST", "/api/v1/journals",
       R"({"company_id":"acme","id":"BANK","description":"Bank","journal_type":"Bank"})", "acme"},
      {"company", "PUT", "/api/v1/companies/acme", R"({"name":"Acme Holding"})", "default"},
  };
  // The changes of one company at once, during one long write of it.
  for (const std::string company : {"acme", "default"}) {
    SCOPED_TRACE(company);
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto write = storage::LongWrite::begin(**conn, company, "test");
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE(write->pause());
    std::vector<std::pair<const Case*, std::future<http::ClientResponse>>> answers;
    for (const Case& c : cases) {
      if (c.company != company) continue;
      answers.emplace_back(&c, std::async(std::launch::async,
                                          [&] { return as(boss_, c.method, c.path, c.body); }));
    }
    for (auto& [c, answer] : answers) {
      const http::ClientResponse r = answer.get();
      EXPECT_TRUE(refused_by_long_write(r, company)) << c->entity << ": " << r.status << " " << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 0);
    ASSERT_TRUE(write->resume());
    ASSERT_TRUE(write->finish([](storage::Connection&) { return storage::Result<void>{}; }));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    pending_id(as(boss_, c.method, c.path, c.body));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE status = 'pending'"), 4);
}

// An audit file whose relations a hard rule covers is refused whole, naming
// the rule that blocks it: the approval step is undone with the refused
// write, so no pending change or request remains and no approver is mailed,
// however often it is tried.
TEST_F(EntityApprovalTest, ARefusedAuditFileImportLeavesNoApprovalAndMailsNobody) {
  rule("acme", "hold-new", "Nieuwe relaties", "relation", "create", "hard");
  std::string xaf = tallvane::testing::read_file(std::filesystem::path(TALLVANE_TESTDATA_DIR) /
                                                 "xaf" / "xaf-3.2-sample-with-findings.xaf");
  // The sample with its two faults put right, so only the rule refuses it.
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"<amnt>836.00</amnt>", "<amnt>836.80</amnt>"},
        std::pair<std::string, std::string>{"<custSupID>D9999</custSupID>",
                                            "<custSupID>D1001</custSupID>"}}) {
    for (std::size_t at = xaf.find(from); at != std::string::npos; at = xaf.find(from, at)) {
      xaf.replace(at, from.size(), to);
      at += to.size();
    }
  }
  const int mails_before = sent();
  for (int attempt = 0; attempt < 2; ++attempt) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/xaf/import?company_id=acme";
    request.headers = session_headers(boss_);
    request.body = http::MultipartBody{{{"file", xaf, "administratie.xaf", std::nullopt}}};
    auto r = http::Client().send(std::move(request));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 400) << r->body;
    // Nothing is held: the answer says the rule blocks the import, and names it.
    const auto answer = json::parse(r->body, nullptr, false);
    EXPECT_EQ(answer.value("error_key", ""), "error.xaf.import_blocked_by_rule") << r->body;
    EXPECT_EQ(answer.value("error_params", json()),
              json::parse(R"({"rule":"Nieuwe relaties","rule_id":"hold-new","entity":"relation",)"
                          R"("id":"D1001"})"))
        << r->body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0) << attempt;
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 0) << attempt;
    EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'acme'"), 0) << attempt;
  }
  EXPECT_EQ(sent(), mails_before);
}

}  // namespace
}  // namespace tallvane::api::testing
