// margin records — the query records and bodies of /api/v1/margin. An
// optional member that is absent or null takes its default; an empty text is
// used as sent. Prices travel as decimal texts, never JSON numbers.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::margin {

struct MarginGoodsQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> status;
  std::optional<std::string> category;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
};
core::query::Result<MarginGoodsQuery> read_MarginGoodsQuery(std::string_view raw);

struct MarginIdQuery {
  std::string id;
  std::optional<std::string> company_id;
};
core::query::Result<MarginIdQuery> read_MarginIdQuery(std::string_view raw);

struct MarginReportQuery {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::optional<std::int64_t> quarter;
};
core::query::Result<MarginReportQuery> read_MarginReportQuery(std::string_view raw);

struct MarginPeriodTotalsQuery {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
};
core::query::Result<MarginPeriodTotalsQuery> read_MarginPeriodTotalsQuery(std::string_view raw);

struct CreateGoodBody {
  std::optional<std::string> company_id;
  std::string description;
  std::string purchase_date;
  std::string purchase_price;
  std::optional<std::string> purchase_relation_id;
  std::optional<std::string> category;
  std::optional<bool> auto_book;
  std::optional<std::string> payment_account;
  std::optional<std::string> journal_id;
};
core::json::Result<CreateGoodBody> read_CreateGoodBody(core::json::Value v);

struct SellGoodBody {
  std::optional<std::string> company_id;
  std::string good_id;
  std::string sale_date;
  std::string sale_price;
  std::optional<std::string> sale_relation_id;
  std::optional<std::string> payment_account;
  std::optional<std::string> journal_id;
};
core::json::Result<SellGoodBody> read_SellGoodBody(core::json::Value v);

struct WriteOffBody {
  std::optional<std::string> company_id;
  std::string good_id;
  std::optional<std::string> reason;  // read and not kept
};
core::json::Result<WriteOffBody> read_WriteOffBody(core::json::Value v);

}  // namespace tallvane::api::routes::margin
