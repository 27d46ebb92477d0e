// A running headless application with the shell facilities registered, a
// temporary folder tree for its paths, and an access check that grants every
// key with the scopes a test sets for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/app.hpp"
#include "shell/facilities/facilities.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/store.hpp"

namespace kestro::shell::testing {

namespace fs = std::filesystem;
using headless::HeadlessBackend;
using headless::TestPage;

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "kestro-fac-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Canonical from the start, so expected paths compare equal to resolved ones.
    root_ = fs::canonical(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

inline void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls `done` until it holds; gives up (false) only after a long while, so
// a slow machine never fails a test that is merely waiting for work to land.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline Json path_values(std::initializer_list<const char*> globs) {
  Json out = Json::array();
  for (auto g : globs) out.push_back({{"path", g}});
  return out;
}

inline std::vector<Json> values_of(const Json& array) { return {array.begin(), array.end()}; }

class FacilityHarness {
 public:
  using Registrar = std::function<void(App&, const Paths&)>;

  // `app_data`: the data folder where it is not the tree's own (a small disk).
  explicit FacilityHarness(Registrar registrar = {}, fs::path app_data = {}) {
    paths_.home = tree_.root() / "home";
    paths_.app_data = app_data.empty() ? tree_.root() / "data" : std::move(app_data);
    paths_.app_local_data = tree_.root() / "local";
    paths_.app_config = tree_.root() / "config";
    paths_.app_log = tree_.root() / "logs";
    paths_.resource = tree_.root() / "resources";
    paths_.temp = tree_.root() / "tmp";
    paths_.runtime = tree_.root() / "run";
    for (const auto* p : {&paths_.home, &paths_.app_data, &paths_.app_local_data, &paths_.temp})
      fs::create_directories(*p);

    auto backend = std::make_unique<HeadlessBackend>();
    backend_ = backend.get();
    app_ = std::make_unique<App>(std::move(backend), paths_);
    app_->stores().set_use_keyring(false);
    app_->set_access_check([this](const std::string& key, const std::string&, const std::string&) {
      std::lock_guard lk(mutex_);
      auto it = scopes_.find(key);
      return std::optional<GrantedScopes>(it == scopes_.end() ? GrantedScopes{} : it->second);
    });
    if (registrar) registrar(*app_, paths_);
    else facilities::register_facilities(*app_);
    loop_ = std::thread([this] { exit_code_ = app_->run(); });
    backend_->wait_until_running();
  }

  ~FacilityHarness() { stop(); }

  // Ends the loop (the application's exit work runs) and keeps the App for inspection.
  void stop() {
    if (!loop_.joinable()) return;
    app_->exit(0);
    loop_.join();
  }

  void grant(const std::string& key, GrantedScopes scopes) {
    std::lock_guard lk(mutex_);
    scopes_[key] = std::move(scopes);
  }

  std::shared_ptr<Window> open_window(const std::string& label, WindowOptions options = {}) {
    options.label = label;
    std::shared_ptr<Window> w;
    app_->run_on_main([&] { w = app_->create_window(options); });
    return w;
  }

  // A window and the page in it.
  TestPage page(const std::string& label) {
    if (!app_->get_window(label)) open_window(label);
    return TestPage(*app_, label);
  }

  // A new registry over the same folders: what a later start would read from disk.
  std::optional<Json> on_disk(const std::string& file, const std::string& key) const {
    StoreRegistry fresh(paths_);
    fresh.set_use_keyring(false);
    auto store = fresh.open(file);
    if (!store) return std::nullopt;
    return (*store)->get(key);
  }

  App& app() { return *app_; }
  HeadlessBackend& backend() { return *backend_; }
  const Paths& paths() const { return paths_; }
  const fs::path& root() const { return tree_.root(); }

 private:
  TempTree tree_;
  Paths paths_;
  HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
  std::thread loop_;
  int exit_code_ = 0;
  std::mutex mutex_;
  std::map<std::string, GrantedScopes> scopes_;
};

}  // namespace kestro::shell::testing
