// A long write whose undo stopped (it met a row another write changed)
// through the monitor routes: listed with why it stopped and counted in the
// status, refused to a bookkeeper, resolved by an administrator, who gets
// back every row still as the write left it, keeps every row another write
// changed, and finds both in the audit trail and the company writable again.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "long_write_refusal.hpp"
#include "core/json.hpp"
#include "storage/long_write.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

class LongWriteResolveTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    for (const char* key : {"lw_changed", "lw_changed_by_other"}) {
      exec("INSERT INTO settings (company_id, key, value) VALUES ('default', ?1, 'before')",
           {std::string(key)});
    }
    start();
  }

  // A settings write of `company` past the guard: "another write" the
  // undo meets, as a write before the guard existed could be.
  void write_past_the_guard(const std::string& sql) {
    exec("BEGIN IMMEDIATE");
    exec("UPDATE long_writes SET writing = 1");
    exec(sql);
    exec("UPDATE long_writes SET writing = 0");
    exec("COMMIT");
  }

  std::string value_of(const std::string& key) {
    auto row = db().query_one("SELECT value FROM settings WHERE company_id = 'default' AND key = ?1",
                              {key});
    if (!row || !row->has_value()) return "(none)";
    return (*row)->str(0);
  }

  // A new relation of `default` through its route: a write of the company.
  http::ClientResponse book() {
    ++relations_;
    const json relation = {{"company_id", "default"},
                           {"id", "LW" + std::to_string(relations_)},
                           {"name", "Relatie " + std::to_string(relations_)},
                           {"tax_registration_country", "NL"},
                           {"street_address",
                            {{"street", "Markt 1"},
                             {"city", "Utrecht"},
                             {"postal_code", "3511AA"},
                             {"country", "NL"}}},
                           {"bank_accounts", json::array()}};
    return as(boss_, "POST", "/api/v1/relations", relation.dump());
  }

  int relations_ = 0;
  std::string boss_;
  std::string clerk_;
};

TEST_F(LongWriteResolveTest, AStoppedWriteIsListedAndResolvedByAnAdministratorOnly) {
  std::string id;
  {
    // A write of four settings rows, cut off after its slice (as by a crash).
    auto held = pool_->acquire();
    ASSERT_TRUE(held);
    auto write = storage::LongWrite::begin(**held, "default", "csv_import");
    ASSERT_TRUE(write) << write.error().display();
    id = write->id();
    ASSERT_TRUE(write->capture("settings"));
    storage::Connection& c = write->conn();
    ASSERT_TRUE(c.execute("UPDATE settings SET value = 'by the write' WHERE company_id = "
                          "'default' AND key IN ('lw_changed', 'lw_changed_by_other')"));
    ASSERT_TRUE(c.execute("INSERT INTO settings (company_id, key, value) VALUES ('default', "
                          "'lw_inserted', 'new'), ('default', 'lw_inserted_then_edited', 'new')"));
    ASSERT_TRUE(write->pause());
  }
  write_past_the_guard(
      "UPDATE settings SET value = 'other' WHERE company_id = 'default' AND key IN "
      "('lw_changed_by_other', 'lw_inserted_then_edited')");
  // The sweep stops at the first row the other write changed.
  EXPECT_EQ(storage::sweep_long_writes(*pool_), 0u);
  ASSERT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE stopped IS NOT NULL"), 1);
  // A write and a report of the company hear that it stopped, and why: no
  // quick end is promised, an administrator must act.
  const auto refused = book();
  EXPECT_TRUE(refused_by_stopped_long_write(refused, "default")) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["error_params"]["kind"], "csv_import") << refused.body;
  EXPECT_NE(json::parse(refused.body)["error_params"]["stopped"].get<std::string>().find(
                "settings"),
            std::string::npos)
      << refused.body;
  const auto report = as(boss_, "GET", "/api/v1/reports/trial-balance?company_id=default");
  EXPECT_TRUE(refused_by_stopped_long_write(report, "default")) << report.body;

  // Listed and counted, for administrators only.
  EXPECT_EQ(as(clerk_, "GET", "/api/v1/monitor/long-writes").status, 403);
  const auto listed = as(boss_, "GET", "/api/v1/monitor/long-writes");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json entries = json::parse(listed.body);
  ASSERT_EQ(entries.size(), 1u) << listed.body;
  EXPECT_EQ(entries[0]["id"], id);
  EXPECT_EQ(entries[0]["company_id"], "default");
  EXPECT_EQ(entries[0]["kind"], "csv_import");
  EXPECT_FALSE(entries[0]["started_at"].get<std::string>().empty());
  EXPECT_EQ(entries[0]["status"], "stopped");
  EXPECT_NE(entries[0]["stopped_reason"].get<std::string>().find("settings"), std::string::npos)
      << listed.body;
  const auto status = as(boss_, "GET", "/api/v1/monitor/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json::parse(status.body)["long_writes"],
            json({{"registered", 1}, {"stopped", 1}}));

  // Resolved: by an administrator only.
  EXPECT_EQ(as(clerk_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + id).status, 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 1);
  EXPECT_EQ(as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=nope").status, 404);
  const auto resolved = as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + id);
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  const json answer = json::parse(resolved.body);
  EXPECT_EQ(answer["company_id"], "default");
  EXPECT_EQ(answer["rows_set_back"], 2) << resolved.body;
  EXPECT_EQ(answer["rows_kept"], 2) << resolved.body;

  // Each row still as the write left it is set back; each other write's is kept.
  EXPECT_EQ(value_of("lw_changed"), "before");
  EXPECT_EQ(value_of("lw_inserted"), "(none)");
  EXPECT_EQ(value_of("lw_changed_by_other"), "other");
  EXPECT_EQ(value_of("lw_inserted_then_edited"), "other");
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo"), 0);
  auto audit = db().query_one(
      "SELECT user_id, details FROM audit_log WHERE company_id = 'default' AND action = "
      "'long_write_resolved' AND entity_id = ?1",
      {id});
  ASSERT_TRUE(audit && audit->has_value());
  EXPECT_EQ((*audit)->str(0), "boss");
  const json details = json::parse((*audit)->str(1));
  EXPECT_EQ(details["rows_set_back"], 2);
  EXPECT_EQ(details["rows_kept"], 2);
  EXPECT_EQ(details["kept"].size(), 2u) << details.dump();

  // The company takes writes again; a second resolve finds nothing.
  const auto booked = book();
  EXPECT_EQ(booked.status, 200) << booked.body;
  EXPECT_EQ(as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + id).status, 404);
  EXPECT_EQ(json::parse(as(boss_, "GET", "/api/v1/monitor/status").body)["long_writes"],
            json({{"registered", 0}, {"stopped", 0}}));
}

TEST_F(LongWriteResolveTest, AWriteThatIsNotStoppedIsNotResolved) {
  auto held = pool_->acquire();
  ASSERT_TRUE(held);
  auto write = storage::LongWrite::begin(**held, "default", "bulk_edit");
  ASSERT_TRUE(write) << write.error().display();
  ASSERT_TRUE(write->pause());
  const auto listed = as(boss_, "GET", "/api/v1/monitor/long-writes");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json::parse(listed.body)[0]["status"], "running") << listed.body;
  const auto refused = as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + write->id());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["error_key"], "error.long_write.not_stopped");
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 1);
  ASSERT_TRUE(write->resume());
  ASSERT_TRUE(write->finish(nullptr));
}

}  // namespace
}  // namespace tallvane::api::testing
