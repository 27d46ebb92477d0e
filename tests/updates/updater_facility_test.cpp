/*
 * Drives the updater through a real check against a fake server, then works on the handle that
 * check returned. Found serves a signed 1.2.0 release to an application running 1.1.2 and keeps
 * the handle; the tests install altered or unverifiable bytes through it, or compare it with the
 * manifest served. The last test needs none of this and formats error values directly.
 */
#include <gtest/gtest.h>

#include "shell/facilities/updater_facility.hpp"
#include "updates/update_check.hpp"
#include "updates/updates_test_support.hpp"

namespace kestro::shell::facilities {
namespace {

using fakes::FakeUpdateServer;
using fakes::TestSigner;
namespace fs = std::filesystem;

// The handle a check against the fake finds, built with the given public key.
struct Found {
  // Order matters: u's constructor reads the manifest address from server and the key from signer,
  // so both must be declared before it. The handle comes last and is therefore destroyed before
  // the application.
  FakeUpdateServer server;
  TestSigner signer;
  std::string release = updates::testing::release_archive();
  updates::testing::UpdatesApp u{server, signer};
  std::optional<UpdateHandle> handle;

  // No value keeps the signer's own key, whereas an empty string replaces it with an empty
  // setting.
  explicit Found(std::optional<std::string> pubkey = std::nullopt) {
    server.set_release({200, release});
    server.set_manifest({200, server.manifest_for("1.2.0", signer.sign(release)), "application/json"});
    // Has to precede start(), which hands the application a copy of the settings; a later change
    // would not reach the updater.
    if (pubkey) u.settings().updater["pubkey"] = *pubkey;
    u.start();
    u.run_coroutine([&]() -> asio::awaitable<void> {
      auto updater = updates::build_updater(u.app(), updates::update_before_exit_hook);
      EXPECT_TRUE(updater);
      auto found = co_await updater->check();
      // Two layers to unwrap: the check may fail, or succeed with no release in it. Either way
      // handle stays empty, which the tests assert before using it.
      EXPECT_TRUE(found && *found);
      if (found && *found) handle = **found;
    });
  }
  // Dereferences handle, so the caller must have asserted it first. run_coroutine blocks until the
  // coroutine ends, which keeps the captured references valid.
  std::expected<void, UpdaterError> install(std::string bytes) {
    std::expected<void, UpdaterError> result;
    u.run_coroutine([&]() -> asio::awaitable<void> { result = co_await handle->install(std::move(bytes)); });
    return result;
  }
};

// In all three cases the check itself succeeds, even with an empty or malformed key; the refusal
// comes from install, with the signature kind.
TEST(UpdaterFacility, InstallChecksTheBytesItselfAndPlacesNothingUnverified) {
  struct Case {
    const char* name;
    std::optional<std::string> pubkey;
    bool tamper;
    const char* error;
  } cases[] = {
      {"changed bytes", std::nullopt, true, "the update signature does not match the downloaded file"},
      {"no public key", "", false, "no update public key is configured"},
      {"a public key that is no key", "AAAA", false, "invalid update public key: not a two-line key file"},
  };
  for (const auto& c : cases) {
    Found f(c.pubkey);
    ASSERT_TRUE(f.handle) << c.name;
    updates::testing::LogCapture log;
    auto installed = f.install(c.tamper ? f.release + "x" : f.release);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().kind, UpdaterErrorKind::signature) << c.name;
    EXPECT_EQ(installed.error().display(), c.error) << c.name;
    // The install root must not even have been created, and the log must lack the before-exit
    // callback's line: refusal comes ahead of both.
    EXPECT_FALSE(fs::exists(f.u.settings().install_root)) << c.name;
    EXPECT_FALSE(log.has("I [更新] 退出前回调")) << c.name;
  }
}

TEST(UpdaterFacility, TheHandleCarriesTheManifestAsReceived) {
  Found f;
  ASSERT_TRUE(f.handle);
  EXPECT_EQ(f.handle->version(), "1.2.0");
  EXPECT_EQ(f.handle->download_url(), f.server.release_url());
  // Rebuilds the manifest around the handle's own signature and compares parsed JSON, so spacing
  // and key order don't count.
  EXPECT_EQ(f.handle->raw_json(), util::Json::parse(f.server.manifest_for("1.2.0", f.handle->signature())));
  // Copies are independent handles of the same release.
  UpdateHandle copy = *f.handle;
  EXPECT_TRUE(copy.verify(f.release));
}

// Quotes inside a message come out escaped, an empty message still prints as "", and a status
// error adds the code and its reason to the text.
TEST(UpdaterFacility, DiagnosticsNameTheKindAndItsValues) {
  struct Case {
    UpdaterError error;
    const char* diagnostic;
  } cases[] = {
      {UpdaterError::from_status("update manifest request failed", 404),
       R"(Status { code: 404, text: "update manifest request failed: HTTP status 404 Not Found" })"},
      {UpdaterError::make(UpdaterErrorKind::decode, "failed to decode the release manifest: \"x\""),
       R"(Decode("failed to decode the release manifest: \"x\""))"},
      {UpdaterError::make(UpdaterErrorKind::io, ""), R"(Io(""))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
}

}  // namespace
}  // namespace kestro::shell::facilities
