// The query records, the calendar date from year, month and day, and the
// request records of the sign-in and user-administration endpoints: what they
// read and every refusal's status and text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/error_response.hpp"
#include "api/records/calendar_date.hpp"
#include "api/records/query_records.hpp"
#include "api/routes/auth/sign_in_records.hpp"
#include "api/routes/auth/user_admin_records.hpp"
#include "core/json_body.hpp"
#include "record_reading.hpp"

namespace tallvane::api::records {
namespace {

namespace auth = routes::auth;

template <class Reader>
auto query(std::string_view raw, Reader reader) {
  // The result converts to bool and has error() with a status and a text, which is what refusal()
  // needs to take query and body results alike.
  return core::query::read_query(raw, reader);
}

// An absent key gives none and an empty value gives an empty text. The value is not trimmed, so a
// single encoded space stays a space.
TEST(QueryRecords, CompanyIdIsOptionalTextTakenAsDecoded) {
  struct Case {
    std::string raw;
    std::optional<std::string> company;
  };
  // A plus becomes a space, while %2B becomes a real plus and is not turned into a space
  // afterwards. Names are matched by case, so Company_Id is an unknown key. Empty parts between &
  // signs are skipped. The byte FF is not valid UTF-8 and is replaced by U+FFFD, whose three bytes
  // are EF BF BD.
  const Case cases[] = {
      {"", std::nullopt},
      {"company_id=", ""},
      {"company_id=%20", " "},
      {"company_id=a+b", "a b"},
      {"company_id=a%2Bb", "a+b"},
      {"foo=1&company_id=x", "x"},
      {"Company_Id=x", std::nullopt},
      {"&&company_id=x&", "x"},
      {"company_id=%FF", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto r = query(c.raw, read_CompanyQuery);
    ASSERT_TRUE(r) << c.raw << ": " << r.error().text;
    EXPECT_EQ(r->company_id, c.company) << c.raw;
  }
  // Query refusals can be compared whole, since their text has no position at the end as the body
  // messages do.
  EXPECT_EQ(refusal(query("company_id=x&company_id=y", read_CompanyQuery)),
            kQuery + "duplicate field `company_id`");
  auto status = query("status=open", read_CompanyStatusQuery);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, std::optional<std::string>("open"));
  EXPECT_EQ(status->company_id, std::nullopt);
}

TEST(QueryRecords, NumberKindsRefusalsTable) {
  struct Case {
    std::string raw;
    std::string expected;  // a refusal text, or "=<value>"
  };
  // The 64-bit limits are tested on both sides: 9223372036854775807 is the largest value and one
  // more is too large, while -9223372036854775809 is one below the smallest. %2012 decodes to a
  // space followed by 12, and the space is refused, not skipped. Of two faults the order decides:
  // abc fails before the second id is seen, but after a good 5 the second id is a duplicate before
  // its value is parsed.
  const Case required_id[] = {
      {"", kQuery + "missing field `id`"},
      {"id=", kQuery + "cannot parse integer from empty string"},
      {"id=12a", kQuery + "invalid digit found in string"},
      {"id=+", kQuery + "invalid digit found in string"},
      {"id=%2012", kQuery + "invalid digit found in string"},
      {"id=+7", "=7"},
      {"id=-7", "=-7"},
      {"id=9223372036854775807", "=9223372036854775807"},
      {"id=9223372036854775808", kQuery + "number too large to fit in target type"},
      {"id=-9223372036854775809", kQuery + "number too small to fit in target type"},
      // The first fault met is the one reported.
      {"id=abc&id=5", kQuery + "invalid digit found in string"},
      {"id=5&id=abc", kQuery + "duplicate field `id`"},
  };
  for (const Case& c : required_id) {
    auto r = query(c.raw, read_IdQuery<std::int64_t>);
    // The leading = marks a row that is accepted. It cannot be mistaken for a refusal, because
    // those start with the status number.
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(r) << c.raw << ": " << r.error().text;
      EXPECT_EQ(std::to_string(r->id), c.expected.substr(1)) << c.raw;
    } else {
      EXPECT_EQ(refusal(r), c.expected) << c.raw;
    }
  }
  // Optional numbers: absent is none, present but empty is refused.
  auto absent = query("company_id=x", read_IdCompanyQuery<std::optional<std::int64_t>>);
  // The type given to read_IdCompanyQuery decides whether id is required: an optional number may
  // be absent, while the text form further down refuses a query without it.
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->id, std::nullopt);
  EXPECT_EQ(refusal(query("id=", read_IdCompanyQuery<std::optional<std::int64_t>>)),
            kQuery + "cannot parse integer from empty string");
  // Years are 32-bit.
  auto year = query("year=2024", read_CompanyYearQuery<std::int32_t>);
  ASSERT_TRUE(year);
  EXPECT_EQ(year->year, 2024);
  // The largest 32-bit value is 2147483647, so this year is one too high. It has to be refused,
  // not wrapped to a negative year.
  EXPECT_EQ(refusal(query("year=2147483648", read_CompanyYearQuery<std::int32_t>)),
            kQuery + "number too large to fit in target type");
  EXPECT_EQ(refusal(query("company_id=x", read_CompanyYearQuery<std::int32_t>)),
            kQuery + "missing field `year`");
  auto tx = query("transaction_id=42&company_id=acme", read_CompanyTransactionQuery<std::int64_t>);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->transaction_id, 42);
  EXPECT_EQ(tx->company_id, std::optional<std::string>("acme"));
  // Text ids: an empty value is an empty text.
  auto text = query("id=", read_IdCompanyQuery<std::string>);
  // As text an empty id is accepted, whereas as a number the same query fails for want of digits.
  ASSERT_TRUE(text);
  EXPECT_EQ(text->id, "");
  EXPECT_EQ(refusal(query("company_id=x", read_IdCompanyQuery<std::string>)),
            kQuery + "missing field `id`");
}

TEST(CalendarDate, FromYearMonthDay) {
  struct Case {
    std::int32_t year;
    std::uint32_t month;
    std::uint32_t day;
    std::string expected;  // the date, or the error's text
  };
  // 2000 is a leap year because it divides by 400; 1900 divides by 100 but not by 400, so it has
  // no 29 February. The error text is a key, a bar and the three numbers as name=value pairs
  // joined by &. The numbers appear as they were passed: -5 keeps its sign, and 4294967295, the
  // largest 32-bit month, is not cut down to a smaller one.
  const Case cases[] = {
      {2024, 2, 29, "2024-02-29"},
      {2024, 12, 31, "2024-12-31"},
      {2025, 1, 1, "2025-01-01"},
      {2000, 2, 29, "2000-02-29"},
      {2023, 2, 29, "error.invalid_date|year=2023&month=2&day=29"},
      {1900, 2, 29, "error.invalid_date|year=1900&month=2&day=29"},
      {2024, 13, 1, "error.invalid_date|year=2024&month=13&day=1"},
      {2024, 1, 0, "error.invalid_date|year=2024&month=1&day=0"},
      {2024, 4, 31, "error.invalid_date|year=2024&month=4&day=31"},
      {-5, 2, 30, "error.invalid_date|year=-5&month=2&day=30"},
      {2024, 4294967295u, 1, "error.invalid_date|year=2024&month=4294967295&day=1"},
  };
  for (const Case& c : cases) {
    auto d = date_from_ymd(c.year, c.month, c.day);
    // The row does not say which outcome it wants. A wrong outcome still fails, because a date's
    // text never equals an error text that starts with error.invalid_date.
    if (d) {
      EXPECT_EQ(d->to_string(), c.expected);
    } else {
      EXPECT_EQ(d.error().kind, storage::DomainError::Kind::Validation);
      EXPECT_EQ(d.error().message, c.expected);
    }
  }
  // The error answer carries the three numbers as parameters.
  auto bad = date_from_ymd(2023, 2, 29);
  ASSERT_FALSE(bad);
  // error_response splits the message at the bar: the part before it becomes error_key, and the
  // pairs after it become error_params. A change to the separators in date_from_ymd would break
  // this answer.
  http::Response answer = error_response(bad.error());
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(answer.body.find(R"("error_key":"error.invalid_date")"), std::string::npos);
  // The parameters are written as JSON strings, not numbers, in the order year, month, day.
  EXPECT_NE(answer.body.find(R"("error_params":{"year":"2023","month":"2","day":"29"})"),
            std::string::npos)
      << answer.body;
}

// These readers check the shape of a request and not its sense: an empty session_id and an empty
// token are both accepted here, so a caller cannot take a successful read as proof that a value is
// filled in.
TEST(SignInRecords, ReadObjectAndArrayForms) {
  auto login =
      read_json_body(R"({"username":"a","password":"b","remember":{"x":[1]}})", auth::read_LoginRequest);
  ASSERT_TRUE(login) << login.error().text;
  EXPECT_EQ(login->username, "a");
  auto array = read_json_body(R"(["a","b"])", auth::read_LoginRequest);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->password, "b");
  // Two elements are enough, because display_name comes last and may be left off. In the object
  // form null has the same result.
  auto setup = read_json_body(R"(["u","p"])", auth::read_SetupBody);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->display_name, std::nullopt);
  auto nulled =
      read_json_body(R"({"username":"u","password":"p","display_name":null})", auth::read_SetupBody);
  ASSERT_TRUE(nulled);
  EXPECT_EQ(nulled->display_name, std::nullopt);
  auto charset =
      read_json_body(R"({"code":"123456"})", auth::read_TotpVerifyBody, "application/json; charset=utf-8");
  // A parameter after the media type, here charset, does not keep the body from being read as
  // JSON.
  ASSERT_TRUE(charset);
  EXPECT_TRUE(read_json_body(R"({"email":"x","extra":1})", auth::read_ForgotPasswordBody));
  EXPECT_TRUE(read_json_body(R"({"session_id":"","code":"000000"})", auth::read_TotpLoginBody));
  auto token = query("token=", auth::read_InviteTokenQuery);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "");
}

TEST(SignInRecords, RefusalsTable) {
  struct Case {
    std::string content_type;
    std::string text;
    std::string expected;  // the beginning of the refusal
  };
  // The text/plain row has a valid body, so its refusal comes from the content type alone. An
  // empty or cut-off text is malformed and gives 400, but a lone JSON string can be parsed and is
  // a misfit with 422. One element too many counts as malformed, one too few as a misfit. With
  // both names misspelt, the first missing field, username, is the one reported.
  const Case cases[] = {
      {"text/plain", R"({"username":"a","password":"b"})",
       "415 Expected request with `Content-Type: application/json`"},
      {"application/json", "", kMalformed},
      {"application/json", R"({"username":"a",)", kMalformed},
      {"application/json", R"(["a","b","c"])", kMalformed + "trailing characters"},
      {"application/json", R"({"username":"a"})", kMisfit + "missing field `password`"},
      {"application/json", R"({"Username":"a","Password":"b"})",
       kMisfit + "missing field `username`"},
      {"application/json", R"(["a"])",
       kMisfit + "invalid length 1, expected struct LoginRequest with 2 elements"},
      {"application/json", R"({"username":"a","password":5})",
       kMisfit + "password: invalid type: integer `5`, expected a string"},
      {"application/json", R"({"username":null,"password":"b"})",
       kMisfit + "username: invalid type: null, expected a string"},
      {"application/json", R"("a")",
       kMisfit + "invalid type: string \"a\", expected struct LoginRequest"},
  };
  for (const Case& c : cases) {
    auto r = read_json_body(c.text, auth::read_LoginRequest, c.content_type);
    // The position at the end is left out of the comparison. For {"username":"a"} it is column 16,
    // the closing brace, which is where it becomes certain that password is missing.
    EXPECT_TRUE(refusal(r).starts_with(c.expected)) << c.text << "\n" << refusal(r);
  }
  // Positions close the body messages.
  EXPECT_TRUE(refusal(read_json_body(R"({"username":"a"})", auth::read_LoginRequest))
                  .ends_with(" at line 1 column 16"))
      << refusal(read_json_body(R"({"username":"a"})", auth::read_LoginRequest));
  EXPECT_TRUE(refusal(read_json_body(R"({"code":"1","code":"2"})", auth::read_TotpVerifyBody))
                  .starts_with(kMisfit + "duplicate field `code`"));
  // A code is text even when it is made of digits. As a number, a code such as 000000 would lose
  // its leading zeros.
  EXPECT_TRUE(refusal(read_json_body(R"({"session_id":"s","code":123456})", auth::read_TotpLoginBody))
                  .starts_with(kMisfit + "code: invalid type: integer `123456`"));
  EXPECT_TRUE(refusal(read_json_body(R"([])", auth::read_TotpVerifyBody))
                  .starts_with(kMisfit +
                               "invalid length 0, expected struct TotpVerifyBody with 1 element"));
  // The token may be empty, as shown above, but it has to be present, and only once.
  EXPECT_EQ(refusal(query("", auth::read_InviteTokenQuery)), kQuery + "missing field `token`");
  EXPECT_EQ(refusal(query("token=a&token=b", auth::read_InviteTokenQuery)),
            kQuery + "duplicate field `token`");
}

TEST(UserAdminRecords, DefaultsAndAbsentFields) {
  auto groups = read_json_body(R"({"user_id":"u","groups":[]})", auth::read_SetUserGroupsBody);
  ASSERT_TRUE(groups);
  // An absent company_id is filled with the text "default", not left empty.
  EXPECT_EQ(groups->company_id, "default");
  auto create =
      read_json_body(R"({"username":"u","password":"p","display_name":"d"})", auth::read_CreateUserBody);
  ASSERT_TRUE(create);
  // The two lists differ when absent: companies is an optional and becomes none, while groups is a
  // plain list and becomes empty.
  EXPECT_EQ(create->companies, std::nullopt);
  EXPECT_TRUE(create->groups.empty());
  auto create_array = read_json_body(R"(["u","p","d",["acme"]])", auth::read_CreateUserBody);
  ASSERT_TRUE(create_array) << create_array.error().text;
  EXPECT_EQ(create_array->companies, std::optional<std::vector<std::string>>({"acme"}));
  auto update = read_json_body(R"({"id":"u1","active":null})", auth::read_UpdateUserBody);
  ASSERT_TRUE(update);
  // For active, null and false mean different things: null gives none, and false is a value that
  // has to survive the read.
  EXPECT_EQ(update->active, std::nullopt);
  auto inactive = read_json_body(R"({"id":"u1","active":false})", auth::read_UpdateUserBody);
  ASSERT_TRUE(inactive);
  EXPECT_EQ(inactive->active, std::optional<bool>(false));
  auto invite = read_json_body(R"({"company_id":"c","email":"e","display_name":"n","group_ids":null})",
                     auth::read_InviteClientBody);
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->group_ids, std::nullopt);
  auto empty = read_json_body(R"({"company_id":"c","email":"e","display_name":"n","group_ids":[]})",
                    auth::read_InviteClientBody);
  ASSERT_TRUE(empty);
  // The empty vector is spelled out because the expected side must be an optional that holds an
  // empty list. An optional made from bare {} would hold nothing, which is the case for null
  // above.
  EXPECT_EQ(empty->group_ids, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_TRUE(read_json_body(R"(["c","e","n"])", auth::read_InviteClientBody));
  // The set-up body is optional: any readable object counts, anything else is no body.
  auto setup_body = [](std::string_view content_type, std::string_view text) {
    // Only the presence of a result is kept. A wrong content type, an empty text and broken JSON
    // all end as no body, so the reason for the failure is not visible to the caller.
    return core::json::read_optional_body(content_type, text, auth::read_TotpSetupBody).has_value();
  };
  EXPECT_TRUE(setup_body("application/json", R"({"a":1,"b":[null]})"));
  EXPECT_FALSE(setup_body("application/json", ""));
  EXPECT_FALSE(setup_body("application/json", "not json"));
  EXPECT_FALSE(setup_body("text/plain", "{}"));
  // The auth:: prefix matters: the other read_IdQuery, a template, also serves this test file and
  // refuses a missing id when read as a plain number, while this one gives none.
  auto ids = query("", auth::read_IdQuery);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->id, std::nullopt);
  auto company = query("company_id=", auth::read_CompanyQuery);
  ASSERT_TRUE(company);
  EXPECT_EQ(company->company_id, std::optional<std::string>(""));
}

TEST(UserAdminRecords, RefusalsTable) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The reader is an auto parameter because its type changes from call to call, so the rows cannot
  // share one table. EXPECT lets the later checks run after one has failed.
  auto check = [](const Case& c, auto reader) {
    auto r = read_json_body(c.text, reader);
    EXPECT_TRUE(refusal(r).starts_with(c.expected)) << c.text << "\n" << refusal(r);
  };
  check({R"({"user_id":"u","company_id":"c"})", kMisfit + "missing field `groups`"},
        auth::read_SetUserGroupsBody);
  // The default stands in for an absent key only; null is a value of the wrong type and is
  // refused.
  check({R"({"user_id":"u","company_id":null,"groups":[]})",
         kMisfit + "company_id: invalid type: null, expected a string"},
        auth::read_SetUserGroupsBody);
  // In the array form the default of company_id cannot be used.
  check({R"(["u",[]])", kMisfit + "[1]: invalid type: sequence, expected a string"},
        auth::read_SetUserGroupsBody);
  check({R"({"username":"u","password":"p"})", kMisfit + "missing field `display_name`"},
        auth::read_CreateUserBody);
  // An absent groups gives an empty list, but null is not taken as a short way to write one.
  check({R"({"username":"u","password":"p","display_name":"d","groups":null})",
         kMisfit + "groups: invalid type: null, expected a sequence"},
        auth::read_CreateUserBody);
  // Numbers are not turned into booleans, so 0 does not pass for false.
  check({R"({"id":"u","active":0})",
         kMisfit + "active: invalid type: integer `0`, expected a boolean"},
        auth::read_UpdateUserBody);
  // The object form accepts an id without its other fields, but the array form does not accept the
  // id alone. This differs from read_InviteClientBody, where the last element may be left off.
  check({R"(["u"])", kMisfit + "invalid length 1, expected struct UpdateUserBody with 4 elements"},
        auth::read_UpdateUserBody);
  check({R"({"name":"n","user_id":"u"})", kMisfit + "missing field `company_id`"},
        auth::read_CreateApiKeyBody);
  // A single text is not wrapped into a list of one.
  check({R"({"user_id":"u","companies":"acme"})",
         kMisfit + "companies: invalid type: string \"acme\", expected a sequence"},
        auth::read_SetCompaniesBody);
  check({R"({"current_password":"a"})", kMisfit + "missing field `new_password`"},
        auth::read_ChangeOwnPasswordBody);
  check({R"({"locale":1})", kMisfit + "locale: invalid type: integer `1`, expected a string"},
        auth::read_ChangeLocaleBody);
  check({R"({})", kMisfit + "missing field `password`"}, auth::read_TotpDisableBody);
  check({R"({"user_id":"u"})", kMisfit + "missing field `new_password`"},
        auth::read_ChangePasswordBody);
  check({R"({})", kMisfit + "missing field `user_id`"}, auth::read_AdminResetPasswordBody);
  EXPECT_EQ(refusal(query("id=a&id=b", auth::read_IdQuery)), kQuery + "duplicate field `id`");
}

}  // namespace
}  // namespace tallvane::api::records
