// Chart-of-accounts templates: the records of a template (format "1.0"), the
// reader and writer of their JSON form, the outcome of applying one
// (ApplyResult), and load_templates, which gathers the built-in templates and
// the JSON files of a local folder into one list sorted by id, a local
// template replacing a built-in one with the same id.
// Thread-safety: plain values and stateless functions; load_templates reads
// files with blocking calls and shares nothing between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.hpp"

namespace tallvane::ledger::coa {

// A text in several languages; `nl` is the one always given.
struct I18nString {
  std::string nl;
  std::optional<std::string> en;
  std::optional<std::string> de;
  std::optional<std::string> fr;
};

struct TemplateAccount {
  std::string id;
  I18nString description;
  std::string account_type;  // "Balance" or "ProfitLoss" by rule; read as any text
  std::optional<std::string> default_vat_code;
  std::optional<std::string> rgs_code;
  std::optional<std::string> category;
};

struct TemplateJournal {
  std::string id;
  std::string description;
  std::string journal_type;  // a JournalType name by rule; read as any text
};

struct Template {
  std::string schema_version;
  std::string id;
  I18nString name;
  I18nString description;
  std::optional<std::string> icon;
  std::string country;
  std::optional<std::int32_t> tax_year_min;
  std::vector<std::string> branches;
  std::vector<TemplateAccount> accounts;
  std::vector<TemplateJournal> journals;
  std::vector<std::string> default_widgets;
  std::optional<std::string> extends;  // kept and written back; nothing follows it
};

struct ApplyResult {
  std::uint64_t accounts_created = 0;
  std::uint64_t accounts_skipped_existing = 0;
  std::uint64_t journals_created = 0;
  std::uint64_t journals_skipped_existing = 0;
  std::vector<std::string> default_widgets;
};

core::json::Result<I18nString> read_json(core::json::Value v, core::json::Tag<I18nString>);
core::json::Result<TemplateAccount> read_json(core::json::Value v,
                                              core::json::Tag<TemplateAccount>);
core::json::Result<TemplateJournal> read_json(core::json::Value v,
                                              core::json::Tag<TemplateJournal>);
core::json::Result<Template> read_json(core::json::Value v, core::json::Tag<Template>);

// A template text; the error's located_message() is the read error's text.
core::json::Result<Template> read_template(std::string_view text);

// Members in declaration order; absent optional members are left out (never
// null); lists always written.
void to_json(nlohmann::ordered_json& j, const I18nString& r);
void to_json(nlohmann::ordered_json& j, const TemplateAccount& r);
void to_json(nlohmann::ordered_json& j, const TemplateJournal& r);
void to_json(nlohmann::ordered_json& j, const Template& r);
void to_json(nlohmann::ordered_json& j, const ApplyResult& r);

// One file of the built-in set: its name and bytes.
struct TemplateFile {
  std::string_view name;
  std::string_view bytes;
};

// The built-in set: the ten templates and schema.json, by file name.
std::vector<TemplateFile> builtin_template_files();

// The built-in templates, then the "*.json" files of `local_dir` (when given
// and listable), keyed by each template's own id; sorted by id (bytes). Never
// fails: a file that does not read is logged as a warning and left out.
std::vector<Template> load_templates(const std::optional<std::filesystem::path>& local_dir);
// As above with another built-in set (tests).
std::vector<Template> load_templates(const std::vector<TemplateFile>& builtin,
                                     const std::optional<std::filesystem::path>& local_dir);

}  // namespace tallvane::ledger::coa
