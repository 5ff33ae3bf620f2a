#include "integrations/webshop/webshop_order.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/timestamp.hpp"
#include "http_client/status.hpp"
#include "integrations/draft_builders.hpp"
#include "integrations/event_writer.hpp"
#include "integrations/resume_cursor.hpp"
#include "storage/settings.hpp"

namespace tallvane::integrations {

namespace {

std::string webshop_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An update time as a point in time: RFC 3339, or a shop's GMT time written
// without its offset.
std::optional<core::Timestamp> webshop_time(std::string_view text) {
  if (auto t = core::Timestamp::parse_rfc3339(text)) return t;
  return core::Timestamp::parse_rfc3339(std::string(text) + "Z");
}

}  // namespace

WebshopBookingConfig read_webshop_booking_config(const core::json::Json& config) {
  const core::json::Document doc = core::json::Document::parse(config.dump());
  auto read = read_WebshopBookingConfig(doc.root());
  if (!read) return WebshopBookingConfig{};
  return std::move(*read);
}

std::optional<std::string> webshop_integer_text(core::json::Value value) {
  if (!value.is_number()) return std::nullopt;
  auto id = core::json::FromJson<std::int64_t>::read(value);
  if (!id) return std::nullopt;
  return std::to_string(*id);
}

WebshopAmount webshop_amount(core::json::Value object, std::string_view key) {
  WebshopAmount amount;
  auto member = core::json::member_at(object, {key});
  if (!member || member->is_null()) return amount;
  amount.present = true;
  std::optional<core::Decimal> value;
  if (member->is_string()) {
    if (auto text = member->string()) value = core::Decimal::parse_plain_or_scientific(*text);
  } else if (member->is_number()) {
    if (auto exact = core::json::decimal_from_number(*member)) value = *exact;
  }
  if (!value) {
    amount.readable = false;
    return amount;
  }
  amount.value = *value;
  return amount;
}

std::string webshop_compact_json(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : raw) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

std::string webshop_company_currency(const ProviderContext& ctx) {
  // The currency the booking service books a confirmed draft in.
  return storage::base_currency(ctx.pool, ctx.company_id);
}

std::optional<std::string> webshop_later_time(const std::optional<std::string>& a,
                                              const std::string& b) {
  if (b.empty()) return a;
  if (!a || a->empty()) return b;
  const auto ta = webshop_time(*a);
  const auto tb = webshop_time(b);
  if (ta && tb) return *tb > *ta ? b : *a;
  if (tb) return b;
  if (ta) return a;
  return b > *a ? b : *a;
}

std::optional<std::string> webshop_next_cursor(const WebshopRunState& run,
                                               const core::Timestamp& started,
                                               WebshopTimeForm form) {
  if (!run.cursor || run.cursor->empty()) return run.cursor;
  const auto seen = webshop_time(*run.cursor);
  const auto bound = started.checked_add_seconds(-kWebshopCursorOverlapSeconds)
                         .and_then([](const core::Timestamp& t) {
                           return core::Timestamp::from_unix(t.unix_seconds());
                         });
  if (!seen || !bound || *seen <= *bound) return run.cursor;
  std::string text = bound->to_rfc3339();  // whole seconds: "...T10:00:00+00:00"
  if (form == WebshopTimeForm::GmtWithoutOffset) text.resize(text.size() - 6);
  return text;
}

namespace {

core::json::Json webshop_optional_text(const std::optional<std::string>& text) {
  return text ? core::json::Json(*text) : core::json::Json();
}

}  // namespace

std::optional<WebshopResume> read_webshop_resume(const std::optional<std::string>& cursor) {
  if (!cursor || !cursor->starts_with(kResumePrefix)) return std::nullopt;
  const core::json::Json read = core::json::Json::parse(
      std::string_view(*cursor).substr(kResumePrefix.size()), nullptr, false);
  if (!read.is_array() || read.size() != 4 || !read[0].is_string() || !read[3].is_string()) {
    return std::nullopt;
  }
  for (std::size_t i : {1U, 2U}) {
    if (!read[i].is_null() && !read[i].is_string()) return std::nullopt;
  }
  auto started = core::Timestamp::parse_rfc3339(read[3].get<std::string>());
  if (!started || read[0].get<std::string>().empty()) return std::nullopt;
  WebshopResume resume;
  resume.position = read[0].get<std::string>();
  if (read[1].is_string()) resume.filter = read[1].get<std::string>();
  if (read[2].is_string()) resume.latest = read[2].get<std::string>();
  resume.started = *started;
  return resume;
}

std::string webshop_resume_cursor(const WebshopResume& resume) {
  return std::string(kResumePrefix) +
         core::json::dump(core::json::Json::array(
             {resume.position, webshop_optional_text(resume.filter),
              webshop_optional_text(resume.latest), resume.started.to_rfc3339()}));
}

IntegrationResult<void> store_webshop_order(const ProviderContext& ctx,
                                            std::string_view payload_json,
                                            const WebshopOrder& order,
                                            const WebshopBookingConfig& config,
                                            std::string_view company_currency,
                                            std::string_view provider, WebshopRunState& run) {
  EventRow row;
  row.external_id = order.external_id;
  row.event_type = "order." + order.status;
  row.payload_json = std::string(payload_json);
  if (is_paid_order_status(order.status)) {
    const OrderDraftSource source{order.number, order.date, order.customer_name, order.total,
                                  order.tax};
    SuggestedBooking draft = build_webshop_order_draft(source, config);
    // Lines in another currency, or from amounts that did not read, would be
    // booked as if they were the company's own figures.
    if (webshop_upper(order.currency) != webshop_upper(company_currency)) {
      draft.lines.clear();
      draft.issues.emplace_back(kIssueForeignCurrency);
    }
    if (!order.amounts_readable) {
      draft.lines.clear();
      draft.issues.emplace_back(kIssueAmountUnreadable);
    }
    row.draft = std::move(draft);
    row.match_status = "pending_review";
  }
  auto written = write_event_page(ctx, provider, std::vector<EventRow>{std::move(row)});
  if (!written) return std::unexpected(std::move(written.error()));
  if (written->inserted > 0) {
    ++run.events_processed;
  } else {
    ++run.events_skipped;
  }
  run.cursor = webshop_later_time(run.cursor, order.updated_at);
  return {};
}

IntegrationResult<http::ClientResponse> webshop_check_response(
    http::ClientResult result, std::string_view service, std::string_view path,
    std::optional<std::string_view> refused_key_message) {
  if (!result) return std::unexpected(IntegrationError::network(result.error().message));
  if (result->ok()) return std::move(*result);
  if (result->status == 401 && refused_key_message) {
    return std::unexpected(
        IntegrationError::invalid_credentials(std::string(*refused_key_message)));
  }
  return std::unexpected(IntegrationError::provider(
      fmt::format("{} {} returned {}", service, path, http::status_text(result->status))));
}

IntegrationResult<core::json::Document> webshop_parse_body(std::string_view body) {
  auto doc = core::json::parse(body);
  if (!doc) {
    return std::unexpected(
        IntegrationError::provider("parse JSON: " + doc.error().located_message()));
  }
  return std::move(*doc);
}

}  // namespace tallvane::integrations
