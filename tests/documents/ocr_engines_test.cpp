// The OCR engines on their own: the fake pavro service's answers and
// failures, the program setting's rule, and stand-in Tesseract programs that
// fail, hang, echo their arguments or print a banner; no temporary file is
// left behind. Also the failure text made fit for an error parameter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "documents/ocr_engines.hpp"
#include "documents/receipt_reading.hpp"
#include "storage/seed_settings.hpp"
#include "support/fake_pavro.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::documents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallvane::testing::FakePavro;

// Runs the engine calls against a local fake service and small shell scripts, so that answers,
// exit codes and delays are under the test's control. The engine options and the probe cache live
// outside the fixture, so SetUp installs short time limits with a private temp folder, and
// TearDown puts defaults back. Tests that need a tighter limit copy the current options, change
// one field and set them again. Because the engines write below temp_, counting its entries after
// a run shows whether something was left behind.
class OcrEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = scratch_.mkdir("ocr-tmp");
    OcrEngineOptions options;
    options.probe_timeout = 10s;
    options.pavro_timeout = 2s;
    options.pavro_batch_timeout = 2s;
    options.temp_root = temp_;
    set_ocr_engine_options(options);
    clear_tesseract_probe_cache();
  }
  void TearDown() override {
    set_ocr_engine_options({});
    clear_tesseract_probe_cache();
  }
  // An executable shell script in the test folder.
  fs::path script(const std::string& name, const std::string& body) {
    // The first line must be the interpreter line, or the system cannot start the file as a
    // program. A newly written file has no execute bit either, hence the permissions call that
    // follows.
    const fs::path p = scratch_.write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // Counts direct children of temp_ without going into subfolders; a default-constructed
  // directory_iterator is the end marker.
  std::size_t temp_entries() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(temp_), fs::directory_iterator()));
  }

  tallvane::testing::TempDir scratch_;
  // A reference into scratch_, so scratch_ has to stay declared above it: members are initialised
  // in declaration order.
  const fs::path& dir_ = scratch_.path();
  fs::path temp_;
};

TEST_F(OcrEnginesTest, PavroAnswersAndFailures) {
  FakePavro pavro;
  // Four entries go in and two come out: the one with empty text and the one without text are
  // dropped. The numbers probe the conversion to int: 12.5 is no integer and becomes 0, 4294967297
  // is 2^32 + 1 and becomes 1, -3 stays, and 18446744073709551615 (2^64 - 1) becomes 0.
  pavro.answer(200, R"({"text":"Hallo","lines":[
      {"text":"Regel","bbox":{"x":12.5,"y":40}},
      {"text":""},{"bbox":{"x":1}},
      {"text":"Groot","bbox":{"x":4294967297,"y":-3,"width":18446744073709551615,"height":7}}]})");
  // The two extra slashes must not reach the request; the path seen by the fake is still /v1/ocr.
  auto ok = pavro_recognize(pavro.url() + "//", "bytes", "bon.jpg");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->text, "Hallo");
  ASSERT_EQ(ok->lines.size(), 2u);
  EXPECT_EQ(ok->lines[0].x, 0);
  EXPECT_EQ(ok->lines[0].y, 40);
  EXPECT_EQ(ok->lines[1].x, 1);
  EXPECT_EQ(ok->lines[1].y, -3);
  EXPECT_EQ(ok->lines[1].width, 0);
  EXPECT_EQ(ok->lines[1].height, 7);
  EXPECT_EQ(pavro.seen().back().path, "/v1/ocr");
  EXPECT_EQ(pavro.seen().back().parts[0],
            std::make_pair(std::string("image"), std::string("bon.jpg")));

  pavro.answer(200, R"({"text":""})");
  // An empty text is a valid answer, unlike the absent field in the next case, which is an error.
  EXPECT_EQ(pavro_recognize(pavro.url(), "b", "x")->text, "");
  pavro.answer(200, R"({"lines":[]})");
  EXPECT_EQ(pavro_recognize(pavro.url(), "b", "x").error(), "pavro response missing 'text' field");
  pavro.answer(404, "geen model");
  EXPECT_EQ(pavro_recognize(pavro.url(), "b", "x").error(),
            "pavro returned 404 Not Found: geen model");
  // The batch call gets the same 404 answer but words its error with "pavro batch", so a message
  // shows which call failed.
  EXPECT_EQ(pavro_recognize_batch(pavro.url(), {{"a.jpg", "b"}}).error(),
            "pavro batch returned 404 Not Found: geen model");
  pavro.answer(200, "<html>");
  EXPECT_TRUE(pavro_recognize(pavro.url(), "b", "x").error().starts_with("pavro json: "));
  EXPECT_TRUE(pavro_recognize_batch(pavro.url(), {{"a.jpg", "b"}})
                  .error()
                  .starts_with("pavro batch json: "));
  // The answer is held back 3 s while SetUp allows 2 s, so this takes the time-out path and not
  // the JSON one.
  pavro.answer(200, R"({"text":"laat"})", 3s);
  EXPECT_TRUE(pavro_recognize(pavro.url(), "b", "x").error().starts_with("pavro call failed: "));
  // An empty batch is refused before any request is made: the number of requests seen by the fake
  // must not move.
  const std::size_t calls = pavro.seen().size();
  EXPECT_EQ(pavro_recognize_batch(pavro.url(), {}).error(), "pavro batch: items leeg");
  EXPECT_EQ(pavro.seen().size(), calls);
  // Only loopback may be reached over plain http.
  EXPECT_TRUE(pavro_recognize("http://192.0.2.1:8081", "b", "x")
                  .error()
                  .starts_with("pavro call failed: "));
}

TEST_F(OcrEnginesTest, ProgramSettingMustBeTesseractOrAnAbsoluteExecutable) {
  // A blank setting means the default program name, and blanks around that name are dropped.
  EXPECT_EQ(checked_ocr_program("  "), "tesseract");
  EXPECT_EQ(checked_ocr_program(" tesseract "), "tesseract");
  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "x";
  // Four ways to be refused: a relative path, a name with shell text behind it, an existing file
  // without the execute bit, and an absolute path where nothing exists.
  for (std::string bad : {std::string("bin/tesseract"), std::string("tesseract; rm -rf /"),
                          plain.string(), (dir_ / "missing").string()}) {
    EXPECT_FALSE(checked_ocr_program(bad)) << bad;
  }
  const fs::path ok = script("tess", "echo tesseract 5");
  EXPECT_EQ(checked_ocr_program(ok.string()), ok.string());
  // These keys decide which program runs, which service is called and where documents are stored,
  // so they are kept to admins; the language list is not.
  for (const char* key : {"ocr_binary_path", "pavro_service_url", "document_storage_path"}) {
    EXPECT_TRUE(storage::is_admin_only_setting(key)) << key;
  }
  EXPECT_FALSE(storage::is_admin_only_setting("ocr_languages"));
}

TEST_F(OcrEnginesTest, TesseractFailuresLeaveNoTempFiles) {
  const fs::path failing = script("fails", "echo 'oops' >&2\nexit 1");
  auto failed = tesseract_recognize(failing.string(), "x", "bon", "  ");
  // The script's stderr is carried into the message with its newline written as a backslash and an
  // n, which keeps the error on one line.
  EXPECT_EQ(failed.error(), "tesseract exited with exit code: 1: oops\\n");
  EXPECT_EQ(temp_entries(), 0u);

  OcrEngineOptions options = ocr_engine_options();
  // Half a second against a script that sleeps 30 s. The 20 s bound below is generous for slow
  // machines, yet still under 30, so it fails if the call waits for the script instead of killing
  // it.
  options.tesseract_timeout = 500ms;
  set_ocr_engine_options(options);
  const fs::path sleeper = script("sleeps", "sleep 30");
  const auto started = std::chrono::steady_clock::now();
  auto hung = tesseract_recognize(sleeper.string(), "x", "bon.png", "nld");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(hung.error(), "tesseract exited with time-out after 500 ms (killed): ");
  EXPECT_EQ(temp_entries(), 0u);

  // The arguments: input with its lower-case extension, output base, -l, languages.
  const fs::path echo = script("args", "echo \"$@\" >&2\nexit 3");
  // The extension .JPG becomes .jpg on the temporary input, the folder and base name are not used,
  // and blank languages fall back to eng.
  auto args = tesseract_recognize(echo.string(), "x", "dir/Bon.JPG", "  ");
  EXPECT_NE(args.error().find("tallvane-ocr-in.jpg "), std::string::npos) << args.error();
  EXPECT_NE(args.error().find("tallvane-ocr-out -l eng"), std::string::npos) << args.error();
  // A leading dot starts a name, not an extension, so .profile gets .bin. The languages are passed
  // on untrimmed: echo puts one space after -l and " nld " brings its own, which gives the two
  // spaces looked for.
  auto none = tesseract_recognize(echo.string(), "x", ".profile", " nld ");
  EXPECT_NE(none.error().find("tallvane-ocr-in.bin "), std::string::npos) << none.error();
  EXPECT_NE(none.error().find("-l  nld "), std::string::npos) << none.error();
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(OcrEnginesTest, ProbeBannerAndFailures) {
  // Needs a real tesseract that can be found by name on the machine running the tests.
  EXPECT_TRUE(probe_tesseract_version("tesseract")->starts_with("tesseract "));
  // A banner counts even when it comes on stderr with exit code 2; it is returned trimmed. Exit
  // code 0 without output is still an error.
  EXPECT_EQ(probe_tesseract_version(script("err", "echo ' v1.2 ' >&2\nexit 2").string()), "v1.2");
  EXPECT_EQ(probe_tesseract_version(script("quiet", "exit 0").string()).error(),
            "tesseract returned no version banner");
  auto missing = probe_tesseract_version("/nonexistent/tesseract");
  EXPECT_TRUE(missing.error().starts_with("cannot run tesseract at /nonexistent/tesseract: "));
  OcrEngineOptions options = ocr_engine_options();
  options.probe_timeout = 300ms;
  set_ocr_engine_options(options);
  EXPECT_FALSE(probe_tesseract_version(script("hangs", "sleep 30").string()));
}

TEST(OcrErrorParamTest, FirstLineWithoutBodyAndSeparatorsEscaped) {
  // Text after the first newline is dropped. The characters =, &, | and % are percent-encoded, the
  // percent sign too, so that an escape cannot be confused with text that was there before.
  EXPECT_EQ(ocr_error_param("a=b&c|d%\nstderr dump"), "a%3Db%26c%7Cd%25");
  // Keeps the status and cuts what follows the colon, so the service's reply body, here an address
  // and a word, does not end up in the parameter.
  EXPECT_EQ(ocr_error_param("pavro returned 500 Internal Server Error: http://10.0.0.5 secret"),
            "pavro returned 500 Internal Server Error");
}

}  // namespace
}  // namespace tallvane::documents
