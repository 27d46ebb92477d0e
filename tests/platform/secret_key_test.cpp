#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <thread>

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
constexpr std::string_view not_yet = "the store is not available yet: ";

SealedFilesCheck sealed(bool exist) {
  return [exist]() -> std::expected<bool, std::string> { return exist; };
}

std::string hex_of(const std::string& key) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : key) out += {d[c >> 4], d[c & 15]};
  return out;
}

// A caller that may wait is given far longer than a test runs: a keyring
// that answers is always waited for.
const KeyringTimings patient{.wait = std::chrono::seconds(60), .retry_pause = std::chrono::milliseconds(1)};

// Asks as a caller that may wait, until the request this call made has ended.
std::expected<std::string, std::string> ask(SecretKeySource& source, bool sealed_files) {
  return source.get_or_create(sealed(sealed_files), KeyWait::bounded);
}

TEST(SecretKeySource, WhereTheKeyComesFrom) {
  enum class From { keyring, key_file, new_in_keyring };
  struct Case {
    const char* name;
    Mode mode;
    std::optional<std::string> in_keyring;
    bool locked, key_file, sealed;
    From from;
  } cases[] = {
      {"a key file is the key, whatever the keyring", Mode::unavailable, keyring_key, false, true, true, From::key_file},
      {"the keyring's key", Mode::working, keyring_key, false, false, true, From::keyring},
      {"a first start: a new key in the keyring", Mode::working, std::nullopt, false, false, false, From::new_in_keyring},
      {"a damaged value with nothing sealed is replaced", Mode::working, std::string("zz"), false, false, false,
       From::new_in_keyring},
      // The keyring answered, unlocked, that it holds nothing: what was
      // sealed with its key is lost whatever is done, and the application
      // must stay usable.
      {"the key is gone, sealed files: a new key in the keyring", Mode::working, std::nullopt, false, false, true,
       From::new_in_keyring},
      {"no secret service, nothing sealed: a stand-in key file", Mode::absent, std::nullopt, false, false, false,
       From::key_file},
      {"a keyring that cannot be asked, nothing sealed", Mode::unavailable, std::nullopt, false, false, false,
       From::key_file},
      {"a locked keyring, nothing sealed", Mode::working, keyring_key, true, false, false, From::key_file},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const fs::path key_file = folder.path() / "config" / "store.key";
    if (c.key_file) write_bytes(key_file, file_key + "\n");
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->keep(c.in_keyring);
    keyring->set_mode(c.mode);
    if (c.locked) keyring->lock();
    SecretKeySource source(key_file, keyring->session(), patient);
    auto key = ask(source, c.sealed);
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
        EXPECT_EQ(source.replaced_lost_key(), c.sealed) << c.name;
        break;
    }
    EXPECT_EQ(keyring->unlocks(), 0) << c.name << ": nothing sealed is worth a prompt";
  }
  // No keyring to use at all (tests, the headless demo).
  TempFolder folder;
  SecretKeySource source(folder.path() / "store.key", nullptr, patient);
  auto key = ask(source, true);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(read_bytes(folder.path() / "store.key"), hex_of(*key) + "\n");
}

// Without a keyring, the first opens of a start may come at once (stores
// opened on several threads): all of them get one key, and it is the one the
// key file keeps, which every later start reads.
TEST(SecretKeySource, FirstOpensAtOnceWithoutAKeyringShareTheKeyFileKey) {
  constexpr int rounds = 40, callers = 4;
  for (int round = 0; round < rounds; ++round) {
    TempFolder folder;
    const fs::path key_file = folder.path() / "config" / "store.key";
    SecretKeySource source(key_file, nullptr, patient);
    std::latch start(callers);
    std::vector<std::expected<std::string, std::string>> keys(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        keys[i] = source.get_or_create(sealed(false));
      });
    for (auto& t : threads) t.join();
    for (const auto& key : keys) {
      ASSERT_TRUE(key) << key.error();
      ASSERT_EQ(*key, *keys[0]) << "round " << round;
    }
    ASSERT_EQ(read_bytes(key_file), hex_of(*keys[0]) + "\n") << "round " << round << ": the file keeps another key";
  }
}

// While something sealed with the keyring's key exists and no key file does,
// a keyring that cannot give that key fails each attempt for as long as that
// lasts: a new key (and a key file, read first at every later start) would
// lose every sealed file.
TEST(SecretKeySource, NoNewKeyWhileSealedFilesExist) {
  struct Case {
    const char* name;
    Mode mode;
    SealedFilesCheck check;
    std::string error;
  } cases[] = {
      // How far the asking got in the wait is the machine's affair.
      {"a keyring that cannot be asked", Mode::unavailable, sealed(true),
       "the store is not available yet: the keyring could not be asked ("},
      // One that starts with the session, not on request, is nobody's on the
      // bus until it has started: however long that takes.
      {"no secret service (yet)", Mode::absent, sealed(true),
       "the store is not available yet: the keyring cannot be reached ("},
      {"sealed files that cannot be looked for", Mode::unavailable,
       [] { return std::expected<bool, std::string>(std::unexpected("cannot list data: Too many open files")); },
       "the store is not available yet: cannot list data: Too many open files"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const fs::path key_file = folder.path() / "store.key";
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->keep(keyring_key);
    keyring->set_mode(c.mode);
    SecretKeySource source(key_file, keyring->session(), {.wait = std::chrono::milliseconds(20)});
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto key = source.get_or_create(c.check, KeyWait::bounded);
      ASSERT_FALSE(key) << c.name;
      // A request that did not end within the wait says so.
      if (key.error() != "the store is not available yet: the keyring is being asked for the store key") {
        EXPECT_TRUE(key.error().starts_with(c.error)) << c.name << ": " << key.error();
      }
    }
    keyring->wait_for_calls(1);
    EXPECT_FALSE(fs::exists(key_file)) << c.name;
    EXPECT_EQ(keyring->kept(), keyring_key) << c.name;
    EXPECT_EQ(keyring->stores(), 0) << c.name;
    // Once the keyring gives its key, that key is the one.
    keyring->set_mode(Mode::working);
    source.set_timings(patient);
    auto key = ask(source, true);
    ASSERT_TRUE(key) << c.name << ": " << key.error();
    EXPECT_EQ(hex_of(*key), keyring_key) << c.name;
  }
}

// A stand-in key file is kept only until the keyring answers: then the key
// goes into it and the file goes, so every later start asks the keyring. A
// keyring that holds another key keeps it, and so does the file.
TEST(SecretKeySource, AStandInKeyFileMovesIntoTheKeyring) {
  struct Case {
    const char* name;
    std::optional<std::string> in_keyring;
    bool file_stays;
  } cases[] = {
      {"the keyring holds nothing", std::nullopt, false},
      {"the keyring holds that key already", file_key, false},
      {"the keyring holds another key", keyring_key, true},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const fs::path key_file = folder.path() / "store.key";
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->keep(c.in_keyring);
    keyring->set_mode(Mode::absent);
    {
      SecretKeySource first(key_file, keyring->session(), patient);
      auto key = ask(first, false);  // a first start without a keyring
      ASSERT_TRUE(key) << c.name << ": " << key.error();
      ASSERT_TRUE(fs::exists(key_file)) << c.name;
    }
    write_bytes(key_file, file_key + "\n");
    keyring->set_mode(Mode::working);
    SecretKeySource later(key_file, keyring->session(), patient);
    const int calls = keyring->lookups() + keyring->stores();
    auto key = later.get_or_create(sealed(true));  // at once: the file serves while the keyring is asked
    ASSERT_TRUE(key) << c.name << ": " << key.error();
    EXPECT_EQ(hex_of(*key), file_key) << c.name;
    keyring->wait_for_calls(calls + 1);
    while (keyring->calls_running() > 0 || (!c.file_stays && fs::exists(key_file)) ||
           (c.file_stays && !later.take_notice()))
      std::this_thread::yield();  // the move ends in the background; a check of state, not of time
    EXPECT_EQ(fs::exists(key_file), c.file_stays) << c.name;
    EXPECT_EQ(keyring->kept(), c.file_stays ? c.in_keyring : std::optional(file_key)) << c.name;
  }
}

// A stand-in key file moves only into a default collection that exists and
// is unlocked, with no prompt, and at most once per start: however often the
// store is opened, one move was tried, and the file stays in use.
TEST(SecretKeySource, AKeyFileMovesAtMostOnceAndWithoutAPrompt) {
  struct Case {
    const char* name;
    std::function<void(FakeKeyring&)> set_up;
    int stores;
  } cases[] = {
      {"a daemon without a default collection", [](FakeKeyring& k) { k.remove_collection(); }, 1},
      {"a locked keyring", [](FakeKeyring& k) { k.lock(); }, 0},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const fs::path key_file = folder.path() / "store.key";
    write_bytes(key_file, file_key + "\n");
    auto keyring = std::make_shared<FakeKeyring>();
    c.set_up(*keyring);
    SecretKeySource source(key_file, keyring->session(), patient);
    for (int open = 0; open < 40; ++open) {
      auto key = source.get_or_create(sealed(true));
      ASSERT_TRUE(key) << c.name << ": " << key.error();
      EXPECT_EQ(hex_of(*key), file_key) << c.name;
    }
    while (source.asking()) std::this_thread::yield();  // the one move ends in the background
    EXPECT_EQ(keyring->lookups(), 1) << c.name;
    EXPECT_EQ(keyring->stores(), c.stores) << c.name;
    EXPECT_EQ(keyring->prompts(), 0) << c.name;
    EXPECT_EQ(keyring->creates(), 0) << c.name;
    EXPECT_EQ(keyring->unlocks(), 0) << c.name;
    EXPECT_EQ(read_bytes(key_file), file_key + "\n") << c.name;
    EXPECT_EQ(source.state().stage, KeyStage::from_file) << c.name;
  }
}

// A first start on a keyring without a default collection asks the desktop
// to make one, once: made, the new key goes into it; dismissed, a stand-in
// file holds it, and nothing is prompted again in this run.
TEST(SecretKeySource, AFirstStartWithoutACollectionPromptsOnce) {
  for (bool made : {true, false}) {
    const char* name = made ? "a collection made" : "the prompt dismissed";
    TempFolder folder;
    const fs::path key_file = folder.path() / "store.key";
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->remove_collection();
    keyring->hold_prompt();
    SecretKeySource source(key_file, keyring->session(), patient);
    EXPECT_FALSE(source.get_or_create(sealed(false))) << name;
    keyring->wait_for_calls(3);  // the lookup, the store, the prompt to make a collection
    keyring->answer_prompt(made);
    auto key = ask(source, false);
    ASSERT_TRUE(key) << name << ": " << key.error();
    for (int open = 0; open < 10; ++open) EXPECT_TRUE(source.get_or_create(sealed(false))) << name;
    while (source.asking()) std::this_thread::yield();
    EXPECT_EQ(keyring->prompts(), 1) << name;
    if (made) {
      EXPECT_EQ(keyring->kept(), hex_of(*key)) << name;
      EXPECT_FALSE(fs::exists(key_file)) << name;
    } else {
      EXPECT_EQ(keyring->kept(), std::nullopt) << name;
      EXPECT_EQ(read_bytes(key_file), hex_of(*key) + "\n") << name;
    }
  }
}

// A cause that does not pass by itself (the user left the keyring locked, its
// key is damaged) is not asked about again by the application's own opens:
// only a page's load asks again, and gets the key once the cause is gone.
TEST(SecretKeySource, ACauseThatDoesNotPassWaitsForAPage) {
  struct Case {
    const char* name;
    std::function<void(FakeKeyring&)> fail, recover;
  } cases[] = {
      {"the unlock prompt dismissed",
       [](FakeKeyring& k) {
         k.lock();
         k.answer_prompt(false);
       },
       [](FakeKeyring& k) { k.unlock_elsewhere(); }},
      {"a damaged key", [](FakeKeyring& k) { k.keep("zz"); }, [](FakeKeyring& k) { k.keep(keyring_key); }},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->keep(keyring_key);
    c.fail(*keyring);
    SecretKeySource source(folder.path() / "store.key", keyring->session(), patient);
    EXPECT_FALSE(source.get_or_create(sealed(true))) << c.name;
    while (source.asking()) std::this_thread::yield();
    const int calls = keyring->lookups();
    for (int open = 0; open < 20; ++open) EXPECT_FALSE(source.get_or_create(sealed(true))) << c.name;
    EXPECT_EQ(keyring->lookups(), calls) << c.name << ": asked again by itself";
    EXPECT_FALSE(source.key_comes_by_itself()) << c.name;
    EXPECT_LE(keyring->prompts(), 1) << c.name;
    c.recover(*keyring);
    auto key = ask(source, true);
    ASSERT_TRUE(key) << c.name << ": " << key.error();
    EXPECT_EQ(hex_of(*key), keyring_key) << c.name;
    EXPECT_EQ(keyring->lookups(), calls + 1) << c.name;
    EXPECT_EQ(keyring->stores(), 0) << c.name;
  }
}

// The keyring is asked in the background, one request at a time: a caller
// that must not wait is told at once that the key is not there yet, however
// long the keyring takes and however often it is asked meanwhile.
TEST(SecretKeySource, NoCallerWaitsForAKeyringThatHangs) {
  TempFolder folder;
  const fs::path key_file = folder.path() / "store.key";
  auto keyring = std::make_shared<FakeKeyring>();
  keyring->keep(keyring_key);
  keyring->hold();
  SecretKeySource source(key_file, keyring->session(), patient);
  for (int i = 0; i < 5; ++i) {
    auto key = source.get_or_create(sealed(true));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "the store is not available yet: the keyring is being asked for the store key");
  }
  keyring->wait_for_calls(1);
  EXPECT_EQ(keyring->lookups(), 1);
  keyring->release();
  auto key = ask(source, true);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(hex_of(*key), keyring_key);
  EXPECT_EQ(keyring->lookups(), 1);
  EXPECT_FALSE(fs::exists(key_file));
}

// A keyring that fails is asked again within a caller's wait: a daemon that
// comes up while the caller waits is used at once.
TEST(SecretKeySource, AFailingKeyringIsAskedAgainWithinTheWait) {
  TempFolder folder;
  auto keyring = std::make_shared<FakeKeyring>();
  keyring->keep(keyring_key);
  keyring->set_mode(Mode::unavailable, 2);  // a daemon that comes up on the third ask
  SecretKeySource source(folder.path() / "store.key", keyring->session(), patient);
  auto key = ask(source, true);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(hex_of(*key), keyring_key);
  EXPECT_EQ(keyring->lookups(), 3);
}

// A locked keyring keeps everything: it is asked to unlock (its prompt), one
// prompt at a time and none again after the user left it locked, and the key
// is there once it is unlocked.
TEST(SecretKeySource, ALockedKeyringIsAskedToUnlock) {
  for (bool unlocked_by_prompt : {true, false}) {
    const char* name = unlocked_by_prompt ? "unlocked at the prompt" : "prompt dismissed, unlocked elsewhere";
    TempFolder folder;
    const fs::path key_file = folder.path() / "store.key";
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->keep(keyring_key);
    keyring->lock();
    keyring->hold_prompt();
    SecretKeySource source(key_file, keyring->session(), patient);
    auto key = source.get_or_create(sealed(true));
    ASSERT_FALSE(key) << name;
    keyring->wait_for_calls(2);  // the lookup, then the unlock
    EXPECT_EQ(keyring->unlocks(), 1) << name;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(source.get_or_create(sealed(true))) << name;
    keyring->answer_prompt(unlocked_by_prompt);
    if (!unlocked_by_prompt) {
      // A caller that may wait is told once the request has ended, still locked.
      auto refused = ask(source, true);
      ASSERT_FALSE(refused) << name;
      EXPECT_TRUE(refused.error().ends_with("; the store opens once it is unlocked")) << name << ": " << refused.error();
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(ask(source, true)) << name;
      EXPECT_EQ(keyring->unlocks(), 1) << name << ": prompted again";
      keyring->unlock_elsewhere();
    }
    key = ask(source, true);
    ASSERT_TRUE(key) << name << ": " << key.error();
    EXPECT_EQ(hex_of(*key), keyring_key) << name;
    EXPECT_FALSE(fs::exists(key_file)) << name;
    EXPECT_EQ(keyring->stores(), 0) << name;
  }
}

// Asks that follow each other closely, as a page's loads do: each one is one
// request of one lookup, and a request that ended takes up none of the next
// one's steps (its answer, heard before the user unlocked the keyring, would
// have been taken as the answer of a later ask).
TEST(SecretKeySource, EachAskIsOneRequestOfItsOwn) {
  TempFolder folder;
  auto keyring = std::make_shared<FakeKeyring>();
  keyring->keep(keyring_key);
  keyring->lock();
  keyring->hold_prompt();
  SecretKeySource source(folder.path() / "store.key", keyring->session(), patient);
  EXPECT_FALSE(source.get_or_create(sealed(true)));
  keyring->wait_for_calls(2);  // the lookup, then the unlock
  keyring->answer_prompt(false);
  EXPECT_FALSE(ask(source, true));  // ends once the dismissed prompt is heard
  const int before = keyring->lookups();
  constexpr int asks = 300;
  for (int i = 0; i < asks; ++i) ASSERT_FALSE(ask(source, true)) << i;
  EXPECT_EQ(keyring->lookups() - before, asks);
  EXPECT_EQ(keyring->most_running(), 1);
  keyring->unlock_elsewhere();
  auto key = ask(source, true);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(hex_of(*key), keyring_key);
}

// Going away while a call hangs (a quit while the unlock prompt is up) waits
// for nothing and cancels nothing: the call ends by itself later, and owns
// what it uses.
TEST(SecretKeySource, GoingAwayWaitsForNoCall) {
  TempFolder folder;
  auto keyring = std::make_shared<FakeKeyring>();
  keyring->keep(keyring_key);
  keyring->lock();
  keyring->hold_prompt();
  {
    SecretKeySource going(folder.path() / "store.key", keyring->session(), patient);
    EXPECT_FALSE(going.get_or_create(sealed(true)));
    keyring->wait_for_calls(2);
    EXPECT_EQ(keyring->calls_running(), 1);  // the unlock, its prompt up
  }
  EXPECT_EQ(keyring->calls_running(), 1);  // not cancelled
  keyring->answer_prompt(true);
  while (keyring->calls_running() > 0) std::this_thread::yield();
  EXPECT_FALSE(keyring->locked());
  EXPECT_FALSE(fs::exists(folder.path() / "store.key"));
}

}  // namespace
}  // namespace kestro::platform
