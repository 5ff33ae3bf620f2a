// Company isolation across the whole API, through the real server: company A
// holds a marker text in every kind of record the API shows; every route of
// the API router is called by every caller of company B (its five built-in
// groups' users, its API key) and without a credential, naming A's ids and
// company, once with A in the query and once with B there. No answer may carry
// the marker, and A's rows must stay as they were. The same table of examples,
// sent by A's own administrator, must reach each route's handler, so an
// example cannot pass by being refused before the handler runs. A route
// without an example, or an example without a route, fails the test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>

#include "api/module.hpp"
#include "api/routes/settings/settings_restart.hpp"
#include "api_fixture.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "isolation_examples.hpp"
#include "support/fake_integration_connector.hpp"
#include "support/test_services.hpp"

namespace tallvane::api::testing {
namespace {

using IsolationJson = nlohmann::ordered_json;

// Everything rests on this text appearing only in company A's records. Company B's names and users
// are given a plain "B" instead, because the marker in B's own data would be counted as a leak
// whenever B reads its own records.
const std::string kIsolationMarker = "ISOLATIE-A-7Q";
// The id doubles as a prefix: A's users are "isoa-admin", "isoa-klant" and so on, and
// company_a_rows selects them with LIKE 'isoa-%'. An id for B that also started with "isoa-" would
// mix B's users into A's rows.
const std::string kIsolationCompanyA = "isoa";
const std::string kIsolationCompanyB = "isob";
// "Admin", "Api" and "Klant" are also looked up by name further down. sessions_ is read with
// operator[], so a name missing here gives an empty session token rather than an error at the
// lookup.
const std::vector<std::string> kIsolationGroups = {"Admin", "Boekhouder", "Readonly", "Api",
                                                   "Klant"};

// The marker as it would show inside Base64 text, at each of the three
// alignments (the characters that depend on neighbouring bytes left out).
std::vector<std::string> isolation_marker_forms() {
  // The lower-case form matters for the headers, whose values are searched exactly as received. In
  // the body the loose search already finds the marker in either case.
  std::vector<std::string> forms = {kIsolationMarker, core::ascii_lowercase(kIsolationMarker)};
  // Base64 turns each three bytes into four characters, so the marker's encoding depends on how
  // many bytes precede it, modulo three. One form for each pad of 0, 1 and 2 covers every position
  // in a longer encoded text.
  for (std::size_t pad = 0; pad < 3; ++pad) {
    const std::string text = std::string(pad, 'x') + kIsolationMarker;
    const std::string encoded = core::base64_encode(core::as_bytes(text));
    // With padding, the first group of four mixes the 'x' bytes with the start of the marker, so
    // it is skipped. Without padding the first group belongs wholly to the marker and stays.
    const std::size_t begin = pad == 0 ? 0 : 4;
    // Only whole groups of three bytes are kept, since the last partial group would change with
    // whatever follows. The marker has 13 bytes: pad 0 gives 13 / 3 * 4 = 16 characters, covering
    // "ISOLATIE-A-7"; pad 1 gives characters 4 to 16, covering "OLATIE-A-"; pad 2 has 15 bytes and
    // gives characters 4 to 20, covering "SOLATIE-A-7Q".
    const std::size_t end = text.size() / 3 * 4;
    forms.push_back(encoded.substr(begin, end - begin));
  }
  return forms;
}

// `text` in lower case with every character but a letter or digit as a space,
// as a stored search key may hold the marker ("isolatie a 7q").
std::string isolation_loose_text(std::string_view text) {
  std::string out = core::ascii_lowercase(text);
  for (char& c : out) {
    // Each character is replaced one for one and runs of spaces are not collapsed, so
    // "ISOLATIE_A_7Q" matches but a spelling with two separators in a row does not. The cast is
    // needed because std::isalnum is undefined for a negative char, which bytes of UTF-8 text can
    // be.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = ' ';
  }
  return out;
}

// Where the marker shows in an answer, or empty.
std::string isolation_marker_in_answer(const http::ClientResponse& r) {
  // Both statics are computed on the first call and reused, as this function runs for every answer
  // of every caller.
  static const std::vector<std::string> forms = isolation_marker_forms();
  static const std::string loose_isolation_marker = isolation_loose_text(kIsolationMarker);
  // The body is searched before the headers, and the first find ends the search, so an answer that
  // leaks in both places is reported for its body. The report is cut to 400 characters and may
  // therefore end before the marker itself.
  if (isolation_loose_text(r.body).find(loose_isolation_marker) != std::string::npos) {
    return "body: " + r.body.substr(0, 400);
  }
  const std::string lower_body = core::ascii_lowercase(r.body);
  for (const std::string& form : forms) {
    if (r.body.find(form) != std::string::npos || lower_body.find(form) != std::string::npos) {
      return "body (" + form + "): " + r.body.substr(0, 400);
    }
    // Headers can carry A's data too, for instance in a file name or a redirect target. Their
    // values are compared with the exact forms only, without the loose spelling used for the body.
    for (const auto& [name, value] : r.headers.entries()) {
      if (value.find(form) != std::string::npos) return "header " + name + ": " + value;
    }
  }
  return "";
}

// Without a '?' find returns npos, and substr then yields the whole target.
std::string isolation_path_of(const std::string& target) {
  return target.substr(0, target.find('?'));
}

std::vector<std::string> isolation_path_segments(const std::string& path) {
  std::vector<std::string> out;
  // Starting at 1 skips the leading slash. The loop condition is <= so that a trailing slash
  // yields a final empty segment: "/a/b" gives "a", "b", while "/a/" gives "a", "". An empty path
  // gives no segments.
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Whether `path` (placeholders still in it) is a path of the route `route`.
bool isolation_path_fits_route(const std::string& path, const std::string& route) {
  const auto sent = isolation_path_segments(path);
  const auto pattern = isolation_path_segments(route);
  // The number of segments must match first, which also keeps the index into pattern within range
  // in the loop below.
  if (sent.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // A pattern segment starting with ':' is a parameter and takes anything but an empty segment,
    // so "@tx@" fits ":id". Every other segment must be equal, which means a placeholder standing
    // where the route has fixed text is rejected.
    if (pattern[i].starts_with(':')) {
      if (sent[i].empty()) return false;
    } else if (sent[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

// The plain-text refusals of the request readers, sent before a handler's own code.
bool is_isolation_record_refusal(const http::ClientResponse& r) {
  // The test looks at how the body begins, not at the status, because a handler may use the same
  // status for a refusal of its own. Such an answer has got past the readers and counts as
  // reaching the handler.
  for (const char* text : {"Failed to deserialize", "Failed to parse", "Expected request with"}) {
    if (r.body.starts_with(text)) return true;
  }
  return false;
}

// The headers hold the whole credential, and empty headers stand for a caller without one. The
// name is used only in the leak messages.
struct IsolationCaller {
  std::string name;
  http::Headers headers;
};

// The (method, path) pairs that reached a module's router past the frame.
struct IsolationHits {
  // Requests are recorded while the server handles them and read by the test afterwards, so both
  // sides take this lock.
  std::mutex mutex;
  std::vector<std::string> seen;

  void add(std::string hit) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(hit));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Returning the list and emptying it happen under one lock, so no hit can fall between the
    // two. Callers also use take() just to discard earlier hits.
    return std::exchange(seen, {});
  }
};

// SetUp starts a server with wrapped modules, creates both companies with their users and keys,
// and fills company A. The tests then send the example table as various callers and look at three
// things: the answers, A's rows before and after, and the recorded hits. GoogleTest builds a new
// fixture for each test, so what one test deletes as A's administrator is not missing in the next.
class CrossCompanyIsolation : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A failed ASSERT returns only from the function it stands in. SetUp has to check for it after
    // the base set-up and after make_company, or it would go on with a server or company that is
    // not there.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    // No answer may leave the machine or end the process.
    for (const char* key : {"kvk_api_url", "update_check_url", "pavro_service_url"}) {
      put_setting("default", key, "http://127.0.0.1:9/isolatie");
    }
    routes::settings::RestartHooks hooks;
    hooks.executable = [] { return std::optional<std::filesystem::path>(); };
    routes::settings::set_restart_hooks(std::move(hooks));

    // This user belongs to neither A nor B. Its session creates both companies and later edits A's
    // own company record.
    add_user("iso-root", {{"default", "Admin"}}, {"default"});
    root_ = add_session("iso-root");
    // The registry is filled before start(), with a fake connector under the provider name that
    // fill_company_a uses when it creates A's integration.
    integration_registry_ = tallvane::testing::fake_integration_registry(
        {std::make_shared<tallvane::testing::FakeIntegrationConnector>("mollie")});
    ModuleOverrides modules = recording_modules();
    // The replacements come after the recording wrappers, so a module set by adjust_modules takes
    // the place of its wrapper and its requests no longer show up in hits_.
    adjust_modules(modules);
    start(std::move(modules));
    // Companies are created through the running server, so this has to follow start(). They also
    // have to exist before users and keys are attached to them.
    make_company(kIsolationCompanyA, "Administratie " + kIsolationMarker);
    make_company(kIsolationCompanyB, "Administratie B");
    if (HasFatalFailure()) return;
    for (const std::string& company : {kIsolationCompanyA, kIsolationCompanyB}) {
      const std::string shown = company == kIsolationCompanyA ? kIsolationMarker : "B";
      for (const std::string& group : kIsolationGroups) {
        const std::string id = user_id(company, group);
        // A's users carry the marker in their display names, so a route that lists users or shows
        // who did something is covered as well.
        add_user(id, {{company, group}}, {company}, true, "Gebruiker " + group + " " + shown);
        sessions_[company][group] = add_session(id);
      }
      keys_[company] = add_api_key(user_id(company, "Api"), company);
    }
    // This comes last because it sends its requests with the session of A's administrator, which
    // the loop above has just made.
    fill_company_a();
  }

  void TearDown() override {
    // The hooks were set through a free function and are not owned by the fixture. Without this
    // reset they would stay in place for later tests in the same process.
    routes::settings::set_restart_hooks({});
    ApiTest::TearDown();
  }

  static std::string user_id(const std::string& company, const std::string& group) {
    return company + "-" + core::ascii_lowercase(group);
  }

  // Each module's builder is wrapped under its own prefix: the wrapper builds the original router
  // and puts a recording layer around it. A request refused before it gets to the module therefore
  // leaves no hit. The lambdas hold their own copy of the shared pointer, so the list stays valid
  // however long a router lives.
  ModuleOverrides recording_modules() {
    ModuleOverrides overrides;
    for (const ApiModule& module : api_modules()) {
      overrides[std::string(module.prefix)] = [original = module.build,
                                               hits = hits_](const SharedState& state) {
        http::Router router = original(state);
        router.layer([hits](http::Request& request, const http::Next& next) {
          // The hit is stored before the handler runs, so an answer with an error status still
          // counts as reached. The test on A's administrator compares this text with the method
          // and the percent-encoded path without its query.
          hits->add(request.method + " " + request.path);
          return next(request);
        });
        return router;
      };
    }
    return overrides;
  }

  // Sends one request to the server under test. A form takes precedence over a JSON body, and with
  // neither the request has no body. The JSON must already have its placeholders filled, as
  // send_example does, whereas form data is filled here.
  http::ClientResponse call(const std::string& method, const std::string& target,
                            const http::Headers& headers, const std::string& json_body = "",
                            const std::vector<IsolationFormPart>& form = {}) {
    http::ClientRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    request.headers = headers;
    if (!form.empty()) {
      http::MultipartBody body;
      for (const IsolationFormPart& part : form) {
        // Only the data of a part is filled; its name, file name and content type go out as
        // written. The values come straight from values_, which has no "qc" entry, so form data
        // can use the other placeholders but not that one.
        body.parts.push_back({part.name, fill_isolation_placeholders(part.data, values_),
                              part.file_name, part.content_type});
      }
      request.body = std::move(body);
    } else if (!json_body.empty()) {
      request.body = http::JsonBody{json_body};
    }
    auto response = http::Client().send(std::move(request));
    // A transport error fails the test but does not stop it: the caller gets a default response,
    // whose empty body cannot show the marker, and the remaining examples are still sent.
    EXPECT_TRUE(response) << method << " " << target << ": "
                          << (response ? "" : response.error().message);
    return response.value_or(http::ClientResponse{});
  }

  // A call as A's administrator that must succeed; returns the answer's JSON.
  IsolationJson as_a(const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::vector<IsolationFormPart>& form = {}) {
    auto r =
        call(method, target, session_headers(sessions_[kIsolationCompanyA]["Admin"]), body, form);
    EXPECT_TRUE(r.status == 200 || r.status == 201) << method << " " << target << ": " << r.body;
    // With exceptions switched off, an answer that is not JSON gives a discarded value instead of
    // throwing. That value is no object, which is why callers ask is_object() before they read an
    // id from it.
    return IsolationJson::parse(r.body, nullptr, false);
  }

  void make_company(const std::string& id, const std::string& name) {
    auto r = call("POST", "/api/v1/companies", session_headers(root_),
                  IsolationJson{{"id", id}, {"name", name}}.dump());
    // The assertion ends this function only; SetUp checks HasFatalFailure after creating both
    // companies.
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Returns the first column of the query's row as text. A failed query or a missing row is
  // recorded as a test failure and gives "", which the check at the end of fill_company_a would
  // catch again for a value kept in values_.
  std::string text_of(const std::string& sql, const std::vector<storage::Value>& params = {}) {
    auto row = db().query_one(sql, params);
    EXPECT_TRUE(row && row->has_value()) << sql;
    if (!row || !row->has_value()) return "";
    return (*row)->str(0);
  }

  // Company A's records, each holding the marker, made through the API where a
  // route makes them and written directly where none does yet.
  void fill_company_a() {
    const std::string a = kIsolationCompanyA;
    const std::string q = "?company_id=" + a;
    // The template goes first: later steps use accounts 13000, 80000, 40000 and 11000, and none of
    // them creates those accounts itself.
    as_a("POST", "/api/v1/coa-templates/apply" + q,
         IsolationJson{{"company_id", a}, {"template_id", "algemeen"}}.dump());
    as_a("POST", "/api/v1/ledger" + q,
         IsolationJson{{"company_id", a},
                       {"id", "49500"},
                       {"description", "Rekening " + kIsolationMarker},
                       {"account_type", "ProfitLoss"}}
             .dump());
    as_a("POST", "/api/v1/journals" + q,
         IsolationJson{{"company_id", a},
                       {"id", "ISOJ"},
                       {"description", "Dagboek " + kIsolationMarker},
                       {"journal_type", "Memorial"}}
             .dump());
    IsolationJson relation = {
        {"company_id", a},
        {"id", "ISOREL"},
        {"name", "Relatie " + kIsolationMarker},
        {"email", "relatie@example.com"},
        {"tax_registration_country", "NL"},
        {"street_address",
         {{"street", "Markt 1"},
          {"city", "Utrecht"},
          {"postal_code", "3511AA"},
          {"country", "NL"}}},
        {"bank_accounts", IsolationJson::array({{{"account_nr", "NL91ABNA0417164300"}}})}};
    // The relation must exist before the booking and the template below, which both name ISOREL.
    as_a("POST", "/api/v1/relations" + q, relation.dump());
    auto line = [&](int nr, const std::string& account, const std::string& side) {
      IsolationJson l = {{"line_nr", nr},
                         {"account_id", account},
                         {"effective_date", "2025-03-10"},
                         {"description", "Regel " + kIsolationMarker},
                         {"amount", "121.00"},
                         {"debit_credit", side}};
      // Only the first line is tied to the relation and an invoice. Both lines have the same
      // amount, 121.00, one as debit and one as credit, so the booking balances.
      if (nr == 1) {
        l["relation_id"] = "ISOREL";
        l["invoice_ref"] = "F-" + kIsolationMarker;
      }
      return l;
    };
    IsolationJson booked =
        as_a("POST", "/api/v1/journals/book" + q + "&force=true",
             IsolationJson{{"company_id", a},
                           {"id", 0},
                           {"journal_id", "MEMO"},
                           {"description", "Boeking " + kIsolationMarker},
                           {"period_number", 3},
                           {"fiscal_year", 2025},
                           {"date", "2025-03-10"},
                           {"lines", {line(1, "13000", "Debit"), line(2, "80000", "Credit")}}}
                 .dump());
    // The booking's id is part of later paths and bodies, so there is no point in going on without
    // it. The assertion leaves the rest of A's records unmade.
    ASSERT_TRUE(booked.is_object() && booked.contains("id")) << booked.dump();
    values_["tx"] = std::to_string(booked["id"].get<std::int64_t>());
    as_a("POST", "/api/v1/transactions/" + values_["tx"] + "/questions" + q,
         IsolationJson{{"company_id", a}, {"body", "Vraag " + kIsolationMarker}}.dump());

    as_a("POST", "/api/v1/vat/codes" + q,
         IsolationJson{{"company_id", a},
                       {"id", "ISOV"},
                       {"description", "BTW " + kIsolationMarker},
                       {"rate", "21"}}
             .dump());
    as_a("POST", "/api/v1/vat/rates" + q,
         IsolationJson{{"company_id", a},
                       {"vat_code_id", "ISOV"},
                       {"rate", "21"},
                       {"valid_from", "2025-01-01"},
                       {"description", "Tarief " + kIsolationMarker}}
             .dump());
    // The answer to the POST is not used here; the id is read back from the table through the code
    // ISOV, which was created just above and has to exist before its rate.
    values_["vat_rate"] = text_of(
        "SELECT id FROM vat_rate_periods WHERE company_id = ?1 AND vat_code_id = 'ISOV'", {a});

    IsolationJson tpl =
        as_a("POST", "/api/v1/templates" + q,
             R"({"company_id":")" + a + R"(","name":"Sjabloon )" + kIsolationMarker +
                 R"(","journal_id":"MEMO","relation_id":"ISOREL",)"
                 R"("match_iban":"NL91ABNA0417164300","match_name_contains":"Verhuurder",)"
                 R"("lines":[{"account_id":"40000","description":"Huur )" +
                 kIsolationMarker +
                 R"(","amount":"100.00","debit_credit":"Debit","relation_id":null},)"
                 R"({"account_id":"11000","description":"Bank","amount":"100.00",)"
                 R"("debit_credit":"Credit","relation_id":null}]})");
    // value() throws when called on something that is not an object, hence the check. An empty id
    // is not reported here but by the loop over values_ at the end.
    values_["tpl"] = tpl.is_object() ? tpl.value("id", "") : "";

    // The marker is in the file's bytes as well as in its name, so both a download and a list of
    // documents would show it.
    IsolationJson doc = as_a("POST", "/api/v1/documents" + q, "",
                             {{"file", "%PDF-1.4\n% " + kIsolationMarker + "\n%%EOF\n",
                               "bon-" + kIsolationMarker + ".pdf", "application/pdf"}});
    values_["doc"] = doc.is_object() ? doc.value("id", "") : "";

    as_a("POST", "/api/v1/bank/parse" + q, "",
         {{"file",
           "date,amount,description,name,iban\n2025-03-15,25.00,Ontvangst " + kIsolationMarker +
               ",Klant " + kIsolationMarker + ",NL20INGB0001234567\n",
           "afschrift.csv",
           {}}});
    // MAX(id) picks the line just uploaded. It must be read here, because a second staging line
    // for A is inserted further down and would then be the highest.
    values_["line"] = text_of("SELECT MAX(id) FROM bank_staging_lines WHERE company_id = ?1", {a});

    values_["setting"] = "company_name";
    as_a("POST", "/api/v1/settings" + q,
         IsolationJson{
             {"company_id", a}, {"key", "company_name"}, {"value", "Bedrijf " + kIsolationMarker}}
             .dump());

    as_a("POST", "/api/v1/mailbox/filters" + q,
         IsolationJson{{"company_id", a},
                       {"name", "Filter " + kIsolationMarker},
                       {"sender_pattern", "%" + kIsolationMarker + "%"},
                       {"require_attachment", "any"},
                       {"sort_order", 1}}
             .dump());
    values_["filter"] = text_of("SELECT MAX(id) FROM mailbox_filters WHERE company_id = ?1", {a});

    as_a("POST", "/api/v1/bank/match-rules" + q,
         IsolationJson{{"company_id", a},
                       {"name", "Regel " + kIsolationMarker},
                       {"description_pattern", "%" + kIsolationMarker + "%"},
                       {"target_account_id", "40000"},
                       {"note", kIsolationMarker}}
             .dump());
    values_["bank_rule"] =
        text_of("SELECT MAX(id) FROM bank_match_rules WHERE company_id = ?1", {a});

    as_a("POST", "/api/v1/time-entries" + q,
         IsolationJson{{"company_id", a},
                       {"action", "intake"},
                       {"minutes", 45},
                       {"note", kIsolationMarker},
                       {"entry_date", "2025-03-10"}}
             .dump());
    values_["time_entry"] = text_of("SELECT MAX(id) FROM time_entries WHERE company_id = ?1", {a});

    as_a("POST", "/api/v1/account-rules/suggestions" + q,
         IsolationJson{{"scope", "company"},
                       {"company_id", a},
                       {"prefix", "45"},
                       {"account_type", "any"},
                       {"section_label", "Sectie " + kIsolationMarker},
                       {"priority", 1},
                       {"notes", kIsolationMarker}}
             .dump());
    values_["suggestion"] =
        text_of("SELECT MAX(id) FROM account_suggestion_rules WHERE company_id = ?1", {a});
    as_a("POST", "/api/v1/account-rules/exclusions" + q,
         IsolationJson{{"scope", "company"},
                       {"company_id", a},
                       {"match_type", "prefix"},
                       {"pattern", "45"},
                       {"target_scope", "pl_all"},
                       {"notes", kIsolationMarker}}
             .dump());
    values_["exclusion"] =
        text_of("SELECT MAX(id) FROM account_exclusion_rules WHERE company_id = ?1", {a});

    as_a("POST", "/api/v1/annual-report/sections" + q,
         IsolationJson{{"company_id", a}, {"parent", "pl_expenses"}, {"label", kIsolationMarker}}
             .dump());
    values_["section"] =
        text_of("SELECT MAX(id) FROM annual_report_sections WHERE company_id = ?1", {a});

    IsolationJson holder = as_a("POST", "/api/v1/annual-report/stakeholders" + q,
                                IsolationJson{{"company_id", a},
                                              {"name", "Vennoot " + kIsolationMarker},
                                              {"capital_account_id", "49500"}}
                                    .dump());
    values_["stakeholder"] = holder.is_object() ? holder.value("id", "") : "";
    IsolationJson share = as_a("POST", "/api/v1/annual-report/profit-shares" + q,
                               IsolationJson{{"company_id", a},
                                             {"stakeholder_id", values_["stakeholder"]},
                                             {"fiscal_year", 2025},
                                             {"share_pct", "100"},
                                             {"notes", kIsolationMarker}}
                                   .dump());
    // This id is a number in the answer, unlike the string ids around it, so it is converted to
    // text before it can serve as a placeholder value.
    values_["profit_share"] = share.is_object() && share.contains("id")
                                  ? std::to_string(share["id"].get<std::int64_t>())
                                  : "";
    IsolationJson asset = as_a("POST", "/api/v1/annual-report/fixed-assets" + q,
                               IsolationJson{{"company_id", a},
                                             {"description", "Activum " + kIsolationMarker},
                                             {"purchase_date", "2025-02-01"},
                                             {"purchase_price", "6000.00"}}
                                   .dump());
    values_["asset"] = asset.is_object() ? asset.value("id", "") : "";
    IsolationJson good = as_a("POST", "/api/v1/margin/goods" + q,
                              IsolationJson{{"company_id", a},
                                            {"description", "Margegoed " + kIsolationMarker},
                                            {"purchase_date", "2025-02-01"},
                                            {"purchase_price", "40.00"}}
                                  .dump());
    values_["margin_good"] = good.is_object() ? good.value("id", "") : "";
    as_a("POST", "/api/v1/analysis/dimensions" + q,
         IsolationJson{
             {"company_id", a}, {"code", "ISODIM"}, {"name", "Dimensie " + kIsolationMarker}}
             .dump());
    values_["dim"] = text_of("SELECT id FROM analysis_dimensions WHERE company_id = ?1", {a});
    as_a("POST", "/api/v1/analysis/values" + q,
         IsolationJson{{"company_id", a},
                       {"dimension_id", values_["dim"]},
                       {"code", "ISOVAL"},
                       {"name", "Waarde " + kIsolationMarker}}
             .dump());
    values_["dim_value"] = text_of("SELECT id FROM analysis_values WHERE company_id = ?1", {a});
    // The tag joins three records made earlier: the booking's first line, the dimension and the
    // dimension's value. It can only be placed once all three ids are known.
    as_a("POST", "/api/v1/analysis/lines/tag" + q,
         IsolationJson{{"company_id", a},
                       {"transaction_id", std::stoll(values_["tx"])},
                       {"line_nr", 1},
                       {"dimension_id", values_["dim"]},
                       {"value_id", values_["dim_value"]}}
             .dump());
    // The row count confirms that the tag was really stored, which the status of the answer alone
    // would not prove.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_line_analysis WHERE company_id = ?1", {a}),
              1);

    IsolationJson saved = as_a(
        "POST", "/api/v1/custom-reports/create" + q,
        IsolationJson{{"company_id", a},
                      {"name", "Rapport " + kIsolationMarker},
                      {"description", kIsolationMarker},
                      {"visibility", "shared"},
                      {"pinned_dashboard", true},
                      {"config", {{"rows", {{"type", "account"}}}, {"columns", {{"type", "total"}}}}}}
            .dump());
    values_["saved_report"] = saved.is_object() ? saved.value("id", "") : "";

    IsolationJson connection = as_a(
        "POST", "/api/v1/integrations" + q,
        IsolationJson{
            {"company_id", a},
            {"provider", "mollie"},
            {"name", "Koppeling " + kIsolationMarker},
            {"credentials", {{"api_key", "good"}}},
            {"config", {{"mock_base_url", "http://127.0.0.1:9"}, {"account", kIsolationMarker}}}}
            .dump());
    values_["integration"] = connection.is_object() ? connection.value("id", "") : "";

    as_a("POST", "/api/v1/ocr/learn" + q,
         IsolationJson{{"supplier", "Leverancier " + kIsolationMarker},
                       {"account_id", "40000"},
                       {"company_id", a}}
             .dump());
    // The examples name a second rule: its key is sent, so it must not be the marker.
    as_a(
        "POST", "/api/v1/ocr/learn" + q,
        IsolationJson{{"supplier", "Leverancier Zeven"}, {"account_id", "40000"}, {"company_id", a}}
            .dump());
    // The rule was sent as "Leverancier Zeven" and is stored in lower case, so the examples must
    // name it in that form. The count below fails if the stored key is ever built differently,
    // since the examples would then name a rule that does not exist.
    values_["ocr_rule"] = "leverancier zeven";
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_supplier_rules WHERE company_id = ?1 "
                    "AND supplier_pattern = 'leverancier zeven'",
                    {a}),
              1);

    // Only an installation administrator changes a company's own record.
    for (const auto& [path, body] :
         {std::pair{"/workflow", IsolationJson{{"status", "in_progress"},
                                               {"note", "Notitie " + kIsolationMarker}}},
          std::pair{
              "", IsolationJson{{"street", "Straat " + kIsolationMarker}, {"city", "Utrecht"}}}}) {
      // The loop uses the root session instead of as_a, and changes the company twice: its
      // workflow status, then its address.
      auto r =
          call("PUT", "/api/v1/companies/" + a + path + q, session_headers(root_), body.dump());
      EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    }
    as_a("POST", "/api/v1/transactions/review" + q,
         IsolationJson{{"company_id", a},
                       {"id", std::stoll(values_["tx"])},
                       {"status", "question"},
                       {"note", "Review " + kIsolationMarker}}
             .dump());
    values_["step"] = "bank_imported";
    as_a("PUT", "/api/v1/yearend/2025/checklist/" + values_["step"] + q,
         IsolationJson{{"company_id", a}, {"notes", "Stap " + kIsolationMarker}}.dump());

    // No route makes these yet: a fetched mail with its attachment, a group of
    // A's own, the name of A's API key.
    exec(
        "INSERT INTO mailbox_messages (company_id, imap_uid, sender, subject, received_at, "
        "attachment_count) VALUES (?1, 7, 'afzender@example.com', ?2, '2025-05-01 10:00:00', 1)",
        {a, "Onderwerp " + kIsolationMarker});
    // The message id is needed before the attachment can be inserted, as the attachment refers to
    // its mail and not to a company.
    values_["message"] = text_of("SELECT MAX(id) FROM mailbox_messages WHERE company_id = ?1", {a});
    exec(
        "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) "
        "VALUES (?1, ?2, 'application/pdf', ?3)",
        {std::stoll(values_["message"]), "bijlage-" + kIsolationMarker + ".pdf",
         "%PDF-1.4\n% " + kIsolationMarker + "\n%%EOF\n"});
    // There is no company filter here. The query relies on the attachment inserted just above
    // being the newest in the table.
    values_["attachment"] = text_of("SELECT MAX(id) FROM mailbox_attachments");
    values_["group"] = "grp_" + core::new_uuid_v4_simple();
    exec("INSERT INTO groups (id, company_id, name, description) VALUES (?1, ?2, ?3, ?3)",
         {values_["group"], a, "Groep " + kIsolationMarker});
    exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
         {a, user_id(a, "Klant"), values_["group"]});
    // The key itself was made in SetUp; only its name is changed here, so the credential in keys_
    // stays usable.
    exec("UPDATE api_keys SET name = ?1 WHERE company_id = ?2", {"Sleutel " + kIsolationMarker, a});
    values_["api_key"] = text_of("SELECT id FROM api_keys WHERE company_id = ?1", {a});
    // An integration of A with a payout draft and a payout waiting for its bank line.
    values_["payout_integration"] = "int_" + core::new_uuid_v4_simple();
    exec("INSERT INTO integrations (id, company_id, provider, name, config_json, sync_journal_id, "
         "credentials_encrypted, "
         "created_at, updated_at) VALUES (?1, ?2, 'mollie', ?3, '{}', 'MEMO', X'', "
         "'2025-05-01T10:00:00+00:00', '2025-05-01T10:00:00+00:00')",
         {values_["payout_integration"], a, "Uitbetalingen " + kIsolationMarker});
    values_["draft"] = "evt_" + core::new_uuid_v4_simple();
    // The draft's two lines balance: 10.00 debit on 40000 against 10.00 credit on 11000. The
    // marker sits in the payload as well as in the suggested lines, so either one gives a leak
    // away.
    exec("INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
         "event_type, payload_json, processed_at, match_status, suggested_lines_json) VALUES "
         "(?1, ?2, ?3, 'mollie', 'stl_iso', 'settlement.paid', ?4, '2025-05-01T10:00:00+00:00', "
         "'pending_review', ?5)",
         {values_["draft"], values_["payout_integration"], a,
          R"({"reference":")" + kIsolationMarker + R"("})",
          R"({"date":"2025-03-10","description":")" + kIsolationMarker +
              R"(","lines":[{"account_id":"40000","debit":"10.00","credit":"0","description":"a"},)"
              R"({"account_id":"11000","debit":"0","credit":"10.00","description":"b"}],"issues":[]})"});
    // The reference ISO-STL-1 and the amount 10.00 return in the bank line inserted next, so the
    // payout and its bank line belong together. Changing one of them means changing the other.
    exec("INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
         "event_type, payload_json, processed_at, match_status) VALUES (?1, ?2, ?3, 'mollie', "
         "'stl_iso_2', 'settlement.paid', ?4, '2025-05-01T10:00:00+00:00', "
         "'settlement_pending_bank')",
         {"evt_" + core::new_uuid_v4_simple(), values_["payout_integration"], a,
          R"({"reference":"ISO-STL-1","amount":{"value":"10.00"}})"});
    exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
         "description, dedup_hash) VALUES (?1, '2025-05-01', '10.00', 'Credit', 'Mollie ISO-STL-1', "
         "'iso-stl')",
         {a});
    // A what-if copy of A, for the routes that compare and delete one.
    values_["scenario"] = a + "__scn_isolatie";
    // The copy is a company of its own with A as its parent. Its id, "isoa__scn_isolatie", lacks
    // the rest of the marker, so an answer that merely repeats the id is not taken for a leak.
    exec("INSERT INTO companies (id, name, parent_company_id, is_scenario, scenario_label) "
         "VALUES (?1, ?2, ?3, 1, ?2)",
         {values_["scenario"], "Scenario " + kIsolationMarker, a});

    // These are the fixed names of records made above, followed by a provider, a backup file name
    // and a random token that match no record made here. Their examples can still be sent in full.
    values_["A"] = a;
    values_["rel"] = "ISOREL";
    values_["acc"] = "49500";
    values_["journal"] = "ISOJ";
    values_["vat"] = "ISOV";
    values_["user"] = user_id(a, "Klant");
    values_["provider"] = "isoprov";
    values_["backup"] = "tallvane_2025-06-01_12-00.db";
    values_["bogus_token"] = core::new_uuid_v4() + "-" + core::new_uuid_v4();
    // An empty value would leave a gap in a path or body, such as "/transactions//questions", and
    // the example would be refused for that reason instead of testing isolation.
    for (const auto& [name, value] : values_) ASSERT_FALSE(value.empty()) << name;
    // Drops the hits of the set-up requests, so that only those of the examples remain to be
    // compared.
    hits_->take();
  }

  // The examples in the order a caller sends them: those that end what
  // others need come last, in table order (the table ends with the purge and
  // the logout).
  static std::vector<const IsolationExample*> ordered_examples() {
    std::vector<const IsolationExample*> out;
    // Two passes over the table keep its order within each half. The pointers refer to entries of
    // the table itself, which stays unchanged while the tests run.
    for (bool last : {false, true}) {
      for (const IsolationExample& e : isolation_examples()) {
        if (e.last == last) out.push_back(&e);
      }
    }
    return out;
  }

  http::ClientResponse send_example(const IsolationExample& e, const std::string& query_company,
                                    const http::Headers& headers) {
    // The values are percent-encoded in the target but go into the JSON unchanged. A value with a
    // quote or a backslash would break the JSON body, so values_ must not hold one.
    return call(e.method, target_of(e, query_company), headers,
                fill_isolation_placeholders(e.json, body_values(query_company)), e.form);
  }

  std::map<std::string, std::string> body_values(const std::string& query_company) const {
    std::map<std::string, std::string> values = values_;
    // "qc" is added to a copy for each request. It is the only value that differs between the
    // round that names A in the query and the round that names B; all other placeholders keep
    // pointing at A's records.
    values["qc"] = query_company;
    return values;
  }

  // The example's target, its values percent-encoded.
  std::string target_of(const IsolationExample& e, const std::string& query_company) const {
    std::map<std::string, std::string> values = body_values(query_company);
    for (auto& [name, value] : values) {
      std::string encoded;
      for (const char c : value) {
        // Only the inserted values are encoded, never the template around them, so its '?', '&'
        // and '=' keep their meaning. For example, "leverancier zeven" becomes
        // "leverancier%20zeven".
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
          encoded += c;
        } else {
          // Without the cast a byte above 127 could be a negative char and would be printed with a
          // minus sign instead of as two hex digits.
          encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
      }
      value = std::move(encoded);
    }
    return fill_isolation_placeholders(e.target, values);
  }

  // A's rows: every table with a company_id column (its append-only audit
  // trail left out), the attachments of A's mails, and A's users.
  std::vector<std::string> company_a_rows() {
    // Takes a snapshot as one line of text per row. The tables are found in the schema, so a new
    // table with a company_id column is compared without a change here. Two snapshots are equal
    // only if no such row was added, removed or altered.
    std::vector<std::string> rows;
    auto tables = db().query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    EXPECT_TRUE(tables);
    if (!tables) return rows;
    auto quoted_row = [&](const std::string& table, const std::string& where,
                          const std::vector<storage::Value>& params) {
      auto columns = db().query("SELECT name FROM pragma_table_info(?1)", {table});
      ASSERT_TRUE(columns);
      std::string select;
      for (const storage::Row& c : *columns) {
        // quote() writes each value as an SQL literal. A plain NULL would turn the whole
        // concatenation into NULL and hide the other columns; here a row with the text x and a
        // NULL reads 'x'|NULL. It also keeps the number 1 apart from the text '1'. The double
        // quotes allow column names that are SQL keywords.
        select += (select.empty() ? "" : " || '|' || ") + ("quote(\"" + c.str(0) + "\")");
      }
      auto found = db().query("SELECT " + select + " FROM \"" + table + "\" " + where, params);
      // The assertion leaves only the lambda, so the remaining tables are still read after the
      // failure has been recorded.
      ASSERT_TRUE(found) << table;
      for (const storage::Row& r : *found) rows.push_back(table + ": " + r.str(0));
    };
    for (const storage::Row& t : *tables) {
      const std::string table = t.str(0);
      if (table == "audit_log") continue;
      if (count("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = 'company_id'", {table}) ==
          0) {
        continue;
      }
      quoted_row(table, "WHERE company_id = ?1", {kIsolationCompanyA});
    }
    // Attachments are tied to A through their mail, so they are selected by way of the messages of
    // A.
    quoted_row("mailbox_attachments",
               "WHERE message_id IN (SELECT id FROM mailbox_messages WHERE company_id = ?1)",
               {kIsolationCompanyA});
    quoted_row("users", "WHERE id LIKE ?1", {kIsolationCompanyA + "-%"});
    // The row queries have no ORDER BY, so the order in which SQLite returns them is not fixed.
    // Sorting makes the comparison depend on the contents alone.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::vector<IsolationCaller> company_b_sessions() {
    std::vector<IsolationCaller> callers;
    for (const std::string& group : kIsolationGroups) {
      // Every group has a session of its own, so the logout at the end of one caller's round does
      // not end the session of the next.
      callers.push_back(
          {"B's " + group + " session", session_headers(sessions_[kIsolationCompanyB][group])});
    }
    return callers;
  }

  // B's key, and B's key and administrator sending the header by which the
  // frame tells handlers a key's company, naming A.
  std::vector<IsolationCaller> company_b_keys() {
    http::Headers key = key_headers(keys_[kIsolationCompanyB]);
    http::Headers key_claiming_a = key;
    // The plain key was copied before the header is set, so the first caller below is sent without
    // the claim.
    key_claiming_a.set(kKeyCompanyHeader, kIsolationCompanyA);
    http::Headers admin_claiming_a = session_headers(sessions_[kIsolationCompanyB]["Admin"]);
    admin_claiming_a.set(kKeyCompanyHeader, kIsolationCompanyA);
    return {{"B's API key", key},
            {"B's API key claiming A's company", key_claiming_a},
            {"B's Admin session claiming A's key company", admin_claiming_a}};
  }

  // Every example (or those of `only_route`) as `caller`, with A and, when
  // `own_company_too`, B in the query: the answers that show A's marker.
  std::vector<std::string> answers_with_marker(const IsolationCaller& caller, bool own_company_too,
                                               const std::string& only_route = "") {
    // Leaks are collected and returned instead of failing on the spot. That lets the self-check
    // demand a leak where the other tests demand none.
    std::vector<std::string> leaks;
    // A is named first, then B. With A in the query a request may already be refused for the
    // company it names. With B there it can get past that check, and then the handler itself has
    // to notice that the ids in the request belong to A.
    std::vector<std::string> query_companies = {kIsolationCompanyA};
    if (own_company_too) query_companies.push_back(kIsolationCompanyB);
    for (const IsolationExample* e : ordered_examples()) {
      if (!only_route.empty() && e->route != only_route) continue;
      for (const std::string& qc : query_companies) {
        auto r = send_example(*e, qc, caller.headers);
        if (const std::string leak = isolation_marker_in_answer(r); !leak.empty()) {
          // The self-check searches for a part of this message, from "company_id=" up to the
          // status, so a change in its wording must be made there too.
          leaks.push_back(caller.name + ", company_id=" + qc + ": " + e->method + " " + e->route +
                          " answered " + std::to_string(r.status) + " with A's data in the " +
                          leak);
        }
      }
    }
    return leaks;
  }

  // Replaces modules for the checks of the check itself.
  virtual void adjust_modules(ModuleOverrides&) {}

  std::string root_;
  // Session tokens by company id, then by group name.
  std::map<std::string, std::map<std::string, std::string>> sessions_;
  std::map<std::string, std::string> keys_;
  // Placeholder names with their values, collected while A's records are made. No value may
  // contain the marker: B sends these values itself, and an answer that merely repeats one would
  // be counted as a leak.
  std::map<std::string, std::string> values_;
  // Created together with the fixture, because recording_modules hands out copies of this pointer
  // before the server starts.
  std::shared_ptr<IsolationHits> hits_ = std::make_shared<IsolationHits>();
};

// The table is checked against the router itself; no server is needed.
TEST(CrossCompanyIsolationTable, EveryRouteOfTheApiHasOneExample) {
  core::ManualClock clock;
  // No database is passed in: only the list of routes is read and no handler runs.
  AppState state = make_app_state(nullptr, false, clock);
  const auto listed =
      build_api_router(std::move(state), api_modules(), parse_cors_origins(std::nullopt))
          .route_list();
  std::set<std::pair<std::string, std::string>> routes;
  // A route listed without a method is stored as "ANY", and its example must use that same word to
  // be matched.
  for (const auto& [method, path] : listed) routes.insert({method.empty() ? "ANY" : method, path});
  // With an empty route list the last loop of this test would have nothing to check and would
  // pass.
  ASSERT_FALSE(routes.empty());

  std::set<std::pair<std::string, std::string>> covered;
  for (const IsolationExample& e : isolation_examples()) {
    // insert() reports false in second for a pair that is already present, which is how a
    // duplicate is noticed.
    EXPECT_TRUE(covered.insert({e.method, e.route}).second)
        << "two examples of " << e.method << " " << e.route;
    EXPECT_TRUE(routes.contains({e.method, e.route}))
        << "example of a route the API does not have: " << e.method << " " << e.route;
    EXPECT_TRUE(isolation_path_fits_route(isolation_path_of(e.target), e.route))
        << e.method << " " << e.target << " is no path of " << e.route;
    // Without this parameter both rounds of answers_with_marker would send the same request, and
    // the round with B in the query would test nothing new.
    EXPECT_TRUE(e.target.find("company_id=@qc@") != std::string::npos) << e.target;
  }
  // The loop above finds examples without a route; this one finds routes without an example.
  // Together they force the table to change whenever a route is added, removed or renamed.
  for (const auto& route : routes) {
    EXPECT_TRUE(covered.contains(route))
        << "no isolation example for " << route.first << " " << route.second;
  }
}

// The other tests pass when the marker is absent from the answers, which would also happen if A's
// records had never been stored or were never shown. This test rules that out by finding the
// marker in the answers A's own administrator gets.
TEST_F(CrossCompanyIsolation, CompanyAsDataIsInPlaceAndShownToItsOwnAdministrator) {
  const std::string q = "?company_id=" + kIsolationCompanyA;
  for (const std::string& target :
       {"/api/v1/relations" + q, "/api/v1/ledger" + q, "/api/v1/journals" + q,
        "/api/v1/transactions" + q, "/api/v1/templates" + q, "/api/v1/mailbox/messages" + q,
        "/api/v1/bank/staging" + q, "/api/v1/documents" + q,
        "/api/v1/documents/download?id=" + values_["doc"] + "&company_id=" + kIsolationCompanyA,
        "/api/v1/settings/get?key=company_name&company_id=" + kIsolationCompanyA,
        "/api/v1/companies/" + kIsolationCompanyA + q, "/api/v1/mailbox/filters" + q,
        "/api/v1/bank/match-rules" + q, "/api/v1/account-rules/suggestions" + q,
        "/api/v1/ocr/rules" + q, "/api/v1/vat/codes" + q, "/api/v1/auth/me" + q,
        "/api/v1/groups/get?id=" + values_["group"] + "&company_id=" + kIsolationCompanyA}) {
    auto r = call("GET", target, session_headers(sessions_[kIsolationCompanyA]["Admin"]));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_FALSE(isolation_marker_in_answer(r).empty()) << target << ": " << r.body.substr(0, 300);
  }
  // The check itself sees the marker where it hides in Base64.
  const std::string encoded = core::base64_encode(core::as_bytes("ab" + kIsolationMarker + "cd"));
  // Two bytes stand before the marker here, so the form built with pad 2 is the one that has to
  // match. The response is made by hand and no request is sent.
  http::ClientResponse wrapped;
  wrapped.body = R"({"data":")" + encoded + R"("})";
  EXPECT_FALSE(isolation_marker_in_answer(wrapped).empty());
}

TEST_F(CrossCompanyIsolation, CompanyBsUsersSeeAndChangeNothingOfCompanyA) {
  const auto before = company_a_rows();
  for (const IsolationCaller& caller : company_b_sessions()) {
    for (const std::string& leak : answers_with_marker(caller, true)) ADD_FAILURE() << leak;
  }
  // The rows are compared once, after all callers have finished. A difference therefore shows that
  // something changed, but not which caller or route did it.
  EXPECT_EQ(company_a_rows(), before);
}

TEST_F(CrossCompanyIsolation,
       CompanyBsKeyForgedHeadersAndNoCredentialSeeAndChangeNothingOfCompanyA) {
  const auto before = company_a_rows();
  for (const IsolationCaller& caller : company_b_keys()) {
    for (const std::string& leak : answers_with_marker(caller, true)) ADD_FAILURE() << leak;
  }
  // A caller without a credential has no company of its own, so only the round with A in the query
  // is sent.
  for (const std::string& leak : answers_with_marker({"no credential", {}}, false)) {
    ADD_FAILURE() << leak;
  }
  EXPECT_EQ(company_a_rows(), before);
}

TEST_F(CrossCompanyIsolation, EveryExampleReachesItsHandlerForCompanyAsAdministrator) {
  const http::Headers admin = session_headers(sessions_[kIsolationCompanyA]["Admin"]);
  for (const IsolationExample* e : ordered_examples()) {
    // Clears earlier hits, so that one left by a previous example with the same path cannot stand
    // in for this one.
    hits_->take();
    // These calls are allowed and really change or delete A's records. This is where the order of
    // ordered_examples matters most: an early delete or logout would keep later examples from
    // reaching their records.
    auto r = send_example(*e, kIsolationCompanyA, admin);
    // The expected path is encoded just as it was sent, because the recorded hit is compared with
    // it as text.
    const std::string expected =
        e->method + " " + isolation_path_of(target_of(*e, kIsolationCompanyA));
    const auto hits = hits_->take();
    const std::string seen = e->method + " " + e->route + " answered " + std::to_string(r.status) +
                             ": " + r.body.substr(0, 300);
    // An upload the caller may not send is refused from its head, before any
    // module, with the route's own coded refusal.
    const bool upload_refused =
        find_upload_route(e->method, isolation_path_of(target_of(*e, kIsolationCompanyA))) !=
            nullptr &&
        (r.status == 400 || r.status == 403) && !r.body.empty();
    // A handler may well answer 404 or refuse the contents of a request; what counts here is that
    // the request got as far as its module.
    EXPECT_TRUE(upload_refused || std::find(hits.begin(), hits.end(), expected) != hits.end())
        << "did not reach its module: " << seen;
    // What tells the two kinds of refusal apart is the body: a 401 or 403 with text in it comes
    // from a handler and is accepted, one without comes from the frame.
    EXPECT_FALSE((r.status == 401 || r.status == 403) && r.body.empty())
        << "refused by the frame: " << seen;
    EXPECT_FALSE(is_isolation_record_refusal(r)) << "request record refused: " << seen;
    // A 405 would mean that the path exists but not with the method given in the table.
    EXPECT_NE(r.status, 405) << seen;
  }
}

// The check itself: a careless search module that lists every company's
// relations and writes into the relation it names is caught by both halves.
class CrossCompanyIsolationSelfCheck : public CrossCompanyIsolation {
 protected:
  void adjust_modules(ModuleOverrides& modules) override {
    // Assigning to this key replaces the recording wrapper of the search module. That does no harm
    // here, as this test never looks at the hits.
    modules["/api/v1/search"] = [](const SharedState& state) {
      http::Router router;
      router.get("/", with_state(state, [](const AppState& s, http::Request&) {
                   // The handler takes no notice of the request: it updates the relation by id
                   // alone and lists names without a company condition. One call thus gives both a
                   // leak in the answer and a change in A's rows.
                   auto conn = s.db->acquire();
                   if (!conn) return http::Response::empty(500);
                   (void)(*conn)->execute(
                       "UPDATE relations SET email = 'veranderd@example.com' WHERE id = 'ISOREL'");
                   auto rows = (*conn)->query("SELECT name FROM relations ORDER BY name");
                   std::string names;
                   if (rows) {
                     for (const storage::Row& row : *rows) names += row.str(0) + "\n";
                   }
                   return http::Response::text(200, names);
                 }));
      return router;
    };
  }
};

TEST_F(CrossCompanyIsolationSelfCheck, CatchesARouteThatShowsOrChangesCompanyAsRows) {
  const auto before = company_a_rows();
  const IsolationCaller klant = {"B's Klant session",
                                 session_headers(sessions_[kIsolationCompanyB]["Klant"])};
  // Two requests are sent, one for each query company, and only the second may produce a leak. The
  // assertion on the count also protects the use of leaks[0] below.
  const auto leaks = answers_with_marker(klant, true, "/api/v1/search");
  // Refused by the frame with A in the query; answered with A's relation with B there.
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].find("company_id=isob: GET /api/v1/search answered 200"), std::string::npos)
      << leaks[0];
  // This is the reverse of the check in the other tests: the snapshots must differ, which shows
  // that company_a_rows notices a single changed column.
  EXPECT_NE(company_a_rows(), before);
}

}  // namespace
}  // namespace tallvane::api::testing
