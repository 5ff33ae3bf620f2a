// The strict JSON reader as the API frame reads a request body: a value read
// whole and written again must read to the same value, a body the frame takes
// has no syntax fault, and a decimal field prints back to itself.
#include <optional>
#include <string>
#include <vector>

#include "core/json_body.hpp"
#include "core/json_write.hpp"
#include "fuzz_support.hpp"

namespace tallvane::fuzz {
namespace {

struct FuzzJsonLine {
  std::string account_id;
  core::Decimal amount;
  std::optional<std::string> description;
};

struct FuzzJsonRecord {
  std::string name;
  std::optional<std::int64_t> count;
  bool flag = false;
  // The two optionals leave room for three states: not set, set but empty, and set to a text.
  std::optional<std::optional<std::string>> note;
  std::optional<std::vector<FuzzJsonLine>> lines;
};

// Each registration hands the reader a field of the local `line`, so all three must come before
// `read`, which gets that same object.
core::json::Result<FuzzJsonLine> read_fuzz_json_line(core::json::Value v) {
  FuzzJsonLine line;
  core::json::RecordReader r("FuzzJsonLine");
  r.required("account_id", line.account_id);
  r.required("amount", line.amount);
  r.optional("description", line.description);
  return r.read(v, line);
}

core::json::Result<FuzzJsonRecord> read_fuzz_json_record(core::json::Value v) {
  FuzzJsonRecord record;
  core::json::RecordReader r("FuzzJsonRecord");
  r.required("name", record.name);
  r.optional("count", record.count);
  r.with_default("flag", record.flag, false);
  r.nullable("note", record.note);
  r.optional("lines", record.lines, core::json::list_of(&read_fuzz_json_line));
  return r.read(v, record);
}

}  // namespace

int fuzz_json(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  // Reading into the generic Json type sets no record shape, so this pass tests the body itself,
  // apart from any member rules.
  auto as_any = [](core::json::Value v) { return core::json::FromJson<core::json::Json>::read(v); };
  auto value = core::json::read_body("application/json", text, as_any);
  if (value) {
    // The check runs one way only: text that read_body refuses is not held against `parse`.
    fuzz_check(core::json::parse(text).has_value(), "json", "a body read whole has a syntax fault");
    const std::string written = core::json::dump(*value);
    auto again = core::json::read_body("application/json", written, as_any);
    fuzz_check(again.has_value(), "json", "written JSON does not read: " + written);
    // The guard keeps `*again` from being read without a value, whatever fuzz_check does on a
    // failure.
    if (again) fuzz_check(*again == *value, "json", "written JSON reads differently: " + written);
  } else {
    fuzz_check(value.error().status == 400 || value.error().status == 422, "json",
               "refusal without a 400 or 422: " + value.error().text);
  }

  // The record read runs whether or not the generic read took the text, so valid JSON of another
  // shape reaches the refusal branch.
  auto record = core::json::read_body("application/json", text, &read_fuzz_json_record);
  if (record) {
    // value_or returns a vector by value, which the range-for keeps alive for the whole loop; an
    // absent list gives no rounds.
    for (const FuzzJsonLine& line : record->lines.value_or(std::vector<FuzzJsonLine>{})) {
      check_decimal_round_trip(line.amount, "json");
    }
  } else {
    fuzz_check(!record.error().text.empty(), "json", "refusal without a text");
  }
  return 0;
}

}  // namespace tallvane::fuzz
