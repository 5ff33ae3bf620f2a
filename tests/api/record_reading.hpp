// Reading request records as the frame does, and the refusal texts the record
// tests compare against.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json_body.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::records {

template <class Reader>
auto read_json_body(std::string_view text, Reader reader,
                    std::string_view content_type = "application/json") {
  return core::json::read_body(content_type, text, reader);
}

// "<accepted>", or the refusal's status and text.
template <class R>
std::string refusal(const R& r) {
  return r ? std::string("<accepted>") : std::to_string(r.error().status) + " " + r.error().text;
}

inline const std::string kQuery = "400 Failed to deserialize query string: ";
inline const std::string kMisfit = "422 Failed to deserialize the JSON body into the target type: ";
inline const std::string kMalformed = "400 Failed to parse the request body as JSON: ";

// One body and how it reads: "" when accepted, else the refusal's beginning.
struct RecordCase {
  std::string text;
  std::string expected;
};

// Reads every case's body with `reader` and checks it against the case.
template <class Reader>
void check_record_table(const std::vector<RecordCase>& cases, Reader reader) {
  for (const RecordCase& c : cases) {
    auto r = read_json_body(c.text, reader);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << refusal(r);
    } else {
      EXPECT_TRUE(refusal(r).starts_with(c.expected)) << c.text << "\n" << refusal(r);
    }
  }
}

}  // namespace tallvane::api::records
