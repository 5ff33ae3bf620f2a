// api records — the six shapes of query record that endpoints across the
// modules read from the query string, by the one query reader (form decoding,
// names compared exactly, a repeated name refused, unknown names skipped).
// The identifying field's kind varies by endpoint, so the shapes are templates
// over it: a std::optional kind is optional (absent gives none), any other is
// required. `company_id` is optional text in every shape and carries no
// default of its own; the request context turns none or blank into `default`.
// Query records are only read, never written.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/request_context.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::records {

// The frame's record: `company_id` optional text.
using api::CompanyQuery;

template <class Id>
struct IdQuery {
  Id id{};
};

template <class Id>
struct IdCompanyQuery {
  Id id{};
  std::optional<std::string> company_id;
};

template <class Id>
struct CompanyTransactionQuery {
  std::optional<std::string> company_id;
  Id transaction_id{};
};

template <class Year>
struct CompanyYearQuery {
  std::optional<std::string> company_id;
  Year year{};
};

struct CompanyStatusQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> status;
};

// The kinds the readers use: text, or a signed 64-bit id / 32-bit year number.
using TextIdQuery = IdQuery<std::optional<std::string>>;
using OptionalNumberIdQuery = IdQuery<std::optional<std::int64_t>>;
using NumberIdQuery = IdQuery<std::int64_t>;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void bind(core::query::RecordReader& reader, std::string_view name, T& out) {
  if constexpr (is_optional<T>::value) {
    reader.optional(name, out);
  } else {
    reader.required(name, out);
  }
}
}  // namespace detail

inline core::query::Result<CompanyQuery> read_CompanyQuery(std::string_view raw_query) {
  return read_company_query(raw_query);
}

template <class Id>
core::query::Result<IdQuery<Id>> read_IdQuery(std::string_view raw_query) {
  IdQuery<Id> q;
  core::query::RecordReader r;
  detail::bind(r, "id", q.id);
  return r.read(raw_query, q);
}

template <class Id>
core::query::Result<IdCompanyQuery<Id>> read_IdCompanyQuery(std::string_view raw_query) {
  IdCompanyQuery<Id> q;
  core::query::RecordReader r;
  detail::bind(r, "id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw_query, q);
}

template <class Id>
core::query::Result<CompanyTransactionQuery<Id>> read_CompanyTransactionQuery(
    std::string_view raw_query) {
  CompanyTransactionQuery<Id> q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  detail::bind(r, "transaction_id", q.transaction_id);
  return r.read(raw_query, q);
}

template <class Year>
core::query::Result<CompanyYearQuery<Year>> read_CompanyYearQuery(std::string_view raw_query) {
  CompanyYearQuery<Year> q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  detail::bind(r, "year", q.year);
  return r.read(raw_query, q);
}

core::query::Result<CompanyStatusQuery> read_CompanyStatusQuery(std::string_view raw_query);

}  // namespace tallvane::api::records
