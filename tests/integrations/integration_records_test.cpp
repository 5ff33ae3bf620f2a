// The integration records without a database: field descriptors as the
// set-up form reads them, the match result and its stored reasons, the fee
// pattern and the connection settings read from a configuration object.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "integrations/booking_configs.hpp"
#include "integrations/connection_configs.hpp"
#include "integrations/fee_pattern.hpp"
#include "integrations/field_descriptors.hpp"
#include "integrations/match_result.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;

// Compares the written text character for character, so the order of the keys is part of what is
// checked: id, label_key, help_key, kind, options, required, placeholder. Reordering the writer
// fails here although the JSON would mean the same.
TEST(IntegrationRecords, FieldDescriptorsWriteOnlyWhatTheyHold) {
  using F = FieldDescriptor;
  struct Case {
    FieldDescriptor field;
    std::string json;
  };
  // A field is required until optional() is called. Setting a help or placeholder twice keeps the
  // last value, so "h1" then "h2" writes "h2". Unset help or placeholder leaves its key out
  // instead of writing null, while a select writes its options even when the list is empty.
  const std::vector<Case> cases = {
      {F::text("client_id", "integrations.field.client_id"),
       R"({"id":"client_id","label_key":"integrations.field.client_id","kind":"text","required":true})"},
      {F::password("api_key", "l").optional(),
       R"({"id":"api_key","label_key":"l","kind":"password","required":false})"},
      {F::url("shop_url", "l").with_placeholder("first").with_placeholder("https://x.example"),
       R"({"id":"shop_url","label_key":"l","kind":"url","required":true,"placeholder":"https://x.example"})"},
      {F::email("username", "l").with_help("h1").with_help("h2"),
       R"({"id":"username","label_key":"l","help_key":"h2","kind":"email","required":true})"},
      {F::account("vat_account_id", "l").with_help("h").with_placeholder("p").optional(),
       R"({"id":"vat_account_id","label_key":"l","help_key":"h","kind":"account","required":false,"placeholder":"p"})"},
      {F::select("fee_pattern", "l", {{"in_booking", "k1"}, {"separate", "k2"}}).with_help("h"),
       R"({"id":"fee_pattern","label_key":"l","help_key":"h","kind":"select","options":[{"value":"in_booking","label_key":"k1"},{"value":"separate","label_key":"k2"}],"required":true})"},
      {F::select("empty", "l", {}),
       R"({"id":"empty","label_key":"l","kind":"select","options":[],"required":true})"},
  };
  for (const Case& c : cases) {
    Json j = c.field;
    EXPECT_EQ(core::json::dump(j), c.json);
  }
  // No fields must still give an array, not null.
  EXPECT_EQ(core::json::dump(serialize_field_descriptors({})), "[]");
}

// A result without a match still carries a reason, so its list of reasons is not empty even though
// all three matched ids are.
TEST(IntegrationRecords, NoMatchResultAndStoredReasons) {
  const MatchResult none = no_match_result();
  EXPECT_EQ(none.confidence, MatchConfidence::None);
  EXPECT_FALSE(none.matched_invoice_id);
  EXPECT_FALSE(none.matched_relation_id);
  EXPECT_FALSE(none.matched_receivable_account_id);
  // Unlike the field descriptors above, a reason without a detail writes the key with null.
  EXPECT_EQ(match_reasons_text(none.reasons),
            R"([{"i18n_key":"match.reason.no_match","detail":null}])");
  // Details are text, so the amount stays quoted, and the euro sign is written as it is and not as
  // an escape. The order of the reasons is kept.
  EXPECT_EQ(match_reasons_text({{"match.reason.amount", "120.71"}, {"match.reason.ref", "€ 1"}}),
            R"([{"i18n_key":"match.reason.amount","detail":"120.71"},)"
            R"({"i18n_key":"match.reason.ref","detail":"€ 1"}])");

  // The written text reads back as the same confidence.
  for (MatchConfidence c : {MatchConfidence::High, MatchConfidence::Medium, MatchConfidence::Low,
                            MatchConfidence::None}) {
    // The list of values is written out by hand: a new confidence is not covered until it is added
    // to the loop.
    EXPECT_EQ(match_confidence_from_text(std::string(to_string(c))), c) << to_string(c);
  }
  // The round trip would still pass if writer and reader changed a name together, so one name is
  // pinned literally.
  EXPECT_EQ(to_string(MatchConfidence::None), "none");
}

// A pattern reads in two forms: its bare name, or an object whose single key is the name and whose
// value is null.
TEST(IntegrationRecords, FeePatternNamesAndRefusals) {
  struct Case {
    std::string text;
    std::optional<FeePattern> expected;  // none: refused
  };
  // Names match exactly, so a capital or a hyphen is refused. {"separate":null} gives Separate,
  // but the same key with 1 is refused, as is an object naming two patterns at once or none.
  const Case cases[] = {
      {R"("in_booking")", FeePattern::InBooking},
      {R"("separate")", FeePattern::Separate},
      {R"({"separate":null})", FeePattern::Separate},
      {R"("Separate")", std::nullopt},
      {R"("in-booking")", std::nullopt},
      {R"({"separate":1})", std::nullopt},
      {R"({"in_booking":null,"separate":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(1)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["separate"])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = core::json::read_text(c.text, deserialize_fee_pattern);
    if (c.expected) {
      // The value is dereferenced next, so a refusal ends the test here and prints the reader's
      // own message.
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.expected) << c.text;
      EXPECT_EQ(to_string(*r), to_string(*c.expected));
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

// Both readers get the same text, and a case states what each makes of it. A key that belongs to
// neither record is ignored, which is why "fee_pattern":5 does no harm here.
TEST(IntegrationRecords, ConnectionSettingsReadTheirOwnKeysOrRefuse) {
  struct Case {
    std::string text;
    std::optional<PipedriveConfig> pipedrive;  // none: refused
    std::optional<StripePayoutConfig> payout;  // none: refused
  };
  // An array fills the fields by position and must fit the record: ["acme"] suits the one field of
  // PipedriveConfig but not the two of StripePayoutConfig, and [null,"11050"] the reverse. Null
  // becomes no value, while an empty string stays an empty string. The doubled company_domain
  // fails only the record that knows this key.
  const Case cases[] = {
      {"{}", PipedriveConfig{}, StripePayoutConfig{}},
      {R"({"company_domain":"acme","bank_account_id":"11000","bank_stripe_account_id":"11050",)"
       R"("auto_confirm_mode":"always","fee_pattern":5})",
       PipedriveConfig{"acme"}, StripePayoutConfig{"11000", "11050"}},
      {R"({"company_domain":null,"bank_account_id":"","bank_stripe_account_id":null})",
       PipedriveConfig{}, StripePayoutConfig{"", std::nullopt}},
      {R"({"company_domain":5,"bank_account_id":11000})", std::nullopt, std::nullopt},
      {R"({"company_domain":"a","company_domain":"b"})", std::nullopt, StripePayoutConfig{}},
      {R"(["acme"])", PipedriveConfig{"acme"}, std::nullopt},
      {R"([null,"11050"])", std::nullopt, StripePayoutConfig{std::nullopt, "11050"}},
      {R"("acme")", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = core::json::read_text(c.text, read_PipedriveConfig);
    // Presence is compared before content, so a wrong refusal or acceptance is reported without
    // dereferencing an empty side.
    EXPECT_EQ(p.has_value(), c.pipedrive.has_value()) << c.text;
    if (p && c.pipedrive) {
      EXPECT_EQ(*p, *c.pipedrive) << c.text;
    }
    auto s = core::json::read_text(c.text, read_StripePayoutConfig);
    EXPECT_EQ(s.has_value(), c.payout.has_value()) << c.text;
    if (s && c.payout) {
      EXPECT_EQ(*s, *c.payout) << c.text;
    }
  }
  // Stored text that does not read stops the sync, naming the record.
  auto bad = load_stripe_payout_config(R"({"bank_account_id":11000})");
  // The load function takes the stored text itself and turns a reader's failure into a Config
  // error.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IntegrationError::Kind::Config);
  // Just the prefix is pinned; what follows it may change freely.
  EXPECT_TRUE(bad.error().detail.starts_with("StripePayoutConfig: ")) << bad.error().detail;
  auto crm = load_pipedrive_config("not json");
  ASSERT_FALSE(crm);
  // Text that is no JSON at all ends in the same kind of error as a value of the wrong type.
  EXPECT_EQ(crm.error().kind, IntegrationError::Kind::Config);
  EXPECT_TRUE(crm.error().detail.starts_with("PipedriveConfig: ")) << crm.error().detail;
  EXPECT_EQ(load_pipedrive_config(R"({"company_domain":"acme"})"), PipedriveConfig{"acme"});
}

TEST(IntegrationRecords, BookingConfigurationsReadWholeOrFailNamingTheRecord) {
  using A = AutoConfirmMode;
  using P = FeePattern;
  struct Case {
    std::string text;
    std::optional<MollieBookingConfig> mollie;  // none: Config naming the record
    std::optional<StripeBookingConfig> stripe;
  };
  // The two records order their fields differently, which shows in the array cases: third comes
  // the fee pattern for Mollie, but the default revenue account for Stripe. So in
  // ["11060",null,"80000"] Mollie meets "80000" as a pattern and refuses, while Stripe takes it as
  // an account and fills the missing rest with InBooking and Never.
  const std::vector<Case> cases = {
      {"{}", MollieBookingConfig{}, StripeBookingConfig{}},
      {R"({"bank_mollie_account_id":"11050","bank_stripe_account_id":"11060",)"
       R"("fee_account_id":"43100","default_revenue_account_id":null,)"
       R"("fee_pattern":{"separate":null},"auto_confirm_mode":"green_only","shop_domain":5})",
       MollieBookingConfig{"11050", "43100", P::Separate, std::nullopt, A::GreenOnly},
       StripeBookingConfig{"11060", "43100", std::nullopt, P::Separate, A::GreenOnly}},
      // A broken choice fails the whole record, the valid account with it: no
      // draft is made with half a configuration.
      {R"({"bank_mollie_account_id":"11050","fee_pattern":"Separate"})", std::nullopt,
       std::nullopt},
      {R"({"auto_confirm_mode":{"always":1}})", std::nullopt, std::nullopt},
      {R"({"fee_account_id":43100})", std::nullopt, std::nullopt},
      {R"({"fee_account_id":"a","fee_account_id":"b"})", std::nullopt, std::nullopt},
      {R"(["11050",null,"separate","80000","always"])",
       MollieBookingConfig{"11050", std::nullopt, P::Separate, "80000", A::Always}, std::nullopt},
      {R"(["11060",null,"80000"])", std::nullopt,
       StripeBookingConfig{"11060", std::nullopt, "80000", P::InBooking, A::Never}},
      {R"("11050")", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto mollie = load_mollie_booking_config(c.text);
    EXPECT_EQ(mollie.has_value(), c.mollie.has_value()) << c.text;
    if (mollie && c.mollie) {
      EXPECT_EQ(*mollie, *c.mollie) << c.text;
    }
    // One text can fail for both records, and the prefix is what tells the two failures apart.
    if (!mollie) {
      EXPECT_EQ(mollie.error().kind, IntegrationError::Kind::Config) << c.text;
      EXPECT_TRUE(mollie.error().detail.starts_with("MollieBookingConfig: ")) << c.text;
    }
    auto stripe = load_stripe_booking_config(c.text);
    EXPECT_EQ(stripe.has_value(), c.stripe.has_value()) << c.text;
    if (stripe && c.stripe) {
      EXPECT_EQ(*stripe, *c.stripe) << c.text;
    }
    if (!stripe) {
      EXPECT_EQ(stripe.error().kind, IntegrationError::Kind::Config) << c.text;
      EXPECT_TRUE(stripe.error().detail.starts_with("StripeBookingConfig: ")) << c.text;
    }
  }
}

}  // namespace
}  // namespace tallvane::integrations
