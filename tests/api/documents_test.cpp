// The document store through the real server: uploads kept in the row and as
// files, the signature test and the 25 MiB boundary, list, download headers,
// delete order, the keys, stored paths outside the storage folders, the
// start-up sweep of files no row names, and the folder syncs that concurrent
// file-mode uploads share.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/request_context.hpp"
#include "api/router.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"
#include "documents/document_files.hpp"
#include "platform/file_io.hpp"

namespace tallvane::api::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string kPdf = "%PDF-1.4\n% test document\n";
// These are the eight bytes of the standard PNG signature. The escape \x89 ends before the P
// because P is not a hex digit.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest-of-png";

TEST(DocumentDownloadNameTest, BlanksStayAndSlashesGo) {
  // The download name is another function than the stored name: blanks stay
  // there, and blank names become "document".
  EXPECT_EQ(sanitize_upload_filename("Bon 12/03.pdf"), "Bon 12_03.pdf");
}

// Uploads go into the database row unless a test calls file_mode first. The admin belongs to both
// companies, so an empty or 404 answer for the second one shows separation by company and not a
// missing right; the portal user belongs to the default company only.
class DocumentsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("client", {{"default", "Klant"}}, {"default"});
    admin_ = add_session("boss");
    client_ = add_session("client");
    store_ = dir_ / "docs";
    start();
  }

  // Called after SetUp has started the server, so these tests also rely on the settings being
  // picked up without a restart. The stored path ends in a slash, which the server must cope with
  // when it adds the company folder.
  void file_mode(const std::string& company = "default") {
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, ?2, ?3)",
         {company, std::string("document_storage"), std::string("filesystem")});
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, ?2, ?3)",
         {company, std::string("document_storage_path"), store_.string() + "/"});
  }

  // Builds the multipart request itself so that tests can choose the parts, their order and even
  // send none. A transport error is recorded as a test failure and a default response is returned,
  // so the caller can go on to its own checks.
  http::ClientResponse upload(const std::string& token, const std::string& query,
                              std::vector<http::MultipartBody::Part> parts) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/documents" + query;
    request.headers = session_headers(token);
    request.body = http::MultipartBody{std::move(parts)};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response.value_or(http::ClientResponse{});
  }
  http::ClientResponse upload_file(const std::string& content, const std::string& name = "bon.pdf",
                                   std::optional<std::string> type = "application/pdf",
                                   const std::string& query = "") {
    return upload(admin_, query, {{"file", content, name, type}});
  }

  // Lists one level only, and subfolders count as entries too. The error_code overloads make a
  // folder that does not exist come back as an empty list instead of a throw.
  std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }

  std::string admin_;
  std::string client_;
  fs::path store_;
};

TEST_F(DocumentsApiTest, DatabaseModeUploadListDownloadDelete) {
  auto up = upload_file(kPdf, "Factuur 03/2024.pdf", "application/pdf", "?transaction_id=7");
  ASSERT_EQ(up.status, 200) << up.body;
  json body = json::parse(up.body);
  EXPECT_EQ(body["status"], "uploaded");
  EXPECT_EQ(body["filename"], "Factuur 03/2024.pdf");
  EXPECT_EQ(body["size"], kPdf.size());
  const std::string id = body["id"];
  // A UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(id.size(), 36u);
  // A NULL storage_path marks a document whose bytes are in the row itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE id = ?1 AND storage_path IS NULL AND "
                  "length(data) = ?2",
                  {id, static_cast<std::int64_t>(kPdf.size())}),
            1);
  ASSERT_EQ(upload_file(kPng, "scan.png", std::nullopt).status, 200);

  auto all = json::parse(as(admin_, "GET", "/api/v1/documents").body);
  EXPECT_EQ(all["items"].size(), 2u);
  auto seven = json::parse(as(admin_, "GET", "/api/v1/documents?transaction_id=7").body);
  ASSERT_EQ(seven["items"].size(), 1u);
  EXPECT_EQ(seven["items"][0]["id"], id);
  EXPECT_EQ(seven["items"][0]["transaction_id"], 7);
  EXPECT_EQ(seven["items"][0]["mime_type"], "application/pdf");
  // Zero is a real filter value and not "no filter": the second upload has no transaction and must
  // not turn up here.
  EXPECT_EQ(
      json::parse(as(admin_, "GET", "/api/v1/documents?transaction_id=0").body)["items"].size(),
      0u);
  EXPECT_EQ(json::parse(as(admin_, "GET", "/api/v1/documents?company_id=acme").body),
            json::parse(R"({"items":[]})"));

  auto down = as(admin_, "GET", "/api/v1/documents/download?id=" + id);
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.body, kPdf);
  EXPECT_EQ(down.headers.get("content-type").value_or(""), "application/pdf");
  // The slash is replaced only on the way out; the upload's answer above still shows the name as
  // it was sent.
  EXPECT_EQ(down.headers.get("content-disposition").value_or(""),
            "inline; filename=\"Factuur 03_2024.pdf\"");
  EXPECT_EQ(down.headers.get("x-content-type-options").value_or(""), "nosniff");
  // Another company does not see it.
  EXPECT_EQ(as(admin_, "GET", "/api/v1/documents/download?company_id=acme&id=" + id).status, 404);
  auto missing = as(admin_, "GET", "/api/v1/documents/download");
  EXPECT_EQ(missing.status, 404);
  // A request without an id is treated as an unknown document with an empty id, not as a malformed
  // query.
  EXPECT_EQ(json::parse(missing.body)["error_params"]["id"], "");

  auto del = as(admin_, "DELETE", "/api/v1/documents/delete?id=" + id);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(json::parse(del.body)["status"], "deleted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE id = ?1", {id}), 0);
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/documents/delete?id=" + id).status, 404);
}

TEST_F(DocumentsApiTest, RefusalsOfTheUpload) {
  // The content decides, not the name: plain text is refused although it is called .pdf and
  // declared as a PDF.
  auto text = upload_file("just some text", "factuur.pdf");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(json::parse(text.body)["error_key"], "error.upload.unsupported_format");
  auto empty = upload_file("", "leeg.pdf");
  EXPECT_EQ(json::parse(empty.body)["error_key"], "error.upload.unsupported_format");
  // The first part counts, whatever its name: a text field first is the "file".
  auto field_first = upload(admin_, "",
                            {{"company_id", "acme", std::nullopt, std::nullopt},
                             {"file", kPdf, "bon.pdf", "application/pdf"}});
  EXPECT_EQ(json::parse(field_first.body)["error_key"], "error.upload.unsupported_format");
  // A form without parts fails under another key than a form whose file is not recognised.
  auto none = upload(admin_, "", {});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(json::parse(none.body)["error_key"], "error.import");
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
}

TEST_F(DocumentsApiTest, SizeBoundaryIs25MiB) {
  std::string exact = kPdf;
  // 25 x 1024 x 1024 = 26,214,400 bytes. Resizing keeps the PDF signature at the front, so this
  // upload passes the signature test and only its size is in question.
  exact.resize(26'214'400, 'x');
  auto ok = upload_file(exact, "groot.pdf");
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  EXPECT_EQ(json::parse(ok.body)["size"], 26'214'400);
  // One byte over the limit and also without a known signature, so the expected error shows that
  // the size is judged before the content.
  std::string over = "plain text, not a document";
  over.resize(26'214'401, 'x');
  auto refused = upload_file(over, "te-groot.pdf");
  ASSERT_EQ(refused.status, 400) << refused.body.substr(0, 200);
  json err = json::parse(refused.body);
  EXPECT_EQ(err["error_key"], "error.upload.too_large");
  EXPECT_EQ(err["error_params"], json::parse(R"({"max_mb":"25"})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
}

TEST_F(DocumentsApiTest, OtherRoutesKeepTheDefaultBodyLimit) {
  // The upload routes allow 64 KiB above the file limit for the multipart framing. Without that
  // margin a file of exactly 25 MiB would not fit, and one just over it would not reach the
  // handler that answers error.upload.too_large.
  EXPECT_EQ(api_body_limit("POST", "/api/v1/documents"), 26'214'400u + 64u * 1024u);
  EXPECT_EQ(api_body_limit("POST", "/api/v1/mobile-capture"), 10'485'760u + 64u * 1024u);
  EXPECT_EQ(api_body_limit("POST", "/api/v1/ocr/extract"), 2'097'152u);
  // The larger limit belongs to the method and path together: a PUT to the same path gets the
  // ordinary 2 MiB.
  EXPECT_EQ(api_body_limit("PUT", "/api/v1/documents"), 2'097'152u);
}

TEST_F(DocumentsApiTest, FileModeWritesOneFileUnderTheCompanyFolder) {
  file_mode();
  auto up = upload_file(kPdf, "Bon 12/03.pdf");
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = json::parse(up.body)["id"];
  // The stored name is the id, an underscore and the cleaned name, in which blanks become
  // underscores as well as slashes: "Bon 12/03.pdf" ends up as "Bon_12_03.pdf".
  const fs::path expected = store_ / "default" / (id + "_Bon_12_03.pdf");
  EXPECT_TRUE(fs::exists(expected));
  EXPECT_EQ(files_in(store_ / "default").size(), 1u) << "a temporary file stayed";
  auto row = db().query_one(
      "SELECT storage_path, length(data), size_bytes FROM documents "
      "WHERE id = ?1",
      {id});
  // The first test is that the query succeeded, the second that it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(fs::path((*row)->str(0)), expected);
  // In file mode the data column is empty while size_bytes keeps the real size.
  EXPECT_EQ((*row)->int64(1), 0);
  EXPECT_EQ((*row)->int64(2), static_cast<std::int64_t>(kPdf.size()));

  auto down = as(admin_, "GET", "/api/v1/documents/download?id=" + id);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, kPdf);

  // Switching back: the old document still reads from its file, new ones go into rows.
  exec(
      "UPDATE settings SET value = 'database' WHERE company_id = 'default' AND "
      "key = 'document_storage'");
  EXPECT_EQ(as(admin_, "GET", "/api/v1/documents/download?id=" + id).body, kPdf);
  ASSERT_EQ(upload_file(kPng, "x.png").status, 200);
  // Still the one file from before the switch, so the PNG went into its row.
  EXPECT_EQ(files_in(store_ / "default").size(), 1u);

  // The setting says database by now, yet the file must go too: the delete follows the row's
  // storage_path and not the current mode.
  ASSERT_EQ(as(admin_, "DELETE", "/api/v1/documents/delete?id=" + id).status, 200);
  EXPECT_FALSE(fs::exists(expected));
}

TEST_F(DocumentsApiTest, ConcurrentFileModeUploadsAllLandWithTheirFiles) {
  // Eight at once, the server's every upload place: four per company, each
  // company's share, and each by a caller of its own (one caller has at most
  // two uploads in flight).
  const std::vector<std::string> companies = {"default", "acme"};
  for (const std::string& company : companies) file_mode(company);
  constexpr int kUploads = 8;
  // Stops the build if the share per company changes, since the test would then no longer fill it
  // exactly.
  static_assert(kUploads == 2 * static_cast<int>(kUploadsPerCompany));
  // Even numbers go to the default company and odd ones to acme, which gives four each.
  auto company_of = [&](int i) { return companies[static_cast<std::size_t>(i) % 2]; };
  std::vector<std::string> sessions;
  for (int i = 0; i < kUploads; ++i) {
    add_user("boss-" + std::to_string(i), {{company_of(i), "Admin"}}, {company_of(i)});
    sessions.push_back(add_session("boss-" + std::to_string(i)));
  }
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<std::string> ids(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto up = upload(sessions[i], "?company_id=" + company_of(i),
                       {{"file", kPdf + std::to_string(i), "bon-" + std::to_string(i) + ".pdf",
                         std::string("application/pdf")}});
      EXPECT_EQ(up.status, 200) << i << ": " << up.body;
      if (up.status == 200) ids[i] = json::parse(up.body)["id"].get<std::string>();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), kUploads);
  for (const std::string& company : companies) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE company_id = ?1", {company}),
              kUploads / 2);
    EXPECT_EQ(files_in(store_ / company).size(), static_cast<std::size_t>(kUploads / 2))
        << company << ": one file each, no temporary file left";
  }
  // Each upload has its own number at the end of its content, so a file stored under another
  // upload's id would show here.
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_FALSE(ids[i].empty()) << "upload " << i << " failed";
    EXPECT_EQ(as(admin_, "GET",
                 "/api/v1/documents/download?id=" + ids[i] + "&company_id=" + company_of(i))
                  .body,
              kPdf + std::to_string(i));
  }
}

// A different case or a trailing blank in the setting falls back to rows without an error, and the
// company folder is not even created.
TEST_F(DocumentsApiTest, OnlyExactlyFilesystemSelectsFiles) {
  file_mode();
  for (std::string value : {"Filesystem", "filesystem "}) {
    exec(
        "UPDATE settings SET value = ?1 WHERE company_id = 'default' AND "
        "key = 'document_storage'",
        {value});
    ASSERT_EQ(upload_file(kPdf).status, 200);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE storage_path IS NULL"), 2);
  EXPECT_FALSE(fs::exists(store_ / "default"));
}

TEST_F(DocumentsApiTest, FailedInsertLeavesNoFile) {
  file_mode();
  // The trigger makes the insert fail inside the database, so the upload must answer 500 and leave
  // nothing on disk.
  exec(
      "CREATE TRIGGER refuse_documents BEFORE INSERT ON documents "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto up = upload_file(kPdf);
  EXPECT_EQ(up.status, 500) << up.body;
  // Also holds when the folder was never created, since files_in gives an empty list for it.
  EXPECT_TRUE(files_in(store_ / "default").empty());
}

// The row has to go before the file. In the other order a failed delete would leave a row pointing
// at a file that is gone, which the download at the end would show.
TEST_F(DocumentsApiTest, DeleteWhoseRowStaysKeepsTheFile) {
  file_mode();
  auto up = upload_file(kPdf);
  const std::string id = json::parse(up.body)["id"];
  exec(
      "CREATE TRIGGER keep_documents BEFORE DELETE ON documents "
      "BEGIN SELECT RAISE(ABORT, 'kept by test'); END");
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/documents/delete?id=" + id).status, 500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE id = ?1", {id}), 1);
  EXPECT_EQ(as(admin_, "GET", "/api/v1/documents/download?id=" + id).body, kPdf);
}

// A lost file must not make its row undeletable: the download reports a storage error, while the
// delete takes the missing file as done.
TEST_F(DocumentsApiTest, RemovedFileAnswers500ButDeleteStillWorks) {
  file_mode();
  const std::string id = json::parse(upload_file(kPdf).body)["id"];
  for (const fs::path& p : files_in(store_ / "default")) fs::remove(p);
  auto down = as(admin_, "GET", "/api/v1/documents/download?id=" + id);
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(json::parse(down.body)["error_key"], "error.storage");
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/documents/delete?id=" + id).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
}

TEST_F(DocumentsApiTest, StoredPathOutsideTheStorageIsNeverTouched) {
  file_mode();
  const fs::path secret = dir_ / "secret.pdf";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // first request.
  std::ofstream(secret) << kPdf;
  exec(
      "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data, "
      "storage_path) VALUES ('imported', 'default', 'x.pdf', 'application/pdf', 1, x'', ?1)",
      {secret.string()});
  // This path begins with the storage folder as text but climbs two levels, from docs/default back
  // to the test's own folder. A check on the prefix alone would let it through.
  exec(
      "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data, "
      "storage_path) VALUES ('climbing', 'default', 'x.pdf', 'application/pdf', 1, x'', ?1)",
      {(store_ / "default" / ".." / ".." / "secret.pdf").string()});
  EXPECT_EQ(as(admin_, "GET", "/api/v1/documents/download?id=imported").status, 500);
  EXPECT_EQ(as(admin_, "GET", "/api/v1/documents/download?id=climbing").status, 500);
  // The delete succeeds for such a row but removes the row only; the file outside must still exist
  // afterwards.
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/documents/delete?id=imported").status, 200);
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/documents/delete?id=climbing").status, 200);
  EXPECT_TRUE(fs::exists(secret));
}

TEST_F(DocumentsApiTest, DownloadTypeComesFromTheBytes) {
  // "%PDF-" declared as HTML is served as a PDF; unknown bytes (an import's
  // row) go out as an attachment of no particular type.
  auto up = upload_file(kPdf, "page.html", "text/html");
  ASSERT_EQ(up.status, 200);
  auto pdf = as(admin_, "GET",
                "/api/v1/documents/download?id=" + json::parse(up.body)["id"].get<std::string>());
  EXPECT_EQ(pdf.headers.get("content-type").value_or(""), "application/pdf");
  EXPECT_EQ(pdf.headers.get("content-disposition").value_or(""), "inline; filename=\"page.html\"");
  ASSERT_EQ(upload_file(kPng, "scan.png", "application/octet-stream").status, 200);

  // Inserted directly because the upload's signature test would refuse this content. The name is
  // three blanks, which gives the fallback name in the header below.
  exec(
      "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data) "
      "VALUES ('html', 'default', '   ', 'text/html', 20, ?1)",
      {storage::Blob{"<script>alert(1)</script>"}});
  auto html = as(admin_, "GET", "/api/v1/documents/download?id=html");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.headers.get("content-type").value_or(""), "application/octet-stream");
  EXPECT_EQ(html.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"document\"");
  // Together with the neutral type this keeps a browser from guessing that the bytes are HTML and
  // running the script.
  EXPECT_EQ(html.headers.get("x-content-type-options").value_or(""), "nosniff");
}

TEST_F(DocumentsApiTest, KeysOfUploadAndDelete) {
  // A portal user uploads with client.upload but may not delete.
  auto up = upload(client_, "", {{"file", kPdf, "bon.pdf", "application/pdf"}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = json::parse(up.body)["id"];
  auto del = as(client_, "DELETE", "/api/v1/documents/delete?id=" + id);
  EXPECT_EQ(json::parse(del.body)["error_key"], "error.permission_denied");
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  // A user with neither key cannot upload.
  add_user("viewer", {}, {"default"});
  // This user may enter the company but has no role in it, so the refusal comes from the missing
  // key.
  auto refused = upload(add_session("viewer"), "", {{"file", kPdf, "b.pdf", std::nullopt}});
  EXPECT_EQ(json::parse(refused.body)["error_key"], "error.permission_denied");
}

TEST_F(DocumentsApiTest, ADocumentStaysReadableAfterTheStoragePathChanges) {
  file_mode();
  const std::string id = json::parse(upload_file(kPdf, "huur.pdf").body)["id"];
  const fs::path stored = store_ / "default" / (id + "_huur.pdf");
  ASSERT_TRUE(fs::exists(stored));
  // The new folder is never created, so the download can succeed only through the path kept in the
  // row.
  exec(
      "UPDATE settings SET value = ?1 WHERE company_id = 'default' AND "
      "key = 'document_storage_path'",
      {(dir_ / "nieuw").string()});
  auto down = as(admin_, "GET", "/api/v1/documents/download?id=" + id);
  EXPECT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.body, kPdf);

  // Rows whose path has not the shape of their own file are never followed:
  // another document's file, a folder of another company, a link on the way.
  const fs::path elsewhere = dir_ / "elders" / "default";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "linked_bon.pdf") << kPdf;
  fs::create_directory_symlink(dir_ / "elders", dir_ / "via");
  fs::create_directories(store_ / "acme");
  std::ofstream(store_ / "acme" / "foreign_bon.pdf") << kPdf;
  // Each row breaks one rule and keeps the others: "borrowed" has the right folder but another
  // document's id in the file name, "foreign" has its own id but another company's folder, and
  // "linked" has both right but reaches the file through a symbolic link.
  const std::vector<std::pair<std::string, fs::path>> refused = {
      {"borrowed", stored},
      {"foreign", store_ / "acme" / "foreign_bon.pdf"},
      {"linked", dir_ / "via" / "default" / "linked_bon.pdf"}};
  for (const auto& [row, path] : refused) {
    exec(
        "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data, "
        "storage_path) VALUES (?1, 'default', 'x.pdf', 'application/pdf', 1, x'', ?2)",
        {row, path.string()});
    auto r = as(admin_, "GET", "/api/v1/documents/download?id=" + row);
    EXPECT_EQ(r.status, 500) << row;
    EXPECT_EQ(as(admin_, "DELETE", "/api/v1/documents/delete?id=" + row).status, 200) << row;
  }
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_TRUE(fs::exists(elsewhere / "linked_bon.pdf"));
  EXPECT_TRUE(fs::exists(store_ / "acme" / "foreign_bon.pdf"));

  // The document's own delete still finds its file under the old folder, although the setting now
  // points elsewhere.
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/documents/delete?id=" + id).status, 200);
  EXPECT_FALSE(fs::exists(stored)) << "the delete left the file on disk";
}

TEST_F(DocumentsApiTest, StartUpSweepSetsAsideOnlyOldUnnamedStoredFiles) {
  file_mode();
  const std::string kept = json::parse(upload_file(kPdf, "echt.pdf").body)["id"];
  // A backup taken before this upload is restored: its row is gone, its file not.
  const std::string restored_away = json::parse(upload_file(kPdf, "nieuwer.pdf").body)["id"];
  // Removing the row directly, and not through the API, leaves the file behind.
  exec("DELETE FROM documents WHERE id = ?1", {restored_away});
  const fs::path folder = store_ / "default";
  const std::string orphan_id = "0b3c2a1e-4f5d-4c6b-8a7e-9d0f1e2a3b4c";
  const std::string fresh_id = "1c4d3b2f-5a6e-4d7c-9b8f-0e1a2b3c4d5e";
  std::ofstream(folder / (orphan_id + "_weg.pdf")) << kPdf;
  // The leading dot and the .tmp ending give it the shape of an upload that stopped halfway.
  std::ofstream(folder / ("." + orphan_id + "_half.pdf.tmp")) << "half";
  std::ofstream(folder / (fresh_id + "_net.pdf")) << kPdf;
  // Has no id in its name, so the sweep must leave it alone even though it is made old below.
  std::ofstream(folder / "notities.txt") << "van de gebruiker";
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // Everything but the fresh file is made two days old, including the named document and the
  // user's note, so age alone cannot explain why those two stay.
  for (const fs::path& p : files_in(folder)) {
    if (p.filename().string().find(fresh_id) == std::string::npos) {
      fs::last_write_time(p, two_days_ago);
    }
  }

  auto swept = documents::quarantine_orphan_document_files(db());
  ASSERT_TRUE(swept) << swept.error().display();
  // The three are the file of the removed row, the orphan and the half-written one.
  EXPECT_EQ(*swept, 3u);
  const fs::path quarantine = folder / "quarantine";
  EXPECT_EQ(platform::read_file(quarantine / (restored_away + "_nieuwer.pdf")).value_or(""), kPdf);
  EXPECT_TRUE(fs::exists(quarantine / (orphan_id + "_weg.pdf")));
  EXPECT_TRUE(fs::exists(quarantine / ("." + orphan_id + "_half.pdf.tmp")));
  EXPECT_TRUE(fs::exists(folder / (fresh_id + "_net.pdf"))) << "a fresh file is left in place";
  EXPECT_TRUE(fs::exists(folder / "notities.txt"));
  EXPECT_EQ(as(admin_, "GET", "/api/v1/documents/download?id=" + kept).body, kPdf);

  // A second sweep keeps both copies of a name set aside twice.
  std::ofstream(folder / (orphan_id + "_weg.pdf")) << "tweede";
  // Writing the file again gave it the current time, so it has to be made old once more or the
  // sweep would pass it over.
  fs::last_write_time(folder / (orphan_id + "_weg.pdf"), two_days_ago);
  // A count of one also shows that files already in quarantine are not taken again. An error
  // becomes 0 here and fails the check.
  ASSERT_EQ(documents::quarantine_orphan_document_files(db()).value_or(0), 1u);
  // The name is already taken in quarantine, so the second copy gets a number at the end instead
  // of replacing the first.
  EXPECT_EQ(platform::read_file(quarantine / (orphan_id + "_weg.pdf.1")).value_or(""), "tweede");
}

}  // namespace
}  // namespace tallvane::api::testing
