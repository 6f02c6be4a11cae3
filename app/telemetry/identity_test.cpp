/*
 * Checks the consent flag and the distinct id, first against a fake credential store and then
 * against a real keyring. Each fixture stands for one process: a second fixture given the same
 * salt must reach the same id, while repeated calls on one fixture must be served from its cache.
 * The fake store can be made to fail reads or writes, and its counters show whether the code
 * touched it at all. Expected ids are recomputed from the fingerprint hash and the salt. The
 * keyring test uses command-line tools instead, so that it does not rely on the program's own
 * hashing and store access.
 */
#include "app/telemetry/identity.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "app/telemetry/cloud_delete.hpp"
#include "app/telemetry/testing/telemetry_fixture.hpp"
#include "base/digest.hpp"
#include "base/testing/keyring_session.hpp"

namespace kovrin::app {
namespace {

using testing::kTestFingerprintHash;
using testing::TelemetryFixture;

constexpr std::string_view kService = kTelemetryCredentialService;

// Stricter than is_hex_of_length, which also takes capitals: generated salts and ids must be lower
// case.
bool is_lower_hex(std::string_view s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Returns what the command writes to standard output, or an empty string if it could not be
// started. The exit status is not looked at.
std::string shell(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

// The id as the shell computes it: printf '%s%s' HASH SALT | sha256sum, first 16 digits.
std::string shell_distinct_id(const std::string& hash, const std::string& salt) {
  // Both values stand in single quotes, so they must not contain any. The final tr removes the
  // newline that would spoil the comparison.
  return shell("printf '%s%s' '" + hash + "' '" + salt +
               "' | sha256sum | cut -c1-16 | tr -d '\\n'");
}

TEST(TelemetryConsentFlag, OnlyExactTrueAndFalseCount) {
  // A nullopt means no entry is stored. With `fail` set, the read reports an error even though
  // "true" is there, and that has to count as unset.
  struct Case {
    std::optional<std::string> stored;
    bool fail = false;
    ConsentFlag flag;
  } cases[] = {
      {"true", false, ConsentFlag::on},          {"false", false, ConsentFlag::off},
      {"TRUE", false, ConsentFlag::unset},       {" true", false, ConsentFlag::unset},
      {"true\n", false, ConsentFlag::unset},     {"", false, ConsentFlag::unset},
      {std::nullopt, false, ConsentFlag::unset}, {"true", true, ConsentFlag::unset},
  };
  for (const auto& c : cases) {
    kovrin::testing::FakeCredentialStore store;
    if (c.stored) store.put(kService, "telemetry_consent", *c.stored);
    if (c.fail) store.fail_reads = "locked";
    EXPECT_EQ(read_telemetry_consent_flag(store), c.flag) << c.stored.value_or("<none>");
  }
  kovrin::testing::FakeCredentialStore store;
  ASSERT_TRUE(write_telemetry_consent_flag(store, true));
  EXPECT_EQ(store.get(kService, "telemetry_consent"), "true");
  ASSERT_TRUE(write_telemetry_consent_flag(store, false));
  EXPECT_EQ(store.get(kService, "telemetry_consent"), "false");
  store.fail_writes = "read-only keyring";
  // The store's error text must come through unchanged.
  EXPECT_EQ(write_telemetry_consent_flag(store, true).error(), "read-only keyring");
}

TEST(TelemetryIdentity, StartUpLoadsTheFlagUnlessTheUserChoseFirst) {
  {
    TelemetryFixture fx;  // no flag stored
    init_telemetry_identity(fx.state.get());
    EXPECT_EQ(fx.state->consent.load(), kConsentOff);
    EXPECT_FALSE(**fx.state->distinct_id.lock());  // nothing computed while off
  }
  {
    TelemetryFixture fx;
    fx.store.put(kService, "telemetry_consent", "true");
    init_telemetry_identity(fx.state.get());
    EXPECT_EQ(fx.state->consent.load(), kConsentOn);
    // Copies the cached value while the temporary lock is still held. The test has not asked for
    // an id itself, so init_telemetry_identity must have filled the cache.
    auto cached = **fx.state->distinct_id.lock();
    ASSERT_TRUE(cached);
    EXPECT_TRUE(is_lower_hex(*cached, 16));
  }
  {
    TelemetryFixture fx;  // the user granted consent before the thread ran
    // No flag is stored, so init_telemetry_identity reads the choice as off; consent stays on only
    // because it was set beforehand.
    fx.state->consent.store(kConsentOn);
    init_telemetry_identity(fx.state.get());
    EXPECT_EQ(fx.state->consent.load(), kConsentOn);
  }
  {
    TelemetryFixture fx(/*with_dir=*/false);
    fx.store.put(kService, "telemetry_consent", "true");
    init_telemetry_identity(fx.state.get());
    // Without a configuration folder consent must end up off, even though the stored flag says
    // "true".
    EXPECT_EQ(fx.state->consent.load(), kConsentOff);
  }
  init_telemetry_identity(nullptr);  // no state registered: nothing happens
}

TEST(TelemetryIdentity, StoredSaltIsUsedAsIsOrReplacedWhenMalformed) {
  // Capitals are valid in a stored salt. The mixed-case row has 32 digits as well, while the
  // malformed ones are one digit short, one too long, or hold a "g".
  const std::string upper(32, 'A');
  struct Case {
    std::optional<std::string> stored;
    bool replaced;
  } cases[] = {
      {upper, false},
      {"0123456789abcdefABCDEF0123456789", false},
      {std::string(31, 'a'), true},
      {std::string(33, 'a'), true},
      {std::string(31, 'a') + "g", true},
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    TelemetryFixture fx;
    if (c.stored) fx.store.put(kService, "telemetry_distinct_id_salt", *c.stored);
    const std::string id = telemetry_distinct_id(*fx.state);
    auto salt = fx.store.get(kService, "telemetry_distinct_id_salt");
    ASSERT_TRUE(salt);
    if (c.replaced) {
      EXPECT_TRUE(is_lower_hex(*salt, 32)) << *salt;
      EXPECT_NE(salt, c.stored);
    } else {
      EXPECT_EQ(salt, c.stored);
      // Filling the fake store with put is not counted, so zero means the code wrote nothing.
      EXPECT_EQ(fx.store.writes, 0);
    }
    // The salt is hashed exactly as stored; converting capitals to lower case first would give a
    // different id.
    EXPECT_EQ(id, sha256_hex(std::string(kTestFingerprintHash) + *salt).substr(0, 16));
    // Creating or replacing a salt is normal operation and prints no line.
    EXPECT_TRUE(fx.printed().empty());
  }
}

TEST(TelemetryIdentity, ComputedOnceThenServedFromTheCache) {
  TelemetryFixture fx;
  const std::string first = telemetry_distinct_id(*fx.state);
  const int reads = fx.store.reads;
  // From here on any read would fail and lead to a random id, so an equal result can only come
  // from the cache.
  fx.store.fail_reads = "would fail now";
  EXPECT_EQ(telemetry_distinct_id(*fx.state), first);
  EXPECT_EQ(fx.store.reads, reads);
  // Same fingerprint and salt in another run: the same id.
  TelemetryFixture other;
  other.store.put(kService, "telemetry_distinct_id_salt",
                  *fx.store.get(kService, "telemetry_distinct_id_salt"));
  EXPECT_EQ(telemetry_distinct_id(*other.state), first);
}

TEST(TelemetryIdentity, UnreadableSaltIsKeptAndThisProcessGetsARandomId) {
  TelemetryFixture fx;
  const std::string salt(32, 'b');
  fx.store.put(kService, "telemetry_distinct_id_salt", salt);
  fx.store.fail_reads = "keyring locked";
  const std::string id = telemetry_distinct_id(*fx.state);
  EXPECT_TRUE(is_lower_hex(id, 16)) << id;
  // The fallback must be neither the regular salted id nor, as the next check shows, the start of
  // the bare fingerprint hash, which would tie it to the machine.
  EXPECT_NE(id, sha256_hex(std::string(kTestFingerprintHash) + salt).substr(0, 16));
  EXPECT_NE(id, std::string(kTestFingerprintHash).substr(0, 16));
  EXPECT_EQ(fx.store.writes, 0);
  EXPECT_EQ(fx.store.get(kService, "telemetry_distinct_id_salt"), salt);
  EXPECT_EQ(fx.printed(),
            std::vector<std::string>{
                "[telemetry] salt 采集失败，distinct_id 用无 salt 兜底：keyring locked"});
  // Once the store answers again, a later process derives the usual id from the same salt.
  TelemetryFixture later;
  later.store.put(kService, "telemetry_distinct_id_salt", salt);
  EXPECT_EQ(telemetry_distinct_id(*later.state),
            sha256_hex(std::string(kTestFingerprintHash) + salt).substr(0, 16));
}

TEST(TelemetryIdentity, SaltThatCannotBeStoredGivesAnIdUnrelatedToTheMachine) {
  std::vector<std::string> ids;
  // Both runs share the fingerprint and differ only in their random bytes, so equal ids would mean
  // the id was derived from the machine.
  for (int run = 0; run < 2; ++run) {
    TelemetryFixture fx;
    fx.store.fail_writes = "read-only";
    ids.push_back(telemetry_distinct_id(*fx.state));
    EXPECT_TRUE(is_lower_hex(ids.back(), 16)) << ids.back();
    EXPECT_EQ(fx.printed(),
              std::vector<std::string>{
                  "[telemetry] salt 采集失败，distinct_id 用无 salt 兜底：read-only"});
    EXPECT_EQ(telemetry_distinct_id(*fx.state), ids.back());  // fixed for the process
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], std::string(kTestFingerprintHash).substr(0, 16));
}

TEST(TelemetryIdentity, MissingFingerprintGivesEmptyIdForTheWholeProcess) {
  TelemetryFixture fx;
  bool available = false;
  // The lambda refers to `available`, so the source can start working between the two calls.
  fx.state->services.fingerprint_hash =
      [&](const std::filesystem::path&) -> std::expected<std::string, std::string> {
    if (available) return std::string(kTestFingerprintHash);
    return std::unexpected(std::string("采集 machine_guid 失败：无"));
  };
  EXPECT_EQ(telemetry_distinct_id(*fx.state), "");
  available = true;
  // The source would succeed by now, but the empty id of the first call is cached and no second
  // line is printed.
  EXPECT_EQ(telemetry_distinct_id(*fx.state), "");
  EXPECT_EQ(fx.printed(),
            std::vector<std::string>{
                "[telemetry] 设备指纹采集失败，distinct_id 为空：采集 machine_guid 失败：无"});
}

TEST(TelemetryIdentity, NoFolderGivesEmptyIdAndCachesNothing) {
  TelemetryFixture fx(/*with_dir=*/false);
  EXPECT_EQ(telemetry_distinct_id(*fx.state), "");
  // Here the cache stays unset, unlike after a failed fingerprint, which caches an empty id.
  EXPECT_FALSE(**fx.state->distinct_id.lock());
  EXPECT_EQ(fx.store.reads, 0);
}

TEST(TelemetryIdentity, WarmUpOnlyWithConsent) {
  TelemetryFixture fx;
  warm_telemetry_distinct_id(fx.state.get());
  // The fixture starts without consent, and in that case warming up must compute nothing.
  EXPECT_FALSE(**fx.state->distinct_id.lock());
  fx.state->consent.store(kConsentOn);
  warm_telemetry_distinct_id(fx.state.get());
  EXPECT_TRUE(**fx.state->distinct_id.lock());
  warm_telemetry_distinct_id(nullptr);
}

TEST(TelemetryIdentityKeyring, IdMatchesSha256sumOfHashAndStoredSalt) {
  kovrin::testing::TempDir home;
  // The outer pass only launches the rerun inside a keyring session.
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_keyring(home.path());

  TelemetryFixture fx;
  fx.state->services.credentials = nullptr;  // the Secret Service of this session
  CredentialStore& store = system_credential_store();
  // Starting without a salt makes the code create one and store it in the keyring.
  ASSERT_TRUE(store.delete_entry(kService, "telemetry_distinct_id_salt"));

  const std::string id = telemetry_distinct_id(*fx.state);
  auto salt = store.read_entry(kService, "telemetry_distinct_id_salt");
  ASSERT_TRUE(salt) << salt.error().message;
  ASSERT_TRUE(*salt);
  EXPECT_TRUE(is_lower_hex(**salt, 32)) << **salt;
  EXPECT_EQ(id, shell_distinct_id(kTestFingerprintHash, **salt));
  // A separate client finds the entry by its service and account attributes, which confirms how it
  // is filed as well as its value.
  EXPECT_EQ(shell("secret-tool lookup service " + std::string(kService) +
                  " account telemetry_distinct_id_salt"),
            **salt);

  // A second process with the same keyring derives the same id.
  TelemetryFixture again;
  again.state->services.credentials = nullptr;
  EXPECT_EQ(telemetry_distinct_id(*again.state), id);

  // The consent flag round-trips through the keyring, and start-up reads it.
  ASSERT_TRUE(write_telemetry_consent_flag(store, true));
  EXPECT_EQ(read_telemetry_consent_flag(store), ConsentFlag::on);
  TelemetryFixture started;
  started.state->services.credentials = nullptr;
  init_telemetry_identity(started.state.get());
  EXPECT_EQ(started.state->consent.load(), kConsentOn);
  EXPECT_EQ(**started.state->distinct_id.lock(), id);
  // A capital letter makes the flag unset, which start-up turns into off.
  ASSERT_TRUE(store.write_entry(kService, "telemetry_consent", "True"));
  TelemetryFixture cased;
  cased.state->services.credentials = nullptr;
  init_telemetry_identity(cased.state.get());
  EXPECT_EQ(cased.state->consent.load(), kConsentOff);

  // Erasing telemetry withdraws consent and deletes the salt in the keyring: the next id is new.
  auto r = request_cloud_telemetry_deletion(*started.state, TelemetrySettings{});
  EXPECT_TRUE(r.cloud_error);
  EXPECT_EQ(read_telemetry_consent_flag(store), ConsentFlag::off);
  EXPECT_EQ(shell("secret-tool lookup service " + std::string(kService) +
                  " account telemetry_distinct_id_salt"),
            "");
  // A new id requires the cache in this state to have been cleared as well; deleting the salt
  // alone would still return the old one.
  const std::string next = telemetry_distinct_id(*started.state);
  EXPECT_TRUE(is_lower_hex(next, 16));
  EXPECT_NE(next, id);
  // The id in use before the deletion is the one kept for a later attempt, not the new one.
  EXPECT_EQ(load_pending_delete_ids(started.dir.path()), std::vector<std::string>{id});
}

}  // namespace
}  // namespace kovrin::app
