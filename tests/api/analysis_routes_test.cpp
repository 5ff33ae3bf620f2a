// The analysis routes through the server: cost centres and projects with a
// sub-project, lines tagged one by one and in batches and read back, the
// usage counts, deletes refused while tags use them, a batch with one bad
// item storing nothing, updates of unknown ids and blank codes refused, the
// readers' three states and refusals, and the keys: tagging needs
// `booking.update`, the set-up `analysis.manage`.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json_write.hpp"
#include "support/dutch_books.hpp"

namespace tallvane::api::testing {
namespace {

using Json = core::json::Json;

// Prefix of the routes under test. `post` puts it in front of its path, so the POST cases give a
// path from the next slash on; the GET requests go through `as` and write the prefix out
// themselves.
const std::string kAnalysis = "/api/v1/analysis";

// Three sessions carry the permission cases: admin_ sets up dimensions and values, tagger_ has the
// role `Api` and klant_ the role `Klant`, both in company `default`. The two transaction ids come
// from the booked year of that company, so the tests add tags but no bookings of their own.
class AnalysisRoutesTest : public ApiTest {
 protected:
  // Books, users and sessions are written straight to the database, and the two ids looked up,
  // before start(). After that the tests work over HTTP and use the database just to count rows.
  void SetUp() override {
    ApiTest::SetUp();
    tallvane::testing::book_a_dutch_year(db(), "default");
    // A fatal assertion in a helper returns from that helper alone, so SetUp has to look for it
    // and stop; otherwise it would go on to look up ids in half-filled books.
    if (HasFatalFailure()) return;
    admin_ = tallvane::testing::add_admin_session(db());
    add_user("koppeling", {{"default", "Api"}}, {"default"});
    tagger_ = add_session("koppeling");
    add_user("klant", {{"default", "Klant"}}, {"default"});
    klant_ = add_session("klant");
    // The count helper serves here to read one number, the lowest transaction id. The next query
    // takes the lowest id above it, so the ids need not be consecutive: with 5, 9 and 12 the pair
    // is 5 and 9.
    first_tx_ = count("SELECT MIN(id) FROM transactions WHERE company_id = 'default'");
    second_tx_ = count("SELECT MIN(id) FROM transactions WHERE company_id = 'default' AND id > ?1",
                       {first_tx_});
    start();
  }

  // Parsing with exceptions off turns a body that is not JSON into a discarded value, for which
  // is_object() is false; `create` relies on that.
  static Json json_of(const http::ClientResponse& r) { return Json::parse(r.body, nullptr, false); }

  http::ClientResponse post(const std::string& token, const std::string& path,
                            const std::string& body) {
    return as(token, "POST", kAnalysis + path, body);
  }
  // Posts as the admin and hands back the new id. A refusal is reported here with its body but
  // does not stop the test, which runs on with an empty id, so the first failure in the output is
  // the one to read.
  std::string create(const std::string& path, const Json& body) {
    auto r = post(admin_, path, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = json_of(r);
    return j.is_object() ? j.value("id", "") : "";
  }
  // Gives JSON text instead of a Json value, because the callers send it alone as a body and also
  // splice it between commas into a `tags` array.
  std::string tag_item(std::int64_t tx, std::int64_t line, const std::string& dim,
                       const std::string& value) {
    return Json{
        {"transaction_id", tx}, {"line_nr", line}, {"dimension_id", dim}, {"value_id", value}}
        .dump();
  }
  // Counts the whole table, without a filter on company or transaction, so a tag stored in the
  // wrong place shows up as well.
  std::int64_t tag_rows() { return count("SELECT COUNT(*) FROM transaction_line_analysis"); }

  std::string admin_;
  std::string tagger_;
  std::string klant_;
  std::int64_t first_tx_ = 0;
  std::int64_t second_tx_ = 0;
};

// The steps build on each other: the four tags made here give the usage counts, block the deletes,
// and one of them has to be taken off again before its value can go.
TEST_F(AnalysisRoutesTest, CostCentresAndProjectsTaggedCountedAndRead) {
  // The code is sent with spaces around it and read back below as `KP`, which shows that it is
  // trimmed before it is stored; ` WEB ` does the same for values.
  auto created = post(admin_, "/dimensions",
                      R"({"code":"  KP  ","name":"Kostenplaats","icon":"K","sort_order":1})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string kp = json_of(created)["id"];
  EXPECT_EQ(created.body, R"({"id":")" + kp + R"(","status":"created"})");
  // No icon and no active flag are sent for this dimension; the list below must give null for the
  // first and true for the second.
  const std::string prj =
      create("/dimensions", Json{{"code", "PRJ"}, {"name", "Project"}, {"sort_order", 2}});
  const std::string verkoop =
      create("/values", Json{{"dimension_id", kp}, {"code", "VERKOOP"}, {"name", "Verkoop"}});
  const std::string web = create("/values", Json{{"dimension_id", prj},
                                                 {"code", " WEB "},
                                                 {"name", "Website"},
                                                 {"budget_amount", "1250.50"}});
  const std::string web_fe = create(
      "/values",
      Json{{"dimension_id", prj}, {"code", "WEB-FE"}, {"name", "Front-end"}, {"parent_id", web}});

  Json dims = json_of(as(admin_, "GET", kAnalysis + "/dimensions"));
  ASSERT_EQ(dims["items"].size(), 2u) << dims.dump();
  EXPECT_EQ(dims["items"][0]["code"], "KP");
  EXPECT_EQ(dims["items"][0]["icon"], "K");
  EXPECT_EQ(dims["items"][1]["icon"], nullptr);
  EXPECT_EQ(dims["items"][1]["active"], true);
  Json values = json_of(as(admin_, "GET", kAnalysis + "/values?dimension_id=" + prj));
  ASSERT_EQ(values["items"].size(), 2u) << values.dump();
  EXPECT_EQ(values["items"][0]["code"], "WEB");
  // The budget travels as text both ways, so the trailing zero of 1250.50 survives; as a JSON
  // number it would be lost.
  EXPECT_EQ(values["items"][0]["budget_amount"], "1250.50");
  EXPECT_EQ(values["items"][1]["parent_id"], web);

  auto one = post(tagger_, "/lines/tag", tag_item(first_tx_, 1, kp, verkoop));
  EXPECT_EQ(one.body, R"({"status":"tagged"})");
  auto batch = post(tagger_, "/lines/tag-batch",
                    R"({"tags":[)" + tag_item(first_tx_, 1, prj, web) + "," +
                        tag_item(first_tx_, 2, prj, web_fe) + "," +
                        tag_item(second_tx_, 1, prj, web) + "]}");
  EXPECT_EQ(batch.body, R"({"status":"tagged","count":3})");

  // A parent does not count the lines of its children: WEB has one line in each of two
  // transactions, and the WEB-FE line would make it three lines if it were added in.
  EXPECT_EQ(as(admin_, "GET", kAnalysis + "/usage?value_id=" + web).body,
            R"({"transactions":2,"lines":2})");
  EXPECT_EQ(as(admin_, "GET", kAnalysis + "/usage?value_id=" + web_fe).body,
            R"({"transactions":1,"lines":1})");
  Json by_tx =
      json_of(as(admin_, "GET",
                 kAnalysis + "/lines/by-transaction?transaction_id=" + std::to_string(first_tx_)));
  ASSERT_EQ(by_tx["items"].size(), 3u) << by_tx.dump();
  EXPECT_EQ(by_tx["items"][0].dump(), Json({{"line_nr", 1},
                                            {"dimension_id", kp},
                                            {"dimension_code", "KP"},
                                            {"dimension_name", "Kostenplaats"},
                                            {"dimension_icon", "K"},
                                            {"value_id", verkoop},
                                            {"value_code", "VERKOOP"},
                                            {"value_name", "Verkoop"}})
                                          .dump());
  EXPECT_EQ(by_tx["items"][2]["value_code"], "WEB-FE");
  Json line =
      json_of(as(admin_, "GET",
                 kAnalysis + "/lines?transaction_id=+" + std::to_string(first_tx_) + "&line_nr=1"));
  ASSERT_EQ(line["items"].size(), 2u) << line.dump();
  // For a dimension without an icon this reader leaves `dimension_icon` out, where the list of
  // dimensions gives null. Comparing the whole dump catches a null that slips in.
  EXPECT_EQ(line["items"][1].dump(), Json({{"dimension_id", prj},
                                           {"dimension_code", "PRJ"},
                                           {"dimension_name", "Project"},
                                           {"value_id", web},
                                           {"value_code", "WEB"},
                                           {"value_name", "Website"}})
                                         .dump());

  // In use: neither the value nor its dimension goes.
  auto value_in_use = post(admin_, "/values/delete", Json{{"id", web}}.dump());
  EXPECT_EQ(value_in_use.status, 400);
  EXPECT_EQ(json_of(value_in_use)["error_key"], "error.analysis.value.in_use");
  // The payload may also come as an array of its fields in order, here with the id alone. The
  // dimension is refused with the general reference error, the value above with a key of its own.
  auto dim_in_use = post(admin_, "/dimensions/delete", "[\"" + prj + "\"]");
  EXPECT_EQ(dim_in_use.status, 400);
  EXPECT_EQ(json_of(dim_in_use)["error_key"], "error.invalid_reference");
  // The refused deletes must leave the three values and the four tags as they were.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_values"), 3);
  EXPECT_EQ(tag_rows(), 4);

  // Untagging names the line and the dimension, not the value. It removes the one use of WEB-FE,
  // so the delete that follows succeeds and a second delete finds nothing.
  auto untagged =
      post(tagger_, "/lines/untag",
           Json{{"transaction_id", first_tx_}, {"line_nr", 2}, {"dimension_id", prj}}.dump());
  EXPECT_EQ(untagged.body, R"({"status":"untagged"})");
  EXPECT_EQ(post(admin_, "/values/delete", Json{{"id", web_fe}}.dump()).body,
            R"({"status":"deleted"})");
  auto gone = post(admin_, "/values/delete", Json{{"id", web_fe}}.dump());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json_of(gone)["error_params"], Json({{"entity", "AnalysisValue"}, {"id", web_fe}}));
}

TEST_F(AnalysisRoutesTest, ABadItemStoresNothingOfItsBatch) {
  const std::string kp = create("/dimensions", Json{{"code", "KP"}, {"name", "Kostenplaats"}});
  const std::string prj = create("/dimensions", Json{{"code", "PRJ"}, {"name", "Project"}});
  const std::string verkoop =
      create("/values", Json{{"dimension_id", kp}, {"code", "VERKOOP"}, {"name", "Verkoop"}});
  const std::string web =
      create("/values", Json{{"dimension_id", prj}, {"code", "WEB"}, {"name", "Website"}});
  const std::int64_t lines = count(
      "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND "
      "transaction_id = ?1",
      {first_tx_});
  // Two valid tags stand before the bad one in every batch, so a count of zero shows that items
  // already accepted were not kept.
  const std::string good =
      tag_item(first_tx_, 1, kp, verkoop) + "," + tag_item(first_tx_, 2, prj, web) + ",";
  // One fault per item: a value of PRJ given under KP, a line number one above the number of
  // lines, a transaction id far beyond the first, and a dimension that does not exist.
  for (const std::string& bad :
       {tag_item(first_tx_, 1, kp, web), tag_item(first_tx_, lines + 1, kp, verkoop),
        tag_item(first_tx_ + 100000, 1, kp, verkoop), tag_item(first_tx_, 1, "dim_none", web)}) {
    auto r = post(tagger_, "/lines/tag-batch", R"({"tags":[)" + good + bad + "]}");
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
    EXPECT_EQ(json_of(r)["error_key"], "error.invalid_reference") << bad;
    // The same item must be refused on its own too. The row count after it covers both requests,
    // and runs in every round so that a leftover is blamed on the right item.
    auto single = post(tagger_, "/lines/tag", bad);
    EXPECT_EQ(single.status, 400) << bad << ": " << single.body;
    EXPECT_EQ(tag_rows(), 0) << bad;
  }
  // An empty batch is accepted as nothing to do, not refused.
  EXPECT_EQ(post(tagger_, "/lines/tag-batch", R"({"tags":[]})").body,
            R"({"status":"tagged","count":0})");
}

TEST_F(AnalysisRoutesTest, TaggingNeedsBookingUpdateAndTheSetUpAnalysisManage) {
  const std::string kp = create("/dimensions", Json{{"code", "KP"}, {"name", "Kostenplaats"}});
  const std::string verkoop =
      create("/values", Json{{"dimension_id", kp}, {"code", "VERKOOP"}, {"name", "Verkoop"}});
  const std::string tag = tag_item(first_tx_, 1, kp, verkoop);

  struct Case {
    std::string who, token, path, body;
    int status;
  };
  // Order matters: the tagger's tag goes in first, so the refused untag at the end has a row it
  // could have removed. The final count of 1 depends on that.
  for (const Case& c : {
           Case{"tagger", tagger_, "/lines/tag", tag, 200},
           Case{"tagger", tagger_, "/dimensions", R"({"code":"X","name":"X"})", 400},
           Case{"tagger", tagger_, "/dimensions/update", R"({"id":")" + kp + R"(","name":"X"})",
                400},
           Case{"tagger", tagger_, "/values",
                R"({"dimension_id":")" + kp + R"(","code":"X","name":"X"})", 400},
           Case{"tagger", tagger_, "/values/delete", R"({"id":")" + verkoop + R"("})", 400},
           Case{"klant", klant_, "/lines/tag", tag, 400},
           Case{"klant", klant_, "/lines/untag",
                R"({"transaction_id":)" + std::to_string(first_tx_) +
                    R"(,"line_nr":1,"dimension_id":")" + kp + R"("})",
                400},
       }) {
    auto r = post(c.token, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.path << ": " << r.body;
    // A missing permission answers 400, not 403, so the status alone could hide a bad payload; the
    // error key tells them apart.
    if (c.status == 400) {
      EXPECT_EQ(json_of(r)["error_key"], "error.permission_denied") << c.path;
    }
  }
  EXPECT_EQ(tag_rows(), 1);
  // One dimension still under its old name plus one value makes 2: the refused rename, the refused
  // new value and the refused delete changed nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_dimensions WHERE name = 'Kostenplaats'") +
                count("SELECT COUNT(*) FROM analysis_values"),
            2);
  // The reads need no key.
  EXPECT_EQ(json_of(as(tagger_, "GET", kAnalysis + "/dimensions"))["items"].size(), 1u);
}

TEST_F(AnalysisRoutesTest, UpdatesOfUnknownIdsAndBlankCodesAreRefused) {
  const std::string kp = create(
      "/dimensions", Json{{"code", "KP"}, {"name", "Kostenplaats"}, {"description", "Afdelingen"}});
  const std::string verkoop = create("/values", Json{{"dimension_id", kp},
                                                     {"code", "VERKOOP"},
                                                     {"name", "Verkoop"},
                                                     {"end_date", "2026-12-31"}});
  struct Case {
    std::string path, body;
    int status;
    std::string key;
  };
  // Blank means empty after trimming: two spaces, an empty text and a space with a tab are all
  // refused. An unknown status gets past the reader and is refused as a failed check constraint,
  // with 400 instead of 422.
  for (const Case& c : {
           Case{"/dimensions/update", R"({"id":"dim_none","name":"X"})", 404, "error.not_found"},
           Case{"/values/update", R"(["av_none"])", 404, "error.not_found"},
           Case{"/dimensions/update", R"({"id":")" + kp + R"(","code":"  "})", 400,
                "error.analysis.dimension.code_or_name_empty"},
           Case{"/values/update", R"({"id":")" + verkoop + R"(","name":""})", 400,
                "error.analysis.value.code_or_name_empty"},
           Case{"/values", R"({"dimension_id":")" + kp + R"(","code":"X","name":" \t"})", 400,
                "error.analysis.value.code_or_name_empty"},
           Case{"/values/update", R"({"id":")" + verkoop + R"(","status":"weg"})", 400,
                "error.check_constraint"},
       }) {
    auto r = post(admin_, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(json_of(r)["error_key"], c.key) << c.body;
  }

  // Absent keeps, null clears, a text replaces (trimmed for code and name).
  EXPECT_EQ(post(admin_, "/dimensions/update",
                 R"({"id":")" + kp + R"(","name":" Afdeling ","icon":null})")
                .body,
            R"({"status":"updated"})");
  // The end date was set to 2026-12-31 at creation, so the null read back below comes from this
  // update, while the name it does not mention stays.
  EXPECT_EQ(post(admin_, "/values/update", R"({"id":")" + verkoop + R"(","end_date":null})").status,
            200);
  Json dim = json_of(as(admin_, "GET", kAnalysis + "/dimensions"))["items"][0];
  EXPECT_EQ(dim["name"], "Afdeling");
  EXPECT_EQ(dim["description"], "Afdelingen");
  EXPECT_EQ(dim["icon"], nullptr);
  Json val = json_of(as(admin_, "GET", kAnalysis + "/values"))["items"][0];
  EXPECT_EQ(val["end_date"], nullptr);
  EXPECT_EQ(val["name"], "Verkoop");
}

TEST_F(AnalysisRoutesTest, ReadersRefuseWhatTheirRecordsDoNotHold) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // Faults in the query string answer 400; JSON that parses but does not fit the payload answers
  // 422. An array that is too short names the number of elements expected: the tag has four of
  // five. A number sent as text, "12", is not converted.
  for (const Case& c : {
           Case{"GET", "/values?include_archived=1", "", 400,
                "provided string was not `true` or `false`"},
           Case{"GET", "/usage", "", 400, "missing field `value_id`"},
           Case{"GET", "/lines?transaction_id=12&line_nr=x", "", 400, "Failed to deserialize"},
           Case{"GET", "/lines/by-transaction?transaction_id=1&transaction_id=2", "", 400,
                "duplicate field `transaction_id`"},
           Case{"POST", "/dimensions/delete", "[]", 422, "struct IdPayload with 2 elements"},
           Case{"POST", "/dimensions", R"({"code":"A","name":"B","sort_order":null})", 422,
                "Failed to deserialize the JSON body"},
           Case{"POST", "/lines/tag", R"([null,12,1,"d"])", 422,
                "struct TagPayload with 5 elements"},
           Case{"POST", "/lines/tag-batch",
                R"({"tags":[{"transaction_id":"12","line_nr":1,)"
                R"("dimension_id":"d","value_id":"v"}]})",
                422, "invalid type"},
       }) {
    // An empty body in a case means that none is sent, which is how the GET requests go out.
    auto r = as(admin_, c.method, kAnalysis + c.target,
                c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    // Looks for a fragment, so the rest of the message may change freely.
    EXPECT_NE(r.body.find(c.text), std::string::npos)
        << c.target << " " << c.body << ": " << r.body;
  }
  // The case with a null sort order has a valid code and name, so a reader that let it through
  // would leave a row here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_dimensions"), 0);
  EXPECT_EQ(as(admin_, "PUT", kAnalysis + "/dimensions", "{}").status, 405);
}

}  // namespace
}  // namespace tallvane::api::testing
