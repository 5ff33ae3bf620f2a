// The JSON bodies of a test's booking (POST /api/v1/journals/book: one line
// per entry, numbered from 1, each dated and described as the booking) and
// of a Dutch relation (POST /api/v1/relations, PUT /api/v1/relations/update).
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"

namespace tallvane::testing {

struct BookingLine {
  std::string account;
  std::string amount;
  std::string side;  // "Debit" or "Credit"
  std::string relation = "";
  std::string invoice = "";
};

struct BookingHead {
  std::string company_id;
  std::string journal;
  std::string date;
  int fiscal_year = 0;
  int period = 0;
  std::string description;
  // A foreign currency comes with the rate the invoice states.
  std::string currency = "";
  std::string rate = "";
};

nlohmann::ordered_json booking_body(const BookingHead& head, const std::vector<BookingLine>& lines);

// A relation of `company` in Utrecht, with no bank accounts.
nlohmann::ordered_json relation_body(const std::string& company, const std::string& id,
                                     const std::string& name);

}  // namespace tallvane::testing
