// A whole application on the headless backend for tests: temporary folders,
// the main loop on its own thread, and test pages to call in.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/store.hpp"
#include "support/test_env.hpp"

namespace kestro::testing {

inline shell::Paths temp_paths(const std::filesystem::path& root) {
  shell::Paths p;
  p.home = root / "home";
  p.app_data = root / "data";
  p.app_local_data = root / "local";
  p.app_config = root / "config";
  p.app_log = root / "logs";
  p.resource = root / "resources";
  p.temp = root / "tmp";
  p.runtime = root / "run";
  for (auto* d : {&p.home, &p.app_data, &p.app_local_data, &p.app_config, &p.app_log, &p.resource, &p.temp, &p.runtime})
    std::filesystem::create_directories(*d);
  return p;
}

// Owns the App and runs its loop on a thread; `configure` runs before the loop.
class HeadlessApp {
 public:
  HeadlessApp() { init(temp_paths(folder_.path())); }
  explicit HeadlessApp(shell::Paths paths) { init(std::move(paths)); }
  ~HeadlessApp() { stop(); }

  void init(shell::Paths paths) {
    auto backend = std::make_unique<shell::headless::HeadlessBackend>();
    backend_ = backend.get();
    app_ = std::make_unique<shell::App>(std::move(backend), std::move(paths));
    app_->stores().set_use_keyring(false);
  }

  shell::App& app() { return *app_; }
  shell::headless::HeadlessBackend& backend() { return *backend_; }
  const std::filesystem::path& root() const { return folder_.path(); }

  void start() {
    loop_ = std::thread([this] { exit_code_ = app_->run(); });
    backend_->wait_until_running();
  }
  // Exits through the application's own exit path and waits for the loop.
  int stop() {
    if (loop_.joinable()) {
      app_->exit(0);
      loop_.join();
    }
    return exit_code_;
  }
  shell::headless::TestPage page(const std::string& label, const std::string& origin = "kestro://localhost") {
    return shell::headless::TestPage(*app_, label, origin);
  }

 private:
  TempFolder folder_;
  shell::headless::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<shell::App> app_;
  std::thread loop_;
  int exit_code_ = -1;
};

}  // namespace kestro::testing
