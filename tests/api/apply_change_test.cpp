// Carrying out approved changes of master data on the decision's connection:
// the whole stored record goes through the direct route's service with its
// validation, only while the record is as it was when the change was asked,
// and a failure leaves nothing of the change while the caller's transaction
// goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "api_fixture.hpp"
#include "approvals/apply.hpp"
#include "approvals/entity_approval.hpp"
#include "approvals/fingerprint.hpp"
#include "core/json.hpp"
#include "storage/company_build.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// The result serves both as the body of the direct routes and as the payload of a change, so a
// test can compare the two ways of writing. A bank list such as {{{"account_nr",
// "NL91ABNA0417164300"}}} is an array holding one object: the outer braces are the array, the next
// the object, the inner the pair.
json applied_relation_json(const std::string& id, const std::string& name, const std::string& city,
                           json banks = json::array()) {
  return {{"company_id", "acme"},
          {"id", id},
          {"name", name},
          {"tax_registration_country", "NL"},
          {"street_address",
           {{"street", "Markt 1"}, {"city", city}, {"postal_code", "3511AA"}, {"country", "NL"}}},
          {"bank_accounts", std::move(banks)}};
}

// Both optional codes are sent as explicit nulls. The strict payload test further down leaves the
// two fields out instead and is still accepted.
json applied_account_json(const std::string& id, const std::string& description) {
  return {{"company_id", "acme"},       {"id", id},
          {"description", description}, {"account_type", "Balance"},
          {"category", nullptr},        {"rgs_code", nullptr}};
}

// Changes are built by pending() and carried out by apply() on the test's own connection, while
// the starting records and most of the checks go through the HTTP routes as the administrator.
class ApplyChangeTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    // The user is administrator in default as well, because the company changes below are recorded
    // there, and pending() names this user as the requester.
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    admin_ = add_session("boss");
    start();
  }

  // A pending change as the approval step records it: the record's state
  // at the time of the request travels with it.
  tallvane::approvals::PendingChange pending(const std::string& company,
                                             const std::string& entity_type,
                                             const std::string& operation,
                                             std::optional<std::string> entity_id,
                                             const json& payload) {
    tallvane::approvals::PendingChange change;
    change.company_id = company;
    change.id = "pc_test";
    change.entity_type = entity_type;
    change.operation = operation;
    change.entity_id = std::move(entity_id);
    change.payload_json = payload.dump();
    change.requested_by = "boss";
    change.status = "pending";
    // A creation carries no entity_id, so its record id has to be found in the payload; an update
    // or deletion names its record itself. This is why both are passed.
    const auto record =
        tallvane::approvals::change_record_id(entity_type, change.entity_id, change.payload_json);
    EXPECT_TRUE(record.has_value());
    // The fingerprint is read when pending() is called, so a test decides by the order of its
    // steps what the change is based on: records altered after this call make the change outdated.
    auto fingerprint =
        tallvane::approvals::record_fingerprint(db(), company, entity_type, record.value_or(""));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(fingerprint) << fingerprint.error().display();
    if (fingerprint) change.base_fingerprint = *fingerprint;
    return change;
  }

  // Inside a write transaction, as the decision runs it; the transaction
  // commits whatever the outcome, as the decision records its outcome.
  std::expected<void, std::string> apply(const tallvane::approvals::PendingChange& change) {
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // alter the record between the fingerprint check and the write.
    auto tx = storage::Tx::begin(db(), storage::Tx::Mode::Immediate);
    EXPECT_TRUE(tx);
    if (!tx) return std::unexpected(std::string("no transaction"));
    auto outcome = tallvane::approvals::apply_pending_change(tx->conn(), change);
    // The commit also follows a refusal. When a test then finds the data unchanged, that is the
    // work of apply_pending_change itself and not of a rollback here.
    auto committed = tx->commit();
    EXPECT_TRUE(committed) << committed.error().display();
    return outcome;
  }

  // EXPECT is used because ASSERT needs a function returning void. After a failed status the body
  // is still parsed, and a body that is no JSON throws and ends the test.
  json get(const std::string& target) {
    auto r = as(admin_, "GET", target);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  std::string admin_;
};

TEST_F(ApplyChangeTest, AnApprovedRelationUpdateWritesTheWholeRecord) {
  ASSERT_EQ(
      as(admin_, "POST", "/api/v1/relations",
         applied_relation_json("R1", "Jansen", "Utrecht", {{{"account_nr", "NL91ABNA0417164300"}}})
             .dump())
          .status,
      200);
  // The wanted record differs from the stored one in a plain field, in a nested address, in two
  // parts that were absent before and in the bank list, so a write that skips one of them shows up
  // below.
  json wanted =
      applied_relation_json("R1", "Jansen en Zn", "Gouda",
                            {{{"account_nr", "NL20INGB0001234567"}, {"bank_id", "INGBNL2A"}}});
  wanted["email"] = "post@jansen.nl";
  wanted["postal_address"] = {
      {"street", "Postbus 9"}, {"city", "Gouda"}, {"postal_code", "2800AA"}, {"country", "NL"}};
  auto change = pending("acme", "relation", "update", "R1", wanted);
  ASSERT_TRUE(apply(change));

  json stored = get("/api/v1/relations/get?id=R1&company_id=acme");
  EXPECT_EQ(stored["name"], "Jansen en Zn");
  EXPECT_EQ(stored["email"], "post@jansen.nl");
  EXPECT_EQ(stored["street_address"]["city"], "Gouda");
  EXPECT_EQ(stored["postal_address"]["street"], "Postbus 9");
  // One account, not two: the new list replaces the old one instead of being added to it. The size
  // is asserted first because the lines after it index element 0.
  ASSERT_EQ(stored["bank_accounts"].size(), 1U);
  EXPECT_EQ(stored["bank_accounts"][0]["account_nr"], "NL20INGB0001234567");
  EXPECT_EQ(stored["bank_accounts"][0]["bank_id"], "INGBNL2A");
}

TEST_F(ApplyChangeTest, ARecordChangedSinceTheRequestIsNotOverwritten) {
  ASSERT_EQ(as(admin_, "POST", "/api/v1/relations",
               applied_relation_json("R1", "Jansen", "Utrecht").dump())
                .status,
            200);
  // The fingerprint is that of "Jansen" in Utrecht. The direct update that follows changes the
  // name, so the stored record no longer matches it when the change is applied.
  auto change =
      pending("acme", "relation", "update", "R1", applied_relation_json("R1", "Held", "Gouda"));
  // Meanwhile somebody changes the relation directly.
  ASSERT_EQ(as(admin_, "PUT", "/api/v1/relations/update",
               applied_relation_json("R1", "Jansen BV", "Utrecht").dump())
                .status,
            200);
  auto outcome = apply(change);
  ASSERT_FALSE(outcome);
  // The whole text is compared, so a refusal for another reason, such as failed validation, does
  // not pass for this one.
  EXPECT_EQ(outcome.error(), tallvane::approvals::kChangedSinceRequest);
  EXPECT_EQ(get("/api/v1/relations/get?id=R1&company_id=acme")["name"], "Jansen BV");

  // A creation expects no record; one made meanwhile is not overwritten.
  auto create = pending("acme", "ledger_account", "create", std::nullopt,
                        applied_account_json("1000", "Kas (aangevraagd)"));
  // pending() ran while account 1000 did not exist, so its fingerprint stands for an absent
  // record. Making the account now turns the same creation into an outdated one.
  ASSERT_EQ(as(admin_, "POST", "/api/v1/ledger", applied_account_json("1000", "Kas").dump()).status,
            200);
  outcome = apply(create);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), tallvane::approvals::kChangedSinceRequest);
  EXPECT_EQ(get("/api/v1/ledger/get?id=1000&company_id=acme")["description"], "Kas");

  // Without the state of the request nothing can be checked: refused.
  auto unknown =
      pending("acme", "relation", "update", "R1", applied_relation_json("R1", "X", "Gouda"));
  // The fingerprint that pending() has just taken would match the stored relation, so clearing it
  // leaves its absence as the ground for refusal.
  unknown.base_fingerprint.reset();
  outcome = apply(unknown);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with(tallvane::approvals::kChangedSinceRequest))
      << outcome.error();
  EXPECT_EQ(get("/api/v1/relations/get?id=R1&company_id=acme")["name"], "Jansen BV");
}

TEST_F(ApplyChangeTest, TheDirectRoutesValidationAndGuardsHold) {
  ASSERT_EQ(
      as(admin_, "POST", "/api/v1/ledger", applied_account_json("8000", "Omzet").dump()).status,
      200);
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) "
      "VALUES ('acme', 'MEMO', 'Memoriaal', 'Memorial')");
  // A booking on MEMO puts the journal in use, which is what the deletion case below runs into.
  exec(
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date) VALUES ('acme', 1, 'MEMO', 'B', 1, 2025, '2025-01-05')");
  // Only the start of the reason is compared: the failing step, such as "insert relation: ", with
  // or without the text that follows it.
  struct Case {
    std::string entity_type, operation;
    std::optional<std::string> entity_id;
    json payload;
    std::string reason_start;
  };
  const Case cases[] = {
      // The route's own rule, which a bare insert would not have applied.
      {"ledger_account", "create", std::nullopt, applied_account_json("1100", "  "),
       "insert ledger: Validation error: Account description cannot be empty"},
      {"ledger_account", "create", std::nullopt, json{{"id", "1200"}}, "payload: "},
      {"ledger_account", "update", std::nullopt, applied_account_json("8000", "X"),
       "missing entity_id"},
      {"journal", "delete", "MEMO", json::object(), "delete journal: "},
      {"relation", "create", std::nullopt, applied_relation_json("", "Naamloos", "Gouda"),
       "insert relation: "},
      {"Relation", "create", std::nullopt, applied_relation_json("R9", "X", "Gouda"),
       "unknown entity/operation: Relation/create"},
      {"company", "delete", "default", json::object(), "purge company: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity_type + "/" + c.operation + " " + c.payload.dump());
    // The change is built by hand because pending() fails the test when no record id can be found
    // or no fingerprint can be read, and this table has to hold cases of that kind as well.
    tallvane::approvals::PendingChange change;
    change.company_id = "acme";
    change.id = "pc_case";
    change.entity_type = c.entity_type;
    change.operation = c.operation;
    change.entity_id = c.entity_id;
    change.payload_json = c.payload.dump();
    change.status = "pending";
    const auto record = tallvane::approvals::change_record_id(
        c.entity_type == "Relation" ? "relation" : c.entity_type, c.entity_id, change.payload_json);
    // Where there is a record to look at, the current fingerprint is taken, so the case gets past
    // the check for outdated changes and reaches the validation or guard it is meant for.
    if (record && c.entity_type != "Relation") {
      auto fp = tallvane::approvals::record_fingerprint(db(), "acme", c.entity_type, *record);
      ASSERT_TRUE(fp);
      change.base_fingerprint = *fp;
    } else {
      // Without a record the change claims that none existed, so the refusal expected is the one
      // for the operation or the missing id and not the one for an unknown starting state.
      change.base_fingerprint = std::string(tallvane::approvals::kAbsentRecord);
    }
    auto outcome = apply(change);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(c.reason_start)) << outcome.error();
  }
  // The counts are taken after the whole table has run. The one account is 8000, made at the
  // start, so neither 1100 nor 1200 was written, and the journal and the company default survived
  // their deletions.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'MEMO'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'acme'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'default'"), 1);

  // Only a change that still waits is carried out.
  auto done =
      pending("acme", "ledger_account", "update", "8000", applied_account_json("8000", "Nieuw"));
  // Everything else about this change is in order, including a fresh fingerprint, so the status
  // alone causes the refusal, and the message quotes it.
  done.status = "applied";
  auto outcome = apply(done);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "the change is applied, not pending");
  EXPECT_EQ(get("/api/v1/ledger/get?id=8000&company_id=acme")["description"], "Omzet");
}

TEST_F(ApplyChangeTest, AFailureLeavesNothingOfTheChangeButKeepsTheCallersWork) {
  // The relation and its bank account are one write: when the account
  // cannot be stored, the relation row written before it goes too.
  exec(
      "CREATE TRIGGER refuse_bank BEFORE INSERT ON relation_bank_accounts "
      "BEGIN SELECT RAISE(ABORT, 'bank refused'); END");
  auto change = pending(
      "acme", "relation", "create", std::nullopt,
      applied_relation_json("R2", "Pietersen", "Delft", {{{"account_nr", "NL91ABNA0417164300"}}}));
  // apply() is not used here, since the caller's own write has to come before the change within
  // the same transaction.
  auto tx = storage::Tx::begin(db(), storage::Tx::Mode::Immediate);
  ASSERT_TRUE(tx);
  // The decision's own write before the change.
  ASSERT_TRUE(tx->conn().execute(
      "INSERT INTO settings (company_id, key, value) VALUES ('acme', 'decision_mark', 'x')"));
  auto outcome = tallvane::approvals::apply_pending_change(tx->conn(), change);
  ASSERT_FALSE(outcome);
  // The two checks belong together: the prefix names the step that failed, and the trigger's text
  // proves that the bank account was the cause, so the relation row had already been attempted.
  EXPECT_TRUE(outcome.error().starts_with("insert relation: ")) << outcome.error();
  EXPECT_NE(outcome.error().find("bank refused"), std::string::npos);
  // The commit must still succeed, which shows that the failure did not end the caller's
  // transaction.
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'acme' AND id = 'R2'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'decision_mark'"), 1);
}

TEST_F(ApplyChangeTest, AnUpdateIsAimedAtTheChangesRecordNotThePayloadsId) {
  ASSERT_EQ(
      as(admin_, "POST", "/api/v1/ledger", applied_account_json("8000", "Omzet").dump()).status,
      200);
  ASSERT_EQ(as(admin_, "POST", "/api/v1/ledger", applied_account_json("8100", "Omzet laag").dump())
                .status,
            200);
  // The payload names account 8100 of company default, while the change names 8000 of acme. The
  // new text has to land on acme's 8000; following the payload's id would overwrite "Omzet laag"
  // on 8100.
  json payload = applied_account_json("8100", "Omzet hoog");
  payload["company_id"] = "default";
  ASSERT_TRUE(apply(pending("acme", "ledger_account", "update", "8000", payload)));
  EXPECT_EQ(get("/api/v1/ledger/get?id=8000&company_id=acme")["description"], "Omzet hoog");
  EXPECT_EQ(get("/api/v1/ledger/get?id=8100&company_id=acme")["description"], "Omzet laag");
}

TEST_F(ApplyChangeTest, CompanyChangesAsTheCompanyRoutesMakeThem) {
  // Creation: groups and periods, and the requester as its administrator.
  auto create = pending("default", "company", "create", std::nullopt,
                        json{{"id", " nieuw "}, {"name", "Nieuw BV"}});
  ASSERT_TRUE(apply(create));
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'nieuw' AND name = 'Nieuw BV'"), 1);
  EXPECT_GT(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'nieuw'"), 0);
  // Membership is joined on both the group id and the company, so a group of the same id in
  // another company is not counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups ug JOIN groups g ON g.id = ug.group_id "
                  "AND g.company_id = ug.company_id WHERE ug.company_id = 'nieuw' "
                  "AND ug.user_id = 'boss' AND g.name = 'Admin'"),
            1);

  // Update: given fields only, the register number as its setting.
  auto update = pending("default", "company", "update", "nieuw",
                        json{{"id", "nieuw"},
                             {"name", ""},
                             {"street", "  "},
                             {"city", " Gouda "},
                             {"kvk_number", " 12345678 "}});
  ASSERT_TRUE(apply(update));
  json company = get("/api/v1/companies/nieuw");
  EXPECT_EQ(company["name"], "Nieuw BV");
  EXPECT_EQ(company["street"], nullptr);
  EXPECT_EQ(company["city"], "Gouda");
  EXPECT_EQ(company["kvk_number"], "12345678");

  // Deletion hides the company in the decision's transaction and registers
  // its removal; its rows go after the commit.
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) "
      "VALUES ('nieuw', 'MEMO', 'Memoriaal', 'Memorial')");
  ASSERT_TRUE(apply(pending("default", "company", "delete", "nieuw", json::object())));
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'nieuw'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM company_builds WHERE id = 'nieuw' AND kind = 'removal'"),
            1);
  // apply_pending_change registers the removal but does not carry it out, so the test runs the
  // slices itself, after apply() has committed. In the purge test below the decide route does
  // this.
  ASSERT_TRUE(storage::remove_company_rows_in_slices(db(), "nieuw"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'nieuw'"), 0);
}

// A purge held by an approval rule and approved: the decision removes the
// company, then its rows in slices that give the write turn back, and
// leaves no registration and no other company's rows touched.
TEST_F(ApplyChangeTest, AnApprovedPurgeRemovesTheCompanysRowsInSlicesAfterTheDecision) {
  add_company("sloop");
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) "
      "VALUES ('sloop', 'MEMO', 'Memoriaal', 'Memorial')");
  // Both companies have an account 1000, so a deletion that looked at the id without the company
  // would also take acme's row and fail the last checks.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
      "VALUES ('sloop', '1000', 'Kas', 'Balance'), ('acme', '1000', 'Kas', 'Balance')");
  exec(
      "INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, "
      "approver_group_id) SELECT 'r-purge', 'default', 'Opheffen', ?1, 'hard', 1, id "
      "FROM groups WHERE company_id = 'default' AND name = 'Admin'",
      {json{{"type", "entity_change"}, {"entity_type", "company"}, {"operation", "delete"}}
           .dump()});
  std::string change_id;
  {
    auto tx = storage::Tx::begin(db(), storage::Tx::Mode::Immediate);
    ASSERT_TRUE(tx);
    // The request is made in the name of clerk, because nobody may decide his own request and boss
    // is the one who approves below.
    auto held = tallvane::approvals::run_entity_approval_step_in(
        tx->conn(), {"default", "company", "delete", "sloop", "clerk", "{}"});
    ASSERT_EQ(held.kind, tallvane::approvals::EntityApprovalOutcome::Kind::Held) << held.text;
    change_id = held.text;
    // The held change and its request must be committed before the route is called, since the
    // server handles the decision in a transaction of its own.
    ASSERT_TRUE(tx->commit());
  }
  auto request = db().query_one(
      "SELECT id FROM approval_requests WHERE company_id = 'default' AND pending_change_id = ?1",
      {change_id});
  // The first test is for a query that succeeded, the second for a row that was found.
  ASSERT_TRUE(request && *request);

  std::atomic<int> slices{0};
  // With a budget of zero a slice gives up its turn as early as it can, so even these few rows
  // take more than one slice.
  storage::set_write_slice_budget(std::chrono::milliseconds(0));
  storage::set_write_slice_observer([&] { ++slices; });
  auto decided = as(admin_, "POST", "/api/v1/approvals/decide?company_id=default",
                    json{{"id", (**request).str(0)}, {"decision", "approve"}}.dump());
  // The observer refers to the local counter, and the budget is shared state. Both are put back
  // before the first ASSERT after the call, which could otherwise leave the test with them still
  // set.
  storage::set_write_slice_observer(nullptr);
  storage::set_write_slice_budget(storage::kWriteSliceBudget);
  ASSERT_EQ(decided.status, 200) << decided.body;
  EXPECT_EQ(json::parse(decided.body)["status"], "approved");
  EXPECT_GE(slices.load(), 2) << "the rows go in slices, not in the decision's transaction";
  struct Case {
    const char* sql;
    // The expected counts cover the company and its rows, the registration of the removal, which
    // must be gone as well, the untouched account of acme and the change marked as applied.
    std::int64_t rows;
  } after[] = {
      {"SELECT COUNT(*) FROM companies WHERE id = 'sloop'", 0},
      {"SELECT COUNT(*) FROM journals WHERE company_id = 'sloop'", 0},
      {"SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'sloop'", 0},
      {"SELECT COUNT(*) FROM company_builds", 0},
      {"SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'", 1},
      {"SELECT COUNT(*) FROM pending_changes WHERE status = 'applied'", 1},
  };
  for (const Case& c : after) EXPECT_EQ(count(c.sql), c.rows) << c.sql;
}

// A stored payload is read strictly: one JSON value with nothing but white
// space after it, no field twice, nesting below 128 levels (a skipped member
// included), and a refusal that says where in the text reading stopped.
TEST_F(ApplyChangeTest, StoredPayloadsAreReadStrictly) {
  ASSERT_EQ(
      as(admin_, "POST", "/api/v1/ledger", applied_account_json("8000", "Omzet").dump()).status,
      200);
  // The fragment has no braces, so the cases can add text around it. Its description differs from
  // the stored "Omzet", which tells a payload that was carried out from one that was refused.
  const std::string account =
      R"("company_id":"acme","id":"8000","description":"Omzet nieuw","account_type":"Balance")";
  // An object whose member "diep" holds `levels` nested arrays: the payload
  // itself is the first level, so the deepest array is level levels + 1.
  auto nested = [&](int levels) {
    return "{" + account + R"(,"diep":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}";
  };
  struct Case {
    std::string payload;
    std::string refusal;  // empty: carried out
  };
  const std::vector<Case> cases = {
      {"{" + account + "} x", "payload: trailing characters at line 1 column "},
      {"{\n" + account + ",\n\"description\":\"Omzet nieuw\"\n}",
       "payload: duplicate field `description` at line 3 column "},
      {"[\"8000\"]", "payload: invalid length 1"},
      {R"("8000")", "payload: invalid type: string \"8000\""},
      {nested(127), "payload: diep: recursion limit exceeded at line 1 column "},
      {nested(126), ""},
      {"{" + account + "} \n\t\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 120));
    // An accepted case leaves "Omzet nieuw" behind, so the text is put back before every case.
    // This has to come before pending(), or the fingerprint would be outdated.
    exec("UPDATE ledger_accounts SET description = 'Omzet' WHERE company_id = 'acme'");
    auto change = pending("acme", "ledger_account", "update", "8000", json::object());
    // The raw text is set afterwards because a json value cannot hold trailing characters or a
    // field twice. The fingerprint stays right, as the record was named by entity_id.
    change.payload_json = c.payload;
    auto outcome = apply(change);
    if (c.refusal.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(get("/api/v1/ledger/get?id=8000&company_id=acme")["description"], "Omzet nieuw");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().starts_with(c.refusal)) << outcome.error();
      EXPECT_EQ(get("/api/v1/ledger/get?id=8000&company_id=acme")["description"], "Omzet");
    }
  }
}

}  // namespace
}  // namespace tallvane::api::testing
