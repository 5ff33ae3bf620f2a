// The query-string reader: decoded names and values are UTF-8, encoding the
// pairs again reads to the same pairs, and a record read gives a value or the
// frame's 400 text.
#include <optional>
#include <string>

#include "core/query_reader.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

namespace tallvane::fuzz {
namespace {

struct FuzzQueryRecord {
  std::optional<std::string> company_id;
  std::optional<std::int64_t> limit;
  std::optional<std::uint32_t> page;
  std::optional<bool> include_closed;
  std::string format;
};

core::query::Result<FuzzQueryRecord> read_fuzz_query_record(std::string_view raw) {
  FuzzQueryRecord q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("limit", q.limit);
  r.optional("page", q.page);
  r.optional("include_closed", q.include_closed);
  r.with_default("format", q.format, std::string("json"));
  return r.read(raw, q);
}

// Works on bytes, not characters: "é" in UTF-8 is C3 A9 and becomes "%C3%A9". The separators '&'
// and '=', and '%' and '+' too, are escaped, so none of them inside a name or value can be taken
// for syntax.
std::string percent_encode_for_fuzz(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Plain char may be signed; without the cast a byte above 7F could be negative and `b >> 4`
    // would index before kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace

int fuzz_query(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = as_text(data, size);
  const std::string_view raw = core::query::query_of(target);
  // Compares addresses, not text: a non-empty view must point into `target` and end where it ends,
  // so 3 bytes of a 6-byte target start at offset 3.
  fuzz_check(raw.empty() || (raw.data() >= target.data() &&
                             raw.data() + raw.size() == target.data() + target.size()),
             "query", "query_of gives no suffix of the target");

  const core::query::Pairs pairs = core::query::parse_pairs(target);
  std::string encoded;
  for (const auto& [name, value] : pairs) {
    fuzz_check(core::is_valid_utf8(name) && core::is_valid_utf8(value), "query",
               "decoded text is not UTF-8");
    // After the first pair `encoded` holds at least its '=', even when name and value are both
    // empty, so a later pair gets its '&'.
    if (!encoded.empty()) encoded.push_back('&');
    encoded += percent_encode_for_fuzz(name) + "=" + percent_encode_for_fuzz(value);
  }
  // The encoded text has no path or '?', so parse_pairs must take a bare query string as well as a
  // target.
  fuzz_check(core::query::parse_pairs(encoded) == pairs, "query",
             "pairs encoded again read differently: " + encoded);

  auto record = core::query::read_query(target, &read_fuzz_query_record);
  if (!record) {
    fuzz_check(record.error().status == 400 && !record.error().text.empty(), "query",
               "refusal without a 400 text");
  }
  return 0;
}

}  // namespace tallvane::fuzz
