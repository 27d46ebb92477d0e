// Shared pieces of the gateway tests: a private profile folder that HOME
// points at, the configuration copies inside it, and an application handle
// (headless) whose folders all lie in the same temporary tree.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "app/dispatcher.hpp"
#include "core/app_state.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/store.hpp"
#include "util/util_test_support.hpp"
#include "support/test_env.hpp"

namespace gateway_test {

namespace fs = std::filesystem;
using kestro::testing::ScopedEnv;
using kestro::testing::read_bytes;
using kestro::testing::write_bytes;
using Json = kestro::util::Json;

// The checked-in sample files beside the gateway tests.
inline const fs::path fixtures = fs::path(__FILE__).parent_path() / "fixtures";

inline Json j(std::string_view text) { return Json::parse(text); }

// HOME is a fresh folder, USERPROFILE is unset; the user copy lives at
// home/.dezavavi/dezavavi.json and the template copy in resources/.
class GatewayFolders {
 public:
  GatewayFolders() : home_env_("HOME", (tmp_.path() / "home").string()), profile_env_("USERPROFILE", std::nullopt) {
    fs::create_directories(home());
    fs::create_directories(resources());
  }

  fs::path root() const { return tmp_.path(); }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path resources() const { return tmp_.path() / "resources"; }
  fs::path user_config() const { return home() / ".dezavavi" / "dezavavi.json"; }
  fs::path template_config() const { return resources() / ".dezavavi.json"; }

  void write_user(std::string_view text) const { write_bytes(user_config(), text); }
  void write_template(std::string_view text) const { write_bytes(template_config(), text); }
  std::string user_text() const { return read_bytes(user_config()); }
  std::string template_text() const { return read_bytes(template_config()); }

  kestro::shell::Paths paths() const {
    kestro::shell::Paths p;
    p.home = home();
    p.app_data = root() / "data";
    p.app_local_data = root() / "data";
    p.app_config = root() / "config";
    p.app_log = root() / "logs";
    p.resource = resources();
    p.temp = root() / "tmp";
    p.runtime = root() / "run";
    for (const auto& d : {p.app_data, p.app_config, p.temp, p.runtime}) fs::create_directories(d);
    return p;
  }

 private:
  TempDir tmp_;
  ScopedEnv home_env_;
  ScopedEnv profile_env_;
};

// An application handle over the headless backend with the command table
// installed and AppState managed. `start()` runs its loop on a thread so that
// pages can call commands.
class TestApp {
 public:
  explicit TestApp(const GatewayFolders& folders)
      : app_(std::make_unique<kestro::shell::App>(std::make_unique<kestro::shell::headless::HeadlessBackend>(),
                                                  folders.paths())) {
    app_->stores().set_use_keyring(false);
    app_->manage(state_);
    app_->set_command_handler([this](kestro::shell::InvokeCall& call) {
      return kestro::app::dispatch_command(*app_, call);
    });
  }
  ~TestApp() {
    if (loop_.joinable()) {
      app_->exit(0);
      loop_.join();
    }
  }

  void start() {
    auto* backend = static_cast<kestro::shell::headless::HeadlessBackend*>(&app_->backend());
    loop_ = std::thread([this] { app_->run(); });
    backend->wait_until_running();
  }

  kestro::shell::App& app() { return *app_; }
  kestro::core::SharedAppState& state() { return *state_; }

 private:
  std::shared_ptr<kestro::core::SharedAppState> state_ = std::make_shared<kestro::core::SharedAppState>();
  std::unique_ptr<kestro::shell::App> app_;
  std::thread loop_;
};

}  // namespace gateway_test
