// The connectors' client and response ladder against a scripted service on
// loopback, the page writer, and a paged payment sync broken mid-feed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "http_client/status.hpp"
#include "integrations/event_writer.hpp"
#include "integrations/provider_catalogue.hpp"
#include "integrations/provider_client.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/sync_run.hpp"
#include "support/fake_provider.hpp"
#include "support/fake_provider_connector.hpp"
#include "support/ledger_fixture.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;
using testing::FakeProvider;
using testing::FakeReply;

TEST(TruncateWithEllipsis, CutsByCharacterNotByte) {
  // One character in two bytes, so two hundred of them take 400 bytes. A cut that counted bytes
  // would shorten that text although it is exactly at the limit.
  const std::string e_acute = "\xC3\xA9";
  std::string two_hundred_e;
  for (int i = 0; i < 200; ++i) two_hundred_e += e_acute;
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // The limit counts the characters kept, and the ellipsis comes on top: 201 letters with a limit
  // of 200 give 200 letters plus the ellipsis. Text at the limit stays as it is, and a limit of 0
  // leaves just the ellipsis for text that is not empty.
  const std::vector<Case> cases = {
      {std::string(200, 'a'), 200, std::string(200, 'a')},
      {std::string(201, 'a'), 200, std::string(200, 'a') + "\xE2\x80\xA6"},
      {two_hundred_e, 200, two_hundred_e},
      {two_hundred_e + e_acute, 200, two_hundred_e + "\xE2\x80\xA6"},
      {"", 200, ""},
      {"abc", 0, "\xE2\x80\xA6"},
      // A stray continuation byte counts as one character and is kept whole.
      {"\x80"
       "bc",
       1, "\x80\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    // A failure prints the length in bytes, which is easier to read than the long texts
    // themselves.
    EXPECT_EQ(truncate_with_ellipsis(c.text, c.max), c.want) << c.text.size();
  }
}

TEST(ProviderClientFactory, GroupTimeOutsAndTestInjections) {
  EXPECT_EQ(provider_timeout(ProviderTimeoutGroup::Standard), std::chrono::seconds(15));
  EXPECT_EQ(provider_timeout(ProviderTimeoutGroup::Extended), std::chrono::seconds(20));
  EXPECT_EQ(provider_timeout(ProviderTimeoutGroup::Soap), std::chrono::seconds(30));

  // A factory without arguments takes the time-out of the group and adds neither a CA file nor
  // fixed host addresses.
  auto plain = ProviderClientFactory{}.build(ProviderTimeoutGroup::Extended, "https://a.example");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->options().timeout, std::chrono::seconds(20));
  EXPECT_EQ(plain->options().user_agent, "Tallvane/0.95.25");
  EXPECT_FALSE(plain->options().extra_ca_file);
  EXPECT_TRUE(plain->options().resolve.empty());
  // A relative path is joined to the base with one slash, though neither part has one here.
  EXPECT_EQ(plain->url_for("methods"), "https://a.example/methods");

  // The three injections are a time-out that replaces that of the group, an extra CA file, and
  // host:port:address entries that point a name at loopback.
  const ProviderClientFactory injected{
      std::chrono::milliseconds(250), "/tmp/ca.pem", {"api.example:443:127.0.0.1"}};
  // Soap would give 30 seconds; the injected 250 milliseconds must win.
  auto test_client = injected.build(ProviderTimeoutGroup::Soap);
  ASSERT_TRUE(test_client);
  EXPECT_EQ(test_client->options().timeout, std::chrono::milliseconds(250));
  // Only an upper bound: connecting may not be allowed more time than the whole request.
  EXPECT_LE(test_client->options().connect_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(test_client->options().extra_ca_file, std::optional<std::string>("/tmp/ca.pem"));
  EXPECT_EQ(test_client->options().resolve, std::vector<std::string>{"api.example:443:127.0.0.1"});
}

// Every rung of the ladder, through the real client. The request carries a
// key in its header and a token in its query; neither may reach a detail.
TEST(ProviderResponseLadder, EachAnswerBecomesItsResultOrError) {
  // Key and token are distinct strings that occur in no expected detail, so finding either one in
  // an error means it leaked from the request or from a quoted body.
  const std::string key = "live_key_7c1e55aa90";
  const std::string query_token = "qtok_41d0c2";
  // The change of letter after 150 characters makes the place of the cut visible. A quoted body
  // keeps 200 characters, which is 150 x and 50 y, and then the ellipsis.
  const std::string long_body = std::string(150, 'x') + std::string(350, 'y');  // 500 characters
  const std::string cut_long = std::string(150, 'x') + std::string(50, 'y') + "\xE2\x80\xA6";
  using K = IntegrationError::Kind;
  struct Case {
    std::string name;
    std::optional<FakeReply> reply;  // none: nobody listens
    bool test_request;
    std::optional<K> kind;  // none: success
    std::string detail;     // exact; with `prefix` only its start
    bool prefix = false;
  };
  // The same 401 has two results: with a refusal text in the call it is InvalidCredentials with
  // that text, without one it is an ordinary Provider error. Expected details name the path as
  // "/items", without its query. The body that is not JSON contains the key, so the parse error
  // must not quote it.
  const std::vector<Case> cases = {
      {"200", FakeReply::json({{"ok", true}}), false, std::nullopt, ""},
      {"299", FakeReply::json({{"ok", true}}, 299), false, std::nullopt, ""},
      {"300", FakeReply::text(300, "elsewhere"), false, K::Provider,
       "Svc /items returned 300 Multiple Choices: elsewhere"},
      {"401 to a test", FakeReply::text(401, "who?"), true, K::InvalidCredentials,
       "Dienst wees de API-key af (401)"},
      {"401 to a list", FakeReply::text(401, "who?"), false, K::Provider,
       "Svc /items returned 401 Unauthorized: who?"},
      {"429", FakeReply::text(429, "slow down"), false, K::Provider,
       "Svc /items returned 429 Too Many Requests: slow down"},
      {"500 with a long body", FakeReply::text(500, long_body), false, K::Provider,
       "Svc /items returned 500 Internal Server Error: " + cut_long},
      {"503 without a body", FakeReply::text(503, ""), false, K::Provider,
       "Svc /items returned 503 Service Unavailable: "},
      {"not JSON", FakeReply::text(200, "<html>" + key + "</html>"), false, K::Provider,
       "parse JSON: ", true},
      {"slower than the time-out",
       FakeReply::json(Json::object()).slowed(std::chrono::milliseconds(1500)), false, K::Network,
       "", true},
      {"cut mid-body",
       FakeReply::text(200, R"({"items":[)" + std::string(4000, ' ') + "]}").cut_off(), false,
       K::Network, "", true},
      {"closed port", std::nullopt, false, K::Network, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case starts with no recorded requests, which the count at the end of the
    // loop needs.
    FakeProvider fake;
    const std::string base = c.reply ? fake.base_url() : FakeProvider::closed_port_url();
    // The request carries a token parameter, yet the empty parameter list given here must still
    // match it.
    if (c.reply) fake.script("GET", "/items", {}, *c.reply);
    // The 500 milliseconds replace the group's 15 seconds, so the reply slowed to 1500
    // milliseconds runs into the time-out and the test stays quick.
    const ProviderClientFactory factory{std::chrono::milliseconds(500), std::nullopt, {}};
    auto client = factory.build(ProviderTimeoutGroup::Standard, base);
    ASSERT_TRUE(client);
    http::ClientRequest request;
    request.url = "items?token=" + query_token;
    request.auth = http::BearerAuth{key};
    std::optional<std::string_view> refused;
    // Set only for the credential test. This text is what turns a 401 into InvalidCredentials.
    if (c.test_request) refused = "Dienst wees de API-key af (401)";
    // The path is passed with its query on purpose, so that the ladder has to drop the query
    // before it writes a detail.
    const std::string path = "/items?token=" + query_token;
    const ProviderCall call{"Svc", path, refused};
    // The result of send goes in as it is: a failed transfer, a refused status and an unreadable
    // body all come out as one IntegrationError.
    auto got = provider_json(client->send(std::move(request)), call);
    if (!c.kind) {
      ASSERT_TRUE(got) << got.error().detail;
      EXPECT_EQ((*got)["ok"], true);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.kind);
    if (c.prefix) {
      // The wording of network errors is not fixed here, so those cases have an empty prefix that
      // matches anything. The size check after it still demands some text beyond the prefix.
      EXPECT_EQ(got.error().detail.substr(0, c.detail.size()), c.detail) << got.error().detail;
      EXPECT_GT(got.error().detail.size(), c.detail.size());
    } else {
      EXPECT_EQ(got.error().detail, c.detail);
    }
    // Checked for each failing case, the network errors included, since a transport message could
    // quote the address with its query.
    EXPECT_EQ(got.error().detail.find(key), std::string::npos);
    EXPECT_EQ(got.error().detail.find(query_token), std::string::npos);
    if (c.reply) {
      // Exactly one request arrived: neither a 429, a 503 nor a broken transfer is tried again at
      // this level.
      EXPECT_EQ(fake.request_count("/items"), 1);
    }
  }
}

// The edges of success, on answers no real server sends (an informational
// status as the final one).
TEST(ProviderResponseLadder, SuccessIsExactly200To299) {
  // Both sides of both edges: 199 and 300 must fail, 200 and 299 must pass.
  for (const int status : {199, 200, 299, 300}) {
    SCOPED_TRACE(status);
    http::ClientResponse answer;
    answer.status = status;
    answer.body = "b";
    auto got = check_provider_response(answer, ProviderCall{"Svc", "/p", std::nullopt});
    EXPECT_EQ(got.has_value(), status >= 200 && status <= 299);
    if (!got) {
      // The whole error is compared, kind and detail. For 300 the detail reads "Svc /p returned
      // 300 Multiple Choices: b".
      EXPECT_EQ(got.error(),
                IntegrationError::provider("Svc /p returned " + http::status_text(status) + ": b"));
    }
  }
}

// Whatever could be a credential leaves a quoted body as "***": the keys the
// request carried in any of their written forms, an authorisation value, and
// words shaped like the services' keys and tokens; ids and words stay.
TEST(MaskCredentials, HidesKeysInEachFormAndKeyShapedWords) {
  // The slash and the plus are there because they change when written: a query has them as %2F and
  // %2B, and JSON may write the slash with a backslash before it.
  const std::string key = "s3cr3t/Key+9";
  const std::string_view secrets[] = {key};
  struct Case {
    std::string text;
    std::string masked;
  };
  // The first three cases hold the key plain, percent-encoded and JSON-escaped. The others hide
  // values that are not in the secrets list, by their scheme word or their shape. The scheme word
  // itself stays, in either case, and so does the comma after a value. "test_mode" and
  // "my_test_..." resemble key prefixes but must stay.
  const Case cases[] = {
      {"key " + key + " refused", "key *** refused"},
      {"key=s3cr3t%2FKey%2B9&x=1", "key=***&x=1"},
      {R"({"key":"s3cr3t\/Key+9"})", R"({"key":"***"})"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer ***"},
      {"basic dXNlcjpwYXNz==, done", "basic ***, done"},
      {"live_abcdefgh12 and test_0123456789abcdef", "*** and ***"},
      {"sk_live_51HxAbCd rk_test_1234abcd whsec_abcdefgh pat-eu1-1234abcd", "*** *** *** ***"},
      {"payment tr_WDqYK6vllg of test_mode and my_test_abcdefghijk", 
       "payment tr_WDqYK6vllg of test_mode and my_test_abcdefghijk"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_credentials(c.text, secrets), c.masked);
  }
  // The ladder masks before it cuts: a key across the cut leaves nothing.
  http::ClientResponse answer;
  answer.status = 500;
  // The key starts after 196 characters and is 12 long, so a cut at 200 made first would leave
  // "s3cr" and no mask. Masked first, the three stars end at character 199 and survive the cut.
  // The check for "***" below is the one that shows the order.
  answer.body = std::string(195, 'a') + " " + key + " tail";
  // The views point into key, which has to outlive the call.
  const std::vector<std::string_view> carried = {key};
  auto got = check_provider_response(answer, ProviderCall{"Svc", "/p", std::nullopt, carried});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail.find("s3cr3t"), std::string::npos) << got.error().detail;
  EXPECT_NE(got.error().detail.find("***"), std::string::npos) << got.error().detail;
}

TEST(FakeProviderPieces, TokenEndpointAndBasicAuthorisationRequest) {
  FakeProvider fake;
  fake.serve_token("/oauth/token", "cid", "csecret", "at-1", "https://app.example/cb", {"c-1"});
  fake.serve_account_auth_requests("app", "secret", "https://bank.example/auth");
  const auto client =
      ProviderClientFactory{}.build(ProviderTimeoutGroup::Standard, fake.base_url());
  ASSERT_TRUE(client);
  const auto token_status = [&](std::vector<std::pair<std::string, std::string>> fields) {
    auto r = client->post("oauth/token", http::FormBody{std::move(fields)});
    // Without any answer the result is -1, which equals no expected status, so a transport failure
    // cannot pass for a refusal.
    return r ? r->status : -1;
  };
  EXPECT_EQ(token_status({{"grant_type", "client_credentials"},
                          {"client_id", "cid"},
                          {"client_secret", "csecret"}}),
            200);
  EXPECT_EQ(token_status({{"grant_type", "authorization_code"},
                          {"client_id", "cid"},
                          {"client_secret", "csecret"},
                          {"code", "c-1"},
                          {"redirect_uri", "https://app.example/cb"}}),
            200);
  // The fields differ from the granted request above only in redirect_uri. This refusal is a 400,
  // while the wrong client secret below gives a 401.
  EXPECT_EQ(token_status({{"grant_type", "authorization_code"},
                          {"client_id", "cid"},
                          {"client_secret", "csecret"},
                          {"code", "c-1"},
                          {"redirect_uri", "https://other.example/cb"}}),
            400);
  EXPECT_EQ(
      token_status(
          {{"grant_type", "client_credentials"}, {"client_id", "cid"}, {"client_secret", "wrong"}}),
      401);
  const auto recorded = fake.requests();
  // Refused requests are recorded as well, in order of arrival: two granted and two refused make
  // four. Index 1 is the first one that sent a code.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[1].param("redirect_uri"), "https://app.example/cb");

  // The password is the only thing that varies, so the two results below differ because of the
  // credentials alone.
  const auto authorise = [&](std::string password) {
    http::ClientRequest r;
    r.method = "POST";
    r.url = "account-auth-requests";
    r.auth = http::BasicAuth{"app", std::move(password)};
    r.body = http::JsonBody{R"({"institutionId":"bank-1","callback":"https://app.example/cb"})"};
    return client->send(std::move(r));
  };
  auto granted = authorise("secret");
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->status, 201);
  // The address to visit is the configured one plus the number of the request, and it is wrapped
  // in a "data" object.
  EXPECT_EQ(Json::parse(granted->body)["data"]["authorisationUrl"],
            "https://bank.example/auth?request=aar-1");
  auto refused = authorise("nope");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

// Gives each test a ledger database with one stored integration, whose id the helpers use. The
// helpers build events for write_event_page and read the cursor back from the table. The broken
// feed test further down derives from it and adds integrations of its own.
class PageWriterTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the database is used.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    ctx_.pool = pool();
    ctx_.master_key.fill(0x21);
    // Left empty, since the page writer tests hand their rows straight to write_event_page. The
    // sync test puts in a registry with a connector.
    ctx_.registry = std::make_shared<ProviderRegistry>();
    NewIntegration n;
    n.company_id = "default";
    n.provider = "mollie";
    n.name = "pages";
    n.sync_journal_id = "BANK";
    auto id = create_integration(ctx_, n);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // id.
    ASSERT_TRUE(id) << id.error().detail;
    id_ = *id;
  }
  // Reads id_ at the moment of the call; a context made earlier keeps pointing at the integration
  // of that time.
  ProviderContext provider_context() {
    return ProviderContext{*pool(), id_, "default", Json::object(), Json::object(), {}, false};
  }
  static EventRow row(const std::string& external_id) {
    // The issue code "x.issue" is a marker that the first test looks for in suggested_lines_json,
    // to see that the draft was stored with its event.
    SuggestedBooking draft{"2024-04-02", "Betaling " + external_id, {}, {"x.issue"}};
    return draft_event(external_id, "payment.paid", R"({"id":")" + external_id + "\"}",
                       no_match_result(), draft);
  }
  std::string cursor() {
    auto r =
        db().query_one("SELECT last_cursor FROM integrations WHERE id = ?1", {storage::Value(id_)});
    return r && *r && !(**r).is_null(0) ? (**r).str(0) : "<none>";
  }

  IntegrationContext ctx_;
  // The integration that cursor() and provider_context() work on. The sync test overwrites it for
  // each of its cases.
  std::string id_;
};

// Pages may overlap: a page that comes again adds only what is new, moves the cursor on and does
// not touch events already stored.
TEST_F(PageWriterTest, StoresAPageOnceWithItsCursorAndLeavesStoredEventsAlone) {
  const auto ctx = provider_context();
  PageWriteOptions first;
  first.cursor = "p-2";
  auto written = write_event_page(ctx, "mollie", {row("p-1"), row("p-2")}, first);
  ASSERT_TRUE(written) << written.error().detail;
  // The first number counts the events written, the second those that were already there.
  EXPECT_EQ(*written, (PageWritten{2, 0}));
  EXPECT_EQ(cursor(), "p-2");
  // A draft without a match still waits for review, with confidence "none" and its suggested lines
  // filled in.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1 AND "
                  "provider = 'mollie' AND match_status = 'pending_review' AND match_confidence "
                  "= 'none' AND suggested_lines_json LIKE '%x.issue%'",
                  {storage::Value(id_)}),
            2);

  // A draft handled meanwhile keeps its state when its page comes again.
  exec("UPDATE integration_events SET match_status = 'rejected' WHERE external_id = 'p-1'");
  PageWriteOptions again;
  again.cursor = "p-3";
  written = write_event_page(ctx, "mollie", {row("p-1"), row("p-2"), row("p-3")}, again);
  ASSERT_TRUE(written) << written.error().detail;
  // Only p-3 is new; p-1 and p-2 count as already stored. The cursor still moves to p-3.
  EXPECT_EQ(*written, (PageWritten{1, 2}));
  EXPECT_EQ(cursor(), "p-3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE external_id = 'p-1' AND "
                  "match_status = 'rejected'"),
            1);
}

// Events and cursor must be written together. A cursor that moved on without its events would make
// the next sync skip them.
TEST_F(PageWriterTest, AFailingRowStoresNothingOfThePageNorItsCursor) {
  // The trigger refuses only the last row of the page. By then p-1 and p-2 have been inserted, so
  // the count of 0 below shows that they were rolled back.
  exec(
      "CREATE TRIGGER page_writer_test_refuse BEFORE INSERT ON integration_events "
      "WHEN NEW.external_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused row'); END");
  PageWriteOptions options;
  options.cursor = "bad";
  auto written =
      write_event_page(provider_context(), "mollie", {row("p-1"), row("p-2"), row("bad")}, options);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IntegrationError::Kind::Storage);
  // The database's own message must reach the detail, so that the cause can be found.
  EXPECT_NE(written.error().detail.find("refused row"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), 0);
  EXPECT_EQ(cursor(), "<none>");
}

// An event is told apart by its outside id together with its type, so one payment can have several
// rows. Only one of those rows may carry a draft, or the same payment could be booked twice.
TEST_F(PageWriterTest, OneOutsideObjectDraftsOnceAndAnUnfinishedOneIsFinishedInPlace) {
  const auto ctx = provider_context();
  const auto event = [](const std::string& id, const std::string& type) {
    SuggestedBooking draft{"2024-04-02", "Betaling " + id, {}, {}};
    // The type is also written into the payload as its status, which lets a later query see which
    // sighting a row was last written from.
    return draft_event(id, type, R"({"status":")" + type + "\"}", no_match_result(), draft);
  };
  // Authorized and paid on one page, paid again on the next: one draft.
  auto written =
      write_event_page(ctx, "mollie", {event("p-1", "payment.authorized"), event("p-1", "payment.paid")});
  ASSERT_TRUE(written) << written.error().detail;
  // Both rows count as written, although only the first of them keeps its draft.
  EXPECT_EQ(*written, (PageWritten{2, 0}));
  written = write_event_page(ctx, "mollie", {event("p-1", "payment.completed")});
  ASSERT_TRUE(written) << written.error().detail;
  // One row for each of the three types, spread over two pages.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE external_id = 'p-1'"), 3);
  // The draft stays with the type seen first, payment.authorized.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE external_id = 'p-1' AND "
                  "match_status IS NOT NULL AND event_type = 'payment.authorized' AND "
                  "suggested_lines_json IS NOT NULL"),
            1);
  // Asks for any trace of a suggestion on any of the three rows. Together with the query before
  // it, this shows that the two later rows have none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE external_id = 'p-1' AND "
                  "(suggested_lines_json IS NOT NULL OR match_confidence IS NOT NULL OR "
                  "match_reasons_json IS NOT NULL)"),
            1);

  // A payout first seen in transit, then paid: the stored row is finished in
  // place; once it carries a status, a later sighting changes nothing.
  EventRow transit;
  // This row has neither a match status nor a draft, which is what makes it unfinished.
  transit.external_id = "po-1";
  transit.event_type = "payout.paid";
  transit.payload_json = R"({"status":"in_transit"})";
  // Lets a later row of the same id and type fill in a stored row that has no status yet, where it
  // would otherwise count as already there.
  transit.refresh_undrafted = true;
  ASSERT_TRUE(write_event_page(ctx, "stripe", {transit}));
  EventRow paid = event("po-1", "payout.paid");
  paid.refresh_undrafted = true;
  paid.match_status = "settlement_pending_bank";
  // A payout that waits for its bank line has a status but no suggested booking, so the draft made
  // by the helper is taken off again.
  paid.draft.reset();
  written = write_event_page(ctx, "stripe", {paid});
  ASSERT_TRUE(written) << written.error().detail;
  // Finishing a row in place counts as written, not as already stored.
  EXPECT_EQ(*written, (PageWritten{1, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE external_id = 'po-1' AND "
                  "match_status = 'settlement_pending_bank' AND payload_json LIKE '%payout.paid%'"),
            1);
  // Same id, type, status and refresh flag; only the payload differs. The stored row has its
  // status by now, so the flag no longer has any effect and the new payload is dropped.
  EventRow again = paid;
  again.payload_json = R"({"status":"changed"})";
  written = write_event_page(ctx, "stripe", {again});
  ASSERT_TRUE(written) << written.error().detail;
  EXPECT_EQ(*written, (PageWritten{0, 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE payload_json LIKE '%changed%'"), 0);
}

// A paged payment feed that breaks after the first page: the run is an error
// run, the stored page and its cursor stay, and the next run completes the
// feed with each payment stored once.
class BrokenFeedSyncTest : public PageWriterTest {};

TEST_F(BrokenFeedSyncTest, ABreakMidFeedKeepsTheCursorAndTheNextSyncCompletesOnce) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string_view key;
  };
  // The break comes once as a refusing status and once as a torn transfer. They give different
  // message keys but must leave the same stored state.
  const std::vector<Case> cases = {
      {"429", FakeReply::text(429, std::string(500, 'r')), "error.integrations.provider"},
      {"cut mid-page",
       FakeReply::text(200, R"({"items":[)" + std::string(4000, ' ') + "]}").cut_off(),
       "error.integrations.network"},
  };
  // Fails early and plainly if the catalogue no longer lists the provider these integrations are
  // created for.
  ASSERT_TRUE(find_catalog_entry("mollie"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.serve_feed("/payments", "items", "key-1");
    // With a page size of 2 the feed splits into p-1 and p-2, then p-3 and p-4, then p-5. The
    // number goes into amount and date as a single digit, so payment 3 is 10.03 on 2024-04-03; ten
    // or more would spoil both.
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i);
      fake.add_item(testing::fake_payment("p-" + n, "10.0" + n, "10.0" + n,
                                          "2024-04-0" + n + "T10:00:00Z", "Order"));
    }
    // The broken reply replaces the second page, the one asked for after p-2. It is given once, so
    // the next run gets the real page from the same request.
    fake.script("GET", "/payments", {{"after", "p-2"}}, c.reply);
    NewIntegration n;
    n.company_id = "default";
    n.provider = "mollie";
    n.name = "feed " + c.name;
    // The address of the fake goes in through the config, which is how the connector comes to call
    // loopback and not the real service.
    n.config = Json{{"mock_base_url", fake.base_url()},
                    {"bank_mollie_account_id", "1100"},
                    {"default_revenue_account_id", "8000"}};
    n.credentials = Json{{"api_key", "key-1"}};
    n.sync_journal_id = "BANK";
    auto created = create_integration(ctx_, n);
    ASSERT_TRUE(created) << created.error().detail;
    // From here on cursor() reads the integration of this case. Both cases share one database, so
    // the counts below are limited to this id.
    id_ = *created;
    const storage::Value of(id_);

    auto registry = std::make_shared<ProviderRegistry>();
    // The last argument is the page size that the expected cursors depend on: p-2 after one page.
    registry->register_provider(std::make_shared<testing::PagedPaymentConnector>(
        "mollie", ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}}, 2));
    ctx_.registry = registry;

    auto broken = run_integration_sync(ctx_, id_, "default", kManualTrigger);
    ASSERT_FALSE(broken);
    EXPECT_EQ(sync_failure_key(broken.error()), c.key);
    // The run row stores the message key and nothing of the reply, so the 500 characters of the
    // refused answer do not end up there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE integration_id = ?1 AND "
                    "status = 'error' AND error = ?2",
                    {of, storage::Value(std::string(c.key))}),
              1);
    // The first page was committed before the second was asked for, so the break takes nothing of
    // it away.
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {of}), 2);
    EXPECT_EQ(cursor(), "p-2");

    // Nothing is reset in between; the stored cursor is all the second run has to go on.
    auto done = run_integration_sync(ctx_, id_, "default", kManualTrigger);
    ASSERT_TRUE(done) << sync_failure_key(done.error());
    // Three and not five: p-3, p-4 and p-5.
    EXPECT_EQ(done->events_processed, 3u);
    EXPECT_EQ(cursor(), "p-5");
    EXPECT_EQ(count("SELECT COUNT(DISTINCT external_id) FROM integration_events WHERE "
                    "integration_id = ?1",
                    {of}),
              5);
    // Five rows and five distinct ids together mean that no payment was stored twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {of}), 5);
    // The second run asked from the kept cursor on: p-1 and p-2 were not fetched again.
    const auto recorded = fake.requests();
    // Index 0 is the first page, 1 the broken request and 2 the first request of the second run.
    // The size is checked first because of that last index.
    ASSERT_GE(recorded.size(), 3u);
    EXPECT_EQ(recorded[2].param("after"), "p-2");
  }
}

}  // namespace
}  // namespace tallvane::integrations
