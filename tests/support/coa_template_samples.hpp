// What the built-in chart-of-accounts templates hold, as the chart of
// accounts lists them, and a small valid template to write into a local
// folder: shared by the template tests of the ledger and of the API.
#pragma once

#include <cstddef>
#include <string>

namespace tallvane::testing::coa_samples {

inline std::string mini(const std::string& id, const std::string& extra = "") {
  return R"({"schema_version":"1.0","id":")" + id +
         R"(","name":{"nl":"N"},"description":{"nl":"D"},"country":"NL",)" + extra +
         R"("accounts":[{"id":"10000","description":{"nl":"Kas"},"account_type":"Balance"}],)"
         R"("journals":[{"id":"MEMO","description":"Memoriaal","journal_type":"Memorial"}]})";
}

// What the built-in templates hold, as the chart of accounts lists them.
struct Expected {
  const char* id;
  std::size_t accounts;
  std::size_t journals;
};
inline constexpr Expected kTemplates[] = {
    {"algemeen", 47, 4},    {"bouw", 46, 4},       {"creatief", 40, 4},  {"detailhandel", 45, 5},
    {"groothandel", 56, 4}, {"horeca", 49, 5},     {"transport", 42, 4}, {"verhuur", 40, 4},
    {"zorg", 36, 4},        {"zzp-dienst", 39, 4},
};

struct SampleAccount {
  const char* tmpl;
  const char* id;
  const char* description;
  const char* type;
  const char* category;
  const char* vat;  // nullptr: null or absent
};
inline constexpr SampleAccount kSamples[] = {
    {"algemeen", "11100", "Spaarrekening", "Balance", "Liquide middelen", nullptr},
    {"algemeen", "80001", "Omzet laag tarief", "ProfitLoss", "Omzet", "9uit"},
    {"algemeen", "44200", "Wegenbelasting / verzekering voertuig", "ProfitLoss",
     "Kosten — Voertuig", nullptr},
    {"bouw", "40100", "Onderaanneming (BTW verlegd)", "ProfitLoss", "Inkoop", "verlegd"},
    {"bouw", "13500", "Onderhanden werk / werk in uitvoering", "Balance", "Vorderingen", nullptr},
    {"creatief", "45550", "Tentoonstellingen / vakbeurzen", "ProfitLoss", "Kosten — Opleiding",
     "21in"},
    {"detailhandel", "12100", "Pin/iDEAL onderweg", "Balance", "Liquide middelen", nullptr},
    {"detailhandel", "40010", "Inkoop goederen laag tarief", "ProfitLoss", "Inkoop", "9in"},
    {"groothandel", "40060", "Inkoop import buiten EU", "ProfitLoss", "Inkoop", "0in"},
    {"groothandel", "80003", "Omzet EU (intracommunautair)", "ProfitLoss", "Omzet", "0uit"},
    {"horeca", "80020", "Omzet dranken alcohol (hoog)", "ProfitLoss", "Omzet", "21uit"},
    {"horeca", "03000", "Machines (oven, koelinstallatie)", "Balance", "Vaste activa", nullptr},
    {"transport", "44650", "Veerdiensten", "ProfitLoss", "Kosten — Voertuig", "9in"},
    {"verhuur", "80100", "Verhuur kortdurend (vakantie, max 6 mnd)", "ProfitLoss", "Omzet", "9uit"},
    {"zorg", "45700", "Beroeps\u00adregistratie (BIG / kwaliteitsregister)", "ProfitLoss",
     "Kosten — Algemeen", nullptr},
    {"zorg", "80020", "No-show / verzuim\u00adtarief", "ProfitLoss", "Omzet", nullptr},
    {"zzp-dienst", "45600", "Werkruimte thuis", "ProfitLoss", "Kosten — Huisvesting", nullptr},
    {"zzp-dienst", "99998", "Resultaat lopend jaar", "Balance", "Eigen vermogen", nullptr},
    {"zzp-dienst", "21000", "Privé-opnamen", "Balance", "Eigen vermogen", nullptr},
    {"zzp-dienst", "47100", "Accountantskosten", "ProfitLoss", "Kosten — Algemeen", "21in"},
};

}  // namespace tallvane::testing::coa_samples
