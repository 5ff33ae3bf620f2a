// The date readers: the strict and lenient "%Y-%m-%d", the RFC 3339 and SQLite
// time stamps, the bank profiles' date patterns and the CAMT date field. The
// input is the text, or "pattern\ntext" for the pattern reader. A date that
// reads is a real date, prints back to itself, and reads again the same.
#include <string>

#include "core/date.hpp"
#include "core/timestamp.hpp"
#include "fuzz_support.hpp"
#include "import_export/bank/camt053.hpp"
#include "import_export/bank/csv_bank.hpp"

namespace tallvane::fuzz {

int fuzz_date(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);

  if (auto strict = core::Date::parse(text)) {
    check_real_date(*strict, "strict date");
    fuzz_check(strict->to_string() == text, "strict date", "prints differently from its text");
  }
  if (auto lenient = core::Date::parse_lenient(text)) {
    check_real_date(*lenient, "lenient date");
    if (auto strict = core::Date::parse(text)) {
      fuzz_check(*strict == *lenient, "lenient date", "reads a strict date differently");
    }
  }
  if (auto instant = core::Timestamp::parse_rfc3339(text)) {
    const std::string written = instant->to_rfc3339();
    auto again = core::Timestamp::parse_rfc3339(written);
    fuzz_check(again.has_value() && *again == *instant, "rfc3339",
               "written time stamp reads differently: " + written);
    check_real_date(instant->utc_date(), "rfc3339 date");
  }
  if (auto instant = core::Timestamp::parse_sqlite(text)) {
    const std::string written = instant->to_sqlite();
    fuzz_check(written == text, "sqlite time", "prints differently from its text: " + written);
    auto again = core::Timestamp::parse_sqlite(written);
    fuzz_check(again.has_value() && *again == *instant, "sqlite time", "does not read back");
  }
  if (auto camt = import_export::bank::parse_camt_date(text)) {
    check_real_date(*camt, "camt date");
  } else {
    fuzz_check(!camt.error().message.empty(), "camt date", "refusal without a text");
  }

  const std::size_t eol = text.find('\n');
  if (eol != std::string_view::npos && eol <= 32) {
    auto dated =
        import_export::bank::parse_date_with_format(text.substr(eol + 1), text.substr(0, eol));
    if (dated) check_real_date(*dated, "patterned date");
  }
  for (std::string_view pattern : {"%d-%m-%Y", "%Y%m%d", "%d/%m/%Y", "%Y-%m-%d"}) {
    if (auto dated = import_export::bank::parse_date_with_format(text, pattern)) {
      check_real_date(*dated, "patterned date");
    }
  }
  return 0;
}

}  // namespace tallvane::fuzz
