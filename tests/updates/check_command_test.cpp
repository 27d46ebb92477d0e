/*
 * Runs the check_update command of a test application against a fake loopback server and compares
 * what it leaves behind: the answer, the stored update_info, the pending version and the log. Both
 * tests walk a table of cases; the rows share the server and the signer, but each gets a new
 * application, so no record carries over. A row sets the manifest, builds the application, changes
 * its settings, and only then starts it and invokes the command.
 */
#include <gtest/gtest.h>

#include "updates/updates_test_support.hpp"

namespace kestro::updates {
namespace {

using fakes::FakeUpdateServer;
using fakes::ScriptedReply;
using fakes::TestSigner;
using testing::UpdatesApp;
using util::Json;

// Four rows end in this text: broken JSON, JSON with a comment, a manifest without a version and
// one whose version does not parse.
const std::string json_message =
    "检查更新失败: 更新服务器返回了无效的 JSON 格式（可能包含注释），这是服务器配置问题。请联系技术支持或稍后重试";
const std::string network_message = "检查更新失败: 网络连接超时，请检查网络设置后重试";
const std::string missing_message = "检查更新失败: 更新服务器未找到，请联系技术支持";

ScriptedReply manifest(std::string body, int status = 200) { return {status, std::move(body), "application/json"}; }

// The whole record that a newly found version leaves. The version is kept as the manifest spells
// it: "v1.2.0" is stored with its prefix, while the pending version of the same row reads 1.2.0.
Json fresh_record(const char* version) {
  return {{"version", version}, {"show_dot", true}, {"skip", false}, {"pop_frequency", "time"}, {"type", "normal"}};
}

// The port of a socket that was bound and closed again: nobody listens there.
std::uint16_t closed_port() {
  FakeUpdateServer gone;
  const std::string url = gone.manifest_url();
  // The last colon stands before the port, as "http:" holds an earlier one. stoi stops at the
  // first character that is no digit, so an address ending in ":4567/path" gives 4567 without the
  // path being cut off.
  auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

TEST(CheckUpdate, ManifestAnswersBecomeRecordPendingUpdateAndMessage) {
  FakeUpdateServer server;
  TestSigner signer;
  const std::string release = testing::release_archive();
  server.set_release({200, release});
  const std::string sig = signer.sign(release);
  // Taken while `server` already has its port, so the two cannot be the same.
  const std::uint16_t refused = closed_port();

  // In `record`, nullptr becomes a JSON null, the state after a check that found nothing newer. A
  // failed check must leave the key as it was, which in a new application reads "absent".
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool ok;
    std::string message;  // the failure text when not ok
    Json record;          // update_info afterwards ("absent": untouched)
    const char* pending;  // version of the pending update, nullptr: none
    bool refused_endpoint = false;
  } cases[] = {
      {"newer", manifest(server.manifest_for("1.2.0", sig)), true, "", fresh_record("1.2.0"), "1.2.0"},
      {"same", manifest(server.manifest_for("1.1.2", sig)), true, "", nullptr, nullptr},
      {"older", manifest(server.manifest_for("1.0.9", sig)), true, "", nullptr, nullptr},
      {"\"v\" prefix", manifest(server.manifest_for("v1.2.0", sig)), true, "", fresh_record("v1.2.0"), "1.2.0"},
      {"newer but not for this platform",
       manifest(R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://x/y.zip","signature":"AA=="}}})"),
       false, "检查更新失败: the release manifest offers no build for linux-x86_64", "absent", nullptr},
      {"malformed JSON", manifest(R"({"version": "1.2.0", )"), false, json_message, "absent", nullptr},
      {"JSON with a comment", manifest("{\"version\": \"1.2.0\" // latest\n}"), false, json_message, "absent", nullptr},
      {"no version", manifest(R"({"platforms":{}})"), false, json_message, "absent", nullptr},
      {"a version that is no version", manifest(R"({"version":"latest","platforms":{}})"), false, json_message,
       "absent", nullptr},
      {"204 No Content", manifest("", 204), true, "", nullptr, nullptr},
      {"404", manifest("nothing here", 404), false, missing_message, "absent", nullptr},
      {"500", manifest("oops", 500), false,
       "检查更新失败: update manifest request failed: HTTP status 500 Internal Server Error", "absent", nullptr},
      {"time-out", ScriptedReply{.hold = true}, false, network_message, "absent", nullptr},
      {"connection refused", manifest("{}"), false, network_message, "absent", nullptr, true},
  };
  for (auto& c : cases) {
    server.set_manifest(c.reply);
    UpdatesApp u(server, signer);
    // Short only where the time-out is the case; elsewhere a margin.
    u.settings().check_timeout = c.reply.hold ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(30'000);
    // The manifest of this row is never fetched: its only endpoint is a port with no listener.
    if (c.refused_endpoint)
      u.settings().updater["endpoints"] =
          util::OrderedJson::array({"http://127.0.0.1:" + std::to_string(refused) + FakeUpdateServer::manifest_route});
    u.start();
    testing::LogCapture log;
    auto answer = u.invoke("check_update");
    EXPECT_EQ(answer.ok, c.ok) << c.name << ": " << answer.json;
    // Success answers null whether or not an update was found; the record and the pending version
    // tell the two apart.
    if (c.ok) EXPECT_EQ(answer.json, "null") << c.name;
    else EXPECT_EQ(answer.error(), c.message) << c.name;
    EXPECT_EQ(u.store("update_info"), c.record) << c.name;
    EXPECT_EQ(u.store("forbidden"), false) << c.name;
    auto snap = u.snapshot();
    EXPECT_EQ(snap.pending_version.value_or("none"), c.pending ? c.pending : "none") << c.name;
    if (!c.ok) {
      EXPECT_TRUE(log.has_prefix("E [更新] 检查更新失败: ")) << c.name;
      EXPECT_TRUE(log.has_prefix("E [更新] 错误详情: ")) << c.name;
    }
    if (c.ok && !c.pending) {
      EXPECT_TRUE(log.has("I [更新] 当前已是最新版本")) << c.name;
    }
  }
}

// The https rule covers both the manifest address and the release address named inside the
// manifest. The third row's endpoint is plain http on loopback with the setting on, so it passes
// and the check gets as far as the release address.
TEST(CheckUpdate, AddressesMustBeHttpsOutsideTheLoopbackTestSetting) {
  FakeUpdateServer server;
  TestSigner signer;
  struct Case {
    const char* name;
    std::string endpoint;
    bool allow_loopback_http;
    std::string release_url;  // empty: the fake's
    std::string message;
  } cases[] = {
      // A fixed address: the refusal comes before any connection, and the
      // message mapping would read a random port holding "404" as not found.
      {"plain http without the test setting", "http://127.0.0.1:1/kestro/updates/latest.json", false, "",
       "检查更新失败: the update endpoint must be an https address: http://127.0.0.1:1/kestro/updates/latest.json"},
      {"plain http to another host", "http://192.0.2.1/kestro/updates/latest.json", true, "",
       "检查更新失败: the update endpoint must be an https address: http://192.0.2.1/kestro/updates/latest.json"},
      {"a release address of plain http elsewhere", server.manifest_url(), true, "http://192.0.2.1/release.zip",
       "检查更新失败: the release address must be an https address: http://192.0.2.1/release.zip"},
  };
  for (const auto& c : cases) {
    // The signature covers "x" and no release is set; that is enough, as each row must fail before
    // a release is downloaded.
    Json m = Json::parse(server.manifest_for("1.2.0", signer.sign("x")));
    if (!c.release_url.empty()) m["platforms"]["linux-x86_64"]["url"] = c.release_url;
    server.set_manifest(manifest(m.dump()));
    UpdatesApp u(server, signer);
    u.settings().updater["endpoints"] = util::OrderedJson::array({c.endpoint});
    u.settings().allow_loopback_http = c.allow_loopback_http;
    u.start();
    auto answer = u.invoke("check_update");
    ASSERT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.error(), c.message) << c.name;
    EXPECT_EQ(server.release_hits(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace kestro::updates
