// The CRM relation upsert on a fresh database: a record creates a relation
// and its cross-reference together, a later one updates the linked relation
// (absent fields keep, empty texts replace, an empty name never does), a
// cross-reference without its relation creates nothing, the approval step
// can hold or refuse a change, every write is audited, a failure keeps
// nothing of the record, and two writers at once link a record once.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "approvals/apply.hpp"
#include "approvals/engine.hpp"
#include "approvals/pending_change.hpp"
#include "approvals/seam.hpp"
#include "core/password.hpp"
#include "core/timestamp.hpp"
#include "integrations/crm/relation_upsert.hpp"
#include "storage/relations_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::integrations::crm {
namespace {

using storage::Value;

// Fills every field the upsert can take from a CRM, so tests vary only the outside id and the
// name. Two calls with the same arguments give equal records, which is what makes a repeated
// upsert count as Unchanged.
CrmRelation full_record(std::string external_id, std::string name) {
  CrmRelation r;
  r.external_id = std::move(external_id);
  r.name = std::move(name);
  r.email = "info@noord.nl";
  r.telephone = "050-1234567";
  r.website = "noord.nl";
  r.street = "Grote Markt 1";
  r.city = "Groningen";
  r.postal_code = "9711 LV";
  r.country = "NL";
  r.tax_ident = "NL001234567B01";
  return r;
}

class CrmUpsertTest : public testing::LedgerDbTest {
 protected:
  void TearDown() override {
    // The approval step is set through a free function and outlives the fixture object. Left in
    // place, it would hold or refuse the relations of whichever test runs next in the process.
    approvals::set_entity_approval_step(nullptr);
    LedgerDbTest::TearDown();
  }

  UpsertOutcome upsert(const CrmRelation& r, std::string source = "hubspot",
                       std::string company = "default") {
    auto outcome = upsert_crm_relation(*pool(), company, "int-1", source, r);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display());
    return outcome ? *outcome : UpsertOutcome::Refused;
  }
  // Looks up by source and outside id without the company, so it suits only tests where that pair
  // occurs once. With no cross-reference it gives "<no row>".
  std::string linked(const std::string& external_id, const std::string& source = "hubspot") {
    return text(
        "SELECT relation_id FROM relation_external_mappings WHERE source = ?1 AND external_id = ?2",
        {Value(source), Value(external_id)});
  }
  // The columns the upsert writes, '|'-joined, NULL as "<null>".
  std::string columns(const std::string& relation_id) {
    // In SQL a NULL operand makes the whole '||' result NULL, hence IFNULL around the nullable
    // columns. It also keeps a missing telephone ("<null>") apart from an empty one, which shows
    // as nothing between two bars.
    return text(
        "SELECT name || '|' || IFNULL(email, '<null>') || '|' || IFNULL(telephone, '<null>') || "
        "'|' || IFNULL(website, '<null>') || '|' || street_address_street || '|' || "
        "street_address_city || '|' || street_address_postal_code || '|' || "
        "street_address_country || '|' || IFNULL(tax_ident, '<null>') || '|' || "
        "IFNULL(contact, '<null>') || '|' || IFNULL(fax, '<null>') FROM relations WHERE id = ?1",
        {Value(relation_id)});
  }
  std::int64_t relations() { return count("SELECT COUNT(*) FROM relations"); }
  std::int64_t mappings() { return count("SELECT COUNT(*) FROM relation_external_mappings"); }
  // Counts over all companies and relations, so the expected figures are totals for the whole test
  // so far.
  std::int64_t audits(const std::string& action) {
    return count("SELECT COUNT(*) FROM audit_log WHERE action = ?1 AND entity_type = 'relation'",
                 {Value(action)});
  }
};

TEST_F(CrmUpsertTest, ANewRecordMakesARelationAndItsCrossReferenceAudited) {
  struct Case {
    std::string external_id;
    CrmRelation record;
    std::string columns;
  };
  // Only the outside id and the name are set; the other fields stay as not given, which is
  // different from given but empty.
  CrmRelation bare;
  bare.external_id = "2";
  bare.name = "Kaal BV";
  CrmRelation abroad = bare;
  abroad.external_id = "3";
  abroad.name = "Fremd GmbH";
  abroad.country = "Germany";
  abroad.telephone = "";
  const std::vector<Case> cases = {
      {"1", full_record("1", "Bouwcentrum Noord BV"),
       "Bouwcentrum Noord BV|info@noord.nl|050-1234567|noord.nl|Grote Markt 1|Groningen|9711 "
       "LV|NL|NL001234567B01|<null>|<null>"},
      // No address: empty texts and "NL"; no email, telephone, website, VAT number.
      {"2", bare, "Kaal BV|<null>|<null>|<null>||||NL|<null>|<null>|<null>"},
      // A country as the CRM writes it; an empty telephone is a value.
      {"3", abroad, "Fremd GmbH|<null>||<null>||||Germany|<null>|<null>|<null>"},
  };
  // 35 characters: what the audit file carries.
  const std::regex relation_id("rel_[0-9a-f]{31}");
  // A random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex mapping_id("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const Case& c : cases) {
    EXPECT_EQ(upsert(c.record), UpsertOutcome::Created) << c.external_id;
    const std::string id = linked(c.external_id);
    // regex_match must cover the whole text, so a longer id or the "<no row>" of a missing link
    // fails here too.
    EXPECT_TRUE(std::regex_match(id, relation_id)) << id;
    EXPECT_EQ(columns(id), c.columns);
    const std::string map_id = text(
        "SELECT id FROM relation_external_mappings WHERE external_id = ?1", {Value(c.external_id)});
    EXPECT_TRUE(std::regex_match(map_id, mapping_id)) << map_id;
    // One time stamp, RFC 3339, in every time column the call wrote.
    const std::string stamp = text("SELECT created_at FROM relations WHERE id = ?1", {Value(id)});
    EXPECT_TRUE(core::Timestamp::parse_rfc3339(stamp)) << stamp;
    // RFC 3339 also allows "Z" and other offsets, so parsing alone would not show that the stamp
    // is written in UTC in this one form.
    EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
    // Joining the two columns checks both in one query: each must equal the stamp, and a NULL in
    // either would spoil the whole text.
    EXPECT_EQ(text("SELECT updated_at || created_at FROM relations WHERE id = ?1", {Value(id)}),
              stamp + stamp);
    EXPECT_EQ(text("SELECT last_synced_at || created_at || integration_id FROM "
                   "relation_external_mappings WHERE relation_id = ?1",
                   {Value(id)}),
              stamp + stamp + "int-1");
    // The details are compared as text, so the order of the keys and the absence of spaces count.
    // For record 1 this is {"source":"hubspot","external_id":"1","integration_id":"int-1"}.
    EXPECT_EQ(text("SELECT details FROM audit_log WHERE action = 'crm_sync_create' AND "
                   "entity_id = ?1",
                   {Value(id)}),
              R"({"source":"hubspot","external_id":")" + c.external_id +
                  R"(","integration_id":"int-1"})");
  }
  EXPECT_EQ(relations(), 3);
  EXPECT_EQ(mappings(), 3);
  EXPECT_EQ(audits("crm_sync_create"), 3);
}

TEST_F(CrmUpsertTest, ALaterRecordUpdatesOnlyWhatTheCrmGave) {
  ASSERT_EQ(upsert(full_record("42", "Bouwcentrum Noord BV")), UpsertOutcome::Created);
  const std::string id = linked("42");
  // Fields the CRM knows nothing of stay as a user set them.
  exec("UPDATE relations SET contact = 'J. de Vries', fax = '050-7654321', "
       "updated_at = '2020-01-01T00:00:00+00:00' WHERE id = ?1",
       {Value(id)});
  // An old stamp no call can produce, so that any later value proves the upsert touched the
  // cross-reference.
  exec("UPDATE relation_external_mappings SET last_synced_at = '2020-01-01T00:00:00+00:00'");

  // The columns are the whole row expected after the step, so a field changed by mistake shows as
  // clearly as one not changed.
  struct Step {
    std::string label;
    CrmRelation record;
    UpsertOutcome outcome;
    std::string columns;
  };
  CrmRelation name_only;
  name_only.external_id = "42";
  name_only.name = "Bouwcentrum Noord B.V.";
  // Copied from name_only, so website and email go from not given to given and empty; that alone
  // is what makes this step an update.
  CrmRelation emptied = name_only;
  emptied.website = "";
  emptied.email = "";
  // Email and website are already empty in the stored row by this step, so the city is the only
  // real change; the empty name must not count as one.
  CrmRelation no_name = emptied;
  no_name.name = "";
  no_name.city = "Haren";
  // Differs from the record before it only in three spaces for a name. As the city is stored by
  // then, nothing is left to write.
  CrmRelation blank_name = no_name;
  blank_name.name = "   ";
  // The steps run on one relation and each starts from the row the previous one left, so their
  // order is part of the expected columns.
  const std::vector<Step> steps = {
      {"only a name", name_only, UpsertOutcome::Updated,
       "Bouwcentrum Noord B.V.|info@noord.nl|050-1234567|noord.nl|Grote Markt 1|Groningen|9711 "
       "LV|NL|NL001234567B01|J. de Vries|050-7654321"},
      {"the same again", name_only, UpsertOutcome::Unchanged,
       "Bouwcentrum Noord B.V.|info@noord.nl|050-1234567|noord.nl|Grote Markt 1|Groningen|9711 "
       "LV|NL|NL001234567B01|J. de Vries|050-7654321"},
      {"empty texts replace", emptied, UpsertOutcome::Updated,
       "Bouwcentrum Noord B.V.||050-1234567||Grote Markt 1|Groningen|9711 "
       "LV|NL|NL001234567B01|J. de Vries|050-7654321"},
      {"an empty name keeps the stored one", no_name, UpsertOutcome::Updated,
       "Bouwcentrum Noord B.V.||050-1234567||Grote Markt 1|Haren|9711 "
       "LV|NL|NL001234567B01|J. de Vries|050-7654321"},
      {"so does a blank one", blank_name, UpsertOutcome::Unchanged,
       "Bouwcentrum Noord B.V.||050-1234567||Grote Markt 1|Haren|9711 "
       "LV|NL|NL001234567B01|J. de Vries|050-7654321"},
  };
  // Runs along with the audit log: it rises on the three Updated steps and must stay put on the
  // two Unchanged ones.
  std::int64_t updates = 0;
  for (const Step& s : steps) {
    const std::string before = text("SELECT updated_at FROM relations WHERE id = ?1", {Value(id)});
    EXPECT_EQ(upsert(s.record), s.outcome) << s.label;
    EXPECT_EQ(columns(id), s.columns) << s.label;
    const std::string after = text("SELECT updated_at FROM relations WHERE id = ?1", {Value(id)});
    const std::string synced = text("SELECT last_synced_at FROM relation_external_mappings");
    // Holds for Unchanged steps as well: a record that brings nothing new still counts as seen,
    // and only the cross-reference's sync time moves.
    EXPECT_NE(synced, "2020-01-01T00:00:00+00:00") << s.label;
    if (s.outcome == UpsertOutcome::Updated) {
      ++updates;
      // One call uses one time stamp for the relation and its cross-reference, so the two are
      // equal to the last character.
      EXPECT_EQ(after, synced) << s.label;
      // From the second update on, the earlier stamp was written in this same loop, so two calls
      // shortly after each other must still get different stamps.
      EXPECT_NE(after, before) << s.label;
    } else {
      EXPECT_EQ(after, before) << s.label;
    }
    EXPECT_EQ(audits("crm_sync_update"), updates) << s.label;
    // Put back after each step, otherwise the first sync's stamp would satisfy the check for all
    // the steps after it.
    exec("UPDATE relation_external_mappings SET last_synced_at = '2020-01-01T00:00:00+00:00'");
  }
  EXPECT_EQ(relations(), 1);
  EXPECT_EQ(mappings(), 1);
}

TEST_F(CrmUpsertTest, ACrossReferenceWithoutItsRelationCreatesNothing) {
  ASSERT_EQ(upsert(full_record("7", "Verdwenen BV")), UpsertOutcome::Created);
  const std::string id = linked("7");
  // A cross-reference that outlived its relation (written without the
  // foreign-key cascade, as a restored older file can hold).
  exec("PRAGMA foreign_keys = OFF");
  // With foreign keys enforced, this delete would take the cross-reference along and the case
  // under test could not arise.
  exec("DELETE FROM relations WHERE id = ?1", {Value(id)});
  // The setting belongs to the connection and would otherwise stay off for the deletion through
  // the service further down.
  exec("PRAGMA foreign_keys = ON");
  exec("UPDATE relation_external_mappings SET last_synced_at = '2020-01-01T00:00:00+00:00'");
  // Run twice to show that meeting the dangling link does not repair, remove or replace it, so the
  // next sync gets the same answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(upsert(full_record("7", "Verdwenen BV")), UpsertOutcome::RelationMissing);
    EXPECT_EQ(relations(), 0);
    EXPECT_EQ(linked("7"), id);
  }
  // The sync time moves on even though no relation was found, while no update is audited.
  EXPECT_NE(text("SELECT last_synced_at FROM relation_external_mappings"),
            "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(audits("crm_sync_update"), 0);

  // Deleted through the relations service, the cross-reference goes with
  // it: the record is unknown again and links afresh, once.
  ASSERT_EQ(upsert(full_record("8", "Weg BV")), UpsertOutcome::Created);
  ASSERT_TRUE(storage::delete_relation(db(), "default", linked("8")));
  EXPECT_EQ(linked("8"), "<no row>");
  // Created, not RelationMissing: what decides is whether a cross-reference is still there, and
  // here it went with the relation.
  EXPECT_EQ(upsert(full_record("8", "Weg BV")), UpsertOutcome::Created);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE name = 'Weg BV'"), 1);
}

TEST_F(CrmUpsertTest, RelationsMadeUnderTheEarlierLongerIdStayTheRecords) {
  // Earlier versions gave a record "rel_" and 32 hex digits of the same key.
  const auto earlier_id = [](const std::string& external_id) {
    // The explicit length of 20 is needed because the text holds NUL separators: 3 + 1 + 7 + 1 + 7
    // + 1. Without it the string would end after "crm" and the hash would be that of another key.
    return "rel_" +
           core::sha256_hex(std::string("crm\0default\0hubspot\0", 20) + external_id).substr(0, 32);
  };
  // Writes the rows straight into the tables, since the upsert now gives shorter ids. The name
  // 'Oud BV' and the empty address differ from full_record, so the upsert has something to change.
  const auto store_earlier = [&](const std::string& external_id, bool linked_too) {
    const std::string id = earlier_id(external_id);
    exec("INSERT INTO relations (company_id, id, name, tax_registration_country, "
         "street_address_street, street_address_city, street_address_postal_code, "
         "street_address_country) VALUES ('default', ?1, 'Oud BV', 'NL', '', '', '', 'NL')",
         {Value(id)});
    if (linked_too) {
      exec("INSERT INTO relation_external_mappings (id, company_id, relation_id, source, "
           "external_id, integration_id, last_synced_at, created_at) VALUES (?1, 'default', ?2, "
           "'hubspot', ?3, 'int-1', '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')",
           {Value("map-" + external_id), Value(id), Value(external_id)});
    }
    return id;
  };
  // Linked: updated in place. Made by a creation held and approved, not yet
  // linked: found under its earlier id and linked, never made twice.
  for (const bool linked_too : {true, false}) {
    const std::string external_id = linked_too ? "61" : "62";
    const std::string id = store_earlier(external_id, linked_too);
    // "rel_" and 32 digits make 36 characters, one more than the ids a new record gets, so this
    // row cannot be mistaken for one the upsert made.
    ASSERT_EQ(id.size(), 36u);
    // Updated in both rounds: for 61 the link leads to the relation, for 62 the upsert has to find
    // it by the earlier id and add the link itself.
    EXPECT_EQ(upsert(full_record(external_id, "Nieuw BV")), UpsertOutcome::Updated)
        << external_id;
    EXPECT_EQ(linked(external_id), id);
    EXPECT_EQ(text("SELECT name FROM relations WHERE id = ?1", {Value(id)}), "Nieuw BV");
  }
  // One per round, both stored by hand; a third would mean the upsert had missed an earlier id and
  // made a relation of its own.
  EXPECT_EQ(relations(), 2);
}

TEST_F(CrmUpsertTest, OneOutsideIdUnderTwoSourcesOrTwoCompaniesIsTwoRelations) {
  // The company has to exist first: an upsert for an unknown one fails with a storage error.
  add_company("acme", "Acme BV");
  EXPECT_EQ(upsert(full_record("42", "Noord")), UpsertOutcome::Created);
  EXPECT_EQ(upsert(full_record("42", "Noord"), "pipedrive"), UpsertOutcome::Created);
  EXPECT_EQ(upsert(full_record("42", "Noord"), "hubspot", "acme"), UpsertOutcome::Created);
  // Coming back under the second source finds that source's own link, neither making a fourth
  // relation nor touching the first.
  EXPECT_EQ(upsert(full_record("42", "Noord"), "pipedrive"), UpsertOutcome::Unchanged);
  EXPECT_EQ(relations(), 3);
  // Counting distinct relations shows that the three links do not share one, which the number of
  // cross-references alone would not.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT relation_id) FROM relation_external_mappings"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_external_mappings WHERE company_id = 'acme'"), 1);
}

TEST_F(CrmUpsertTest, ARecordWithoutANameIsNotCreated) {
  // A space and a tab are as good as no name, so the check looks past white space and not just at
  // the length.
  for (const std::string name : {"", " \t"}) {
    CrmRelation r;
    r.external_id = "9";
    r.name = name;
    EXPECT_EQ(upsert(r), UpsertOutcome::Refused);
  }
  EXPECT_EQ(relations(), 0);
  EXPECT_EQ(mappings(), 0);
  EXPECT_EQ(audits("crm_sync_create"), 0);

  // A linked relation whose stored name the rules refuse (written before
  // they applied) is left for a user; the record counts as skipped.
  ASSERT_EQ(upsert(full_record("10", "Later leeg")), UpsertOutcome::Created);
  // No WHERE is needed, as record 10 is the only relation at this point. Writing by SQL passes by
  // the name rules the upsert applies.
  exec("UPDATE relations SET name = ' '");
  // Gives a city but no name, so the stored blank name would be kept, and with it the whole row is
  // refused.
  CrmRelation moved;
  moved.external_id = "10";
  moved.city = "Haren";
  EXPECT_EQ(upsert(moved), UpsertOutcome::Refused);
  // The city was acceptable by itself, but a refused record is not written in part.
  EXPECT_EQ(text("SELECT street_address_city FROM relations"), "Groningen");
  moved.name = "Weer een naam";
  // A usable name lifts the refusal, and the city that was turned down before is now written with
  // it.
  EXPECT_EQ(upsert(moved), UpsertOutcome::Updated);
  EXPECT_EQ(text("SELECT name || '|' || street_address_city FROM relations"), "Weer een naam|Haren");
}

TEST_F(CrmUpsertTest, TheApprovalStepHoldsOrRefusesAChange) {
  ASSERT_EQ(upsert(full_record("1", "Bestaand BV")), UpsertOutcome::Created);
  const std::string id = linked("1");
  const std::string before = columns(id);
  // Installed only after the first upsert, so that relation exists without approval and its
  // creation is the one audited write the test expects later.
  approvals::install_entity_step();
  exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, "
       "approver_group_id) VALUES ('hold-relations', 'default', 'Relaties', "
       "'{\"type\":\"entity_change\",\"entity_type\":\"relation\",\"operation\":\"any\"}', 'hard', 1, 'g-approvers')");

  EXPECT_EQ(upsert(full_record("1", "Gewijzigd BV")), UpsertOutcome::Held);
  EXPECT_EQ(columns(id), before);
  EXPECT_EQ(upsert(full_record("2", "Nieuw BV")), UpsertOutcome::Held);
  EXPECT_EQ(relations(), 1);
  EXPECT_EQ(mappings(), 1);
  // The inner query sorts by operation, which puts create before update in the joined text. A held
  // creation has no entity id yet, shown as '-', while the update carries the id of the linked
  // relation.
  EXPECT_EQ(text("SELECT group_concat(operation || ':' || IFNULL(entity_id, '-') || ':' || status, "
                 "',') FROM (SELECT * FROM pending_changes ORDER BY operation)"),
            "create:-:pending,update:" + id + ":pending");
  EXPECT_NE(text("SELECT payload_json FROM pending_changes WHERE operation = 'update'")
                .find("Gewijzigd BV"),
            std::string::npos);
  // The single entry is the creation from before the step was installed; holding a change audits
  // neither a create nor an update.
  EXPECT_EQ(audits("crm_sync_update") + audits("crm_sync_create"), 1);

  // The next sync meets the same records: their changes wait already and
  // are not asked for again.
  EXPECT_EQ(upsert(full_record("1", "Gewijzigd BV")), UpsertOutcome::Held);
  EXPECT_EQ(upsert(full_record("2", "Nieuw BV")), UpsertOutcome::Held);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 2);

  // The creation approved and carried out: the sync after links the
  // relation it made instead of making another.
  const std::string create_id =
      text("SELECT id FROM pending_changes WHERE operation = 'create'");
  auto change = approvals::load_pending_change(db(), "default", create_id);
  // Two levels are checked: that the load succeeded, and that it found a change with this id. Both
  // must hold before the double dereference below.
  ASSERT_TRUE(change && *change);
  auto applied = approvals::apply_pending_change(db(), **change);
  ASSERT_TRUE(applied) << applied.error();
  // The status is set by hand, so that the upserts below do not meet the creation as one still
  // waiting.
  exec("UPDATE pending_changes SET status = 'applied' WHERE id = ?1", {Value(create_id)});
  EXPECT_EQ(relations(), 2);
  // Unchanged although the link is written here: the relation made by the approval already equals
  // the record. The second call then goes by that link.
  EXPECT_EQ(upsert(full_record("2", "Nieuw BV")), UpsertOutcome::Unchanged);
  EXPECT_EQ(upsert(full_record("2", "Nieuw BV")), UpsertOutcome::Unchanged);
  EXPECT_EQ(relations(), 2);
  EXPECT_EQ(mappings(), 2);
  EXPECT_EQ(text("SELECT name FROM relations WHERE id = ?1", {Value(linked("2"))}), "Nieuw BV");

  // A step that cannot run refuses: nothing is written.
  approvals::set_entity_approval_step(
      [](storage::Pool&, const approvals::EntityChangeRequest&) {
        // Both forms of the step, the one given a pool and the one given a connection, fail alike,
        // so the result does not depend on which the upsert calls.
        return approvals::EntityApprovalOutcome::failed("rules unreadable");
      },
      [](storage::Connection&, const approvals::EntityChangeRequest&) {
        return approvals::EntityApprovalOutcome::failed("rules unreadable");
      });
  auto refused = upsert_crm_relation(*pool(), "default", "int-1", "hubspot",
                                     full_record("3", "Nog een BV"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IntegrationError::Kind::Storage);
  // The step's own message is passed on behind a fixed prefix, so a failed step stays
  // distinguishable from a change that was held or refused.
  EXPECT_EQ(refused.error().detail, "approval step failed: rules unreadable");
  EXPECT_EQ(relations(), 2);
}

// An approver rejected the change: the syncs after bring the same records
// and ask (and tell the approvers) nothing again; a record changed in the
// CRM since is asked for anew.
TEST_F(CrmUpsertTest, ARejectedChangeIsNotAskedAgainUntilTheRecordChanges) {
  ASSERT_EQ(upsert(full_record("1", "Bestaand BV")), UpsertOutcome::Created);
  approvals::install_entity_step();
  exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, "
       "approver_group_id) VALUES ('hold-relations', 'default', 'Relaties', "
       "'{\"type\":\"entity_change\",\"entity_type\":\"relation\",\"operation\":\"any\"}', "
       "'hard', 1, 'g-approvers')");
  EXPECT_EQ(upsert(full_record("1", "Gewijzigd BV")), UpsertOutcome::Held);
  EXPECT_EQ(upsert(full_record("2", "Nieuw BV")), UpsertOutcome::Held);
  // Rejects the update and the creation together, as these are the only two changes in the table.
  exec("UPDATE pending_changes SET status = 'rejected'");
  // Taken as a starting figure instead of a fixed number: what matters is that the runs below add
  // none.
  const std::int64_t requests = count("SELECT COUNT(*) FROM approval_requests");

  // The second run shows that answering Rejected leaves the earlier decision in place for the sync
  // after it.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(upsert(full_record("1", "Gewijzigd BV")), UpsertOutcome::Rejected);
    EXPECT_EQ(upsert(full_record("2", "Nieuw BV")), UpsertOutcome::Rejected);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), requests);
  EXPECT_EQ(relations(), 1);

  // Only the name differs from the rejected record; a new content is enough to ask again, for the
  // update and for the creation alike.
  EXPECT_EQ(upsert(full_record("1", "Weer gewijzigd BV")), UpsertOutcome::Held);
  EXPECT_EQ(upsert(full_record("2", "Nieuw BV Holding")), UpsertOutcome::Held);
  // Filtered on status because the two rejected changes stay in the table beside the two new ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE status = 'pending'"), 2);
}

TEST_F(CrmUpsertTest, AFailedWriteKeepsNothingOfTheRecord) {
  // The trigger lets the relation be written and then fails the cross-reference. RAISE(ABORT)
  // undoes only the failing statement, so the relation disappears only if the upsert rolls back
  // its whole transaction.
  exec("CREATE TRIGGER refuse_mapping BEFORE INSERT ON relation_external_mappings "
       "WHEN NEW.external_id = 'boom' BEGIN SELECT RAISE(ABORT, 'mapping refused'); END");
  auto failed =
      upsert_crm_relation(*pool(), "default", "int-1", "hubspot", full_record("boom", "Boem BV"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IntegrationError::Kind::Storage);
  EXPECT_NE(failed.error().detail.find("mapping refused"), std::string::npos);
  // The relation went back with its cross-reference, so a later sync makes one.
  EXPECT_EQ(relations(), 0);
  // The audit entry belongs to the same transaction, so the log does not tell of a relation that
  // was never kept.
  EXPECT_EQ(audits("crm_sync_create"), 0);

  // Here the failure comes from the company, which does not exist, and again neither table keeps a
  // row.
  auto unknown =
      upsert_crm_relation(*pool(), "nobody", "int-1", "hubspot", full_record("5", "Niemand BV"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, IntegrationError::Kind::Storage);
  EXPECT_EQ(relations(), 0);
  EXPECT_EQ(mappings(), 0);
}

TEST_F(CrmUpsertTest, TwoWritersAtOnceLinkARecordOnce) {
  constexpr int kRecords = 40;
  std::vector<std::thread> writers;
  // Each thread counts in its own element, so no lock is needed; the vector itself is never
  // resized while they run.
  std::vector<int> failures(4, 0);
  for (int w = 0; w < 4; ++w) {
    // The number w is captured by value, as the loop changes it while threads start. The rest is
    // captured by reference, which holds because all threads are joined before the test ends.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRecords; ++i) {
        // All four writers go through the same 40 outside ids in the same order, so they collide
        // as often as possible. The integration id differs per writer but is no part of what makes
        // a record the same.
        auto outcome = upsert_crm_relation(*pool(), "default", "int-" + std::to_string(w),
                                           "hubspot", full_record(std::to_string(i), "Rel " + std::to_string(i)));
        if (!outcome) ++failures[w];
      }
    });
  }
  // The counts may be read only once every writer has finished.
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(relations(), kRecords);
  EXPECT_EQ(mappings(), kRecords);
  // Of the 160 calls just 40 may report a creation in the audit log; the others must have found
  // the relation already there.
  EXPECT_EQ(audits("crm_sync_create"), kRecords);
}

TEST(CrmUpsertCount, ProcessedAndSkipped) {
  SyncOutcome totals;
  // Created is listed twice, so eight calls cover seven outcomes. The totals below, 4 and 4, add
  // up to those eight calls.
  for (UpsertOutcome o : {UpsertOutcome::Created, UpsertOutcome::Updated, UpsertOutcome::Unchanged,
                          UpsertOutcome::RelationMissing, UpsertOutcome::Held,
                          UpsertOutcome::Refused, UpsertOutcome::Rejected,
                          UpsertOutcome::Created}) {
    count_upsert(o, totals);
  }
  EXPECT_EQ(totals.events_processed, 4U);
  EXPECT_EQ(totals.events_skipped, 4U);
}

}  // namespace
}  // namespace tallvane::integrations::crm
