/*
 * Reads and writes single keys of the application's store, opening it by file name on each call.
 * store_set must set the value before it saves, because save() takes no value itself.
 */
#include "core/store_access.hpp"

#include "shell/store.hpp"
#include "util/try.hpp"

namespace kestro::core {

std::expected<util::Json, std::string> store_get(shell::App& app, const std::string& key, util::Json fallback) {
  KESTRO_TRY(store, app.stores().open(store_file_name));
  if (auto value = store->get(key)) return std::move(*value);
  return fallback;
}

std::expected<void, std::string> store_set(shell::App& app, const std::string& key, util::Json value) {
  KESTRO_TRY(store, app.stores().open(store_file_name));
  store->set(key, std::move(value));
  return store->save();
}

}  // namespace kestro::core
