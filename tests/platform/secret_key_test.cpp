#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_keyring.hpp"
#include "platform/secret_key.hpp"
#include "support/test_env.hpp"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using kestro::testing::FakeKeyring;
using kestro::testing::TempFolder;
using kestro::testing::read_bytes;
using kestro::testing::write_bytes;
using Mode = FakeKeyring::Mode;

const std::string keyring_key(64, 'a');  // what the keyring keeps: the key in hex
const std::string file_key(64, 'b');

SealedFilesCheck sealed(bool exist) {
  return [exist]() -> std::expected<bool, std::string> { return exist; };
}

std::string hex_of(const std::string& key) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : key) out += {d[c >> 4], d[c & 15]};
  return out;
}

// A keyring that answers is always waited for long enough; one that must not
// answer is given a short wait.
// A secret service nobody provides is waited for far longer than a test runs,
// unless the grace is none.
const KeyringTimings quick{.wait = std::chrono::seconds(60), .retry_pause = std::chrono::milliseconds(1),
                           .absent_grace = std::chrono::hours(1)};
const KeyringTimings brief{.wait = std::chrono::milliseconds(20), .retry_pause = std::chrono::milliseconds(1),
                           .absent_grace = std::chrono::hours(1)};
const KeyringTimings no_grace{.wait = std::chrono::seconds(60), .retry_pause = std::chrono::milliseconds(1),
                              .absent_grace = std::chrono::milliseconds(0)};

TEST(SecretKeySource, WhereTheKeyComesFrom) {
  enum class From { keyring, key_file, new_in_keyring };
  struct Case {
    const char* name;
    Mode mode;
    std::optional<std::string> in_keyring;
    bool key_file, sealed;
    From from;
  } cases[] = {
      {"a key file is the key, whatever the keyring", Mode::unavailable, keyring_key, true, true, From::key_file},
      {"the keyring's key", Mode::working, keyring_key, false, true, From::keyring},
      {"a first start: a new key in the keyring", Mode::working, std::nullopt, false, false, From::new_in_keyring},
      {"a damaged value with nothing sealed is replaced", Mode::working, std::string("zz"), false, false, From::new_in_keyring},
      {"no secret service, nothing sealed", Mode::absent, std::nullopt, false, false, From::key_file},
      // A secret service that stays away past the grace is taken for gone:
      // the sealed files are lost either way, and the application must stay
      // usable.
      {"no secret service past the grace, sealed files", Mode::absent, std::nullopt, false, true, From::key_file},
      {"a keyring that cannot be asked, nothing sealed", Mode::unavailable, std::nullopt, false, false, From::key_file},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const fs::path key_file = folder.path() / "config" / "store.key";
    if (c.key_file) write_bytes(key_file, file_key + "\n");
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->keep(c.in_keyring);
    keyring->set_mode(c.mode);
    SecretKeySource source(key_file, keyring->session(),
                           c.mode == Mode::unavailable ? brief : c.mode == Mode::absent ? no_grace : quick);
    auto key = source.get_or_create(sealed(c.sealed));
    ASSERT_TRUE(key) << c.name << ": " << key.error();
    ASSERT_EQ(key->size(), 32u) << c.name;
    switch (c.from) {
      case From::keyring:
        EXPECT_EQ(hex_of(*key), keyring_key) << c.name;
        EXPECT_FALSE(fs::exists(key_file)) << c.name;
        break;
      case From::key_file:
        if (c.key_file) {
          EXPECT_EQ(hex_of(*key), file_key) << c.name;
        }
        EXPECT_EQ(read_bytes(key_file), hex_of(*key) + "\n") << c.name;
        EXPECT_EQ(keyring->kept(), c.in_keyring) << c.name;
        break;
      case From::new_in_keyring:
        EXPECT_EQ(keyring->kept(), hex_of(*key)) << c.name;
        EXPECT_FALSE(fs::exists(key_file)) << c.name;
        break;
    }
  }
  // No keyring to use at all (no session bus).
  TempFolder folder;
  SecretKeySource source(folder.path() / "store.key", nullptr, quick);
  auto key = source.get_or_create(sealed(true));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(read_bytes(folder.path() / "store.key"), hex_of(*key) + "\n");
}

// While something sealed with the keyring's key exists and no key file does,
// a keyring that cannot give that key fails this attempt: a new key (and a key
// file, read first at every later start) would lose every sealed file.
TEST(SecretKeySource, NoNewKeyWhileSealedFilesExist) {
  struct Case {
    const char* name;
    Mode mode;
    std::optional<std::string> in_keyring;
    SealedFilesCheck check;
    std::string error;
  } cases[] = {
      // How far the asking got in the wait is the machine's affair.
      {"a keyring that cannot be asked", Mode::unavailable, keyring_key, sealed(true),
       "the store is not available yet: the keyring could not be asked ("},
      // One that starts with the session, not on request, is nobody's on the
      // bus until it has started.
      {"a secret service not started yet", Mode::absent, keyring_key, sealed(true),
       "the store is not available yet: no secret service answers on the session bus ("},
      {"a locked keyring that gives nothing", Mode::working, std::nullopt, sealed(true),
       "the store is not available yet: the keyring holds no store key (it may be locked), and the store files are sealed with one"},
      {"a damaged key in the keyring", Mode::working, std::string("not hex"), sealed(true),
       "the store is not available: the keyring's store key is damaged, and the store files are sealed with it"},
      {"sealed files that cannot be looked for", Mode::unavailable, keyring_key,
       [] { return std::expected<bool, std::string>(std::unexpected("cannot list data: Too many open files")); },
       "the store is not available yet: cannot list data: Too many open files"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const fs::path key_file = folder.path() / "store.key";
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->keep(c.in_keyring);
    keyring->set_mode(c.mode);
    SecretKeySource source(key_file, keyring->session(), c.mode == Mode::unavailable ? brief : quick);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto key = source.get_or_create(c.check);
      ASSERT_FALSE(key) << c.name;
      EXPECT_TRUE(key.error().starts_with(c.error)) << c.name << ": " << key.error();
    }
    EXPECT_FALSE(fs::exists(key_file)) << c.name;
    EXPECT_EQ(keyring->kept(), c.in_keyring) << c.name;
    EXPECT_EQ(keyring->stores(), 0) << c.name;
    // Once the keyring gives its key, that key is the one.
    keyring->keep(keyring_key);
    keyring->set_mode(Mode::working);
    source.set_timings(quick);
    auto key = source.get_or_create(sealed(true));
    ASSERT_TRUE(key) << c.name << ": " << key.error();
    EXPECT_EQ(hex_of(*key), keyring_key) << c.name;
  }
}

TEST(SecretKeySource, AFailingKeyringIsAskedAgainWithinTheWait) {
  TempFolder folder;
  auto keyring = std::make_shared<FakeKeyring>();
  keyring->keep(keyring_key);
  keyring->set_mode(Mode::unavailable, 2);  // a daemon that comes up on the third ask
  SecretKeySource source(folder.path() / "store.key", keyring->session(), quick);
  auto key = source.get_or_create(sealed(true));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(hex_of(*key), keyring_key);
  EXPECT_EQ(keyring->lookups(), 3);
}

// A keyring that hangs holds an attempt for the wait alone; the call goes on,
// and its late answer serves the next attempt without a second ask.
TEST(SecretKeySource, ASlowKeyringsLateAnswerServesTheNextAttempt) {
  TempFolder folder;
  const fs::path key_file = folder.path() / "store.key";
  auto keyring = std::make_shared<FakeKeyring>();
  keyring->keep(keyring_key);
  keyring->hold();
  SecretKeySource source(key_file, keyring->session(), brief);
  for (bool sealed_exist : {true, false}) {
    auto key = source.get_or_create(sealed(sealed_exist));
    if (!sealed_exist) {
      // Nothing sealed yet: the key file may serve at once.
      ASSERT_TRUE(key) << key.error();
      fs::remove(key_file);
      continue;
    }
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "the store is not available yet: the keyring could not be asked (the keyring did not answer "
                           "within 20 ms); it is asked again at the next try");
  }
  keyring->release();
  source.set_timings(quick);
  auto key = source.get_or_create(sealed(true));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(hex_of(*key), keyring_key);
  EXPECT_EQ(keyring->lookups(), 1);
  EXPECT_FALSE(fs::exists(key_file));

  // A source that goes while its keyring hangs ends the call.
  auto hung = std::make_shared<FakeKeyring>();
  hung->hold();
  {
    SecretKeySource going(key_file, hung->session(), brief);
    EXPECT_FALSE(going.get_or_create(sealed(true)));
  }
  EXPECT_EQ(hung->lookups(), 1);
}

}  // namespace
}  // namespace kestro::platform
