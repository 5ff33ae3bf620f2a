// Receipt OCR through the real server and the real Tesseract: a Dutch
// receipt written with the project's PDF writer and rendered at 300 dpi; the
// PDF's own text; a PDF of the page as a JPEG sent to a fake pavro service on
// 127.0.0.1; the fake service's answers and failures; the fallback and the
// refusals; stand-in programs that fail, hang or count their probes; and the
// supplier rules with the suggestion they steer.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hpdf.h>
#include <httplib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "documents/ocr_engines.hpp"
#include "documents/receipt_reading.hpp"
#include "pdf/pdf_document.hpp"
#include "platform/child_process.hpp"
#include "support/fake_pavro.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

namespace fs = std::filesystem;
using tallvane::testing::closed_url;
using tallvane::testing::FakePavro;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The receipt as a PDF with a text layer, its 300 dpi PNG and JPEG renderings,
// and a PDF holding only the JPEG. Made once per run.
struct ReceiptSamples {
  std::string pdf;
  std::string png;
  std::string jpeg;
  std::string jpeg_pdf;
};

std::string jpeg_only_pdf(const std::string& jpeg, int count) {
  HPDF_Doc doc = HPDF_New(nullptr, nullptr);
  if (!doc) return {};
  for (int i = 0; i < count; ++i) {
    HPDF_Image image = HPDF_LoadJpegImageFromMem(
        doc, reinterpret_cast<const HPDF_BYTE*>(jpeg.data()), static_cast<HPDF_UINT>(jpeg.size()));
    HPDF_Page page = HPDF_AddPage(doc);
    HPDF_Page_SetWidth(page, 595);
    HPDF_Page_SetHeight(page, 842);
    if (image) HPDF_Page_DrawImage(page, image, 0, 0, 595, 842);
  }
  HPDF_SaveToStream(doc);
  std::string out(HPDF_GetStreamSize(doc), '\0');
  HPDF_UINT32 size = static_cast<HPDF_UINT32>(out.size());
  HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &size);
  out.resize(size);
  HPDF_Free(doc);
  return out;
}

const ReceiptSamples& receipt_samples() {
  static const ReceiptSamples samples = [] {
    ReceiptSamples s;
    pdf::Page page;
    double y = 260;
    for (const char* line :
         {"Bakkerij Centrum", "Datum: 12-03-2024", "Totaal 12,10", "BTW 9% 1,00", "Pin 12,10"}) {
      page.text(30, y, false, 16, line);
      y -= 12;
    }
    s.pdf = pdf::render_a4("Bon", {page}).value_or("");
    const fs::path dir =
        fs::temp_directory_path() / ("tallvane-ocr-samples-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "bon.pdf", std::ios::binary) << s.pdf;
    for (const char* kind : {"-png", "-jpeg"}) {
      platform::Command c;
      c.program = "pdftoppm";
      c.args = {
          "-r", "300", kind, "-singlefile", (dir / "bon.pdf").string(), (dir / "page").string()};
      c.timeout = 60s;
      auto r = platform::run_process(c);
      EXPECT_TRUE(r && r->succeeded()) << (r ? r->err : r.error().message);
    }
    s.png = tallvane::testing::read_file(dir / "page.png");
    s.jpeg = tallvane::testing::read_file(dir / "page.jpg");
    s.jpeg_pdf = jpeg_only_pdf(s.jpeg, 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return s;
  }();
  return samples;
}

// A PDF whose one page draws the same deflated content stream `repeats`
// times: `chunk` repeated to `mib` MiB, stored as a few hundred kilobytes.
// Its reading expands without bound for all practical purposes.
std::string expanding_pdf(const std::string& chunk, std::size_t mib, int repeats) {
  std::string deflated(1 << 20, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 1), Z_OK);
  std::size_t done = 0;
  for (std::size_t fed = 0; fed < (mib << 20); fed += chunk.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    while (z.avail_in > 0) {
      if (done == deflated.size()) deflated.resize(deflated.size() * 2);
      z.next_out = reinterpret_cast<Bytef*>(deflated.data() + done);
      z.avail_out = static_cast<uInt>(deflated.size() - done);
      deflate(&z, Z_NO_FLUSH);
      done = deflated.size() - z.avail_out;
    }
  }
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (done == deflated.size()) deflated.resize(deflated.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(deflated.data() + done);
    z.avail_out = static_cast<uInt>(deflated.size() - done);
    rc = deflate(&z, Z_FINISH);
    done = deflated.size() - z.avail_out;
  }
  deflateEnd(&z);
  deflated.resize(done);

  std::string contents;
  for (int i = 0; i < repeats; ++i) contents += "4 0 R ";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
      "/Resources << /Font << /F1 5 0 R >> >> /Contents [" +
          contents + "] >>",
      "<< /Length " + std::to_string(deflated.size()) + " /Filter /FlateDecode >>\nstream\n" +
          deflated + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) pdf += fmt::format("{:010d} 00000 n \n", offset);
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\n";
  pdf += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class OcrApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("client", {{"default", "Klant"}}, {"default"});
    admin_ = add_session("boss");
    temp_ = dir_ / "ocr-tmp";
    fs::create_directories(temp_);
    tallvane::documents::OcrEngineOptions options;
    options.tesseract_timeout = 150s;
    options.probe_timeout = 10s;
    options.pavro_timeout = 2s;
    options.pavro_batch_timeout = 2s;
    options.temp_root = temp_;
    options.pdf_reader = TALLVANE_PDF_READER;
    tallvane::documents::set_ocr_engine_options(options);
    tallvane::documents::clear_tesseract_probe_cache();
    setting("ocr_enabled", "true");
    start();
  }
  void TearDown() override {
    tallvane::documents::set_ocr_engine_options({});
    tallvane::documents::clear_tesseract_probe_cache();
    ApiTest::TearDown();
  }
  void setting(const std::string& key, const std::string& value,
               const std::string& company = "default") {
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, ?2, ?3)",
         {company, key, value});
  }
  http::ClientResponse extract(const std::string& bytes, const std::string& name,
                               const std::string& query = "", const std::string& token = "") {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/ocr/extract" + query;
    request.headers = session_headers(token.empty() ? admin_ : token);
    request.body = http::MultipartBody{{{"file", bytes, name, std::nullopt}}};
    // Tesseract on a 300 dpi page can take long on a busy machine.
    http::ClientOptions slow;
    slow.timeout = 180s;
    auto r = http::Client(slow).send(std::move(request));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(http::ClientResponse{});
  }
  // An executable shell script in the test folder.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::size_t temp_entries() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(temp_), fs::directory_iterator()));
  }

  std::string admin_;
  fs::path temp_;
};

TEST_F(OcrApiTest, TesseractReadsTheRenderedReceipt) {
  const ReceiptSamples& s = receipt_samples();
  ASSERT_FALSE(s.png.empty());
  setting("ocr_engine", "tesseract");
  auto r = extract(s.png, "bon.png");
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["filename"], "bon.png");
  EXPECT_EQ(body["source"], "tesseract");
  EXPECT_EQ(body["total"], "12.10") << body["raw_text"];
  EXPECT_EQ(body["date"], "2024-03-12");
  EXPECT_EQ(body["vat_rate"], 9);
  EXPECT_EQ(body["vat_amount"], "1.00");
  EXPECT_EQ(body["subtotal"], "11.10");
  EXPECT_EQ(body["supplier_guess"], "Bakkerij Centrum");
  EXPECT_EQ(body["validation"]["vat_consistent"], true);
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(OcrApiTest, PdfTextLayerComesFirst) {
  auto r = extract(receipt_samples().pdf, "bon.pdf");
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["source"], "pdf");
  EXPECT_EQ(body["total"], "12.10");
  EXPECT_EQ(body["vat_amount"], "1.00");
  EXPECT_EQ(body["date"], "2024-03-12");
}

TEST_F(OcrApiTest, ImagePdfReachesThePavroBatchAsPageImages) {
  FakePavro pavro;
  pavro.answer(200, R"({"items":[{"text":"Bakkerij Centrum\nTotaal 12,10\nBTW 9% 1,00"}]})");
  setting("pavro_service_url", pavro.url() + "//");
  const std::string& pdf = receipt_samples().jpeg_pdf;
  ASSERT_FALSE(pdf.empty());
  auto images = tallvane::documents::pdf_jpeg_images(pdf);
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ(images->front(), receipt_samples().jpeg);

  auto r = extract(pdf, "scan.pdf");
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["source"], "pdf-images");
  EXPECT_EQ(body["total"], "12.10");
  auto seen = pavro.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/ocr/batch");
  ASSERT_EQ(seen[0].parts.size(), 1u);
  EXPECT_EQ(seen[0].parts[0], std::make_pair(std::string("image"), std::string("page-1.jpg")));
}

TEST_F(OcrApiTest, TwoImagesGoInOneBatchAndBlankTextsGiveNothing) {
  FakePavro pavro;
  const std::string two = jpeg_only_pdf(receipt_samples().jpeg, 2);
  ASSERT_EQ(tallvane::documents::pdf_jpeg_images(two)->size(), 2u);
  pavro.answer(200, R"({"results":[{"text":"Eerste pagina"},{"text":"  "}]})");
  auto text = tallvane::documents::recognize_pdf(two, pavro.url());
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->second, "pdf-images");
  EXPECT_EQ((*text)->first, "Eerste pagina\n\n--- page break ---\n\n  ");
  ASSERT_EQ(pavro.seen().size(), 1u);
  EXPECT_EQ(pavro.seen()[0].parts.size(), 2u);
  EXPECT_EQ(pavro.seen()[0].parts[0].second, "page-1.jpg");
  EXPECT_EQ(pavro.seen()[0].parts[1].second, "page-2.jpg");
  pavro.answer(200, R"({"items":[{"text":" "},{"text":""}]})");
  EXPECT_FALSE(tallvane::documents::recognize_pdf(two, pavro.url()).value());
  // A PDF whose only image is not a JPEG gives nothing, without a call.
  const std::size_t calls = pavro.seen().size();
  EXPECT_FALSE(
      tallvane::documents::recognize_pdf(receipt_samples().pdf.substr(0, 9), pavro.url()).value());
  EXPECT_EQ(pavro.seen().size(), calls);
}

TEST_F(OcrApiTest, APdfThatExpandsWithoutBoundEndsWithACodedError) {
  // Blank space to read for days, stopped at the reader's CPU limit; and a
  // reader whose memory limit leaves it nothing to work with, stopped there.
  struct Case {
    std::string pdf;
    std::size_t memory;
    std::string reason;
  };
  const Case cases[] = {
      {expanding_pdf(std::string(1 << 20, '\0'), 256, 10000), std::size_t{256} << 20,
       "CPU time limit of 3 s reached"},
      {receipt_samples().pdf, std::size_t{1} << 20, "memory limit of 1 MiB reached"}};
  for (const Case& c : cases) {
    tallvane::documents::OcrEngineOptions options = tallvane::documents::ocr_engine_options();
    options.pdf_cpu_limit = 3s;
    options.pdf_memory_limit = c.memory;
    options.pdf_timeout = 120s;
    tallvane::documents::set_ocr_engine_options(options);
    ASSERT_LT(c.pdf.size(), std::size_t{2} << 20);
    auto r = extract(c.pdf, "bon.pdf");
    ASSERT_EQ(r.status, 400) << r.body;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["error_key"], "error.ocr.pdf_too_complex");
    EXPECT_EQ(body["error_params"]["reason"], c.reason);
    // The server keeps answering.
    EXPECT_EQ(as(admin_, "GET", "/api/v1/ocr/status").status, 200);
  }
}

TEST_F(OcrApiTest, EngineChoice) {
  FakePavro pavro;
  pavro.answer(200, R"({"text":"Markt\nTotaal 5,00"})");
  setting("pavro_service_url", pavro.url());
  auto first = json::parse(extract("img", "bon.JPG").body);
  EXPECT_EQ(first["source"], "pavro");
  EXPECT_EQ(first["total"], "5.00");

  // "pavro" never falls back.
  pavro.answer(503, "bezig");
  setting("ocr_engine", "pavro");
  auto refused = extract("img", "bon.jpg");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"],
            "pavro failed: pavro returned 503 Service Unavailable: bezig");

  // Automatic (also "Tesseract" in other capitals): down service, Tesseract reads.
  setting("ocr_engine", "Tesseract");
  setting("pavro_service_url", closed_url());
  auto fallback = extract(receipt_samples().png, "bon.png");
  ASSERT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(json::parse(fallback.body)["source"], "tesseract");
}

TEST_F(OcrApiTest, NoEngineAnswersBothTextsEscaped) {
  setting("pavro_service_url", closed_url());
  setting("ocr_binary_path", "/nonexistent/te=s|t&ract");
  auto r = extract("img", "bon.png");
  ASSERT_EQ(r.status, 400) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["error_key"], "error.ocr.no_engine_available");
  EXPECT_EQ(body["error_params"]["pavro"], "pavro call failed");
  const std::string tesseract = body["error_params"]["tesseract"];
  EXPECT_EQ(tesseract.find('|'), std::string::npos);
  EXPECT_EQ(tesseract.find('&'), std::string::npos);
  EXPECT_EQ(tesseract.find('='), std::string::npos);
  EXPECT_NE(tesseract.find("ocr_binary_path must be"), std::string::npos);

  setting("ocr_engine", "tesseract");
  auto missing = extract("img", "bon.png");
  EXPECT_EQ(json::parse(missing.body)["error_key"], "error.ocr.binary_missing");
  EXPECT_TRUE(json::parse(missing.body)["error_params"].contains("reason"));
}

TEST_F(OcrApiTest, ErrorAnswersCarryAShortEscapedExcerpt) {
  // A service that answers its error with a whole page, and a program that
  // writes 200 kB to standard error: the answer keeps 300 characters.
  const std::string tail = "EINDE-VAN-DE-TEKST";
  const std::string page = "<html>\x1b[31m\\" + std::string(512 * 1024, 'x') + tail;
  FakePavro pavro;
  pavro.answer(500, page);
  setting("pavro_service_url", pavro.url());
  setting("ocr_engine", "pavro");
  const fs::path noisy =
      script("noisy", "head -c 200000 /dev/zero | tr '\\0' 'y' >&2\necho " + tail + " >&2\nexit 1");

  tallvane::testing::LogCapture log("info");
  auto r = extract(receipt_samples().png, "bon.png");
  ASSERT_EQ(r.status, 400) << r.body.substr(0, 500);
  const std::string error = json::parse(r.body)["error"];
  const std::string head = "pavro failed: pavro returned 500 Internal Server Error: ";
  ASSERT_TRUE(error.starts_with(head)) << error.substr(0, 500);
  EXPECT_EQ(error.substr(head.size()), "<html>\\x1b[31m\\\\" + std::string(300 - 12, 'x') + "…");
  EXPECT_TRUE(log.contains(tail)) << "the rest goes to the log";

  auto run = tallvane::documents::tesseract_recognize(noisy.string(), "x", "bon.png", "nld");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "tesseract exited with exit code: 1: " + std::string(300, 'y') + "…");
  EXPECT_TRUE(log.contains(tail + "\\n"));
}

TEST_F(OcrApiTest, TwoStatusRequestsStartOneProbe) {
  const fs::path count = dir_ / "probes";
  const fs::path program =
      script("counting", "echo run >> '" + count.string() + "'\nsleep 1\necho 'tesseract 5.3.0'");
  setting("ocr_binary_path", " " + program.string() + " ");
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { bodies[i] = as(admin_, "GET", "/api/v1/ocr/status").body; });
  }
  for (auto& t : threads) t.join();
  for (const std::string& b : bodies) {
    json body = json::parse(b);
    EXPECT_EQ(body["enabled"], true);
    EXPECT_EQ(body["binary"], program.string());
    EXPECT_EQ(body["languages"], "nld+eng");
    EXPECT_EQ(body["installed"], true);
    EXPECT_EQ(body["version"], "tesseract 5.3.0");
  }
  EXPECT_EQ(tallvane::testing::read_file(count), "run\n");

  setting("ocr_binary_path", "  ");
  setting("ocr_enabled", "True");
  json plain = json::parse(as(admin_, "GET", "/api/v1/ocr/status").body);
  EXPECT_EQ(plain["binary"], "tesseract");
  EXPECT_EQ(plain["enabled"], false);
}

TEST_F(OcrApiTest, RefusalsBeforeAnyRecognition) {
  setting("ocr_enabled", "TRUE");
  setting("ocr_enabled", "true", "acme");
  auto off = extract("img", "bon.png", "?company_id=acme");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(json::parse(off.body)["error_key"], "error.ocr.disabled");
  setting("ocr_enabled", "true");
  // A portal user may not read receipts into bookings.
  EXPECT_EQ(json::parse(extract("img", "bon.png", "", add_session("client")).body)["error_key"],
            "error.permission_denied");

  http::ClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/ocr/extract";
  request.headers = session_headers(admin_);
  request.body = http::MultipartBody{{{"a", "", std::nullopt, std::nullopt}}};
  auto empty = http::Client().send(request);
  EXPECT_EQ(json::parse(empty->body)["error"], "No file uploaded");
}

TEST_F(OcrApiTest, SupplierRulesLearnListDismissDelete) {
  auto learn = [&](const std::string& body) {
    return as(admin_, "POST", "/api/v1/ocr/learn", body);
  };
  auto first = learn(R"({"supplier":"Bakkerij Noord","account_id":" 4000 ","vat_rate":9})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body),
            json::parse(R"({"status":"learned","supplier_pattern":"bakkerij noord"})"));
  ASSERT_EQ(learn(R"({"supplier":"BAKKERIJ-NOORD","account_id":"4010","vat_rate":null})").status,
            200);
  ASSERT_EQ(learn(R"({"supplier":"Markt","account_id":"4020"})").status, 200);
  EXPECT_EQ(learn(R"({"supplier":"!!!","account_id":"4000"})").status, 400);
  EXPECT_EQ(json::parse(learn(R"({"supplier":"X Y Z","account_id":"   "})").body)["error"],
            "supplier + account_id required");
  // A company the caller may not use is refused before anything is written.
  auto elsewhere = learn(R"({"supplier":"Markt","account_id":"1","company_id":"nowhere"})");
  EXPECT_EQ(json::parse(elsewhere.body)["error_key"], "error.permission_denied") << elsewhere.body;

  json list = json::parse(as(admin_, "GET", "/api/v1/ocr/rules").body);
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["supplier_pattern"], "bakkerij noord");
  EXPECT_EQ(list["items"][0]["account_id"], "4010");
  EXPECT_EQ(list["items"][0]["vat_rate"], nullptr);
  EXPECT_EQ(list["items"][0]["times_used"], 2);
  for (std::string filter : {"Noord", "Bakkerij%20Noord%20Utrecht"}) {
    json f = json::parse(as(admin_, "GET", "/api/v1/ocr/rules?supplier=" + filter).body);
    ASSERT_EQ(f["items"].size(), 1u) << filter;
    EXPECT_EQ(f["items"][0]["supplier_pattern"], "bakkerij noord");
  }
  EXPECT_EQ(json::parse(as(admin_, "GET", "/api/v1/ocr/rules?supplier=---").body)["items"].size(),
            2u);

  auto dismissed =
      as(admin_, "POST", "/api/v1/ocr/rules/dismiss", R"({"supplier_pattern":"markt"})");
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(json::parse(dismissed.body)["status"], "dismissed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_supplier_rules WHERE dismissed_at IS NOT NULL"), 1);
  EXPECT_EQ(
      as(admin_, "POST", "/api/v1/ocr/rules/dismiss", R"({"supplier_pattern":"onbekend"})").status,
      404);
  EXPECT_EQ(as(admin_, "POST", "/api/v1/ocr/rules/dismiss", R"({"supplier_pattern":"  "})").status,
            400);
  EXPECT_EQ(json::parse(as(admin_, "GET", "/api/v1/ocr/rules").body)["items"].size(), 2u);

  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/ocr/rules").status, 400);
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/ocr/rules?supplier_pattern=").status, 400);
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/ocr/rules?supplier_pattern=onbekend").status, 404);
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/ocr/rules?supplier_pattern=markt").status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_supplier_rules"), 1);
}

TEST_F(OcrApiTest, RulesSteerTheExtraction) {
  FakePavro pavro;
  pavro.answer(200, R"({"text":"Bakkerij Noord\nTotaal 5,00"})");
  setting("pavro_service_url", pavro.url());
  exec(
      "INSERT INTO ocr_supplier_rules (company_id, supplier_pattern, account_id, vat_rate, "
      "relation_id, times_used) VALUES ('default', 'bakkerij noord', '4000', 9, 'R1', 7), "
      "('default', 'noord', '4100', NULL, NULL, 9)");
  exec(
      "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R1', "
      "'Bakkerij-Noord B.V.'), ('default', 'R2', 'Garage Zuid')");
  json first = json::parse(extract("img", "bon.jpg").body);
  EXPECT_EQ(first["matched_pattern"], "noord");
  EXPECT_EQ(first["match_kind"], "substring");
  EXPECT_EQ(first["confidence"], "low");
  EXPECT_EQ(first["suggested_account_id"], "4100");
  EXPECT_EQ(first["suggested_vat_rate"], nullptr);
  EXPECT_EQ(first["match_times_used"], 9);
  ASSERT_TRUE(first["supplier_match"].is_object());
  EXPECT_EQ(first["supplier_match"]["relation_id"], "R1");

  ASSERT_EQ(
      as(admin_, "POST", "/api/v1/ocr/rules/dismiss", R"({"supplier_pattern":"noord"})").status,
      200);
  json second = json::parse(extract("img", "bon.jpg").body);
  EXPECT_EQ(second["matched_pattern"], "bakkerij noord");
  EXPECT_EQ(second["match_kind"], "exact");
  EXPECT_EQ(second["confidence"], "high");
  EXPECT_EQ(second["suggested_vat_rate"], 9);
  EXPECT_EQ(second["suggested_relation_id"], "R1");

  // Suggestions off: no rule fields, the relation match still runs.
  setting("account_suggestions_enabled", "false");
  json off = json::parse(extract("img", "bon.jpg").body);
  EXPECT_EQ(off["matched_pattern"], nullptr);
  EXPECT_TRUE(off["supplier_match"].is_object());
}

}  // namespace
}  // namespace tallvane::api::testing
