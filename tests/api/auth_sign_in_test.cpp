// Signing in through the real server: first-run setup, password login with
// the limiter and the account lock (on the test clock), the session check,
// logout, the mode questions and the automatic sign-in of single-user mode.
#include <gtest/gtest.h>

#include <chrono>

#include "auth_fixture.hpp"
#include "identity/accounts.hpp"
#include "identity/sessions.hpp"

namespace tallvane::api::testing {
namespace {

using sorted_json = nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;

// nlohmann::json sorts keys; the order of the raw text is what the client sees.
std::vector<std::string> top_level_keys_in_order(const std::string& text) {
  // With exceptions switched off, text that does not parse gives a discarded value. It is no
  // object, so the caller gets an empty list and a failed comparison instead of an exception.
  auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!ordered.is_object()) return out;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) out.push_back(it.key());
  return out;
}
// The same for the keys of the nested user object, whose order is fixed separately from that of
// the outer keys.
std::vector<std::string> user_keys_in_order(const std::string& text) {
  auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
  std::vector<std::string> out;
  // The key is tested before it is read, because the subscript operator on a mutable object would
  // insert a null for a missing key.
  if (!ordered.is_object() || !ordered.contains("user")) return out;
  for (auto it = ordered["user"].begin(); it != ordered["user"].end(); ++it) {
    out.push_back(it.key());
  }
  return out;
}

class SignInTest : public AuthTest {};

// Follows one administrator from an empty database through setup and sign-in to the session check;
// each step needs the rows that the one before it wrote.
TEST_F(SignInTest, SetupThenLoginThenMe) {
  start_server();
  EXPECT_EQ(body_of(get("/needs-setup")), sorted_json({{"needs_setup", true}}));

  // The spaces around the name are trimmed before it is stored, so the sign-in below uses the bare
  // name.
  auto setup = post_json("/setup", R"({"username":"  beheer  ","password":"geheim"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(setup.body, R"({"status":"created","username":"beheer"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'beheer' AND display_name = "
                  "'beheer' AND role = 'Admin' AND active = 1"),
            1);
  // Setup also joins the first user to the default company, which is why the sign-in answer can
  // list it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies uc JOIN users u ON u.id = uc.user_id "
                  "WHERE u.username = 'beheer' AND uc.company_id = 'default'"),
            1);
  EXPECT_EQ(audit_details("setup_admin"), std::vector<std::string>{"beheer"});
  EXPECT_EQ(body_of(get("/needs-setup")), sorted_json({{"needs_setup", false}}));
  // No session comes with setup.
  EXPECT_EQ(get("/me").status, 401);

  // Name and password are acceptable by themselves, so only the existing user can be the reason
  // for the refusal.
  auto again = post_json("/setup", R"({"username":"ander","password":"anders1"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_key(again), "error.auth.setup_already_done");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);

  auto in = login("beheer", "geheim");
  ASSERT_EQ(in.status, 200) << in.body;
  // The raw text is checked for key order and the parsed body for values, as parsing into the
  // sorting type loses the order.
  EXPECT_EQ(top_level_keys_in_order(in.body),
            (std::vector<std::string>{"status", "session_id", "user"}));
  EXPECT_EQ(user_keys_in_order(in.body),
            (std::vector<std::string>{"id", "username", "display_name", "groups", "companies",
                                      "locale"}));
  const sorted_json answer = body_of(in);
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["user"]["username"], "beheer");
  EXPECT_EQ(answer["user"]["groups"], sorted_json::array({"Admin"}));
  EXPECT_EQ(answer["user"]["companies"], sorted_json::array({"default"}));
  EXPECT_EQ(answer["user"]["locale"], "nl-NL");
  const std::string token = answer["session_id"];
  EXPECT_EQ(token.size(), 36u);

  auto me = get("/me", session_headers(token));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(top_level_keys_in_order(me.body),
            (std::vector<std::string>{"valid", "user_id", "username", "display_name", "groups",
                                      "locale"}));
  EXPECT_EQ(body_of(me)["valid"], true);
  EXPECT_EQ(body_of(me)["user_id"], answer["user"]["id"]);
  EXPECT_EQ(body_of(me)["groups"], sorted_json::array({"Admin"}));
  // The two paths answer with the same bytes, so a change to one has to be made to the other.
  EXPECT_EQ(get("/check", session_headers(token)).body, me.body);
  // The audit text carries the address that the login helper sends when a test names none.
  EXPECT_EQ(audit_details("login"), std::vector<std::string>{"beheer, ip=203.0.113.7"});
}

TEST_F(SignInTest, TheDatabaseNeverHoldsARawSessionToken) {
  // The user is written straight into the database, so the sign-in is the only step here that
  // handles a session token.
  add_user_with_password("u1", "alice", "geheim123", {{"default", "Admin"}}, {"default"});
  start_server();
  auto in = login("alice", "geheim123");
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string token = session_header_token(in);
  ASSERT_FALSE(token.empty());
  // The search covers the database for the raw token, while the next check finds the session under
  // the token's digest. Together they show that the row exists and does not give the token away.
  EXPECT_FALSE(database_contains(token));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM sessions WHERE id = ?1", {identity::session_token_digest(token)}),
      1);
  EXPECT_EQ(get("/me", session_headers(token)).status, 200);
}

TEST_F(SignInTest, SetupRefusals) {
  // Set before the server starts. With a loopback listener setup is open, so the refusals below
  // come from the body or from the caller.
  loopback_bind_ = true;
  start_server();
  struct Case {
    std::string body;
    http::Headers headers;
    int status;
    std::string key;
  };
  // The second case has two faults, an empty name and a password of one character, and the name is
  // the one reported. The last case has a good body, so only the forwarded address can refuse it.
  const Case cases[] = {
      {R"({"username":"   ","password":"geheim"})", {}, 400, "error.auth.username_required"},
      {R"({"username":"","password":"1"})", {}, 400, "error.auth.username_required"},
      {R"({"username":"a","password":"12345"})", {}, 400, "error.auth.password_too_short"},
      // A caller behind a proxy is not on this machine.
      {R"({"username":"a","password":"geheim"})", from("203.0.113.9"), 403, "error.access_denied"},
  };
  for (const Case& c : cases) {
    auto r = post_json("/setup", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_key(r), c.key) << c.body;
  }
  // No refusal left a user behind. Otherwise the valid request below would be answered as setup
  // already done.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  // Six bytes in three characters are long enough; the display name is trimmed.
  auto ok = post_json("/setup",
                      R"({"username":"b","password":"\u00e9\u00e9\u00e9","display_name":" B "})");
  // Each escaped letter takes two bytes in UTF-8, so three of them reach six, while the five ASCII
  // characters above fall short.
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE display_name = 'B'"), 1);
}

// The body is one that setup accepts on a loopback listener, so the refusal depends on the
// listener alone.
TEST_F(SignInTest, SetupNeedsALoopbackListener) {
  loopback_bind_ = false;
  start_server();
  auto r = post_json("/setup", R"({"username":"beheer","password":"geheim"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_text(r), "error.access_denied.local_only");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  // The wizard is not offered as if it would work: the answer says how the
  // first administrator is made instead.
  const sorted_json needs = body_of(get("/needs-setup"));
  // Both facts are reported: there is still no user, and the setup request would be refused here.
  EXPECT_EQ(needs["needs_setup"], true);
  EXPECT_EQ(needs["setup_available"], false);
  EXPECT_NE(needs["message"].get<std::string>().find("set ADMIN_PASSWORD and restart"),
            std::string::npos)
      << needs;
}

// Two counters run side by side in this test: the limiter's hits, which age with the clock, and
// the account's failures, which stay in the database until a sign-in succeeds.
TEST_F(SignInTest, LockOutAfterTheFifthWrongPasswordAndItsEnd) {
  add_user_with_password("u1", "alice", "juist-wachtwoord", {}, {"default"});
  start_server();
  auto attempts = [&] { return count("SELECT failed_login_attempts FROM users WHERE id = 'u1'"); };
  // The query gives a result that holds an optional row. A NULL in the column comes back as
  // nullopt, which stands for an account that is not locked.
  auto locked = [&] {
    auto row = db().query_one("SELECT locked_until FROM users WHERE id = 'u1'");
    return row && *row ? (*row)->text(0) : std::nullopt;
  };
  // Four wrong passwords, one fewer than it takes to lock the account or to fill the limiter.
  for (int i = 1; i <= 4; ++i) {
    auto r = login("alice", "fout");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_key(r), "error.auth.invalid_credentials");
  }
  EXPECT_EQ(attempts(), 4);
  EXPECT_EQ(locked(), std::nullopt);

  // The limiter's window passes; the account's counter does not.
  clock_.advance(minutes(16));
  // Without the 16 minutes before it, this failure would be the fifth hit in the limiter as well,
  // and the attempts below would be answered 429 instead of showing the account's lock.
  auto fifth = login("alice", "fout");
  EXPECT_EQ(error_key(fifth), "error.auth.invalid_credentials");
  EXPECT_EQ(attempts(), 5);
  // The lock is counted from the fifth failure, not from the first.
  EXPECT_EQ(locked(), (clock_.now() + minutes(15)).to_rfc3339());
  EXPECT_EQ(audit_details("login_failed").back(), "wrong password, ip=203.0.113.7, attempt=5");

  // During the lock even the right password is refused, and nothing moves.
  for (auto wait : {seconds(0), minutes(14) + seconds(59)}) {
    // The first round advances by nothing and tests the lock at its start; the second moves to
    // 14:59, one second before its end.
    clock_.advance(wait);
    auto r = login("alice", "juist-wachtwoord");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_key(r), "error.auth.rate_limited");
  }
  // A refusal during the lock does not raise the counter, so repeated attempts do not prolong the
  // lock.
  EXPECT_EQ(attempts(), 5);
  EXPECT_EQ(audit_details("login_blocked"),
            (std::vector<std::string>{"account locked", "account locked"}));

  // Fifteen minutes after the fifth wrong password the lock has run out.
  clock_.advance(seconds(1));
  // 14:59 and one second make exactly 15 minutes, so the lock is already over at the moment stored
  // in locked_until. Sessions and reset codes treat that moment the other way round: they are
  // still good at it.
  auto in = login("alice", "juist-wachtwoord");
  EXPECT_EQ(in.status, 200) << in.body;
  // Success clears the counter and the lock time together. A counter left at 5 would lock the
  // account again at the next mistake.
  EXPECT_EQ(attempts(), 0);
  EXPECT_EQ(locked(), std::nullopt);
}

TEST_F(SignInTest, AWrongPasswordAfterALockLocksAgainAtOnce) {
  add_user_with_password("u1", "alice", "juist-wachtwoord");
  // The state after a lock that has run out: the time is a minute in the past, but the counter
  // still stands at 5 since nobody has signed in.
  exec("UPDATE users SET failed_login_attempts = 5, locked_until = ?1 WHERE id = 'u1'",
       {(clock_.now() - minutes(1)).to_rfc3339()});
  start_server();
  // The password is really checked here, as the answer is that of wrong credentials and not that
  // of a lock.
  EXPECT_EQ(error_key(login("alice", "fout")), "error.auth.invalid_credentials");
  EXPECT_EQ(count("SELECT failed_login_attempts FROM users WHERE id = 'u1'"), 6);
  // The limiter holds a single hit at this point, so the refusal of the right password comes from
  // the renewed lock: at 6 failures one more mistake is enough.
  EXPECT_EQ(error_key(login("alice", "juist-wachtwoord")), "error.auth.rate_limited");
}

// The limiter keeps three kinds of keys: a name at an address, a name at any address, and an
// address. Each part below keeps the others under their limits so that one kind decides.
TEST_F(SignInTest, TheLimiterCountsPerAccountAtAnAddressPerAccountAndPerAddress) {
  add_user_with_password("u1", "alice", "juist-wachtwoord");
  add_user_with_password("u2", "bob", "juist-wachtwoord");
  start_server();
  // Five unknown names from one address count for each name, not against the
  // people behind that address.
  for (int i = 0; i < 5; ++i) {
    // Each name gets one hit while the address gets five. The 401s, and the 200 for bob
    // afterwards, show that the address may have more than five.
    EXPECT_EQ(error_key(login("niemand" + std::to_string(i), "x", "198.51.100.1")),
              "error.auth.invalid_credentials");
  }
  EXPECT_EQ(audit_details("login_failed").front(), "unknown user, ip=198.51.100.1");
  EXPECT_EQ(login("bob", "juist-wachtwoord", "198.51.100.1").status, 200);
  // One name five times from there: that name is refused there.
  for (int i = 0; i < 5; ++i) login("niemand", "x", "198.51.100.1");
  // The plain name is not one of the numbered names used above, so its own five failures fill its
  // key and this is the sixth attempt.
  auto blocked = login("niemand", "x", "198.51.100.1");
  EXPECT_EQ(blocked.status, 429);
  // The key is the general one for rate limits and the text the specific one; a client may read
  // either, so both are fixed.
  EXPECT_EQ(error_key(blocked), "error.rate_limited");
  EXPECT_EQ(error_text(blocked), "error.auth.rate_limited");

  // Five wrong passwords for one account from five addresses: the account key is full.
  for (int i = 0; i < 5; ++i) {
    login("alice", "fout", "192.0.2." + std::to_string(10 + i));
  }
  // The right password from a sixth address is refused too, so changing addresses does not get
  // round the account's key.
  EXPECT_EQ(login("alice", "juist-wachtwoord", "192.0.2.99").status, 429);
  // Its window passes, and the right password then also clears the lock.
  clock_.advance(minutes(15) + seconds(1));
  // The fifth wrong password also locked the account for 15 minutes. The clock has moved one
  // second beyond that, so both the limiter and the lock have to have ended for this to pass.
  EXPECT_EQ(login("alice", "juist-wachtwoord", "192.0.2.99").status, 200);
}

// An office behind one router: one person's mistyped passwords lock out that
// person's account, and no colleague at the same address.
TEST_F(SignInTest, OnePersonsMistypingLocksOutNoColleagueAtTheSameAddress) {
  // Two accounts share one address below, so a key made of the address alone would show up as a
  // refusal of the second person.
  add_user_with_password("u1", "anna", "juist-wachtwoord");
  add_user_with_password("u2", "bram", "ook-juist");
  start_server();
  const std::string office = "198.51.100.60";
  // All five failures are still answered as wrong credentials; the limit takes effect from the
  // sixth attempt.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("anna", "fout", office).status, 401) << i;

  EXPECT_EQ(login("bram", "ook-juist", office).status, 200);
  // The wrong and the right password get the same answer, so a refused caller cannot learn from it
  // whether a guess was right.
  for (const char* password : {"fout", "juist-wachtwoord"}) {
    auto refused = login("anna", password, office);
    EXPECT_EQ(refused.status, 429) << password;
    EXPECT_EQ(error_key(refused), "error.rate_limited");
    EXPECT_EQ(error_text(refused), "error.auth.rate_limited");
    // The whole window of 15 minutes, 900 seconds, is still to come because the clock has not
    // moved since the first failure.
    EXPECT_EQ(refused.headers.get("retry-after").value_or(""), "900") << password;
  }
  // A colleague who mistypes once still signs in afterwards.
  EXPECT_EQ(login("bram", "fout", office).status, 401);
  EXPECT_EQ(login("bram", "ook-juist", office).status, 200);
  // The successful sign-in set the counter back from 1 to 0.
  EXPECT_EQ(count("SELECT failed_login_attempts FROM users WHERE id = 'u2'"), 0);
}

// The looser bound of one address: however the failures spread over account
// names, the address's failed sign-ins within the window refuse its next one.
TEST_F(SignInTest, OneAddressMayFailOnlySoOftenOverAllAccountNames) {
  // Five failures are the most one name can collect before its own key refuses it, so the
  // address's allowance is spread over names in fives. The loops reach the bound exactly only
  // while it is a multiple of five.
  const std::uint32_t accounts = kFailedSignInsPerAddress / 5;
  for (std::uint32_t i = 0; i < accounts; ++i) {
    add_user_with_password("u" + std::to_string(i), "mens" + std::to_string(i), "juist");
  }
  // This account has no failures of its own, so neither of its keys can be the reason for the
  // refusal below.
  add_user_with_password("nieuw", "nieuw", "juist");
  start_server();
  const std::string address = "198.51.100.70";
  for (std::uint32_t i = 0; i < accounts; ++i) {
    for (int k = 0; k < 5; ++k) {
      // Stops at the first answer that is not 401, since a refusal that comes early would make the
      // checks after the loop meaningless.
      ASSERT_EQ(login("mens" + std::to_string(i), "fout", address).status, 401) << i;
    }
  }
  // The right password of an untouched account is refused, which leaves the address's key as the
  // only cause.
  auto refused = login("nieuw", "juist", address);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_text(refused), "error.auth.rate_limited");
  // The clock stands still during the failures, so the waiting time is the full window converted
  // from minutes to seconds.
  EXPECT_EQ(refused.headers.get("retry-after").value_or(""),
            std::to_string(kFailedSignInsPerAddressMinutes * 60));
  EXPECT_EQ(audit_details("login_blocked").back(), "rate limited");
  // Another address is not affected, and the window's end frees this one.
  EXPECT_EQ(login("nieuw", "juist", "198.51.100.71").status, 200);
  // One second beyond the window, so that the oldest failures are past it and not exactly at its
  // edge.
  clock_.advance(minutes(kFailedSignInsPerAddressMinutes) + seconds(1));
  EXPECT_EQ(login("nieuw", "juist", address).status, 200);
}

// Four failures stay below every limit, so the right password gets through and can clear what they
// left.
TEST_F(SignInTest, ARightPasswordClearsItsOwnKeysOnly) {
  add_user_with_password("u1", "alice", "juist-wachtwoord");
  start_server();
  for (int i = 0; i < 4; ++i) login("alice", "fout", "198.51.100.5");
  EXPECT_EQ(login("alice", "juist-wachtwoord", "198.51.100.5").status, 200);
  // Both keys lost their hits: four more wrong passwords are still answered 401.
  for (int i = 0; i < 4; ++i) {
    // If the first four hits had stayed, the first new failure would be the fifth and the second
    // would already be answered 429. The account's own counter also started again from 0, so four
    // more do not lock it.
    EXPECT_EQ(login("alice", "fout", "198.51.100.5").status, 401);
  }
}

TEST_F(SignInTest, LoginRefusalsOfTheAccount) {
  add_user_with_password("u1", "alice", "juist-wachtwoord");
  add_user_with_password("u2", "carol", "juist-wachtwoord");
  // Deactivated directly in the database, with the password left valid, so that the state of the
  // account alone decides.
  exec("UPDATE users SET active = 0 WHERE id = 'u2'");
  add_user_with_password("u3", "dave", "juist-wachtwoord");
  // A stored hash that cannot be read makes the verification itself fail, which is a different
  // case from a wrong password.
  exec("UPDATE users SET password_hash = 'not-a-phc-text' WHERE id = 'u3'");
  start_server();
  struct Case {
    std::string username;
    std::string password;
    std::string key;
  };
  // A deactivated account gets the same answer for the right and the wrong password, so its state
  // is reported without regard to the password. An unreadable hash is answered 401 under a key of
  // its own.
  const Case cases[] = {
      {"Alice", "juist-wachtwoord", "error.auth.invalid_credentials"},  // case matters
      {"carol", "juist-wachtwoord", "error.auth.account_deactivated"},
      {"carol", "fout", "error.auth.account_deactivated"},
      {"dave", "juist-wachtwoord", "error.auth_failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case comes from its own address, so failures in one row do not add up with those of the
    // next at one address.
    auto r = login(c.username, c.password, "192.0.2." + std::to_string(++n));
    EXPECT_EQ(r.status, 401) << c.username;
    EXPECT_EQ(error_key(r), c.key) << c.username;
  }
  // The wrong password for the deactivated account was not counted as a failure.
  EXPECT_EQ(count("SELECT failed_login_attempts FROM users WHERE id = 'u2'"), 0);
  // Unlike the other refusals, this one carries the reason from the verification in its text. Only
  // the beginning is compared, as the rest comes from the hash reader.
  EXPECT_TRUE(error_text(login("dave", "x", "192.0.2.50"))
                  .starts_with("Password verification failed: Invalid password hash: "));
}

// An unknown user costs a password verification as a wrong password does
// (against a hash of no one's password), so the time of the answer does not
// tell which accounts exist; both answers are the same.
TEST_F(SignInTest, AnUnknownUserIsVerifiedLikeAWrongPassword) {
  using identity::password_verification_count;
  add_user_with_password("u1", "alice", "juist-wachtwoord");
  start_server();
  // Fetched before the counter is read, so neither making the hash nor the check of it below falls
  // inside the counted stretch.
  const std::string& dummy = identity::dummy_password_hash();
  EXPECT_TRUE(dummy.starts_with("$argon2id$")) << dummy;
  // Equal addresses mean that both calls return the same object. Hashing anew for each unknown
  // user would add a cost that a wrong password does not have.
  EXPECT_EQ(&dummy, &identity::dummy_password_hash());  // made once
  EXPECT_FALSE(*identity::verify_password("", dummy));

  // The checks use differences from this value, because verifications made earlier in the process
  // are already in the counter.
  const std::uint64_t before = identity::password_verification_count();
  auto unknown = login("nobody-here", "fout", "192.0.2.1");
  // Exactly one verification for a name that does not exist. Returning early for an unknown user
  // would leave the counter where it was.
  EXPECT_EQ(identity::password_verification_count(), before + 1);
  auto wrong = login("alice", "fout", "192.0.2.2");
  // One more for the existing account, so both paths do the same number of verifications.
  EXPECT_EQ(identity::password_verification_count(), before + 2);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.status, wrong.status);
  // Even a small difference in the text would tell the two cases apart, so the whole bodies are
  // compared.
  EXPECT_EQ(unknown.body, wrong.body);
}

TEST_F(SignInTest, ASecondFactorGivesAPendingSession) {
  add_user_with_password("u1", "alice", "juist-wachtwoord", {}, {"default"});
  // Given before the sign-in, so the right password leads to the second step and not to a finished
  // session.
  give_totp("u1");
  start_server();
  auto r = login("alice", "juist-wachtwoord");
  ASSERT_EQ(r.status, 200);
  // The token in the body is the one the header helper returns, and the answer has no user object
  // while the second factor is outstanding.
  EXPECT_EQ(r.body, R"({"status":"requires_2fa","session_id":")" + session_header_token(r) +
                        R"(","message":"TOTP verification required"})");
  // The session row exists already but is not verified; completing the second factor is what turns
  // this column to 1.
  EXPECT_EQ(count("SELECT verified FROM sessions WHERE id = ?1",
                  {identity::session_token_digest(session_header_token(r))}),
            0);
  EXPECT_EQ(audit_details("login_2fa_pending"), std::vector<std::string>{"alice, ip=203.0.113.7"});
  // A pending session opens nothing.
  EXPECT_EQ(get("/me", session_headers(session_header_token(r))).status, 401);
}

// The clock does not move in the first half, so each lifetime can be read off as an exact
// difference from now.
TEST_F(SignInTest, SessionLifetimeAndExpiry) {
  add_user_with_password("u1", "alice", "juist-wachtwoord", {}, {"default"});
  start_server();
  struct Case {
    std::string setting;  // empty: none stored
    std::chrono::hours lifetime;
  };
  // The case without a setting has to come first, since a stored setting stays for the rounds
  // after it. The value must be a number throughout: a leading space, a trailing letter or a lone
  // sign give the default of 24 hours. A negative number does read, and that session ends an hour
  // before it begins.
  const Case cases[] = {{"", std::chrono::hours(24)},    {"48", std::chrono::hours(48)},
                        {" 48", std::chrono::hours(24)}, {"48h", std::chrono::hours(24)},
                        {"+", std::chrono::hours(24)},   {"-1", std::chrono::hours(-1)}};
  for (const Case& c : cases) {
    if (!c.setting.empty()) set_setting("session_duration_hours", c.setting);
    auto r = login("alice", "juist-wachtwoord");
    ASSERT_EQ(r.status, 200) << c.setting;
    const std::string digest = identity::session_token_digest(session_header_token(r));
    auto row = db().query_one("SELECT expires_at FROM sessions WHERE id = ?1", {digest});
    ASSERT_TRUE(row && *row);
    // The expiry is compared as stored text, which also fixes its format.
    EXPECT_EQ((*row)->str(0), (clock_.now() + c.lifetime).to_rfc3339()) << c.setting;
  }

  // An expired session is refused, on every path.
  set_setting("session_duration_hours", "1");
  // The lifetime is fixed when the session is made, so the setting has to be changed before this
  // sign-in.
  const std::string token = session_header_token(login("alice", "juist-wachtwoord"));
  EXPECT_EQ(get("/me", session_headers(token)).status, 200);
  clock_.advance(std::chrono::hours(1));
  EXPECT_EQ(get("/me", session_headers(token)).status, 200);  // equal is still good
  // One second past the hour: the session is refused only once now is later than the stored
  // expiry.
  clock_.advance(seconds(1));
  auto expired = get("/me", session_headers(token));
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.body.find(R"("error_key":"error.auth.invalid_session")"), std::string::npos)
      << expired.body;
  // Logging out needs a valid session as well, so an expired one is refused there too.
  EXPECT_EQ(send("POST", "/api/v1/auth/logout", session_headers(token)).status, 401);
}

TEST_F(SignInTest, SessionCheckTakesTheBearerTokenFirst) {
  add_user_with_password("u1", "alice", "juist-wachtwoord", {{"default", "Admin"}}, {"default"});
  start_server();
  const std::string token = session_header_token(login("alice", "juist-wachtwoord"));
  const std::string key = add_api_key("u1", "default");
  // The session token alone would be accepted; the key is added to see which of the two headers
  // decides.
  http::Headers both = session_headers(token);
  both.set("authorization", "Bearer " + key);
  // The bearer value is looked up as a session and not found. There is no second try with the
  // session header, even though its token is good.
  auto r = get("/me", both);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_key(r), "error.auth.invalid_session");
  // Logging out with the key deletes nothing, not even the session sent beside it.
  EXPECT_EQ(send("POST", "/api/v1/auth/logout", both).body, R"({"status":"ok"})");
  // The session sent beside the key is still there, so logout too acted on the bearer value alone.
  EXPECT_EQ(get("/me", session_headers(token)).status, 200);
}

TEST_F(SignInTest, LogoutEndsThisSessionOnly) {
  add_user_with_password("u1", "alice", "juist-wachtwoord", {}, {"default"});
  start_server();
  // Two sign-ins of one user give two separate sessions, which shows whether logout works by
  // session or by user.
  const std::string one = session_header_token(login("alice", "juist-wachtwoord"));
  const std::string two = session_header_token(login("alice", "juist-wachtwoord"));
  auto out = send("POST", "/api/v1/auth/logout", session_headers(one));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"status":"ok"})");
  EXPECT_EQ(get("/me", session_headers(one)).status, 401);
  // A second logout is refused, as the session it would need no longer exists.
  EXPECT_EQ(send("POST", "/api/v1/auth/logout", session_headers(one)).status, 401);
  // The user's other session is untouched. A password reset differs in this: it ends all of them.
  EXPECT_EQ(get("/me", session_headers(two)).status, 200);
}

TEST_F(SignInTest, ModeNeedsSetupAndMethods) {
  // The only user is inactive, yet setup is no longer needed: any user row closes it, not only one
  // that can sign in.
  add_user("inactive", {}, {}, /*active=*/false);
  start_server();
  EXPECT_EQ(get("/mode").body, R"({"mode":"multi_user"})");
  EXPECT_EQ(get("/needs-setup").body, R"({"needs_setup":false})");
  // The path exists but not for this method, which gives 405 and not 404.
  EXPECT_EQ(get("/login").status, 405);
  // The session of an inactive user is refused before the method is looked at; with an active user
  // the same request gets the 405 below.
  EXPECT_EQ(send("POST", "/api/v1/auth/me", session_headers(add_session("inactive"))).status, 401);
  add_user("u2", {}, {"default"});
  EXPECT_EQ(send("POST", "/api/v1/auth/me", session_headers(add_session("u2"))).status, 405);
}

// Reading the body comes before the limiter and the password check, so a malformed request must
// leave no trace in either.
TEST_F(SignInTest, BodiesThatDoNotReadAreRefusedBeforeAnyAttemptCounts) {
  add_user_with_password("u1", "alice", "juist-wachtwoord", {}, {"default"});
  start_server();
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string text;  // the beginning of the plain-text answer
  };
  // The kind of fault decides the status: a wrong content type gives 415, text that does not read
  // as the expected JSON gives 400, and JSON with missing fields gives 422. Field names are
  // matched with their case. An array may stand for the object, but one element too many gives 400
  // and one too few 422.
  const Case cases[] = {
      {"text/plain", R"({"username":"alice","password":"x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"(["alice","x","y"])", 400,
       "Failed to parse the request body as JSON: "},
      {"application/json", R"({"username":"alice"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `password`"},
      {"application/json", R"({"Username":"alice","Password":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `username`"},
      {"application/json", R"(["alice"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected "
       "struct LoginRequest with 2 elements"},
  };
  // Two rounds of six make twelve requests, more than the five failures one name is allowed. If
  // they counted, later ones would be answered 429 instead of the expected status.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto r = post_raw("/login", c.body, c.content_type);
      EXPECT_EQ(r.status, c.status) << c.body;
      EXPECT_TRUE(r.body.starts_with(c.text)) << c.body << "\n" << r.body;
    }
  }
  // Twelve refusals counted nothing: no limiter hit, no failure, no audit row.
  EXPECT_EQ(count("SELECT failed_login_attempts FROM users WHERE id = 'u1'"), 0);
  EXPECT_TRUE(audit_details("login_failed").empty());
  auto array =
      post_raw("/login", R"(["alice","juist-wachtwoord"])", "application/json; charset=utf-8");
  // An array with exactly two elements is read in the order of the fields, and a charset after the
  // content type does no harm. The sign-in also shows that the refusals before it did not block
  // the account.
  EXPECT_EQ(array.status, 200) << array.body;

  EXPECT_EQ(get("/invite-info").body, "Failed to deserialize query string: missing field `token`");
  // A repeated field is an error of its own; neither the first nor the last value is taken.
  EXPECT_EQ(get("/invite-info?token=a&token=b").body,
            "Failed to deserialize query string: duplicate field `token`");
  // The code has to be a string. A number is not converted, which would also lose leading zeros:
  // 012345 would become 12345.
  auto code = post_json("/totp/login", R"({"session_id":"s","code":123456})");
  EXPECT_EQ(code.status, 422);
}

// The server is not started in SetUp, because each test first adds the users from which the
// administrator is chosen.
class SingleUserTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // Has to be set before start_server is called, which each test does itself.
    single_user_ = true;
  }
  // Without headers the request comes from this machine with no forwarded address; a test passes
  // headers to appear as a remote caller.
  http::ClientResponse auto_login(http::Headers h = {}) {
    return send("POST", "/api/v1/auth/auto-login", std::move(h));
  }
};

// Three administrators are set up so that each rule excludes one: the oldest is inactive, the
// newest is later, and the one between them is chosen.
TEST_F(SingleUserTest, SignsInTheEarliestActiveAdministrator) {
  add_company("acme");
  add_user("later", {{"default", "Admin"}}, {"default"});
  // Admin of acme and not of default. For this choice the group counts in any company, unlike the
  // check for a remaining administrator, which looks at default alone.
  add_user("first", {{"acme", "Admin"}}, {"acme", "default"});
  add_user("off", {{"default", "Admin"}}, {}, /*active=*/false);
  exec("UPDATE users SET created_at = '2020-01-01 00:00:00' WHERE id = 'later'");
  exec("UPDATE users SET created_at = '2019-01-01 00:00:00' WHERE id = 'off'");
  // Created in June 2019, after the inactive user of January 2019 and before the one of January
  // 2020. The seven failures and the lock with ten minutes left show that automatic sign-in does
  // not stop at a lock.
  exec(
      "UPDATE users SET created_at = '2019-06-01 00:00:00', failed_login_attempts = 7, "
      "locked_until = ?1 WHERE id = 'first'",
      {(clock_.now() + minutes(10)).to_rfc3339()});
  start_server();
  EXPECT_EQ(get("/mode").body, R"({"mode":"single_user"})");

  auto r = auto_login();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(top_level_keys_in_order(r.body),
            (std::vector<std::string>{"status", "session_id", "user"}));
  EXPECT_EQ(user_keys_in_order(r.body),
            (std::vector<std::string>{"id", "username", "display_name", "groups", "companies",
                                      "locale"}));
  const sorted_json answer = body_of(r);
  EXPECT_EQ(answer["user"]["id"], "first");
  EXPECT_EQ(answer["user"]["groups"], sorted_json::array({"Admin"}));
  // Only the number of companies is checked, so their order is left open.
  EXPECT_EQ(answer["user"]["companies"].size(), 2u);
  const std::string token = answer["session_id"];
  // The session is verified at once, as there is no second step in this mode.
  EXPECT_EQ(
      count("SELECT verified FROM sessions WHERE id = ?1", {identity::session_token_digest(token)}),
      1);
  // Both the counter and the lock are cleared, just as after a sign-in with the right password.
  EXPECT_EQ(count("SELECT failed_login_attempts FROM users WHERE id = 'first'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'first' AND locked_until IS NULL"), 1);
  EXPECT_EQ(audit_details("login_single_user"), std::vector<std::string>{"first, ip=127.0.0.1"});
  EXPECT_EQ(get("/me", session_headers(token)).status, 200);
}

TEST_F(SingleUserTest, Refusals) {
  // There is one administrator, whose row is changed step by step so that each refusal has its own
  // cause.
  add_user("admin", {{"default", "Admin"}}, {"default"});
  start_server();
  // Only a caller on this machine is signed in without a password.
  auto remote = auto_login(AuthTest::from("203.0.113.9"));
  EXPECT_EQ(remote.status, 401);
  // A remote caller gets the same key as when the mode is off, so the answer does not reveal that
  // the mode is on.
  EXPECT_EQ(error_key(remote), "error.auth.single_user_disabled");

  // Automatic sign-in would skip the second factor, so an administrator who has one is refused.
  exec("UPDATE users SET totp_enabled = 1 WHERE id = 'admin'");
  EXPECT_EQ(error_key(auto_login()), "error.auth.single_user_totp_blocked");
  // The second factor is still switched on here, yet the answer changes: inactive users are left
  // out before that check is made.
  exec("UPDATE users SET active = 0 WHERE id = 'admin'");
  EXPECT_EQ(error_key(auto_login()), "error.auth.no_admin_user");
  // None of the three refusals created a session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(SignInTest, AutoLoginOutsideSingleUserMode) {
  add_user("admin", {{"default", "Admin"}}, {"default"});
  start_server();
  // The caller is on this machine and an active administrator exists, the conditions under which
  // the other mode signs in. Only the mode is left as the reason for the refusal.
  auto r = send("POST", "/api/v1/auth/auto-login");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_key(r), "error.auth.single_user_disabled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  // The refusal writes no entry under the action that marks a successful automatic sign-in.
  EXPECT_TRUE(audit_details("login_single_user").empty());
}

}  // namespace
}  // namespace tallvane::api::testing
