/*
 * Checks the reading of URL query strings in three layers: cutting raw text into decoded pairs,
 * parsing single numbers and booleans, and filling a record through a RecordReader. The read_
 * functions each bind names to the fields of a local struct and then call read, which gives back
 * the filled struct or the message of the fault that comes first in the text. read_query runs such
 * a function and turns its fault into a status and a full text. The tables compare messages word
 * for word, so a change of wording in the reader shows up here.
 */
#include "core/query_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallvane::core::query_test {

namespace query = core::query;

TEST(QueryDecodeTest, FormEncodingAsTheUrlStandard) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Splitting comes before decoding and stops at the first equals sign, so a=b=c gives the value
  // b=c, and %2B becomes a plus that is no longer taken for a space. Empty pieces between
  // ampersands vanish, while a bare name gets an empty value. Repeated names are kept in order
  // here; refusing them is the work of the record reader. A percent sign without two hex digits
  // stays literal: in %%41 the first sign remains and %41 becomes A.
  const std::vector<std::pair<std::string, query::Pairs>> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&&b", {{"a", "1"}, {"b", ""}}},
      {"&&&", {}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a%2Bb=%20", {{"a+b", " "}}},
      {"%zz=%4", {{"%zz", "%4"}}},
      {"%=%%", {{"%", "%%"}}},
      {"%4g=%%41", {{"%4g", "%A"}}},
      {"%C3%A9=caf%c3%a9", {{"\xC3\xA9", "caf\xC3\xA9"}}},
      {"x=%E9", {{"x", fffd}}},
      {"x=%E2%82", {{"x", fffd}}},
      {"x=%F0%9F%98%80", {{"x", "\xF0\x9F\x98\x80"}}},
      {"x=%FF%FE", {{"x", fffd + fffd}}},
      {"x=%ED%A0%80", {{"x", fffd + fffd + fffd}}},
      {"x=a;b", {{"x", "a;b"}}},
      {"x=%00", {{"x", std::string(1, '\0')}}},
      {"k=1&k=2", {{"k", "1"}, {"k", "2"}}},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(query::parse_pairs(raw), expected) << raw;
  }
  // The first question mark starts the query and later ones belong to it. A target without a query
  // and one that ends in the mark give the same empty text.
  EXPECT_EQ(query::query_of("/api/v1/x?a=1?b=2"), "a=1?b=2");
  EXPECT_EQ(query::query_of("/api/v1/x"), "");
  EXPECT_EQ(query::query_of("/api/v1/x?"), "");
}

TEST(QueryNumberTest, IntegersInTheReadersWords) {
  struct Case {
    std::string text;
    std::string expected;  // the value, or the message
  };
  // Folds value and fault into one string so that a single table can hold both. std::to_string
  // writes the plain form, which is why 007 and +7 both come back as 7.
  auto i64 = [](std::string_view t) {
    auto r = query::parse_integer<std::int64_t>(t);
    return r ? std::to_string(*r) : r.error().message;
  };
  // Digits are read from the left and overflow ends the reading: the long run of nines is too
  // large before its x is reached, so that row expects the range message. A lone sign counts as a
  // bad digit and not as empty text, and white space is not skipped. Both limits of the type stand
  // next to their neighbours one step outside.
  const std::vector<Case> signed_cases = {
      {"0", "0"},
      {"+7", "7"},
      {"-7", "-7"},
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"12a", "invalid digit found in string"},
      {" 12", "invalid digit found in string"},
      {"12 ", "invalid digit found in string"},
      {"1.0", "invalid digit found in string"},
      {"+-1", "invalid digit found in string"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
      {"99999999999999999999x", "number too large to fit in target type"},
  };
  for (const Case& c : signed_cases) EXPECT_EQ(i64(c.text), c.expected) << c.text;

  // The range follows the target type: 2147483648 fits in 64 bits but lies one past the top of
  // int32_t.
  auto i32 = [](std::string_view t) {
    auto r = query::parse_integer<std::int32_t>(t);
    return r ? std::to_string(*r) : r.error().message;
  };
  EXPECT_EQ(i32("2024"), "2024");
  EXPECT_EQ(i32("2147483648"), "number too large to fit in target type");
  EXPECT_EQ(i32("-2147483648"), "-2147483648");
  EXPECT_EQ(i32("-2147483649"), "number too small to fit in target type");

  // With an unsigned target a minus is a bad digit and not a sign, so -1 is not reported as too
  // small and even -0 is refused. A leading plus is still taken.
  auto u32 = [](std::string_view t) {
    auto r = query::parse_integer<std::uint32_t>(t);
    return r ? std::to_string(*r) : r.error().message;
  };
  EXPECT_EQ(u32("+2"), "2");
  EXPECT_EQ(u32("-1"), "invalid digit found in string");
  EXPECT_EQ(u32("-0"), "invalid digit found in string");
  EXPECT_EQ(u32("4294967295"), "4294967295");
  EXPECT_EQ(u32("4294967296"), "number too large to fit in target type");

  EXPECT_EQ(query::parse_bool("true").value(), true);
  EXPECT_EQ(query::parse_bool("false").value(), false);
  for (std::string_view no : {"1", "True", "yes", "", " true"}) {
    EXPECT_EQ(query::parse_bool(no).error().message, "provided string was not `true` or `false`")
        << no;
  }
}

// Here nullopt means that the name was absent, and an empty string that it was given without a
// value.
struct CompanyQuery {
  std::optional<std::string> company_id;
};

// The fields of q are bound first and filled later by read, so q must stay in place and alive
// until read returns.
query::Result<CompanyQuery> read_CompanyQuery(std::string_view raw) {
  CompanyQuery q;
  query::RecordReader r;
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

struct IdCompanyQuery {
  std::int64_t id = 0;
  std::optional<std::string> company_id;
};

// The zero in id is just a starting value: without an id in the text the caller gets a fault, not
// a record holding 0.
query::Result<IdCompanyQuery> read_IdCompanyQuery(std::string_view raw) {
  IdCompanyQuery q;
  query::RecordReader r;
  r.required("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

struct ListQuery {
  std::optional<std::int64_t> id;
  std::int32_t year = 0;
  bool include_archived = false;
};

query::Result<ListQuery> read_ListQuery(std::string_view raw) {
  ListQuery q;
  query::RecordReader r;
  r.optional("id", q.id);
  r.required("year", q.year);
  // The false passed here stands in when the name is absent. A name that is present has to parse,
  // so include_archived=1 is a fault and does not fall back.
  r.with_default("include_archived", q.include_archived, false);
  return r.read(raw, q);
}

TEST(QueryRecordTest, TextFields) {
  struct Case {
    std::string raw;
    std::optional<std::string> company_id;
  };
  // Names match by exact case, so Company_Id counts as an unknown name. Unknown names are passed
  // over, even when they repeat or hold a broken escape such as %zz. Values are not trimmed: %20
  // gives a single space.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"company_id=", ""},
      {"company_id", ""},
      {"company_id=%20", " "},
      {"company_id=a+b", "a b"},
      {"company_id=a%2Bb", "a+b"},
      {"foo=1&company_id=x", "x"},
      {"foo=%zz&foo=2&company_id=x", "x"},
      {"Company_Id=x", std::nullopt},
      {"company_id=caf%C3%A9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto q = read_CompanyQuery(c.raw);
    ASSERT_TRUE(q) << c.raw << ": " << q.error().message;
    EXPECT_EQ(q->company_id, c.company_id) << c.raw;
  }
  // A known name given twice is refused, even when both values are the same.
  EXPECT_EQ(read_CompanyQuery("company_id=x&company_id=y").error().message,
            "duplicate field `company_id`");
  EXPECT_EQ(read_CompanyQuery("company_id=x&company_id=x").error().message,
            "duplicate field `company_id`");
}

TEST(QueryRecordTest, NumberFieldsAndOrderOfFaults) {
  struct Case {
    std::string raw;
    std::string expected;  // "id/company" or the message
  };
  auto run = [](std::string_view raw) -> std::string {
    auto q = read_IdCompanyQuery(raw);
    if (!q) return q.error().message;
    return std::to_string(q->id) + "/" + q->company_id.value_or("-");
  };
  // Faults come in text order: id=abc&id=5 stops at the bad number, while id=5&id=abc reports the
  // repeat without looking at abc. A missing field can be known only at the end, so other faults
  // win over it. A raw plus before a number works as its sign, though in a text field it becomes a
  // space.
  const std::vector<Case> cases = {
      {"id=5", "5/-"},
      {"id=+7&company_id=c", "7/c"},
      {"company_id=c&id=-7", "-7/c"},
      {"", "missing field `id`"},
      {"company_id=c", "missing field `id`"},
      {"id=", "cannot parse integer from empty string"},
      {"id", "cannot parse integer from empty string"},
      {"id=12a", "invalid digit found in string"},
      {"id=1+2", "invalid digit found in string"},
      {"id=%2B7", "7/-"},
      {"id=%207", "invalid digit found in string"},
      {"id=+7&company_id=+x+", "7/ x "},
      {"id=9223372036854775808", "number too large to fit in target type"},
      {"id=abc&id=5", "invalid digit found in string"},
      {"id=5&id=abc", "duplicate field `id`"},
      {"company_id=a&company_id=b&id=x", "duplicate field `company_id`"},
      {"id=x&company_id=a&company_id=b", "invalid digit found in string"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.raw), c.expected) << c.raw;
}

TEST(QueryRecordTest, OptionalNumbersAndDefaults) {
  auto ok = read_ListQuery("year=2024");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->id);
  EXPECT_EQ(ok->year, 2024);
  EXPECT_FALSE(ok->include_archived);

  auto all = read_ListQuery("year=%2B2024&id=3&include_archived=true");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->id, std::optional<std::int64_t>(3));
  EXPECT_EQ(all->year, 2024);
  EXPECT_TRUE(all->include_archived);

  // Optional covers an absent name; an id that is present but empty still has to parse and fails.
  EXPECT_EQ(read_ListQuery("year=2024&id=").error().message,
            "cannot parse integer from empty string");
  EXPECT_EQ(read_ListQuery("year=2147483648").error().message,
            "number too large to fit in target type");
  EXPECT_EQ(read_ListQuery("year=2024.0").error().message, "invalid digit found in string");
  EXPECT_EQ(read_ListQuery("year=2024&include_archived=1").error().message,
            "provided string was not `true` or `false`");
  EXPECT_EQ(read_ListQuery("include_archived=true").error().message, "missing field `year`");
}

TEST(QueryRecordTest, RefusalAnswer) {
  // The record may itself be the single field: token is bound by name and also handed to read as
  // the whole result.
  auto refused = query::read_query("token=a&token=b", [](std::string_view raw) {
    std::string token;
    query::RecordReader r;
    r.required("token", token);
    return r.read(raw, token);
  });
  ASSERT_FALSE(refused);
  // The reader supplies just the last part of the text; read_query adds the status and the words
  // before the colon.
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().text, "Failed to deserialize query string: duplicate field `token`");

  auto missing = query::read_query("", read_IdCompanyQuery);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Failed to deserialize query string: missing field `id`");

  // The full path from a request target: query_of cuts out the query, and read_query passes it to
  // the record function.
  auto read = query::read_query(query::query_of("/api/v1/ledger/get?id=12&company_id=acme"),
                                read_IdCompanyQuery);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, 12);
  EXPECT_EQ(read->company_id, std::optional<std::string>("acme"));
}

// A fallback that owns memory is kept by the reader and copied in only when
// the name is absent; a reader may be used for several texts one after another.
struct SortQuery {
  std::string sort;
  std::optional<std::string> company_id;
  // The narrow type sets the limit of the page: 255 still fits, and 256 gives the range message.
  std::uint8_t page = 0;
};

TEST(QueryRecordTest, FallbacksAreKeptByTheReader) {
  struct Case {
    std::string raw;
    std::string expected;  // sort|company|page, or the message
  };
  const std::vector<Case> cases = {
      {"", std::string(64, 's') + "|none|1"},
      {"sort=date&page=3", "date|none|3"},
      {"company_id=x&sort=", "|x|1"},
      {"page=256", "number too large to fit in target type"},
      {"sort=a&sort=b", "duplicate field `sort`"},
  };
  for (const Case& c : cases) {
    SortQuery q;
    query::RecordReader r;
    // The fallback is a temporary that is gone after this statement, yet read needs it later. At
    // 64 characters it exceeds the in-object buffer of the common standard libraries, so its text
    // lies on the heap.
    r.with_default("sort", q.sort, std::string(64, 's'));
    r.optional("company_id", q.company_id);
    r.with_default("page", q.page, 1);
    auto read = r.read(c.raw, q);
    // page is promoted to int in the call to std::to_string and so comes out as digits, not as a
    // character.
    const std::string got = read ? read->sort + "|" + read->company_id.value_or("none") + "|" +
                                       std::to_string(read->page)
                                 : read.error().message;
    EXPECT_EQ(got, c.expected) << c.raw;
  }
}

}  // namespace tallvane::core::query_test
