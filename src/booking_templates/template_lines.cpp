/*
 * Turns template lines into JSON text and back; the key names in read_TemplateLine and to_json
 * must stay equal, or text already stored can no longer be read.
 */
#include "booking_templates/template_lines.hpp"

#include <utility>

namespace tallvane::booking_templates {

core::json::Result<TemplateLine> read_TemplateLine(core::json::Value v) {
  TemplateLine r;
  core::json::RecordReader reader("TemplateLine");
  reader.required("account_id", r.account_id);
  reader.required("description", r.description);
  // The amount stays text, so its digits are stored as they came, without rounding.
  reader.optional("amount", r.amount);
  reader.required("debit_credit", r.debit_credit);
  reader.optional("relation_id", r.relation_id);
  return reader.read(v, r);
}

void to_json(core::json::Json& j, const TemplateLine& r) {
  j = core::json::Json::object();
  j["account_id"] = r.account_id;
  j["description"] = r.description;
  core::json::set_or_null(j, "amount", r.amount);
  j["debit_credit"] = r.debit_credit;
  core::json::set_or_null(j, "relation_id", r.relation_id);
}

std::string template_lines_text(const std::vector<TemplateLine>& lines) {
  // Starting from an array makes an empty list come out as [] and not as null.
  core::json::Json out = core::json::Json::array();
  for (const TemplateLine& line : lines) {
    core::json::Json j;
    to_json(j, line);
    out.push_back(std::move(j));
  }
  return core::json::dump(out);
}

core::json::Result<std::vector<TemplateLine>> read_template_lines(std::string_view text) {
  return core::json::read_text_as<std::vector<TemplateLine>>(text);
}

}  // namespace tallvane::booking_templates
