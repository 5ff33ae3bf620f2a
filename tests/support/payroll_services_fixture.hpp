// Stand-ins for the Loket and Employes payroll APIs on loopback, as far as
// their connectors use them, for the connectors' own tests and the
// end-to-end tests through the server. Each checks its bearer key on every
// request and has totals for March 2025 only: gross 5000, employer's social
// charges 800, employer's pension 300, holiday allowance 400, wage tax 1200,
// pension in total 600, net 3500, for 12 employees.
// Header only, for the programs that link cpp-httplib.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "storage/db.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "support/fake_provider.hpp"

namespace tallvane::testing {

// The accounts of the March booking, by `PayrollBookingConfig` key: the
// catering chart's wage costs 46100-46300 and the ones added_wage_accounts adds.
inline core::json::Json payroll_accounts() {
  return core::json::Json{{"bruto_loon_account_id", "46100"},
                          {"sociale_lasten_kosten_account_id", "46200"},
                          {"pensioen_kosten_account_id", "46400"},
                          {"vakantiegeld_kosten_account_id", "46300"},
                          {"loonheffing_account_id", "17100"},
                          {"pensioen_te_betalen_account_id", "17200"},
                          {"netto_te_betalen_account_id", "17300"},
                          {"vakantiegeld_reservering_account_id", "17400"},
                          {"sociale_lasten_te_betalen_account_id", "17500"}};
}

// Adds to `company` (on the catering chart) the wage accounts it lacks.
inline void add_wage_accounts(storage::Connection& db, std::string_view company) {
  const std::pair<const char*, storage::AccountType> extra[] = {
      {"46400", storage::AccountType::ProfitLoss}, {"17100", storage::AccountType::Balance},
      {"17200", storage::AccountType::Balance},    {"17300", storage::AccountType::Balance},
      {"17400", storage::AccountType::Balance},    {"17500", storage::AccountType::Balance}};
  for (const auto& [id, type] : extra) {
    storage::LedgerAccount account;
    account.company_id = std::string(company);
    account.id = id;
    account.description = std::string("Loon ") + id;
    account.account_type = type;
    ASSERT_TRUE(storage::insert_ledger_account(db, account)) << id;
  }
}

inline constexpr const char* kLoketKey = "loket-key-9f31c7";
inline constexpr const char* kEmployesKey = "employes-key-4b20aa";

// The March figures as Loket sends them: amounts as texts and numbers mixed.
inline core::json::Json loket_march_answer() {
  return core::json::Json{{"employeeCount", 12},
                          {"grossSalary", "5000.00"},
                          {"employerSocialContributions", 800},
                          {"employerPensionContribution", "300.00"},
                          {"holidayAllowanceAccrual", 400.00},
                          {"wageTax", "1200.00"},
                          {"totalPensionContribution", "600.00"},
                          {"netSalary", "3500.00"},
                          {"period", "2025-03"}};
}

// The March payrun as Employes sends it: JSON numbers.
inline core::json::Json employes_march_payrun() {
  return core::json::Json{{"employeeCount", 12},          {"grossWages", 5000},
                          {"employerContributions", 800}, {"employerPension", 300},
                          {"holidayPayReservation", 400}, {"payrollTax", 1200},
                          {"pensionTotal", 600},          {"netPayable", 3500}};
}

// Loket's /me and the monthly totals of salary administration
// `administration` (the path as the service receives it, decoded): March 2025
// answered, any other month 404.
inline void serve_loket(FakeProvider& fake, const std::string& administration) {
  fake.on("GET", "/me", [](const RecordedRequest& r) {
    return r.header("Authorization") == std::string("Bearer ") + kLoketKey
               ? FakeReply::json({{"id", "me"}})
               : FakeReply::json({{"error", "unauthorized"}}, 401);
  });
  fake.on("GET", "/salaryadministrations/" + administration + "/monthly-totals",
          [](const RecordedRequest& r) {
            if (r.header("Authorization") != std::string("Bearer ") + kLoketKey) {
              return FakeReply::json({{"error", "unauthorized"}}, 401);
            }
            if (r.param("year") == "2025" && r.param("month") == "03") {
              return FakeReply::json(loket_march_answer());
            }
            return FakeReply::json({{"error", "no totals"}}, 404);
          });
}

// Employes' company `company` and its March 2025 payrun totals; any other
// path is not served.
inline void serve_employes(FakeProvider& fake, const std::string& company) {
  const auto authorised = [](const RecordedRequest& r) {
    return r.header("Authorization") == std::string("Bearer ") + kEmployesKey;
  };
  fake.on("GET", "/companies/" + company, [=](const RecordedRequest& r) {
    return authorised(r) ? FakeReply::json({{"id", "c"}})
                         : FakeReply::json({{"error", "unauthorized"}}, 401);
  });
  fake.on("GET", "/companies/" + company + "/payruns/2025-03/totals",
          [=](const RecordedRequest& r) {
            return authorised(r) ? FakeReply::json(employes_march_payrun())
                                 : FakeReply::json({{"error", "unauthorized"}}, 401);
          });
}

}  // namespace tallvane::testing
