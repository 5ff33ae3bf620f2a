/*
 * Turns relations, addresses and bank accounts into JSON and back, and builds them from database
 * rows. The row path has small helpers that read one text column into a member and pass a failure
 * on, so the row readers stop at the first column that fails and return its error instead of a
 * half-filled record. A relation row and its bank account rows are read separately:
 * relation_from_row leaves the account list empty, and the caller attaches what the account
 * readers return. The functions share no state.
 */
#include "storage/records/relation.hpp"

#include "core/json_write.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::storage {

void to_json(nlohmann::ordered_json& j, const Address& r) {
  j = nlohmann::ordered_json::object();
  j["street"] = r.street;
  j["city"] = r.city;
  j["postal_code"] = r.postal_code;
  j["country"] = r.country;
}

void to_json(nlohmann::ordered_json& j, const BankAccount& r) {
  j = nlohmann::ordered_json::object();
  j["account_nr"] = r.account_nr;
  // Written as null when absent, so the key is present in either case.
  core::json::set_or_null(j, "bank_id", r.bank_id);
}

void to_json(nlohmann::ordered_json& j, const Relation& r) {
  j = nlohmann::ordered_json::object();
  j["company_id"] = r.company_id;
  j["id"] = r.id;
  j["name"] = r.name;
  core::json::set_or_null(j, "contact", r.contact);
  core::json::set_or_null(j, "telephone", r.telephone);
  core::json::set_or_null(j, "fax", r.fax);
  core::json::set_or_null(j, "email", r.email);
  core::json::set_or_null(j, "website", r.website);
  core::json::set_or_null(j, "commerce_nr", r.commerce_nr);
  j["tax_registration_country"] = r.tax_registration_country;
  core::json::set_or_null(j, "tax_ident", r.tax_ident);
  j["street_address"] = r.street_address;
  core::json::set_or_null(j, "postal_address", r.postal_address);
  // ordered_json keeps an object's members in a vector, so adding another key to j could move them
  // and leave this reference dangling. The array is therefore filled before anything else is added
  // to j; a new member belongs above this line or after the loop.
  auto& accounts = j["bank_accounts"] = nlohmann::ordered_json::array();
  for (const BankAccount& a : r.bank_accounts) accounts.push_back(a);
}

// The required and optional calls only register a key with the member it fills; the JSON value is
// first handed over in read, at the end. The registered members belong to the local r, so r has to
// outlive the reader's work.
core::json::Result<Address> read_json(core::json::Value v, core::json::Tag<Address>) {
  Address r;
  core::json::RecordReader reader("Address");
  reader.required("street", r.street);
  reader.required("city", r.city);
  reader.required("postal_code", r.postal_code);
  reader.required("country", r.country);
  return reader.read(v, r);
}

core::json::Result<BankAccount> read_json(core::json::Value v, core::json::Tag<BankAccount>) {
  BankAccount r;
  core::json::RecordReader reader("BankAccount");
  reader.required("account_nr", r.account_nr);
  reader.optional("bank_id", r.bank_id);
  return reader.read(v, r);
}

core::json::Result<Relation> read_json(core::json::Value v, core::json::Tag<Relation>) {
  Relation r;
  core::json::RecordReader reader("Relation");
  reader.required("company_id", r.company_id);
  reader.required("id", r.id);
  reader.required("name", r.name);
  reader.optional("contact", r.contact);
  reader.optional("telephone", r.telephone);
  reader.optional("fax", r.fax);
  reader.optional("email", r.email);
  reader.optional("website", r.website);
  reader.optional("commerce_nr", r.commerce_nr);
  // The struct's default of "NL" does not make this key optional: it is registered as required,
  // like the other plain text members.
  reader.required("tax_registration_country", r.tax_registration_country);
  reader.optional("tax_ident", r.tax_ident);
  reader.required("street_address", r.street_address);
  reader.optional("postal_address", r.postal_address);
  // Required even for a relation without accounts, which to_json writes as an empty array.
  reader.required("bank_accounts", r.bank_accounts);
  return reader.read(v, r);
}

namespace {

// Moves the column's text into out, or returns the column's error and leaves out as it was.
Result<void> read_required(const Row& row, std::string_view column, std::string& out) {
  auto text = columns::required_text(row, column);
  if (!text) return fail(text.error());
  out = std::move(*text);
  return {};
}

// Separates two outcomes: an absent value succeeds and leaves out empty, while a column that
// cannot be read is an error.
Result<void> read_optional(const Row& row, std::string_view column,
                           std::optional<std::string>& out) {
  auto text = columns::optional_text(row, column);
  if (!text) return fail(text.error());
  out = std::move(*text);
  return {};
}

}  // namespace

Result<Relation> relation_from_row(const Row& row) {
  Relation r;
  std::optional<std::string> postal_street;
  if (auto ok = read_optional(row, "postal_address_street", postal_street); !ok) {
    return fail(ok.error());
  }
  // The street alone decides. With street NULL and city "Utrecht" there is no postal address; with
  // street "Kade 1" and city NULL there is one, with city "".
  if (postal_street) {
    Address postal;
    postal.street = std::move(*postal_street);
    // The pairs hold pointers into postal, so they must be used up before postal is moved into the
    // relation below.
    for (auto [column, out] : {std::pair{"postal_address_city", &postal.city},
                               std::pair{"postal_address_postal_code", &postal.postal_code},
                               std::pair{"postal_address_country", &postal.country}}) {
      std::optional<std::string> text;
      if (auto ok = read_optional(row, column, text); !ok) return fail(ok.error());
      *out = text.value_or("");
    }
    r.postal_address = std::move(postal);
  }

  // Pairing each column name with its target member lets one loop handle them all. Both parts of a
  // pair must have the same types throughout the list, which is why required and optional members
  // have separate loops.
  for (auto [column, out] : {std::pair{"company_id", &r.company_id}, std::pair{"id", &r.id},
                             std::pair{"name", &r.name}}) {
    if (auto ok = read_required(row, column, *out); !ok) return fail(ok.error());
  }
  for (auto [column, out] :
       {std::pair{"contact", &r.contact}, std::pair{"telephone", &r.telephone},
        std::pair{"fax", &r.fax}, std::pair{"email", &r.email}, std::pair{"website", &r.website},
        std::pair{"commerce_nr", &r.commerce_nr}}) {
    if (auto ok = read_optional(row, column, *out); !ok) return fail(ok.error());
  }
  if (auto ok = read_required(row, "tax_registration_country", r.tax_registration_country); !ok) {
    return fail(ok.error());
  }
  if (auto ok = read_optional(row, "tax_ident", r.tax_ident); !ok) return fail(ok.error());

  for (auto [column, out] : {std::pair{"street_address_street", &r.street_address.street},
                             std::pair{"street_address_city", &r.street_address.city},
                             std::pair{"street_address_postal_code", &r.street_address.postal_code},
                             std::pair{"street_address_country", &r.street_address.country}}) {
    if (auto ok = read_required(row, column, *out); !ok) return fail(ok.error());
  }
  return r;
}

Result<BankAccount> bank_account_from_row(const Row& row) {
  BankAccount a;
  if (auto ok = read_required(row, "account_nr", a.account_nr); !ok) return fail(ok.error());
  if (auto ok = read_optional(row, "bank_id", a.bank_id); !ok) return fail(ok.error());
  return a;
}

// One unreadable row fails the whole list, so a caller does not get a list with accounts silently
// left out.
Result<std::vector<BankAccount>> bank_accounts_from_rows(const std::vector<Row>& rows) {
  std::vector<BankAccount> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto a = bank_account_from_row(row);
    if (!a) return fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace tallvane::storage
