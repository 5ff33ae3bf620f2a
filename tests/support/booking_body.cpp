#include "support/booking_body.hpp"

namespace tallvane::testing {

nlohmann::ordered_json booking_body(const BookingHead& head,
                                    const std::vector<BookingLine>& lines) {
  nlohmann::ordered_json body = {{"company_id", head.company_id},
                                 {"id", 0},
                                 {"journal_id", head.journal},
                                 {"description", head.description},
                                 {"period_number", head.period},
                                 {"fiscal_year", head.fiscal_year},
                                 {"date", head.date},
                                 {"lines", nlohmann::ordered_json::array()}};
  int nr = 0;
  for (const BookingLine& l : lines) {
    nlohmann::ordered_json line = {{"line_nr", ++nr},
                                   {"account_id", l.account},
                                   {"effective_date", head.date},
                                   {"description", head.description},
                                   {"amount", l.amount},
                                   {"debit_credit", l.side}};
    if (!l.relation.empty()) line["relation_id"] = l.relation;
    if (!l.invoice.empty()) line["invoice_ref"] = l.invoice;
    body["lines"].push_back(std::move(line));
  }
  if (!head.currency.empty()) {
    body["currency"] = head.currency;
    body["exchange_rate"] = head.rate;
  }
  return body;
}

nlohmann::ordered_json relation_body(const std::string& company, const std::string& id,
                                     const std::string& name) {
  return {{"company_id", company},
          {"id", id},
          {"name", name},
          {"tax_registration_country", "NL"},
          {"street_address",
           {{"street", "Markt 1"}, {"city", "Utrecht"}, {"postal_code", "3511AA"}, {"country", "NL"}}},
          {"bank_accounts", nlohmann::ordered_json::array()}};
}

}  // namespace tallvane::testing
