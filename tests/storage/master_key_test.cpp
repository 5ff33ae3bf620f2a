// The integration master key lives in an owner-only key file beside the
// database, never in the database itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/encoding.hpp"
#include "seed_test_db.hpp"
#include "storage/companies.hpp"
#include "storage/master_key.hpp"

namespace tallvane::storage {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, newline included. A file that cannot be opened comes back as
// an empty string and records no failure here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// chmod sets the mode exactly, whereas the mode the stream creates the file with depends on the
// umask.
void write_file(const fs::path& p, const std::string& content, mode_t mode = 0600) {
  {
    // The inner block closes the stream, so the content is flushed before the mode is changed.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), mode);
}

// The mask drops the file type and keeps the nine permission bits. stat follows symbolic links, so
// for a link this is the mode of its target.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// A repeatable key whose byte i is first + 7 * i, cut to eight bits: sample_key(3) begins 3, 10,
// 17. Keys with different first bytes differ in every position.
MasterKey sample_key(std::uint8_t first) {
  MasterKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i * 7);
  return k;
}

class MasterKeyTest : public test_db::SeedDbTest {
 protected:
  void SetUp() override {
    SeedDbTest::SetUp();
    // The tests file their settings rows under company 'default', so it has to exist before they
    // run.
    ASSERT_TRUE(ensure_company(db(), "default", "Mijn Administratie"));
  }

  fs::path key_path() const { return master_key_path(db_path()); }

  // The value is bound as a parameter, so it is stored exactly as given, a trailing newline
  // included.
  void put_legacy_row(const std::string& value) {
    exec(
        "INSERT INTO settings (company_id, key, value) VALUES ('default', "
        "'integrations_master_key', ?1)",
        {value});
  }

  // Counts by key name alone, so a row under another company would be found too.
  std::int64_t legacy_rows() {
    return count("SELECT COUNT(*) FROM settings WHERE key = 'integrations_master_key'");
  }
};

TEST_F(MasterKeyTest, KeyFileSitsBesideTheDatabase) {
  // The suffix is added to the full file name, and .db is not replaced. A relative path stays
  // relative.
  EXPECT_EQ(master_key_path("/srv/data/tallvane.db"), fs::path("/srv/data/tallvane.db.key"));
  EXPECT_EQ(master_key_path("tallvane.db"), fs::path("tallvane.db.key"));
}

TEST_F(MasterKeyTest, FirstStartCreatesAnOwnerOnlyFileSecondStartReadsIt) {
  const mode_t old_umask = ::umask(0);  // the file must be 0600 whatever the umask
  // The umask belongs to the whole process. It is put back before the first ASSERT, which could
  // leave the test early and keep it at 0 for later tests.
  auto first = load_or_create_master_key(db_path(), db());
  ::umask(old_umask);
  ASSERT_TRUE(first) << first.error().debug();

  ASSERT_TRUE(fs::exists(key_path()));
  EXPECT_EQ(mode_of(key_path()), 0600u);
  const std::string content = read_file(key_path());
  // 32 bytes make 44 base64 characters (11 groups of 4), and the closing newline makes 45.
  ASSERT_EQ(content.size(), 45u);
  EXPECT_EQ(content.back(), '\n');
  // The newline is cut off first, because the decoder refuses one.
  auto decoded = core::base64_decode(std::string_view(content).substr(0, 44));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::ranges::equal(*decoded, *first));
  EXPECT_NE(*first, MasterKey{});
  EXPECT_EQ(legacy_rows(), 0);
  // No stray temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
            std::count_if(fs::directory_iterator(dir_), fs::directory_iterator(),
                          [](const fs::directory_entry& e) {
                            // The two counts are equal only when no path contains ".tmp-", since
                            // each such entry is missing from the second.
                            return e.path().string().find(".tmp-") == std::string::npos;
                          }));

  auto second = load_or_create_master_key(db_path(), db());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(key_path()), content);
  const std::string log = logged();
  // Searched without the newline, so a key logged in the middle of a line is found as well.
  EXPECT_EQ(log.find(std::string_view(content).substr(0, 44)), std::string::npos)
      << "the key reached the log";
}

// A missing key file over sealed values of any kind: no key is drawn, and
// the values stay as they were.
TEST_F(MasterKeyTest, SealedValuesWithoutTheirKeyFileGetNoNewKey) {
  struct Case {
    const char* what;
    const char* insert;
  };
  const Case cases[] = {
      {"sealed setting",
       "INSERT INTO settings (company_id, key, value) VALUES ('default', 'smtp_password', "
       "'sealed:v1:AAAA')"},
      {"TOTP secret",
       "INSERT INTO users (id, username, password_hash, display_name, role, totp_secret) "
       "VALUES ('u1', 'anna', 'x', 'Anna', 'Admin', 'sealed:v1:AAAA')"},
      {"waiting TOTP secret",
       "INSERT INTO users (id, username, password_hash, display_name, role, totp_pending_secret) "
       "VALUES ('u1', 'anna', 'x', 'Anna', 'Admin', 'sealed:v1:AAAA')"},
      {"client secret",
       "INSERT INTO oauth_providers (id, name, issuer_url, client_id, client_secret) VALUES "
       "('p1', 'Idp', 'https://idp.example', 'c', 'sealed:v1:AAAA')"},
  };
  for (const Case& c : cases) {
    exec(c.insert);
    // The two entry points answer differently here: load_master_key succeeds with no key and a
    // count of sealed values, while load_or_create_master_key returns an error.
    auto loaded = load_master_key(db_path(), db());
    ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().display();
    EXPECT_FALSE(loaded->key.has_value()) << c.what;
    EXPECT_EQ(loaded->sealed_without_key, 1u) << c.what;
    EXPECT_FALSE(fs::exists(key_path())) << c.what;
    EXPECT_FALSE(load_or_create_master_key(db_path(), db())) << c.what;
    // All three deletes run after each case, whichever table it filled. The next case then counts
    // exactly one sealed value, and both user cases can use id 'u1'.
    exec("DELETE FROM settings WHERE key = 'smtp_password'");
    exec("DELETE FROM users WHERE id = 'u1'");
    exec("DELETE FROM oauth_providers WHERE id = 'p1'");
  }
  // A value merely in clear, or none at all: a first start draws its key.
  exec("INSERT INTO settings (company_id, key, value) VALUES ('default', 'smtp_password', 'x')");
  // The loop left no key file behind, so the file checked below is written by this call.
  auto loaded = load_master_key(db_path(), db());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->key.has_value());
  EXPECT_TRUE(fs::exists(key_path()));
}

TEST_F(MasterKeyTest, LegacySettingsRowIsMovedIntoTheFile) {
  const MasterKey legacy = sample_key(3);
  const std::string text = core::base64_encode(legacy);
  put_legacy_row(text);

  auto key = load_or_create_master_key(db_path(), db());
  ASSERT_TRUE(key) << key.error().debug();
  EXPECT_EQ(*key, legacy);
  EXPECT_EQ(read_file(key_path()), text + "\n");
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(legacy_rows(), 0);

  // The text is gone from the database files too, not just unlinked from the table.
  for (const char* suffix : {"", "-wal"}) {
    // += joins the suffix to the file name without a separator, giving the database file and then
    // its write-ahead log.
    fs::path f = db_path();
    f += suffix;
    if (fs::exists(f)) {
      // SQLite can leave the bytes of a deleted row in its pages, so the raw files are searched
      // and a query would not be enough.
      EXPECT_EQ(read_file(f).find(text), std::string::npos) << f;
    }
  }

  auto again = load_or_create_master_key(db_path(), db());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, legacy);
}

TEST_F(MasterKeyTest, LeftoverLegacyRowEqualToTheFileIsRemoved) {
  const MasterKey k = sample_key(9);
  // The state between the two halves of a move: the file is written but the row is still there.
  // The next load finishes it.
  write_file(key_path(), core::base64_encode(k) + "\n");
  put_legacy_row(core::base64_encode(k));
  auto key = load_or_create_master_key(db_path(), db());
  ASSERT_TRUE(key) << key.error().debug();
  EXPECT_EQ(*key, k);
  EXPECT_EQ(legacy_rows(), 0);
}

TEST_F(MasterKeyTest, FileAndLegacyRowThatDisagreeAreRefused) {
  const std::string file_text = core::base64_encode(sample_key(1)) + "\n";
  write_file(key_path(), file_text);
  put_legacy_row(core::base64_encode(sample_key(2)));
  auto key = load_or_create_master_key(db_path(), db());
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().display().find("differs"), std::string::npos) << key.error().display();
  // A refusal leaves both copies as they were, so neither key is lost.
  EXPECT_EQ(legacy_rows(), 1);
  EXPECT_EQ(read_file(key_path()), file_text);
}

TEST_F(MasterKeyTest, BadStoredValuesAreRefused) {
  struct Case {
    const char* name;
    std::string legacy;  // "" = no row
    std::string file;    // "" = no file
    const char* error;
  };
  const std::array<std::uint8_t, 16> short_key{};
  // One closing newline is accepted in the file but not in the row. With two, the second reaches
  // the decoder and fails. The "empty file" case holds a lone newline because "" already means no
  // file; it decodes to 0 bytes.
  const Case cases[] = {
      {"row of 16 bytes", core::base64_encode(short_key), "",
       "master-key has wrong length 16 (expected 32)"},
      {"row with trailing newline", core::base64_encode(sample_key(1)) + "\n", "",
       "base64 decode: "},
      {"file of 16 bytes", "", core::base64_encode(short_key), "wrong length 16"},
      {"file not base64", "", std::string(44, '*'), "base64 decode: "},
      {"file with two newlines", "", core::base64_encode(sample_key(1)) + "\n\n",
       "base64 decode: "},
      {"empty file", "", std::string("\n"), "wrong length 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with neither row nor file. Removing a file that is not there is no error.
    exec("DELETE FROM settings");
    fs::remove(key_path());
    if (!c.legacy.empty()) put_legacy_row(c.legacy);
    if (!c.file.empty()) write_file(key_path(), c.file);
    auto key = load_or_create_master_key(db_path(), db());
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().display().find(c.error), std::string::npos) << key.error().display();
    // Start-up reports a stored key that is no key as the Crypto variant.
    const std::string diagnostic = master_key_diagnostic(key.error());
    EXPECT_TRUE(diagnostic.starts_with("Crypto(\"")) << diagnostic;
    EXPECT_NE(diagnostic.find(c.error), std::string::npos) << diagnostic;
    EXPECT_TRUE(diagnostic.ends_with("\")")) << diagnostic;
    if (c.file.empty()) {
      // A bad row must not lead to a file, neither from its own text nor from a newly drawn key.
      EXPECT_FALSE(fs::exists(key_path()));
    }
  }
}

// Validation errors come out as Crypto, storage and internal ones as Storage. Details follow the
// message after a colon.
TEST(MasterKeyDiagnostic, NamesTheVariantAndQuotesTheText) {
  EXPECT_EQ(master_key_diagnostic(
                DomainError::validation("master-key has wrong length 16 (expected 32)")),
            "Crypto(\"master-key has wrong length 16 (expected 32)\")");
  EXPECT_EQ(master_key_diagnostic(DomainError::storage("database is locked")),
            "Storage(\"database is locked\")");
  EXPECT_EQ(master_key_diagnostic(
                DomainError::internal("master key file k: cannot open", {"Permission denied"})),
            "Storage(\"master key file k: cannot open: Permission denied\")");
}

TEST_F(MasterKeyTest, WiderPermissionsAreNarrowed) {
  const MasterKey k = sample_key(5);
  // 0644 lets group and others read the key. The load still succeeds, narrows the mode and logs
  // that it did.
  write_file(key_path(), core::base64_encode(k) + "\n", 0644);
  auto key = load_or_create_master_key(db_path(), db());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, k);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_NE(logged().find("its mode is now 0600"), std::string::npos);
}

TEST_F(MasterKeyTest, SymlinkedKeyFileIsRefused) {
  const fs::path elsewhere = dir_ / "elsewhere.key";
  // The target holds a valid key with mode 0600, so only the link itself can cause the refusal.
  write_file(elsewhere, core::base64_encode(sample_key(5)) + "\n");
  fs::create_symlink(elsewhere, key_path());
  EXPECT_FALSE(load_or_create_master_key(db_path(), db()));
}

TEST_F(MasterKeyTest, ConcurrentFirstStartsAgreeOnOneKey) {
  // Two processes starting on one fresh database: both must end with the key
  // that is in the file.
  auto c2 = pool_->acquire();
  ASSERT_TRUE(c2);
  // Placeholder errors, so a thread that never assigned its result fails the checks below with
  // "not run".
  Result<MasterKey> a = fail(DomainError::internal("not run"));
  Result<MasterKey> b = fail(DomainError::internal("not run"));
  {
    // Each thread has its own connection. The jthreads join at the end of the block, so both
    // results are complete before they are read.
    std::jthread t1([&] { a = load_or_create_master_key(db_path(), db()); });
    std::jthread t2([&] { b = load_or_create_master_key(db_path(), **c2); });
  }
  ASSERT_TRUE(a) << a.error().debug();
  ASSERT_TRUE(b) << b.error().debug();
  EXPECT_EQ(*a, *b);
  // Two equal results could still differ from what was stored, so the file is compared as well.
  auto decoded = core::base64_decode(read_file(key_path()).substr(0, 44));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::ranges::equal(*decoded, *a));
}

}  // namespace
}  // namespace tallvane::storage
