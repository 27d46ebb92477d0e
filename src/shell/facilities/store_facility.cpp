#include "shell/facilities/store_facility.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <optional>
#include <tuple>

#include "shell/facilities/facility_kit.hpp"
#include "shell/store.hpp"
#include "util/repeated_failure.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace kestro::shell::facilities {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Saves a store once changes have stopped for `delay`. One wait or save runs
// at a time; a change while it waits moves the end of its wait, and a change
// while it saves is saved after another wait. A save that fails leaves the
// page's change owed to the file: it is tried again after a pause that grows,
// until it lands, so a later kill does not lose what the page was told was set.
class AutoSave : public std::enable_shared_from_this<AutoSave> {
 public:
  AutoSave(util::Runtime& runtime, std::shared_ptr<Store> store, std::chrono::milliseconds delay, StoreSaveRetry retry)
      : runtime_(runtime), store_(std::move(store)), delay_(delay), retry_(retry) {}

  void changed() {
    {
      std::lock_guard lk(mutex_);
      last_change_ = Clock::now();
      ++changes_;
      if (running_) return;
      running_ = true;
    }
    runtime_.spawn(wait_then_save(shared_from_this(), std::chrono::milliseconds(0)));
  }

 private:
  static asio::awaitable<void> wait_then_save(std::shared_ptr<AutoSave> self, std::chrono::milliseconds pause) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (pause.count() > 0) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::uint64_t saving = 0;
    for (;;) {
      Clock::time_point due;
      {
        std::lock_guard lk(self->mutex_);
        due = self->last_change_ + self->delay_;
        saving = self->changes_;
      }
      if (Clock::now() >= due) break;
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The write itself waits on the disk: the blocking pool's work.
    asio::post(self->runtime_.blocking_pool(), [self, saving] { self->save(saving); });
  }

  void save(std::uint64_t saving) {
    auto saved = store_->flush();
    const std::string file = store_->file().string();
    std::chrono::milliseconds pause{0};
    {
      std::lock_guard lk(mutex_);
      if (!saved) {
        // Logged once; the tries that follow are counted.
        if (failures_.failed()) spdlog::error("failed to save {}: {}; tried again until it is saved", file, saved.error());
        pause_ = pause_.count() == 0 ? retry_.first : std::min(pause_ * 2, retry_.longest);
        pause = pause_;
      } else {
        if (auto report = failures_.succeeded()) spdlog::info("saved {} after {} failed tries", file, report->count);
        pause_ = std::chrono::milliseconds(0);
        if (changes_ == saving) {
          running_ = false;
          return;
        }
      }
    }
    runtime_.spawn(wait_then_save(shared_from_this(), pause));
  }

  util::Runtime& runtime_;
  std::shared_ptr<Store> store_;
  std::chrono::milliseconds delay_;
  StoreSaveRetry retry_;
  std::mutex mutex_;
  Clock::time_point last_change_;
  std::uint64_t changes_ = 0;
  bool running_ = false;
  util::RepeatedFailure failures_;  // for the log
  std::chrono::milliseconds pause_{0};  // before the next try; none while saves succeed
};

struct StoreHandle {
  fs::path file;
  std::shared_ptr<Store> store;
  Json defaults = Json::object();
  std::shared_ptr<AutoSave> autosave;  // null: saved only on request and on exit

  void changed() const {
    if (autosave) autosave->changed();
  }
  // The store as this handle shows it: its defaults under the file's values.
  Json view() const {
    Json all = defaults;
    const Json stored = store->entries();
    for (auto& [k, v] : stored.items()) all[k] = v;
    return all;
  }
  std::optional<Json> get(const std::string& key) const {
    if (auto v = store->get(key)) return v;
    if (auto it = defaults.find(key); it != defaults.end()) return *it;
    return std::nullopt;
  }
};

struct StoreState {
  PageResources<StoreHandle> handles;
};

// A page names its store file relative to the application data folder. The
// name must stay inside that folder: the files are written with the user's
// rights, so a page must not be able to place or replace one anywhere else.
std::expected<fs::path, std::string> store_file(App& app, const std::string& path) {
  const fs::path base = normal_path(app.paths().app_data);
  const fs::path file = app.stores().file_of((base / path).string());
  auto rel = file.lexically_relative(base);
  if (path.empty() || rel.empty() || *rel.begin() == ".." || rel == ".")
    return std::unexpected("store path must name a file inside the application data folder: " + path);
  return file;
}

std::expected<std::optional<std::chrono::milliseconds>, std::string> autosave_option(const CommandArgs& args,
                                                                                      const Json& options) {
  const Json* v = util::find_member(options, "autoSave");
  if (!v || v->is_null()) return default_store_autosave;
  if (v->is_boolean()) return v->get<bool>() ? std::optional(default_store_autosave) : std::nullopt;
  if (v->is_number_unsigned()) return std::chrono::milliseconds(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::chrono::milliseconds(v->get<std::int64_t>());
  return std::unexpected(args.invalid("options", "autoSave: " + util::invalid_type_text(*v, "a boolean or a number of milliseconds")));
}

}  // namespace

void register_store_facility(App& app) {
  auto state = std::make_shared<StoreState>();
  const auto handle_of = [state](const FacilityCall& call) -> std::expected<std::shared_ptr<StoreHandle>, std::string> {
    KESTRO_TRY(rid, resource_id(call.args));
    auto h = state->handles.get(call.label, rid);
    if (!h) return std::unexpected(invalid_resource_id(rid));
    return h;
  };

  // Opening reads the disk and may wait a bounded time for the keyring that
  // holds the store's key: on the blocking pool, like saving.
  app.facilities().add(facility_key("store", "load"), [state](FacilityCall& call) {
    auto args = [&]() -> std::expected<std::tuple<fs::path, Json, std::optional<std::chrono::milliseconds>>, std::string> {
      KESTRO_TRY(path, call.args.path("path"));
      Json options = call.args.raw().value("options", Json::object());
      if (options.is_null()) options = Json::object();
      if (!options.is_object()) return std::unexpected(call.args.invalid("options", util::invalid_type_text(options, "a map")));
      KESTRO_TRY(file, store_file(call.app, path));
      KESTRO_TRY(autosave, autosave_option(call.args, options));
      return std::tuple{std::move(file), std::move(options), autosave};
    }();
    if (!args) {
      call.responder.reject(args.error());
      return;
    }
    auto& [file, options, autosave] = *args;
    answer_blocking(call, [state, &app = call.app, label = call.label, file = std::move(file),
                           options = std::move(options), autosave = autosave]() -> Result {
      KESTRO_TRY(store, app.stores().open(file.string(), platform::KeyWait::bounded));
      auto h = std::make_shared<StoreHandle>();
      h->file = file;
      h->store = store;
      if (const Json* d = util::find_member(options, "defaults"); d && d->is_object()) h->defaults = *d;
      if (autosave) h->autosave = std::make_shared<AutoSave>(app.runtime(), store, *autosave, app.stores().save_retry());
      return Json(state->handles.add(label, h));
    });
  });

  add_sync(app, "store", "get_store", [state](FacilityCall& call) -> Result {
    KESTRO_TRY(path, call.args.path("path"));
    KESTRO_TRY(file, store_file(call.app, path));
    auto rid = state->handles.find(call.label, [&](const StoreHandle& h) { return h.file == file; });
    return rid ? Json(*rid) : Json(nullptr);
  });

  add_sync(app, "store", "set", [handle_of](FacilityCall& call) -> Result {
    KESTRO_TRY(h, handle_of(call));
    KESTRO_TRY(key, call.args.text("key"));
    KESTRO_TRY(value, call.args.any("value"));
    h->store->set(key, std::move(value));
    h->changed();
    return Json(nullptr);
  });

  add_sync(app, "store", "get", [handle_of](FacilityCall& call) -> Result {
    KESTRO_TRY(h, handle_of(call));
    KESTRO_TRY(key, call.args.text("key"));
    auto v = h->get(key);
    return Json::array({v ? *v : Json(nullptr), v.has_value()});
  });

  add_sync(app, "store", "has", [handle_of](FacilityCall& call) -> Result {
    KESTRO_TRY(h, handle_of(call));
    KESTRO_TRY(key, call.args.text("key"));
    return Json(h->get(key).has_value());
  });

  add_sync(app, "store", "delete", [handle_of](FacilityCall& call) -> Result {
    KESTRO_TRY(h, handle_of(call));
    KESTRO_TRY(key, call.args.text("key"));
    bool erased = h->store->erase(key);
    if (erased) h->changed();
    return Json(erased);
  });

  add_sync(app, "store", "clear", [handle_of](FacilityCall& call) -> Result {
    KESTRO_TRY(h, handle_of(call));
    h->store->clear();
    h->changed();
    return Json(nullptr);
  });

  // The handle's defaults are never part of the file, so emptying the file's
  // values is what brings them back.
  add_sync(app, "store", "reset", [handle_of](FacilityCall& call) -> Result {
    KESTRO_TRY(h, handle_of(call));
    h->store->clear();
    h->changed();
    return Json(nullptr);
  });

  add_sync(app, "store", "keys", [handle_of](FacilityCall& call) -> Result {
    KESTRO_TRY(h, handle_of(call));
    Json out = Json::array();
    const Json all = h->view();
    for (auto& [k, v] : all.items()) out.push_back(k);
    return out;
  });

  add_sync(app, "store", "values", [handle_of](FacilityCall& call) -> Result {
    KESTRO_TRY(h, handle_of(call));
    Json out = Json::array();
    const Json all = h->view();
    for (auto& [k, v] : all.items()) out.push_back(v);
    return out;
  });

  add_sync(app, "store", "entries", [handle_of](FacilityCall& call) -> Result {
    KESTRO_TRY(h, handle_of(call));
    Json out = Json::array();
    const Json all = h->view();
    for (auto& [k, v] : all.items()) out.push_back(Json::array({k, v}));
    return out;
  });

  add_sync(app, "store", "length", [handle_of](FacilityCall& call) -> Result {
    KESTRO_TRY(h, handle_of(call));
    return Json(h->view().size());
  });

  // Saving and reloading touch the disk: off the main thread.
  app.facilities().add(facility_key("store", "save"), [handle_of](FacilityCall& call) {
    auto h = handle_of(call);
    if (!h) {
      call.responder.reject(h.error());
      return;
    }
    answer_blocking(call, [h = *h]() -> Result {
      KESTRO_TRY_VOID(h->store->save());
      return Json(nullptr);
    });
  });

  app.facilities().add(facility_key("store", "reload"), [handle_of](FacilityCall& call) {
    auto h = handle_of(call);
    if (!h) {
      call.responder.reject(h.error());
      return;
    }
    answer_blocking(call, [h = *h]() -> Result {
      KESTRO_TRY_VOID(h->store->reload());
      return Json(nullptr);
    });
  });
}

}  // namespace kestro::shell::facilities
