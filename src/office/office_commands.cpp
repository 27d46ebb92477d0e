/*
 * Reads and writes the office status held in memory, and single keys of the office store file.
 * Status access goes through the holder's asynchronous lock, while store access opens the store by
 * name on each call and passes its errors back as text.
 */
#include "office/office_commands.hpp"

#include "office/office_settings.hpp"
#include "shell/store.hpp"

namespace kestro::office {

asio::awaitable<core::OfficeState> get_office_status(core::OfficeStateHolder& state) {
  // The lock is held while the record is copied, so the caller gets a consistent snapshot.
  auto status = co_await state.status.lock();
  co_return *status;
}

util::OrderedJson get_office_server_state(const core::OfficeStateHolder& holder) {
  const core::OfficeServing now = holder.server.get();
  util::OrderedJson out = util::OrderedJson::object();
  out["serving"] = now.serving;
  out["error"] = now.error ? util::OrderedJson(*now.error) : util::OrderedJson(nullptr);
  return out;
}

asio::awaitable<void> set_office_status(core::OfficeStateHolder& stateHolder, std::string state, std::string detail) {
  auto status = co_await stateHolder.status.lock();
  status->state = std::move(state);
  status->detail = std::move(detail);
  // Stamped under the same lock as both texts, so no reader holding it sees new texts with an old
  // time.
  status->updated_at = core::office_time_stamp();
}

std::expected<util::Json, std::string> get_office_store(shell::App& app, const std::string& key) {
  auto store = app.stores().open(std::string(office_store_file));
  if (!store) return std::unexpected(store.error());
  return (*store)->get(key).value_or(util::Json(nullptr));
}

std::expected<void, std::string> set_office_store(shell::App& app, const std::string& key, util::Json value) {
  auto store = app.stores().open(std::string(office_store_file));
  if (!store) return std::unexpected(store.error());
  (*store)->set(key, std::move(value));
  return (*store)->save();
}

}  // namespace kestro::office
