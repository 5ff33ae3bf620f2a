/*
 * Pins down what the JSON reader accepts and the exact wording, path, line, column and HTTP status
 * of what it refuses. Small record types with hand-written read functions stand in for module
 * request bodies: a RecordReader is given the destinations of the fields, then fills them from a
 * json::Value in one read call. The tests reach those functions by three routes: read_text and
 * read_text_as for the bare result, Document::parse for walking values, and read_body, mostly
 * through answer(), for the refusal with its status. Most tests are tables of text and expected
 * message, so a changed word or a column moved by one byte fails them. The tests share read
 * functions and helpers but no mutable state.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_body.hpp"

namespace tallvane::core::json_test {

namespace json = core::json;

// ---------------------------------------------------------------------------
// Records used by the tests, read the way modules read theirs.

struct LoginRequest {
  std::string username;
  std::string password;
};

// The fields are bound by reference to b first, and nothing is filled in until r.read runs. The
// order of the required calls matters too: it is the element order of the array form, so ["a","b"]
// reads as username "a" and password "b", and it is the order in which messages name missing
// fields.
json::Result<LoginRequest> read_LoginRequest(json::Value v) {
  LoginRequest b;
  json::RecordReader r("LoginRequest");
  r.required("username", b.username);
  r.required("password", b.password);
  return r.read(v, b);
}

struct SetupBody {
  std::string username;
  std::string password;
  std::optional<std::string> display_name;
};

json::Result<SetupBody> read_SetupBody(json::Value v) {
  SetupBody b;
  json::RecordReader r("SetupBody");
  r.required("username", b.username);
  r.required("password", b.password);
  // has_default lets the array form end before this field, so ["admin","secret"] is accepted.
  // Without it an optional field must be present in an array, as UpdateBody's fields below show.
  // In the object form the key may be absent either way.
  r.optional("display_name", b.display_name).has_default();
  return r.read(v, b);
}

struct UpdateBody {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<bool> active;
  // The outer optional tells whether the key was given and the inner one whether it held a value.
  // Absent leaves the outer empty, null gives an outer that holds an empty inner, and a date fills
  // both. Testing only the outer one would take null for a date.
  std::optional<std::optional<std::string>> end_date;  // null clears
};

json::Result<UpdateBody> read_UpdateBody(json::Value v) {
  UpdateBody b;
  json::RecordReader r("UpdateBody");
  r.required("id", b.id);
  r.optional("display_name", b.display_name);
  r.optional("active", b.active);
  // nullable keeps null apart from absence, where optional folds both into an empty field. It also
  // lets the array form stop before this field.
  r.nullable("end_date", b.end_date);
  return r.read(v, b);
}

struct SetUserGroupsBody {
  std::string user_id;
  std::string company_id;
  std::vector<std::string> groups;
};

json::Result<SetUserGroupsBody> read_SetUserGroupsBody(json::Value v) {
  SetUserGroupsBody b;
  json::RecordReader r("SetUserGroupsBody");
  r.required("user_id", b.user_id);
  // The fallback covers absence only. An explicit null is still handed to the string reader and
  // refused, so a client cannot send null to ask for the default.
  r.with_default("company_id", b.company_id, "default");
  r.required("groups", b.groups);
  return r.read(v, b);
}

// A nested record, read as an element of Booking::lines and directly through FromJson<Line>. Both
// routes end in the read_json overload below, so a change there reaches both.
struct Line {
  std::string account_id;
  Decimal amount;
};

// Found by argument-dependent lookup through json::Tag<Line>.
json::Result<Line> read_json(json::Value v, json::Tag<Line>) {
  Line l;
  json::RecordReader r("Line");
  r.required("account_id", l.account_id);
  r.required("amount", l.amount);
  return r.read(v, l);
}

struct Booking {
  std::string description;
  std::vector<Line> lines;
};

json::Result<Booking> read_Booking(json::Value v) {
  Booking b;
  json::RecordReader r("Booking");
  r.required("description", b.description);
  // No reader is named for the elements. The vector reader finds the one for Line by itself and
  // adds the index to the path, which gives messages such as "lines[1].amount: ...".
  r.required("lines", b.lines);
  return r.read(v, b);
}

// "ok" or the refusal as the HTTP layer answers it.
template <class Reader>
std::string answer(std::string_view body, Reader reader, json::ParseOptions options = {}) {
  // The content type is fixed to an accepted one, so a refusal seen through this helper comes from
  // the body and not from the header check. The value that was read is dropped; tests that care
  // about field contents call read_text instead.
  auto r = json::read_body(std::string_view("application/json"), body, reader, options);
  if (r) return "ok";
  return std::to_string(r.error().status) + " " + r.error().text;
}

// The two prefixes separate text that is not acceptable JSON (400) from well-formed JSON that does
// not fit the target type (422). Choosing between bad and misfit in a table therefore asserts the
// status as well as the wording.
constexpr std::string_view k400 = "400 Failed to parse the request body as JSON: ";
constexpr std::string_view k422 = "422 Failed to deserialize the JSON body into the target type: ";

std::string bad(std::string_view message) { return std::string(k400) + std::string(message); }
std::string misfit(std::string_view message) { return std::string(k422) + std::string(message); }

// One table row: the text to read and the whole expected answer. Depending on the test, expected
// is the output of answer() with its status, or the error's to_string() without one.
struct Case {
  std::string body;
  std::string expected;
};

// ---------------------------------------------------------------------------

// Fields read by a reader of their own (a capturing lambda, a function), with a
// fallback that owns memory, and null-or-absent fields: the reader keeps what
// the fields bound, in both the object and the array form.
struct KeptFieldsBody {
  std::string code;
  std::optional<std::int64_t> cents;
  std::vector<std::string> tags;
  std::string mode;
  std::optional<std::optional<std::string>> note;
};

// Wraps the standard string reader and changes its result, so a wrong type keeps the standard
// message: 5 still gives "invalid type: integer `5`, expected a string". Only a to z are shifted,
// by 32, as in 'a' (97) to 'A' (65); other bytes, including those of multi-byte characters, stay
// as they are.
json::Result<std::string> read_upper_code(json::Value v) {
  auto text = json::FromJson<std::string>::read(v);
  if (!text) return text;
  for (char& c : *text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return text;
}

json::Result<KeptFieldsBody> read_KeptFieldsBody(json::Value v) {
  KeptFieldsBody b;
  json::RecordReader r("KeptFieldsBody");
  r.required("code", b.code, read_upper_code);
  const std::string unit_word = "units";  // captured by copy: outlives this scope only in r
  // The reader runs only for a real value: null leaves cents empty, although the integer reader
  // inside would refuse null. The factor of 100 makes it visible that this lambda ran and not the
  // default reader, since 3 arrives as 300.
  r.optional("cents", b.cents, [unit_word](json::Value x) -> json::Result<std::int64_t> {
    auto n = json::FromJson<std::int64_t>::read(x);
    if (!n) return n;
    // custom ties the message to the value's position, and the record reader puts the field name
    // in front. For {"code":"ab","cents":-1} the value fills bytes 22 and 23, and the error names
    // column 23, its last byte.
    if (*n < 0) return std::unexpected(x.custom("negative " + unit_word));
    return *n * 100;
  });
  // Both fallbacks here are temporaries that are gone once their statement ends, while r.read runs
  // later. The reader must therefore own its copies; keeping references would leave it reading
  // freed memory.
  r.with_default("tags", b.tags, std::vector<std::string>{"first", "second"});
  r.with_default("mode", b.mode, std::string(40, 'm'));
  r.nullable("note", b.note);
  return r.read(v, b);
}

TEST(JsonRecordTest, FieldsKeepTheirReadersAndFallbacks) {
  struct Case {
    std::string body;
    std::string expected;  // the fields as code|cents|tags|mode length|note, or the refusal
  };
  // Flattens the record into one string so that a row can compare five fields at once. mode is
  // shown by its length, which tells the fallback (40) from a given "m" (1) or "mm" (2), and note
  // is shown in its three states.
  auto show = [](const KeptFieldsBody& b) {
    std::string out = b.code + "|" + (b.cents ? std::to_string(*b.cents) : "none") + "|";
    for (const std::string& t : b.tags) out += t + ",";
    out += "|" + std::to_string(b.mode.size()) + "|";
    out += !b.note ? "absent" : (*b.note ? **b.note : "null");
    return out;
  };
  // The array rows show where an array may end. ["q",7] stops after cents, so tags and mode take
  // their fallbacks and note is absent. ["q"] is refused because cents, optional but without a
  // default, has to be present as a value or null.
  const std::vector<Case> cases = {
      {R"({"code":"ab"})", "AB|none|first,second,|40|absent"},
      {R"({"code":"ab","cents":3})", "AB|300|first,second,|40|absent"},
      {R"({"code":"ab","cents":null,"note":null})", "AB|none|first,second,|40|null"},
      {R"({"code":"x","tags":[],"mode":"m","note":"n"})", "X|none||1|n"},
      {R"(["q",7])", "Q|700|first,second,|40|absent"},
      {R"(["q",null,["t"],"mm",null])", "Q|none|t,|2|null"},
      {R"({"code":"ab","cents":-1})", "cents: negative units at line 1 column 23"},
      {R"({"code":5})", "code: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"cents":1})", "missing field `code` at line 1 column 11"},
      {R"(["q"])",
       "invalid length 1, expected struct KeptFieldsBody with 5 elements at line 1 "
       "column 5"},
  };
  for (const Case& c : cases) {
    auto r = json::read_text(c.body, read_KeptFieldsBody);
    EXPECT_EQ(r ? show(*r) : r.error().to_string(), c.expected) << c.body;
  }
}

// Covers both forms of a two-field record, with its data faults and its syntax faults. Keys may
// come in either order, must match in case, and are passed over when unknown, even if the unknown
// key is repeated.
TEST(JsonRecordTest, LoginRequestAnswers) {
  // Columns follow a pattern that is worth knowing before editing a row. A scalar is reported at
  // its last byte, a missing field or short array at the closing bracket, and a nested array or
  // object at the byte before it opens. In {"username":[1,}... the bracket is byte 13, so the
  // message says column 12. A repeated key is reported at the byte before its colon, so a space
  // there moves column 26 to 27.
  const std::vector<Case> cases = {
      {R"({"username":"a","password":"b"})", "ok"},
      {R"({"password":"b","username":"a"})", "ok"},
      {R"({"username":"a","password":"b","remember":true})", "ok"},
      {R"({"remember":{"deep":[1,{"x":null}]},"username":"a","password":"b"})", "ok"},
      {R"({"username":"a","password":"b","x":1,"x":2})", "ok"},
      {" \n{\"username\":\"a\",\"password\":\"b\"}\n\t ", "ok"},
      {R"(["a","b"])", "ok"},
      {R"({"username":"a"})", misfit("missing field `password` at line 1 column 16")},
      {R"({"Username":"a","Password":"b"})",
       misfit("missing field `username` at line 1 column 31")},
      {R"({})", misfit("missing field `username` at line 1 column 2")},
      {R"({"username":"a","password":5})",
       misfit("password: invalid type: integer `5`, expected a string at line 1 column 28")},
      {R"({"username":null,"password":"b"})",
       misfit("username: invalid type: null, expected a string at line 1 column 16")},
      {R"({"username":"a","username":"b","password":"c"})",
       misfit("duplicate field `username` at line 1 column 26")},
      {R"({"username":"a","username" :"b"})",
       misfit("duplicate field `username` at line 1 column 27")},
      {R"(["a"])",
       misfit("invalid length 1, expected struct LoginRequest with 2 elements at line 1 column 5")},
      {R"([])",
       misfit("invalid length 0, expected struct LoginRequest with 2 elements at line 1 column 2")},
      {R"(["a",5])",
       misfit("[1]: invalid type: integer `5`, expected a string at line 1 column 6")},
      {R"(["a","b","c"])", bad("trailing characters at line 1 column 10")},
      {R"(["a","b",])", bad("trailing comma at line 1 column 10")},
      {R"(["a","b")", bad("EOF while parsing a list at line 1 column 8")},
      {R"("abc")",
       misfit("invalid type: string \"abc\", expected struct LoginRequest at line 1 column 5")},
      {"null", misfit("invalid type: null, expected struct LoginRequest at line 1 column 4")},
      {"12", misfit("invalid type: integer `12`, expected struct LoginRequest at line 1 column 2")},
      {"", bad("EOF while parsing a value at line 1 column 0")},
      {"   ", bad("EOF while parsing a value at line 1 column 3")},
      {R"({"username":"a","password":"b")", bad("EOF while parsing an object at line 1 column 30")},
      {R"({"username":"a","password":"b",})", bad("trailing comma at line 1 column 32")},
      {R"({"username":"a" "password":"b"})", bad("expected `,` or `}` at line 1 column 17")},
      {R"({"username" "a"})", bad("username: expected `:` at line 1 column 13")},
      {R"({"username":"a","password":})", bad("password: expected value at line 1 column 28")},
      {R"({"username":"a","password":"b"} x)", bad("trailing characters at line 1 column 33")},
      {R"({"username":"a","password":"b"}{})", bad("trailing characters at line 1 column 32")},
      // A record fault met before a syntax fault is the one reported.
      {R"({"username":5,"password":})",
       misfit("username: invalid type: integer `5`, expected a string at line 1 column 13")},
      {R"({"username":"a","username":"b","password":})",
       misfit("duplicate field `username` at line 1 column 26")},
      {R"(["a"] x)",
       misfit("invalid length 1, expected struct LoginRequest with 2 elements at line 1 column 5")},
      {R"([5, x])", misfit("[0]: invalid type: integer `5`, expected a string at line 1 column 2")},
      // A value of the wrong kind is refused at its first byte, before its syntax is looked at.
      {R"({"username":[1,},"password":"b"})",
       misfit("username: invalid type: sequence, expected a string at line 1 column 12")},
      // Passed-over values must be well-formed; their faults name the key.
      {R"({"remember": [1,}, "username":"a","password":"b"})",
       bad("remember: expected value at line 1 column 17")},
      {R"({"remember": {"a":1,}, "username":"a","password":"b"})",
       bad("remember: key must be a string at line 1 column 21")},
      {R"({"remember": -, "username":"a","password":"b"})",
       bad("remember: invalid number at line 1 column 15")},
  };
  for (const Case& c : cases) {
    // The body is streamed after the comparison so that a failing row can be recognised, since the
    // rows share one assertion line.
    EXPECT_EQ(answer(c.body, read_LoginRequest), c.expected) << c.body;
  }
}

// Lines start at 1 and the column starts again after each newline. In the first body the third
// line has two spaces, the ten bytes of the quoted key, a colon and a space, so 12 takes columns
// 15 and 16 and the error names 16.
TEST(JsonRecordTest, PositionsCountLinesAndBytes) {
  const std::string body = "{\n  \"username\": \"a\",\n  \"password\": 12\n}";
  EXPECT_EQ(answer(body, read_LoginRequest),
            misfit("password: invalid type: integer `12`, expected a string at line 3 column 16"));
  // Columns count bytes: "é" is two.
  EXPECT_EQ(answer("{\"username\":\"é\",\"password\":1}", read_LoginRequest),
            misfit("password: invalid type: integer `1`, expected a string at line 1 column 29"));
  EXPECT_EQ(answer("{\n\"username\":\"a\"\n}", read_LoginRequest),
            misfit("missing field `password` at line 3 column 1"));

  json::Document doc = json::Document::parse("{\n  \"a\": [10, true]\n}");
  json::Value a = *doc.root().find("a");
  EXPECT_EQ(a.line(), 2u);
  EXPECT_EQ(a.column(), 8u);
  json::Value second = *std::next(a.children().begin());
  EXPECT_EQ(second.line(), 2u);
  EXPECT_EQ(second.column(), 13u);
  EXPECT_EQ(doc.root().line(), 1u);
  EXPECT_EQ(doc.root().column(), 1u);
}

// Uses UpdateBody to check that absent, null and a given value stay apart where the type can
// express it. For plain optional fields null equals absent; only end_date tells the two apart.
TEST(JsonRecordTest, AbsentNullAndValueAreTold) {
  auto read = [](std::string_view text) { return json::read_text(text, read_UpdateBody); };

  auto absent = read(R"({"id":"u1"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->display_name);
  EXPECT_FALSE(absent->active);
  EXPECT_FALSE(absent->end_date.has_value());

  auto nulls = read(R"({"id":"u1","display_name":null,"active":null,"end_date":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->display_name);
  EXPECT_FALSE(nulls->active);
  ASSERT_TRUE(nulls->end_date.has_value());
  EXPECT_FALSE(nulls->end_date->has_value());

  auto values = read(R"({"id":"u1","display_name":"","active":false,"end_date":"2024-12-31"})");
  ASSERT_TRUE(values);
  // An empty string and false are values, not absence. Comparing with a filled optional catches a
  // reader that would treat them as nothing.
  EXPECT_EQ(values->display_name, std::optional<std::string>(""));
  EXPECT_EQ(values->active, std::optional<bool>(false));
  ASSERT_TRUE(values->end_date.has_value());
  EXPECT_EQ(**values->end_date, "2024-12-31");

  // Being optional does not loosen the type: 0 is not taken for false. The error names column 21,
  // the byte of the 0 itself.
  auto zero = read(R"({"id":"u1","active":0})");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(),
            "active: invalid type: integer `0`, expected a boolean at line 1 column 21");

  // In the array form optional fields must be there, null standing for none;
  // a clearable field may be left off the end.
  auto array = read(R"(["u1", null, true])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->active, std::optional<bool>(true));
  EXPECT_FALSE(array->end_date.has_value());
  // The array ends before active, which is optional without a default, so it is refused. The
  // message counts the four bound fields, including end_date, although three elements would have
  // been enough.
  auto short_array = read(R"(["u1", null])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().to_string(),
            "invalid length 2, expected struct UpdateBody with 4 elements at line 1 column 12");
}

// Contrasts with_default, which fills a gap, with required fields that have no fallback. Absent
// company_id is accepted, null is refused, and an empty groups array counts as present.
TEST(JsonRecordTest, DefaultsAndTheArrayForm) {
  const std::vector<Case> cases = {
      {R"({"user_id":"u1","groups":[]})", "ok"},
      {R"({"user_id":"u1","company_id":null,"groups":[]})",
       misfit("company_id: invalid type: null, expected a string at line 1 column 33")},
      {R"({"user_id":"u1","company_id":"c"})",
       misfit("missing field `groups` at line 1 column 33")},
      {R"({"user_id":"u1","groups":null})",
       misfit("groups: invalid type: null, expected a sequence at line 1 column 29")},
      {R"({"user_id":"u1","groups":["a",2]})",
       misfit("groups[1]: invalid type: integer `2`, expected a string at line 1 column 31")},
      {R"({"user_id":"u1","groups":["a" "b"]})",
       bad("groups[1]: expected `,` or `]` at line 1 column 31")},
      {R"({"user_id":"u1","groups":["a",)",
       bad("groups[1]: EOF while parsing a value at line 1 column 30")},
      {R"(["u1","c",["g"]])", "ok"},
      // A defaulted field cannot be skipped in the middle: the next field is missing.
      {R"(["u1"])", misfit("invalid length 2, expected struct SetUserGroupsBody with 3 elements at "
                           "line 1 column 6")},
  };
  // For ["u1"] the message says length 2 although the text holds one element. The reader fills
  // company_id from its fallback and moves on, so the first field it cannot supply is groups at
  // index 2, and that index is what gets reported.
  for (const Case& c : cases) {
    EXPECT_EQ(answer(c.body, read_SetUserGroupsBody), c.expected) << c.body;
  }
  auto defaulted =
      json::read_text(R"({"user_id":"u1","groups":["g1","g2"]})", read_SetUserGroupsBody);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->company_id, "default");
  EXPECT_EQ(defaulted->groups, (std::vector<std::string>{"g1", "g2"}));

  // SetupBody's last field has a default, so two elements are enough here, while one is not. The
  // refusal for one element still names all three fields as the expected length.
  auto setup = json::read_text(R"(["admin","secret"])", read_SetupBody);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->username, "admin");
  EXPECT_FALSE(setup->display_name);
  EXPECT_EQ(
      answer(R"(["admin"])", read_SetupBody),
      misfit("invalid length 1, expected struct SetupBody with 3 elements at line 1 column 9"));
  // An element beyond the last field is refused as trailing characters at its first byte, column
  // 15. That is a syntax refusal with status 400, although a short array is a data refusal with
  // 422.
  EXPECT_EQ(answer(R"(["a","b",null,"x"])", read_SetupBody),
            bad("trailing characters at line 1 column 15"));
}

// Checks how the path to a fault is built: field names joined by dots, and indexes in brackets for
// list elements as well as for records in the array form. "lines[0][1]" is the second element of
// the first line, its amount. A fault where a key was due but none was read shows as "?", as after
// the trailing comma inside a line.
TEST(JsonRecordTest, NestedPathsName) {
  const std::vector<Case> cases = {
      {R"({"description":"x","lines":[{"account_id":"1000","amount":"1"},{"account_id":"8000","amount":"-1.50"}]})",
       "ok"},
      {R"({"description":"x","lines":[{"account_id":"1000","amount":"1"},{"account_id":"8000","amount":5}]})",
       misfit("lines[1].amount: invalid type: integer `5`, expected a Decimal type representing a "
              "fixed-point number at line 1 column 94")},
      {R"({"description":"x","lines":[{"account_id":"1"}]})",
       misfit("lines[0]: missing field `amount` at line 1 column 46")},
      {R"({"description":"x","lines":[{"account_id":"1","amount":"2"} {)",
       bad("lines[1]: expected `,` or `]` at line 1 column 61")},
      {R"({"description":"x","lines":[{"account_id":"1","amount":"2",}]})",
       bad("lines[0].?: trailing comma at line 1 column 60")},
      {R"({"description":"x","lines":[["1","ten"]]})",
       misfit("lines[0][1]: invalid value: string \"ten\", expected a Decimal type representing a "
              "fixed-point number at line 1 column 38")},
      {R"({"description":"x","lines":"none"})",
       misfit("lines: invalid type: string \"none\", expected a sequence at line 1 column 33")},
      {R"({"description":"x","lines":[7]})",
       misfit("lines[0]: invalid type: integer `7`, expected struct Line at line 1 column 29")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(c.body, read_Booking), c.expected) << c.body;
  }
  // The two forms may be mixed within one list, since each element is read on its own. The amounts
  // show that "12.50" keeps its trailing zero and that "1e2" is written out as 100.
  auto ok = json::read_text(
      R"({"description":"x","lines":[["1000","12.50"],{"amount":"1e2","account_id":"2"}]})",
      read_Booking);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->lines.size(), 2u);
  EXPECT_EQ(ok->lines[0].amount.to_string(), "12.50");
  EXPECT_EQ(ok->lines[1].amount.to_string(), "100");
}

// Passes readers to the fields by hand instead of letting them be looked up by type, and checks
// that paths and null handling come out the same as with looked-up readers.
TEST(JsonRecordTest, ExplicitReaderFunctions) {
  struct Batch {
    std::vector<Line> rows;
    std::optional<Line> total;
    std::size_t side = 0;
  };
  auto read_line = [](json::Value v) { return json::FromJson<Line>::read(v); };
  // read_variant returns the position of the matched name in the list, not the name. "Credit"
  // gives 1, so reordering the list changes the stored number.
  auto read_side = [](json::Value v) { return json::read_variant(v, {"Debit", "Credit"}); };
  auto read = [&](json::Value v) -> json::Result<Batch> {
    Batch b;
    json::RecordReader r("Batch");
    // list_of turns a reader for one element into a reader for the whole array and still adds the
    // index, as "rows[0]: missing field `amount`" confirms.
    r.required("rows", b.rows, json::list_of(read_line));
    r.optional("total", b.total, read_line);
    r.required("side", b.side, read_side);
    return r.read(v, b);
  };
  auto ok = json::read_text(
      R"({"rows":[{"account_id":"1","amount":"2"}],"total":null,"side":"Credit"})", read);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rows.size(), 1u);
  EXPECT_FALSE(ok->total);
  EXPECT_EQ(ok->side, 1u);
  EXPECT_EQ(answer(R"({"rows":[{"account_id":"1"}],"side":"Debit"})", read),
            misfit("rows[0]: missing field `amount` at line 1 column 27"));
  EXPECT_EQ(answer(R"({"rows":[],"total":{"account_id":1},"side":"Debit"})", read),
            misfit("total.account_id: invalid type: integer `1`, expected a string at line 1 "
                   "column 34"));
  // Names match by exact case. The path ends in the refused name itself, "side.debit", because the
  // variant counts as a step of the path once it has been read.
  EXPECT_EQ(answer(R"({"rows":[],"side":"debit"})", read),
            misfit("side.debit: unknown variant `debit`, expected `Debit` or `Credit` at line 1 "
                   "column 25"));
}

// The same record accepts "remember" without deny_unknown_fields. With it the refusal falls on the
// key, at its closing quote in column 26, and lists the fields the record does know.
TEST(JsonRecordTest, DenyUnknownFieldsNamesThem) {
  auto read = [](json::Value v) -> json::Result<LoginRequest> {
    LoginRequest b;
    json::RecordReader r("LoginRequest");
    r.deny_unknown_fields();
    r.required("username", b.username);
    r.required("password", b.password);
    return r.read(v, b);
  };
  EXPECT_EQ(
      answer(R"({"username":"a","remember":true})", read),
      misfit("remember: unknown field `remember`, expected `username` or `password` at line 1 "
             "column 26"));
}

// ---------------------------------------------------------------------------
// Values and their descriptions in messages.

TEST(JsonValueTest, InvalidTypeNamesWhatWasFound) {
  // Asks for a string and offers other kinds, so that each row shows how the found value is
  // described. Numbers written with a fraction or exponent count as floating point, and so do -0
  // and integers too large for 64 bits. Floats are printed in a normalised form, which turns 1e2
  // into `100.0`. Arrays and objects are placed at the byte before them, which is column 0 when
  // they start the text.
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected a string at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected a string at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
      {"3.0", "invalid type: floating point `3.0`, expected a string at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected a string at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected a string at line 1 column 2"},
      {"0.0001", "invalid type: floating point `0.0001`, expected a string at line 1 column 6"},
      {"1.5e-7", "invalid type: floating point `1.5e-7`, expected a string at line 1 column 6"},
      {"1e20", "invalid type: floating point `1e20`, expected a string at line 1 column 4"},
      {"123456789012345678901234",
       "invalid type: floating point `1.2345678901234569e23`, expected a string at line 1 column "
       "24"},
      {"[1,2]", "invalid type: sequence, expected a string at line 1 column 0"},
      {" {}", "invalid type: map, expected a string at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const Case& c : cases) {
    auto r = json::read_text_as<std::string>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.body;
  }
  auto r = json::read_text_as<int>(R"("a\"b\\c\nd\u0001é")");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(invalid type: string "a\"b\\c\nd\u{1}é", expected i32)");
  // 1e400 fits no double, so it fails as a syntax fault before its type is compared with the
  // wanted one. A plain 5 is a valid number of the wrong type and falls under Data.
  EXPECT_EQ(json::read_text_as<std::string>("1e400").error().category,
            json::Error::Category::Syntax);
  EXPECT_EQ(json::read_text_as<std::string>("5").error().category, json::Error::Category::Data);
}

// Reads the outermost values of several widths, then the first value beyond them. The wording
// differs by cause: an integer outside the range is an "invalid value", while a number held as
// floating point is an "invalid type", even when it is whole, as 21.0 is.
TEST(JsonValueTest, IntegersOfGivenWidths) {
  EXPECT_EQ(json::read_text_as<std::uint8_t>("255").value(), 255);
  EXPECT_EQ(json::read_text_as<std::int32_t>("-2147483648").value(), -2147483648LL);
  EXPECT_EQ(json::read_text_as<std::int64_t>("9223372036854775807").value(), 9223372036854775807LL);
  // The smallest value comes from numeric_limits because C++ has no negative literals: the minus
  // would apply to 9223372036854775808, which does not fit a signed 64-bit type.
  EXPECT_EQ(json::read_text_as<std::int64_t>("-9223372036854775808").value(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::read_text_as<std::uint64_t>("18446744073709551615").value(),
            18446744073709551615ULL);
  EXPECT_EQ(json::read_text_as<std::uint32_t>("0").value(), 0u);

  // A generic lambda, since each call hands it a result of another value type. It reduces them to
  // "ok" or the error text, so one form of assertion serves all widths.
  auto message = [](auto result) {
    return result ? std::string("ok") : result.error().to_string();
  };
  EXPECT_EQ(message(json::read_text_as<std::uint8_t>("256")),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(message(json::read_text_as<std::uint8_t>("-1")),
            "invalid value: integer `-1`, expected u8 at line 1 column 2");
  EXPECT_EQ(message(json::read_text_as<std::uint8_t>("21.0")),
            "invalid type: floating point `21.0`, expected u8 at line 1 column 4");
  EXPECT_EQ(message(json::read_text_as<std::uint8_t>(R"("21")")),
            "invalid type: string \"21\", expected u8 at line 1 column 4");
  EXPECT_EQ(message(json::read_text_as<std::int32_t>("2147483648")),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(message(json::read_text_as<std::int32_t>("-2147483649")),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(message(json::read_text_as<std::uint32_t>("4294967296")),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  // One above the signed maximum still fits an unsigned 64-bit integer, so it stays an integer and
  // is refused for its range. One below the signed minimum, in the next check, fits neither type,
  // becomes floating point and is refused for its type.
  EXPECT_EQ(message(json::read_text_as<std::int64_t>("9223372036854775808")),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(
      message(json::read_text_as<std::int64_t>("-9223372036854775809")),
      "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20");
  EXPECT_EQ(
      message(json::read_text_as<std::uint64_t>("18446744073709551616")),
      "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(message(json::read_text_as<std::int64_t>("1e3")),
            "invalid type: floating point `1000.0`, expected i64 at line 1 column 3");
  EXPECT_EQ(message(json::read_text_as<bool>("1")),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
  // An integer may widen to a double, but a string that holds digits is not converted.
  EXPECT_EQ(json::read_text_as<double>("15").value(), 15.0);
  EXPECT_EQ(json::read_text_as<double>("12.5").value(), 12.5);
  EXPECT_EQ(message(json::read_text_as<double>(R"("15")")),
            "invalid type: string \"15\", expected f64 at line 1 column 4");
}

// A Decimal is accepted only as a JSON string; numbers are refused for their type, even whole ones
// such as 100. A string that does not parse, such as "ten" or "12,50" with a comma, is an invalid
// value instead.
TEST(JsonValueTest, DecimalsComeFromStringsOnly) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {R"("12.50")", "12.50"}, {R"("-3")", "-3"},       {R"("1.5e3")", "1500"},
      {R"("1e2")", "100"},     {R"("1.25e1")", "12.5"}, {R"("1E-2")", "0.01"},
  };
  for (const auto& [text, canonical] : good) {
    auto d = json::read_text_as<Decimal>(text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(d) << text << ": " << d.error().to_string();
    EXPECT_EQ(d->to_string(), canonical) << text;
  }
  const std::string expected = "a Decimal type representing a fixed-point number";
  const std::vector<Case> refused = {
      {"12.5", "invalid type: floating point `12.5`, expected " + expected + " at line 1 column 4"},
      {"100", "invalid type: integer `100`, expected " + expected + " at line 1 column 3"},
      {"null", "invalid type: null, expected " + expected + " at line 1 column 4"},
      {R"("ten")", "invalid value: string \"ten\", expected " + expected + " at line 1 column 5"},
      {R"("12,50")",
       "invalid value: string \"12,50\", expected " + expected + " at line 1 column 7"},
      {R"("")", "invalid value: string \"\", expected " + expected + " at line 1 column 2"},
  };
  for (const Case& c : refused) {
    auto d = json::read_text_as<Decimal>(c.body);
    ASSERT_FALSE(d) << c.body;
    EXPECT_EQ(d.error().to_string(), c.expected) << c.body;
  }
}

// A number keeps the text it was written with, next to the converted value. The first check
// compares all 30 digits, which a double could not return, and the second shows that number()
// nevertheless reports the same value as Float.
TEST(JsonValueTest, BigNumbersKeepTheirText) {
  json::Document doc = json::Document::parse(
      R"({"big":123456789012345678901234567890,"amount":12345678901234567890.123456789,"tiny":1e-400})");
  ASSERT_FALSE(doc.syntax_error());
  json::Value big = *doc.root().find("big");
  EXPECT_EQ(big.number_text(), "123456789012345678901234567890");
  EXPECT_EQ(big.number()->type, json::Number::Type::Float);
  json::Value amount = *doc.root().find("amount");
  // decimal_from_number is the explicit way to take a Decimal from a JSON number. It works from
  // the digits in the text: this amount has 29 of them and comes back unchanged, which a detour
  // through a double would not allow. The 30-digit value checked further down is refused.
  auto exact = json::decimal_from_number(amount);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->to_string(), "12345678901234567890.123456789");
  // A number too small for a double becomes 0.0 without an error, while one that is too large,
  // 1e400, is refused as out of range.
  auto tiny = doc.root().find("tiny")->number();
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->f, 0.0);
  EXPECT_EQ(json::decimal_from_number(*doc.root().find("big")).error().message,
            "invalid value: floating point `1.2345678901234568e29`, expected a Decimal type "
            "representing a fixed-point number");

  EXPECT_EQ(json::Document::parse("[1e400]").syntax_error()->to_string(),
            "[0]: number out of range at line 1 column 6");
  // A number that is passed over is never converted.
  EXPECT_EQ(answer(R"({"x":1e400,"username":"a","password":"b"})", read_LoginRequest), "ok");
}

TEST(JsonValueTest, StringsDecodeStrictly) {
  // The expected literal is split because a hex escape takes as many hex digits as follow: written
  // in one piece, \xA9b would swallow the b.
  EXPECT_EQ(json::read_text_as<std::string>(R"("a\u00e9b\/\t")").value(),
            "a\xC3\xA9"
            "b/\t");
  // The two escapes form one character. The high half d83d and the low half de00 combine to
  // 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, which is the four bytes F0 9F 98 80 in UTF-8.
  EXPECT_EQ(json::read_text_as<std::string>(R"("\ud83d\ude00")").value(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(json::read_text_as<std::string>("\"privé €\"").value(), "privé €");
  const std::vector<Case> refused = {
      {R"("\ud83d")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
  };
  for (const Case& c : refused) {
    auto r = json::read_text_as<std::string>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.body;
    EXPECT_TRUE(r.error().is_syntax()) << c.body;
  }
  // Strings that are passed over are checked for form only.
  EXPECT_EQ(
      answer("{\"x\":\"\\ude00\xFF\",\"username\":\"a\",\"password\":\"b\"}", read_LoginRequest),
      "ok");
  // Raw control characters are refused even in a string that is passed over, whereas the bad
  // escape and the bad byte in the check above are let through. The column differs from a decoded
  // string: the tab is byte 8 and the message names 7, while in the table above the tab is named
  // at its own column, 3.
  EXPECT_EQ(answer("{\"x\":\"a\tb\",\"username\":\"a\",\"password\":\"b\"}", read_LoginRequest),
            bad("x: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                "column 7"));
  // Keys decode strictly.
  EXPECT_EQ(answer(R"({"user\u006eame":"a","password":"b"})", read_LoginRequest), "ok");
  EXPECT_EQ(answer(R"({"\udc00":"a","password":"b"})", read_LoginRequest),
            bad("lone leading surrogate in hex escape at line 1 column 8"));
}

// Parses whole texts without a target type, so what is refused here is refused for its grammar
// alone. A path appears while a member or element is still being read: {"a" 1} names a, but {"a":1
// does not, since that member was already complete.
TEST(JsonValueTest, SyntaxFaultsOfWholeTexts) {
  // Some rows differ only in the byte that follows. After a comma, "]" closes an array and gives
  // "trailing comma", while "}" in the same place gives "expected value". A leading byte order
  // mark is not skipped and fails at column 1.
  const std::vector<Case> cases = {
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1 2]", "[1]: expected `,` or `]` at line 1 column 4"},
      {"[1,", "[1]: EOF while parsing a value at line 1 column 3"},
      {"[", "[0]: EOF while parsing a list at line 1 column 1"},
      {"[1,]", "[1]: trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "a: expected `:` at line 1 column 6"},
      {"{\"a\"", "a: EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":{\"b\":[true,false,]}}", "a.b[2]: trailing comma at line 1 column 23"},
      {"{\"a\":{\"b\":[true,false,}]}}", "a.b[2]: expected value at line 1 column 23"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
  };
  for (const Case& c : cases) {
    auto e = json::Document::parse(c.body).syntax_error();
    ASSERT_TRUE(e) << c.body;
    EXPECT_EQ(e->to_string(), c.expected) << c.body;
    EXPECT_TRUE(e->is_syntax()) << c.body;
    // json::parse must refuse the same texts as Document::parse; the loop over good texts further
    // down checks that the two also agree on acceptance.
    EXPECT_FALSE(json::parse(c.body)) << c.body;
  }
  // Text that ends too early has a category of its own, yet the table above expects is_syntax() to
  // be true for this same "[". Code that compares the category with Syntax alone would miss such
  // texts.
  EXPECT_EQ(json::Document::parse("[").syntax_error()->category, json::Error::Category::Eof);
  for (std::string_view good :
       {"0", "-0.5e-3", "\"\"", "[]", "{}", " [ {\"a\" : [ ] } ] ", "null"}) {
    EXPECT_FALSE(json::Document::parse(good).syntax_error()) << good;
    EXPECT_TRUE(json::parse(good)) << good;
  }
}

// allow_trailing stops the check after the outermost value has closed, so even an unbalanced "{"
// behind it goes unread. It does not reach inside that value.
TEST(JsonValueTest, TrailingTextMayBeLeftUnread) {
  json::ParseOptions lenient;
  lenient.allow_trailing = true;
  EXPECT_EQ(answer(R"({"username":"a","password":"b"} trailing {)", read_LoginRequest, lenient),
            "ok");
  EXPECT_FALSE(json::Document::parse("[1] x", lenient).syntax_error());
  // Surplus elements of the array form are refused all the same.
  EXPECT_EQ(answer(R"(["a","b","c"])", read_LoginRequest, lenient),
            bad("trailing characters at line 1 column 10"));
}

// The limit counts open arrays and objects, and the level that reaches it is refused: 127 pass,
// and the 128th fails at its own bracket, column 128.
TEST(JsonValueTest, NestingIsLimitedWithoutRecursion) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(json::Document::parse(nested(127)).syntax_error());
  auto too_deep = json::Document::parse(nested(128)).syntax_error();
  ASSERT_TRUE(too_deep);
  EXPECT_EQ(too_deep->message, "recursion limit exceeded");
  EXPECT_EQ(too_deep->column, 128u);
  EXPECT_TRUE(too_deep->is_syntax());

  // Hostile depth inside a member that is passed over: refused, not followed.
  const std::string hostile = "{\"x\":" + std::string(1'000'000, '[') + ",\"username\":\"a\"}";
  EXPECT_EQ(answer(hostile, read_LoginRequest),
            bad("x: recursion limit exceeded at line 1 column 132"));
  // Nests through objects instead of arrays and is never closed. The check asks only that parsing
  // comes back with an error, because running out of stack would end the whole test program.
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 200'000; ++i) s += "{\"a\":";
    return s;
  }();
  EXPECT_TRUE(json::Document::parse(objects).syntax_error());

  json::ParseOptions shallow;
  // max_depth is itself the first refused depth: with 3, two nested arrays pass and three do not.
  shallow.max_depth = 3;
  EXPECT_FALSE(json::Document::parse("[[1]]", shallow).syntax_error());
  EXPECT_TRUE(json::Document::parse("[[[1]]]", shallow).syntax_error());
}

// Checks both spellings of a variant, a plain string or an object with one member whose value is
// null, such as {"code": null}. An empty object, a second member, a number or a bare null is
// refused.
TEST(JsonValueTest, EnumerationsByName) {
  // Folds both outcomes into one string: the index of the matched name as digits, or the error
  // with its path and position.
  auto sort_key = [](std::string_view text) -> std::string {
    auto r = json::read_text(text, [](json::Value v) {
      return json::read_variant(v, {"label", "total", "code"});
    });
    if (r) return std::to_string(*r);
    return r.error().to_string();
  };
  EXPECT_EQ(sort_key(R"("total")"), "1");
  EXPECT_EQ(sort_key(R"({"code": null})"), "2");
  // The path names the variant once it is read, as it names an unknown field.
  EXPECT_EQ(sort_key(R"("Total")"),
            "Total: unknown variant `Total`, expected one of `label`, `total`, `code` at line 1 "
            "column 7");
  EXPECT_EQ(sort_key(R"({"Total": null})"),
            "Total: unknown variant `Total`, expected one of `label`, `total`, `code` at line 1 "
            "column 8");
  EXPECT_EQ(sort_key("5"), "expected value at line 1 column 1");
  EXPECT_EQ(sort_key("null"), "expected value at line 1 column 1");
  EXPECT_EQ(sort_key("{}"), "expected value at line 1 column 2");
  EXPECT_EQ(sort_key(R"({"total": 1})"),
            "total: invalid type: integer `1`, expected unit at line 1 column 11");
  // The first member is a valid variant, but an object may hold only one. The fault is placed at
  // the last byte of the null, column 14, and not at the second key.
  EXPECT_EQ(sort_key(R"({"total": null, "code": null})"), "expected value at line 1 column 14");

  auto side = json::read_text(R"("Credit")", [](json::Value v) {
    return json::read_variant(v, {"Debit", "Credit"});
  });
  EXPECT_EQ(side.value(), 1u);
  auto wrong = json::read_text(R"("credit")", [](json::Value v) {
    return json::read_variant(v, {"Debit", "Credit"});
  });
  // With two names the message joins them with "or", while the longer list above is introduced by
  // "one of".
  EXPECT_EQ(wrong.error().message, "unknown variant `credit`, expected `Debit` or `Credit`");
}

// A pair is read from an array of exactly two elements. Too few is a length error at the closing
// bracket, and too many is reported as trailing characters at the first surplus element, as for
// records.
TEST(JsonValueTest, PairsAndParsedStrings) {
  using Range = std::pair<std::string, std::string>;
  auto pair = json::read_text_as<Range>(R"(["1000","1999"])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->second, "1999");
  EXPECT_EQ(json::read_text_as<Range>(R"(["1000"])").error().to_string(),
            "invalid length 1, expected a tuple of size 2 at line 1 column 8");
  EXPECT_EQ(json::read_text_as<Range>(R"(["1","2","3"])").error().to_string(),
            "trailing characters at line 1 column 10");

  // The parser knows nothing of JSON. It returns plain text as its error, and read_parsed_string
  // turns that text into the message and adds the position of the string's end.
  auto parse_code = [](std::string_view s) -> std::expected<int, std::string> {
    if (s == "A1") return 1;
    return std::unexpected("input contains invalid characters");
  };
  auto read = [&](std::string_view text) {
    return json::read_text(text, [&](json::Value v) {
      return json::read_parsed_string<int>(v, "a formatted date string", parse_code);
    });
  };
  EXPECT_EQ(read(R"("A1")").value(), 1);
  EXPECT_EQ(read(R"("B2")").error().to_string(),
            "input contains invalid characters at line 1 column 4");
  // A value that is not a string is refused before parse_code is called, so the message is built
  // from the phrase passed in and not from the parser's own error.
  EXPECT_EQ(
      read("20240101").error().to_string(),
      "invalid type: integer `20240101`, expected a formatted date string at line 1 column 8");
}

// In a map the last of a repeated key wins, so "nl" ends as "Kasboek". Records refuse a repeated
// known field instead, and Value::find returns the first match, so the three must not be swapped
// without thought.
TEST(JsonValueTest, MapsWithFreeKeys) {
  using Labels = std::map<std::string, std::string>;
  auto labels = json::read_text_as<Labels>(R"({"nl":"Kas","en":"Cash","nl":"Kasboek"})");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (Labels{{"en", "Cash"}, {"nl", "Kasboek"}}));
  EXPECT_EQ(json::read_text_as<Labels>(R"({"nl":1})").error().to_string(),
            "nl: invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(json::read_text_as<Labels>(R"(["nl"])").error().to_string(),
            "invalid type: sequence, expected a map at line 1 column 0");
  auto e = json::read_text_as<Labels>(R"({"a":"b")").error();
  EXPECT_EQ(e.located_message(), "EOF while parsing an object at line 1 column 8");
}

// Walks a parsed document without a target type. Members stay in the order of the text and repeats
// are kept, which is why size() is 3 for two distinct keys.
TEST(JsonValueTest, DocumentsWalkInTextOrder) {
  json::Document doc = json::Document::parse(R"({"b":1,"a":[true,null,"x"],"b":2})");
  json::Value root = doc.root();
  ASSERT_EQ(root.kind(), json::Kind::Object);
  ASSERT_EQ(root.size(), 3u);
  std::vector<std::string> keys;
  for (json::Value m : root.children()) keys.push_back(m.key().value());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(root.find("b")->number_text(), "1");  // the first of a repeated key
  EXPECT_FALSE(root.find("c"));
  json::Value a = *root.find("a");
  std::vector<json::Kind> kinds;
  for (json::Value e : a.children()) kinds.push_back(e.kind());
  EXPECT_EQ(kinds,
            (std::vector<json::Kind>{json::Kind::Bool, json::Kind::Null, json::Kind::String}));
  // raw returns the text of the value as it was written, brackets included, not a new rendering of
  // it.
  EXPECT_EQ(a.raw(), R"([true,null,"x"])");

  // A moved document keeps its values valid.
  json::Document moved = std::move(doc);
  EXPECT_EQ(moved.root().find("a")->size(), 3u);
}

// ---------------------------------------------------------------------------
// The request reader's refusals.

TEST(JsonBodyTest, ContentTypes) {
  // Matching ignores case and accepts application/json or a subtype ending in +json with a name
  // before the plus. Parameters need the semicolon directly after the type and a value of their
  // own, so "; charset" alone is refused, though a bare closing semicolon passes. nullopt stands
  // for a request without the header.
  const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; charset=utf-8", true},
      {"application/json;", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-json", false},
      {"application/+json", false},
      {"application/json ; charset=utf-8", false},
      {"application/json; charset", false},
      {"application/json\x01", false},
      {"json", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [type, expected] : cases) {
    EXPECT_EQ(json::is_json_content_type(type), expected) << type.value_or("(none)");
  }
}

// The content type is checked before the body: a body that would be accepted still gets 415 under
// text/plain, and "{}" without a header gets 415 instead of the 422 for its missing fields.
TEST(JsonBodyTest, RefusalsCarryTheirStatus) {
  auto wrong_type = json::read_body(std::string_view("text/plain"),
                                    R"({"username":"a","password":"b"})", read_LoginRequest);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().status, 415);
  EXPECT_EQ(wrong_type.error().text, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(json::read_body(std::nullopt, "{}", read_LoginRequest).error().status, 415);

  auto ok = json::read_body(std::string_view("application/json; charset=utf-8"),
                            R"({"username":"a","password":"b"})", read_LoginRequest);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->password, "b");

  // Failures while the body is being collected have their own function, as there is no text to
  // parse yet. With true for the second argument the status is 413, with false it is 400, and the
  // given reason is appended to a fixed sentence.
  EXPECT_EQ(json::buffer_failure(json::kLengthLimitExceeded, true).status, 413);
  EXPECT_EQ(json::buffer_failure(json::kLengthLimitExceeded, true).text,
            "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(json::buffer_failure("connection reset", false).status, 400);

  // An optional body is never refused.
  EXPECT_FALSE(json::read_optional_body(std::nullopt, "", read_LoginRequest));
  // Unreadable text gives the same empty result as a missing body, so a caller cannot tell the two
  // apart. A readable body is still returned, in the array form as well.
  EXPECT_FALSE(json::read_optional_body(std::string_view("application/json"), "not json",
                                        read_LoginRequest));
  EXPECT_TRUE(json::read_optional_body(std::string_view("application/json"), R"(["a","b"])",
                                       read_LoginRequest));
}

}  // namespace tallvane::core::json_test
