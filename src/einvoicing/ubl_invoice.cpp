#include "einvoicing/ubl_invoice.hpp"

#include "storage/settings.hpp"

namespace tallvane::einvoicing {

std::string get_ubl_setting(storage::Connection& conn, std::string_view company,
                            std::string_view key) {
  return storage::company_setting_get(conn, company, key, "");
}

std::string sanitize_file_stem(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its character is already counted
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

}  // namespace tallvane::einvoicing
