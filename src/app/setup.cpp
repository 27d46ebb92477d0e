#include "app/setup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/app_timings.hpp"
#include "app/autostart.hpp"
#include "app/device_id.hpp"
#include "app/windows.hpp"
#include "core/store_access.hpp"
#include "office/office_server.hpp"
#include "shell/store.hpp"
#include "zoduz/startup.hpp"
#include "zoduz/zoduz_events.hpp"

namespace kestro::app {
namespace {

// The agent service comes up in the background; the start-up view follows it
// through its events, and a failure also lands on standard error.
void spawn_zoduz_startup(shell::App& app) {
  app.runtime().spawn([](shell::App& app) -> asio::awaitable<void> {
    auto started = co_await zoduz::start_zoduz(app);
    if (!started) std::fprintf(stderr, "启动 zoduz 失败: %s\n", started.error().c_str());
  }(app));
}

// The shared store exists from the first start on, so the pages and the
// application meet in one file.
void run_store_steps(shell::App& app, shell::Store& store) {
  if (auto saved = store.flush(); !saved) {
    spdlog::error("保存 store.json 失败: {}", saved.error());
  } else if (!std::filesystem::exists(store.file())) {
    if (auto first = store.save(); !first) spdlog::error("保存 store.json 失败: {}", first.error());
  }
  setup_autostart(app);
  setup_device_id(app);
}

}  // namespace

void setup_store_steps(shell::App& app) {
  // On the main thread only: the steps run once, whichever open brings the
  // store first.
  auto done = std::make_shared<bool>(false);
  const auto try_steps = [&app, done] {
    if (*done) return;
    if (auto store = app.stores().open(core::store_file_name)) {
      *done = true;
      run_store_steps(app, **store);
    }
  };
  try_steps();
  if (*done) return;
  // The steps run once the key is there, whoever's open brought it (a page's
  // load among them).
  app.stores().when_key_ready([&app, try_steps] { app.post_main(try_steps); });
  // The keyring is asked again while what kept the key away may pass by
  // itself (a daemon still starting, a bus not there yet, a prompt still
  // up); after a dismissed prompt or with a damaged key only a page's load
  // asks again. A store that opens only later with the key there all along
  // (its link's folder reached late) brings the steps too.
  app.runtime().spawn([](shell::App& app, auto try_steps) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = timings().store_retry_first;
    // The registry logs why, once.
    for (;;) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
      if (app.stores().open(core::store_file_name)) {
        app.post_main(try_steps);
        break;
      }
      if (!app.stores().key_comes_by_itself()) break;
      pause = std::min(pause * 2, timings().store_retry_longest);
    }
  }(app, try_steps));
}

void setup_app(shell::App& app, std::shared_ptr<core::OfficeStateHolder> office) {
  setup_store_steps(app);
  if (!open_login_panel(app)) spdlog::error("创建 login_panel 窗口失败");
  spawn_zoduz_startup(app);
  office::OfficeServerSettings office_settings;
  // A port that our office server cannot have is news for the start view.
  office_settings.on_not_serving = [&app](const std::string& notice) { zoduz::record_startup_notice(app, notice); };
  office::spawn_office_server(app, std::move(office), std::move(office_settings));
}

}  // namespace kestro::app
