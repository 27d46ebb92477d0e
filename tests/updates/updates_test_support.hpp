// Shared pieces of the update tests: a headless application wired like the
// real one for the update commands (state, dispatcher, settings pointing at
// the fake update server and a test key, a scripted tool runner), signed
// release archives with executable bits, and a capture of the log lines.
#pragma once

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/store_access.hpp"
#include "fakes/fake_update_server.hpp"
#include "fakes/test_signer.hpp"
#include "platform/windows_tools.hpp"
#include "support/headless_app.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_tasklist.hpp"
#include "releases/launch.hpp"
#include "releases/releases_test_support.hpp"
#include "updates/pending_update.hpp"
#include "updates/updates_settings.hpp"

namespace kestro::updates::testing {

namespace fs = std::filesystem;
using util::Json;
using releases::testing::LogCapture;
using releases::testing::read_text;
using releases::testing::release_archive;
using releases::testing::release_script;
using releases::testing::ReleaseZip;
using releases::testing::set_marker_env;
using releases::testing::wait_for_file;

// Answers netstat, taskkill and PowerShell as scripted and tasklist from a
// table, recording every command line.
class ScriptedTools final : public platform::ToolRunner {
 public:
  using Result = std::expected<platform::ToolOutput, std::string>;

  std::expected<platform::ToolOutput, std::string> run(std::string_view program,
                                                       const std::vector<std::string>& args) override {
    std::lock_guard lk(mutex_);
    std::vector<std::string> line{std::string(program)};
    line.insert(line.end(), args.begin(), args.end());
    calls_.push_back(line);
    if (program == "netstat") return netstat;
    if (program == "taskkill") return taskkill;
    if (program == "tasklist") return tasklist.answer(args);
    if (program == "powershell") return powershell;
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lk(mutex_);
    return calls_;
  }

  Result netstat = platform::ToolOutput{};
  Result taskkill = platform::ToolOutput{};
  Result powershell = platform::ToolOutput{};
  kestro::testing::ScriptedTasklist tasklist;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

// What the process that installed does once its application has gone.
inline bool launch_scheduled_release() {
  auto launch = releases::take_release_launch();
  return launch && releases::launch_release(*launch, {}) == releases::LaunchOutcome::confirmed;
}

// The application as the update commands see it.
class UpdatesApp {
 public:
  UpdatesApp(const fakes::FakeUpdateServer& server, const fakes::TestSigner& signer) {
    settings_.updater = util::OrderedJson::object();
    settings_.updater["endpoints"] = util::OrderedJson::array({server.manifest_url()});
    settings_.updater["pubkey"] = signer.public_key_setting();
    settings_.updater["windows"] = util::OrderedJson{{"installMode", "passive"}};
    settings_.running_version = "1.1.2";
    settings_.allow_loopback_http = true;
    // A margin, not a figure: a loaded machine under the sanitizers is slow.
    settings_.check_timeout = std::chrono::milliseconds(30'000);
    settings_.install_root = host_.root() / "releases";
    settings_.stop_pause = std::chrono::milliseconds(1);
  }
  ~UpdatesApp() { host_.stop(); }

  UpdatesSettings& settings() { return settings_; }
  ScriptedTools& tools() { return *tools_; }
  shell::App& app() { return host_.app(); }
  kestro::testing::HeadlessApp& host() { return host_; }
  core::SharedAppState& state() { return *state_; }
  fs::path root() const { return host_.root(); }

  // Registers everything and runs the loop, with the window `main` open.
  void start() {
    app().manage(state_);
    app().manage(std::make_shared<UpdatesSettings>(settings_));
    app().manage<platform::ToolRunner>(tools_);
    app().set_command_handler([this](shell::InvokeCall& call) { return app::dispatch_command(app(), call); });
    host_.start();
    app().run_on_main([this] { app().create_window(shell::WindowOptions{.label = "main", .visible = false}); });
  }

  shell::headless::TestPage::Answer invoke(const std::string& command) {
    return host_.page("main").invoke(command, Json::object(), std::chrono::seconds(60));
  }
  // Runs what the main loop has queued (event deliveries, window operations).
  void settle() {
    app().run_on_main([] {});
  }

  Json store(const std::string& key, Json fallback = "absent") {
    auto v = core::store_get(app(), key, std::move(fallback));
    return v ? *v : Json("store error: " + v.error());
  }
  void put(const std::string& key, Json value) { ASSERT_TRUE(core::store_set(app(), key, std::move(value))); }

  struct Snapshot {
    std::optional<std::string> pending_version;
    std::optional<std::string> file_path;
  };
  Snapshot snapshot() {
    Snapshot s;
    run_coroutine([&]() -> asio::awaitable<void> {
      auto guard = co_await state_->lock();
      if (guard->pending_update) s.pending_version = guard->pending_update->handle.version();
      s.file_path = guard->update_file_path;
    });
    return s;
  }
  void set_file_path(std::optional<std::string> path) {
    run_coroutine([&]() -> asio::awaitable<void> {
      auto guard = co_await state_->lock();
      guard->update_file_path = std::move(path);
    });
  }

  template <class F>
  void run_coroutine(F f) {
    asio::co_spawn(app().runtime().io(), f(), asio::use_future).get();
  }

 private:
  kestro::testing::HeadlessApp host_;
  UpdatesSettings settings_;
  std::shared_ptr<core::SharedAppState> state_ = std::make_shared<core::SharedAppState>();
  std::shared_ptr<ScriptedTools> tools_ = std::make_shared<ScriptedTools>();
};

// Payloads of `event` delivered to the page of `label`, in order.
inline std::vector<std::string> delivered(kestro::testing::HeadlessApp& host, const std::string& label,
                                          const std::string& event) {
  std::vector<std::string> out;
  for (const auto& d : host.page(label).deliveries())
    if (d.event == event) out.push_back(d.payload_json);
  return out;
}

}  // namespace kestro::updates::testing
