// Chart-of-accounts templates: the template reader and writer, load_templates
// over the built-in set and a local folder, and the ten built-in templates as
// listed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "ledger/coa_template_format.hpp"
#include "support/coa_template_samples.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::ledger::coa {
namespace {

using json = nlohmann::ordered_json;
using tallvane::testing::coa_samples::Expected;
using tallvane::testing::coa_samples::kSamples;
using tallvane::testing::coa_samples::kTemplates;
using tallvane::testing::coa_samples::mini;
using tallvane::testing::coa_samples::SampleAccount;

// Checks templates at two levels: single texts go through read_template and back to JSON, and
// whole sets go through load_templates, from the built-in files, a local folder or a file list
// made up by the test. Problems inside a set show up only as log lines, so a test that looks at
// them creates its LogCapture before it loads. The last test walks the built-in set by index and
// compares it with the sample tables, which relies on the set being sorted by id.
const char* kMinimal = R"({"schema_version":"1.0","id":"mini","name":{"nl":"Mini"},
  "description":{"nl":"Klein"},"country":"NL","accounts":[],"journals":[]})";

// Returns the compact JSON of the template that was read, or the located message behind "error: ",
// so that one string comparison serves both outcomes. The ordered json type keeps the members in
// the order in which the writer adds them.
std::string write_back(std::string_view text) {
  auto t = coa::read_template(text);
  if (!t) return "error: " + t.error().located_message();
  json j = *t;
  return j.dump();
}

TEST(TemplateFormat, ReadsAndWritesBackInDeclarationOrder) {
  // The input names neither branches nor default_widgets; both come back as empty lists.
  EXPECT_EQ(write_back(kMinimal),
            R"({"schema_version":"1.0","id":"mini","name":{"nl":"Mini"},)"
            R"("description":{"nl":"Klein"},"country":"NL","branches":[],"accounts":[],)"
            R"("journals":[],"default_widgets":[]})");
  // Nulls and unknown members drop out; members come back in order.
  EXPECT_EQ(
      write_back(
          R"({"$schema":"x","extends":null,"icon":"","journals":[],"accounts":[{"rgs_code":null,
        "category":"Kas","id":"1","x":1,"description":{"nl":"","en":null,"fr":"F"},"account_type":"Raar"}],
        "country":"NL","description":{"nl":"D"},"name":{"nl":"N"},"id":"t","schema_version":"1.0",
        "tax_year_min":-5})"),
      R"({"schema_version":"1.0","id":"t","name":{"nl":"N"},"description":{"nl":"D"},"icon":"",)"
      R"("country":"NL","tax_year_min":-5,"branches":[],"accounts":[{"id":"1","description":)"
      R"({"nl":"","fr":"F"},"account_type":"Raar","category":"Kas"}],"journals":[],)"
      R"("default_widgets":[]})");

  // Null is refused for a list such as branches, although the optional extends accepted it above.
  // A year must be written as an integer, so 2024.0 fails, and 3000000000 is beyond the signed
  // 32-bit maximum of 2147483647.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {mini("t", R"("branches":null,)"), "invalid type: null, expected a sequence"},
      {mini("t", R"("tax_year_min":2024.0,)"), "invalid type: floating point"},
      {mini("t", R"("tax_year_min":3000000000,)"), "invalid value: integer `3000000000`"},
      {R"({"schema_version":"1.0","id":"t","name":{"en":"N"}})", "missing field `nl`"},
      {R"({"schema_version":"1.0","id":"t","id":"u"})", "duplicate field `id`"},
      {std::string(kMinimal) + " {}", "trailing characters"},
      {R"(["1.0","t"])", "invalid length 2, expected struct Template with 12 elements"},
      {"\xEF\xBB\xBF" + std::string(kMinimal), ""},
      {R"({"schema_version":"1.0",)", "EOF"},
  };
  for (const Case& c : cases) {
    const std::string got = write_back(c.text);
    EXPECT_TRUE(got.starts_with("error: ")) << c.text;
    // Searched for as a part of the message, so the rows need not spell out the position that
    // follows.
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }
  // White space after the closing brace is accepted, unlike the second object in the table, which
  // counts as trailing characters.
  EXPECT_EQ(write_back(std::string(kMinimal) + " \n\t"), write_back(kMinimal));
}

TEST(TemplateFormat, BuiltInSetHasTheTenTemplatesInIdOrder) {
  tallvane::testing::LogCapture log("warn");
  std::vector<std::string> ids;
  for (const Template& t : load_templates(std::nullopt)) ids.push_back(t.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"algemeen", "bouw", "creatief", "detailhandel", "groothandel",
                                      "horeca", "transport", "verhuur", "zorg", "zzp-dienst"}));
  EXPECT_FALSE(log.contains("template")) << log.text();
  std::vector<std::string> files;
  for (const auto& f : builtin_template_files()) files.emplace_back(f.name);
  // Ten templates plus schema.json, which is listed among the files but yields no template and no
  // warning.
  EXPECT_EQ(files.size(), 11U);
  EXPECT_EQ(files[6], "schema.json");
}

TEST(TemplateFormat, LocalFolderReplacesAndExtends) {
  tallvane::testing::TempDir dir;
  // The id inside the file decides what is replaced; the file name mijn.json plays no part.
  dir.write("mijn.json", mini("algemeen"));  // replaces the built-in by id
  // The capital puts this id first in the result: ids sort by byte value, and "Z" comes before
  // "a".
  dir.write("extra.json", mini("Zeta"));
  dir.write("later.json", mini("nieuw"));
  // The extension is matched by case, so this file is passed over without a message, like
  // notes.txt.
  dir.write("upper.JSON", mini("genegeerd"));
  dir.write("notes.txt", mini("genegeerd2"));
  // Only the built-in schema.json is skipped quietly. In a local folder the name has no special
  // meaning, so the file is read as a template and reported for its missing field.
  dir.write("schema.json", R"({"$schema":"http://json-schema.org/draft-07/schema#"})");
  dir.write("kapot.json", R"({"schema_version": )");
  // A lone E9 byte is not valid UTF-8, which is reported as a read error and not as a parse error.
  dir.write("latin1.json", "{\"id\":\"\xE9\"}");
  tallvane::testing::LogCapture log("warn");
  const auto set = load_templates(dir.path());
  std::vector<std::string> ids;
  for (const Template& t : set) ids.push_back(t.id);
  // Twelve ids: the ten built-in ones, with algemeen replaced in place, plus Zeta and nieuw. The
  // broken files do not stop the others from loading.
  EXPECT_EQ(ids, (std::vector<std::string>{"Zeta", "algemeen", "bouw", "creatief", "detailhandel",
                                           "groothandel", "horeca", "nieuw", "transport", "verhuur",
                                           "zorg", "zzp-dienst"}));
  // Index 1 is algemeen, behind Zeta; its single account shows that the local version took the
  // place of the built-in one as a whole.
  EXPECT_EQ(set[1].accounts.size(), 1U);
  const std::string kapot = (dir.path() / "kapot.json").string();
  EXPECT_TRUE(log.contains("local template " + kapot + " parse error: EOF while parsing"))
      << log.text();
  EXPECT_TRUE(log.contains("local template " + (dir.path() / "schema.json").string() +
                           " parse error: missing field `schema_version`"))
      << log.text();
  EXPECT_TRUE(
      log.contains("local template " + (dir.path() / "latin1.json").string() + " read error: "))
      << log.text();
  EXPECT_FALSE(log.contains("upper.JSON"));
  // A missing folder is the built-in set, without a message.
  EXPECT_EQ(load_templates(dir.path() / "nope").size(), 10U);
}

TEST(TemplateFormat, BuiltInParseErrorIsLoggedAndSkipped) {
  tallvane::testing::LogCapture log("warn");
  const std::string good = mini("goed");
  // This form takes the built-in files as name and text pairs. One broken entry costs only itself:
  // a.json is logged, b.txt and schema.json are passed over, and goed.json still loads.
  const auto set = load_templates(
      {{"a.json", "{"}, {"b.txt", "x"}, {"goed.json", good}, {"schema.json", "{}"}}, std::nullopt);
  ASSERT_EQ(set.size(), 1U);
  EXPECT_EQ(set[0].id, "goed");
  EXPECT_TRUE(log.contains("built-in template a.json parse error: EOF while parsing"))
      << log.text();
  EXPECT_FALSE(log.contains("schema.json"));
}

TEST(BuiltInTemplates, HoldTheListedChartsOfAccounts) {
  const auto set = load_templates(std::nullopt);
  // Must stop the test on a mismatch, because the loop and the checks at the end index kTemplates
  // and the set by fixed positions.
  ASSERT_EQ(set.size(), 10U);
  std::map<std::string, int> vat;
  int balance = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const Template& t = set[i];
    EXPECT_EQ(t.id, kTemplates[i].id);
    EXPECT_EQ(t.accounts.size(), kTemplates[i].accounts) << t.id;
    EXPECT_EQ(t.journals.size(), kTemplates[i].journals) << t.id;
    EXPECT_EQ(t.schema_version, "1.0");
    EXPECT_EQ(t.country, "NL");
    EXPECT_EQ(t.tax_year_min, 2024);
    EXPECT_FALSE(t.extends);
    std::set<std::string> ids;
    for (const auto& a : t.accounts) {
      // The second member is false when the id was already present, so a duplicate account within
      // one template fails here. The set is new for each template, since the same ids recur across
      // templates.
      EXPECT_TRUE(ids.insert(a.id).second) << t.id << " " << a.id;
      EXPECT_TRUE(a.category) << a.id;
      EXPECT_FALSE(a.rgs_code);
      EXPECT_FALSE(a.description.en);
      if (a.account_type == "Balance") {
        ++balance;
        EXPECT_FALSE(a.default_vat_code) << t.id << " " << a.id;
      } else {
        // Accounts without a VAT code are counted under the text "null", which keeps them apart
        // from the zero-rate codes 0in and 0uit.
        ++vat[a.default_vat_code.value_or("null")];
      }
    }
    for (const char* shared : {"10000", "11000", "12000", "16000", "20000", "21000", "22000",
                               "99997", "99998", "47100"}) {
      EXPECT_TRUE(ids.contains(shared)) << t.id << " " << shared;
    }
    std::vector<std::string> journals;
    for (const auto& j : t.journals) journals.push_back(j.id);
    EXPECT_EQ(journals.front(), "INKOOP");
    EXPECT_EQ(journals.back(), "MEMO");
    for (const char* w : {"stats", "missing-bookings", "liquidity-forecast", "quick-actions"}) {
      EXPECT_NE(std::find(t.default_widgets.begin(), t.default_widgets.end(), w),
                t.default_widgets.end())
          << t.id << " " << w;
    }
  }
  // Totals over all ten templates: 205 balance accounts here and 235 others in the map below.
  // Adding an account to a built-in template means adjusting one of them, as well as its count in
  // kTemplates.
  EXPECT_EQ(balance, 205);
  EXPECT_EQ(vat, (std::map<std::string, int>{{"21in", 119},
                                             {"null", 66},
                                             {"21uit", 17},
                                             {"0uit", 10},
                                             {"9uit", 9},
                                             {"9in", 9},
                                             {"verlegd", 4},
                                             {"0in", 1}}));
  for (const SampleAccount& s : kSamples) {
    // Points into the set, which stays unchanged for as long as the pointer is used.
    const Template* t = nullptr;
    for (const auto& c : set) {
      if (c.id == s.tmpl) t = &c;
    }
    ASSERT_TRUE(t) << s.tmpl;
    const TemplateAccount* a = nullptr;
    for (const auto& c : t->accounts) {
      if (c.id == s.id) a = &c;
    }
    ASSERT_TRUE(a) << s.tmpl << " " << s.id;
    EXPECT_EQ(a->description.nl, s.description);
    EXPECT_EQ(a->account_type, s.type);
    EXPECT_EQ(a->category, s.category);
    // A null vat in the sample means that no code is expected; it is tested first because a
    // std::string cannot be built from a null pointer.
    EXPECT_EQ(a->default_vat_code, s.vat ? std::optional<std::string>(s.vat) : std::nullopt);
  }
  // The revenue order of creatief and groothandel.
  std::vector<std::string> revenue;
  for (const auto& a : set[2].accounts) {
    if (a.id.starts_with("8")) revenue.push_back(a.id);
  }
  // Accounts keep the order of the template and are not sorted by id: 80010 and 80020 come before
  // 80003.
  EXPECT_EQ(revenue, (std::vector<std::string>{"80000", "80010", "80020", "80003", "80004"}));
  // The icon is two code points, the picture and the variation selector U+FE0F, and both must
  // survive reading.
  EXPECT_EQ(set[3].icon, "\U0001F6CD\uFE0F");
  EXPECT_EQ(set[7].icon, "\U0001F3D8\uFE0F");
  EXPECT_EQ(set[0].name.fr, "Général");
}

}  // namespace
}  // namespace tallvane::ledger::coa
