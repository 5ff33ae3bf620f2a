/*
 * Converts chart-of-accounts templates between JSON and records, and loads the set of templates in
 * use. load_templates reads the built-in files first and the local folder second into one map
 * keyed by template id, so a local template replaces a built-in one with the same id. A file that
 * cannot be read or parsed is logged and left out, and the rest still load. The result is sorted
 * by id.
 */
#include "ledger/coa_template_format.hpp"

#include <algorithm>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "platform/file_io.hpp"

namespace tallvane::ledger::coa {

namespace json = core::json;

// The calls before read() only declare the fields, since the reader gets the JSON value in read()
// itself; a field must be declared before that call to be filled.
json::Result<I18nString> read_json(json::Value v, json::Tag<I18nString>) {
  I18nString r;
  json::RecordReader reader("I18nString");
  reader.required("nl", r.nl);
  reader.optional("en", r.en);
  reader.optional("de", r.de);
  reader.optional("fr", r.fr);
  return reader.read(v, r);
}

// The description is itself an I18nString, so an account without an nl text in it is refused as
// well.
json::Result<TemplateAccount> read_json(json::Value v, json::Tag<TemplateAccount>) {
  TemplateAccount r;
  json::RecordReader reader("TemplateAccount");
  reader.required("id", r.id);
  reader.required("description", r.description);
  reader.required("account_type", r.account_type);
  reader.optional("default_vat_code", r.default_vat_code);
  reader.optional("rgs_code", r.rgs_code);
  reader.optional("category", r.category);
  return reader.read(v, r);
}

json::Result<TemplateJournal> read_json(json::Value v, json::Tag<TemplateJournal>) {
  TemplateJournal r;
  json::RecordReader reader("TemplateJournal");
  reader.required("id", r.id);
  reader.required("description", r.description);
  reader.required("journal_type", r.journal_type);
  return reader.read(v, r);
}

json::Result<Template> read_json(json::Value v, json::Tag<Template>) {
  Template r;
  json::RecordReader reader("Template");
  reader.required("schema_version", r.schema_version);
  reader.required("id", r.id);
  reader.required("name", r.name);
  reader.required("description", r.description);
  reader.optional("icon", r.icon);
  reader.required("country", r.country);
  reader.optional("tax_year_min", r.tax_year_min);
  // A template without this key gets an empty list rather than an error; the same goes for
  // default_widgets.
  reader.with_default("branches", r.branches, std::vector<std::string>{});
  reader.required("accounts", r.accounts);
  reader.required("journals", r.journals);
  reader.with_default("default_widgets", r.default_widgets, std::vector<std::string>{});
  reader.optional("extends", r.extends);
  return reader.read(v, r);
}

json::Result<Template> read_template(std::string_view text) {
  return json::read_text_as<Template>(text);
}

// Starting from an empty object drops whatever j held before. ordered_json keeps keys in the order
// they are set, so the order of these lines is the order in the output.
void to_json(nlohmann::ordered_json& j, const I18nString& r) {
  j = json::Json::object();
  j["nl"] = r.nl;
  json::set_if_present(j, "en", r.en);
  json::set_if_present(j, "de", r.de);
  json::set_if_present(j, "fr", r.fr);
}

void to_json(nlohmann::ordered_json& j, const TemplateAccount& r) {
  j = json::Json::object();
  j["id"] = r.id;
  // nlohmann finds the to_json for I18nString above through the argument's type, so this becomes a
  // nested object.
  j["description"] = r.description;
  j["account_type"] = r.account_type;
  json::set_if_present(j, "default_vat_code", r.default_vat_code);
  json::set_if_present(j, "rgs_code", r.rgs_code);
  json::set_if_present(j, "category", r.category);
}

void to_json(nlohmann::ordered_json& j, const TemplateJournal& r) {
  j = json::Json::object();
  j["id"] = r.id;
  j["description"] = r.description;
  j["journal_type"] = r.journal_type;
}

// The keys must stay the same as those in read_json for Template, or written templates no longer
// read back. The two lists are written even when empty, although reading allows them to be
// missing.
void to_json(nlohmann::ordered_json& j, const Template& r) {
  j = json::Json::object();
  j["schema_version"] = r.schema_version;
  j["id"] = r.id;
  j["name"] = r.name;
  j["description"] = r.description;
  json::set_if_present(j, "icon", r.icon);
  j["country"] = r.country;
  json::set_if_present(j, "tax_year_min", r.tax_year_min);
  j["branches"] = r.branches;
  j["accounts"] = r.accounts;
  j["journals"] = r.journals;
  j["default_widgets"] = r.default_widgets;
  json::set_if_present(j, "extends", r.extends);
}

// Has no read_json beside it: the counts of apply_template only go out.
void to_json(nlohmann::ordered_json& j, const ApplyResult& r) {
  j = json::Json::object();
  j["accounts_created"] = r.accounts_created;
  j["accounts_skipped_existing"] = r.accounts_skipped_existing;
  j["journals_created"] = r.journals_created;
  j["journals_skipped_existing"] = r.journals_skipped_existing;
  j["default_widgets"] = r.default_widgets;
}

namespace {

core::log::Logger& logger() { return core::log::get("tallvane::ledger"); }

// The part after the last dot of a file name; a name that only starts with a
// dot has none.
std::string_view extension(std::string_view name) {
  // "a.b.json" gives "json" and ".json" gives nothing. The case is kept, so "X.JSON" does not
  // count as a json file in load_templates.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Splits at the same dot as extension(), so "schema.json" gives "schema" and ".json" stays whole.
std::string_view stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Reads a whole file as UTF-8 text; the error is the file system's message.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(text.error().message());
  // Tested before parsing, so text in another encoding is reported as a read error, not a parse
  // error.
  if (!core::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace

// Without a folder the result is the built-in set alone.
std::vector<Template> load_templates(const std::optional<std::filesystem::path>& local_dir) {
  return load_templates(builtin_template_files(), local_dir);
}

std::vector<Template> load_templates(const std::vector<TemplateFile>& builtin,
                                     const std::optional<std::filesystem::path>& local_dir) {
  std::unordered_map<std::string, Template> by_id;
  for (const TemplateFile& file : builtin) {
    // The name "schema" is reserved among the built-in files: such a file is passed over without a
    // warning.
    if (extension(file.name) != "json" || stem(file.name) == "schema") continue;
    auto t = read_template(file.bytes);
    if (!t) {
      logger().warn("built-in template {} parse error: {}", file.name, t.error().located_message());
      continue;
    }
    // The id is copied out first because *t is moved from in the call below, and the order in
    // which arguments are evaluated is not fixed.
    std::string id = t->id;
    by_id.insert_or_assign(std::move(id), std::move(*t));
  }

  if (local_dir) {
    std::error_code ec;
    // With an error code the constructor does not throw. A folder that is missing or cannot be
    // opened sets ec, and the built-in templates are returned without a log line.
    std::filesystem::directory_iterator it(*local_dir, ec);
    if (!ec) {
      for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // An error while stepping through the folder ends the scan but keeps the templates read so
        // far.
        if (ec) break;
        const std::filesystem::path path = *local_dir / it->path().filename();
        // extension() returns a view into the temporary string, which lives just until the end of
        // this comparison; keeping the view in a variable would leave it dangling.
        if (extension(path.filename().string()) != "json") continue;
        auto text = read_utf8_file(path);
        if (!text) {
          logger().warn("local template {} read error: {}", path.string(), text.error());
          continue;
        }
        auto t = read_template(*text);
        if (!t) {
          logger().warn("local template {} parse error: {}", path.string(),
                        t.error().located_message());
          continue;
        }
        std::string id = t->id;
        // The id inside the file decides, not the file name: a local "mine.json" with the id of a
        // built-in template takes its place.
        by_id.insert_or_assign(std::move(id), std::move(*t));
      }
    }
  }

  // An unordered_map has no dependable order, so the list is sorted before it is returned. The ids
  // are the map's keys and therefore distinct, so no two templates tie.
  std::vector<Template> out;
  out.reserve(by_id.size());
  for (auto& [id, t] : by_id) out.push_back(std::move(t));
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  std::sort(out.begin(), out.end(),
            [](const Template& a, const Template& b) { return a.id < b.id; });
  return out;
}

}  // namespace tallvane::ledger::coa
