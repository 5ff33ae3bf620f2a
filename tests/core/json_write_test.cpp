/*
 * Builds JSON values in memory, writes them as compact or indented text and compares the result
 * byte for byte, so member order and number form count as much as content. Later cases run the
 * other way: text is parsed into the same ordered value type, written again and compared, and
 * broken text must give an error with a path and a position.
 */
#include "core/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tallvane::core::json_write_test {

namespace json = core::json;
using json::Json;

Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

TEST(JsonWriteTest, DecimalsAreTextWithTheirScale) {
  Json j = Json::object();
  j["amount"] = dec("1250.50");
  j["rate"] = dec("21");
  j["negative"] = dec("-0.005");
  j["zero"] = dec("0.00");
  // Decimals come out as quoted strings with the digits they were parsed from: 0.00 keeps both
  // zeros and 21 gains none.
  EXPECT_EQ(json::dump(j), R"({"amount":"1250.50","rate":"21","negative":"-0.005","zero":"0.00"})");
  Json list = std::vector<Decimal>{dec("1.10"), dec("2")};
  EXPECT_EQ(json::dump(list), R"(["1.10","2"])");
}

TEST(JsonWriteTest, OptionalMembersOmittedOrNull) {
  Json j = Json::object();
  // An empty optional leaves no member behind here, while set_or_null writes an explicit null for
  // parent_id.
  json::set_if_present(j, "relation_id", std::optional<std::string>());
  json::set_if_present(j, "description", std::optional<std::string>("x"));
  json::set_or_null(j, "parent_id", std::optional<std::string>());
  json::set_or_null(j, "amount", std::optional<Decimal>(dec("5.00")));
  json::set_or_null(j, "count", std::optional<int>(3));
  EXPECT_EQ(json::dump(j), R"({"description":"x","parent_id":null,"amount":"5.00","count":3})");
}

TEST(JsonWriteTest, TextKeepsUtf8AndNeverThrows) {
  Json j = Json::object();
  j["naam"] = "privé — €";
  j["control"] = std::string("a\x01\n\"\\/");
  EXPECT_EQ(json::dump(j), "{\"naam\":\"privé — €\",\"control\":\"a\\u0001\\n\\\"\\\\/\"}");

  Json broken = Json::object();
  // The literal is split because a hex escape swallows following hex digits, and b is one. 0xFF is
  // never valid UTF-8 and 0xC3 lacks its second byte; each turns into U+FFFD.
  broken["bytes"] = std::string(
      "a\xFF"
      "b\xC3");
  EXPECT_EQ(json::dump(broken),
            "{\"bytes\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"}");

  Json numbers = Json::array({1, -2, 20.0, 0.1, nullptr, true});
  EXPECT_EQ(json::dump(numbers), "[1,-2,20.0,0.1,null,true]");
  EXPECT_EQ(json::dump(Json(std::nan(""))), "null");
}

TEST(JsonWriteTest, PrettyText) {
  Json j = Json::object();
  j["a"] = 1;
  j["b"] = Json::array();
  j["c"] = Json::array({"x"});
  EXPECT_EQ(json::dump_pretty(j), "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": [\n    \"x\"\n  ]\n}");
}

TEST(JsonWriteTest, AnyValueReadsIntoOrderedJson) {
  // The repeated b takes the last value, 2, but keeps its first position. The largest 64-bit
  // unsigned number must survive without turning into a float.
  auto j = json::read_text_as<Json>(
      R"({"b":1,"a":[true,null,"x\u00e9",-5,1.5,18446744073709551615],"b":2,"z":{}})");
  ASSERT_TRUE(j) << j.error().to_string();
  EXPECT_EQ(json::dump(*j),
            "{\"b\":2,\"a\":[true,null,\"xé\",-5,1.5,18446744073709551615],\"z\":{}}");
  EXPECT_TRUE((*j)["a"][5].is_number_unsigned());
  EXPECT_TRUE((*j)["a"][3].is_number_integer());
  EXPECT_TRUE((*j)["a"][4].is_number_float());

  // Compact texts read back unchanged.
  const std::string compact =
      R"({"type":"amount_over","amount":"10","side":"credit","n":[1,[2,[]]]})";
  EXPECT_EQ(json::dump(json::read_text_as<Json>(compact).value()), compact);

  EXPECT_EQ(json::read_text_as<Json>("[1e400]").error().to_string(),
            "[0]: number out of range at line 1 column 6");
  EXPECT_EQ(json::read_text_as<Json>(R"({"a":"\udc00"})").error().to_string(),
            "a: lone leading surrogate in hex escape at line 1 column 12");
  // Elements 0 and 1 were read, so the path names index 2, where the text ended.
  EXPECT_EQ(json::read_text_as<Json>("[1,2").error().to_string(),
            "[2]: EOF while parsing a list at line 1 column 4");

  // Free-form JSON inside a record.
  struct Saved {
    std::string name;
    Json config;
  };
  auto saved = json::read_text(R"({"name":"r","config":{"rows":[1,2]}})", [](json::Value v) {
    Saved s;
    json::RecordReader r("Saved");
    r.required("name", s.name);
    r.required("config", s.config);
    return r.read(v, s);
  });
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::dump(saved->config), R"({"rows":[1,2]})");
}

}  // namespace tallvane::core::json_write_test
