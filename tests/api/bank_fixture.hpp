// Shared by the bank route tests: the public sample statements, and the
// people of company `acme` that the upload and booking tests act as, with the
// status of a staging line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {

// The bytes of a bank sample file under the repository's tests/data; a file
// that is not there fails the test.
inline std::string bank_sample_file(const std::string& relative) {
  std::ifstream in(std::filesystem::path(TALLVANE_SOURCE_DIR) / "tests" / "data" / relative,
                   std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A sample file without its comment lines (those starting with '#'): ABN
// AMRO's TAB export as the bank writes it.
inline std::string bank_sample_without_comments(const std::string& relative) {
  const std::string sample = bank_sample_file(relative);
  std::string out;
  for (std::size_t pos = 0; pos < sample.size();) {
    std::size_t nl = sample.find('\n', pos);
    nl = nl == std::string::npos ? sample.size() : nl + 1;
    if (sample[pos] != '#') out += sample.substr(pos, nl - pos);
    pos = nl;
  }
  return out;
}

class BankApiTest : public ApiTest {
 protected:
  // Company `acme` and its people: boss (admin there and in `default`),
  // clerk (bookkeeper), robot (API group, no session: each test signs it in
  // its own way), viewer (read-only), bare (no group) and outsider (a
  // bookkeeper of `default` only). Sessions in admin_, clerk_, viewer_,
  // bare_ and outsider_.
  void add_bank_people() {
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("robot", {{"acme", "Api"}}, {"acme"});
    add_user("viewer", {{"acme", "Readonly"}}, {"acme"});
    add_user("bare", {}, {"acme"});
    add_user("outsider", {{"default", "Boekhouder"}}, {"default"});
    admin_ = add_session("boss");
    clerk_ = add_session("clerk");
    viewer_ = add_session("viewer");
    bare_ = add_session("bare");
    outsider_ = add_session("outsider");
  }

  // Balance accounts `ids` of `acme` (described as their id) and its bank
  // journal BNK.
  void add_bank_books(std::initializer_list<const char*> ids) {
    for (const char* id : ids) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('acme', ?1, ?1, 'Balance')",
          {std::string(id)});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'BNK', 'Bank', 'Bank')");
  }

  // A statement `content` posted by the clerk to the statement upload as
  // file `file_name`; `query` is the whole query string ("?company_id=...").
  http::ClientResult send_statement(const std::string& content, const std::string& query,
                                    const std::string& file_name = "afschrift") {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/bank/parse" + query;
    request.headers = session_headers(clerk_);
    request.body = http::MultipartBody{{{"file", content, file_name, {}}}};
    return http::Client().send(std::move(request));
  }

  // A statement uploaded to `acme` (`query` after its company), its answer
  // expected 200. Each upload starts from an empty staging table unless
  // `keep`.
  nlohmann::ordered_json upload_ok(const std::string& content, const std::string& query,
                                   bool keep = false) {
    auto response = send_statement(content, "?company_id=acme" + query);
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    if (!keep) exec("DELETE FROM bank_staging_lines");
    if (!response) return {};
    EXPECT_EQ(response->status, 200) << query << ": " << response->body;
    return response->status == 200 ? nlohmann::ordered_json::parse(response->body)
                                   : nlohmann::ordered_json();
  }

  // A staging line's status, empty when there is no such line.
  std::string status_of(std::int64_t id) {
    auto row = db().query_one("SELECT status FROM bank_staging_lines WHERE id = ?1", {id});
    return row && *row ? (*row)->str(0) : "";
  }

  std::string admin_, clerk_, viewer_, bare_, outsider_;
};

}  // namespace tallvane::api::testing
