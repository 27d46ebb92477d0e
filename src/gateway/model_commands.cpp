/*
 * Coroutine commands that run models-manager operations and hand their results to the caller.
 * new_models_manager fills the provider map in AppState: it loads first and takes the lock just to
 * install the result. The others go through with_models, which awaits the lock, runs the operation
 * on the blocking pool and releases the lock on return. Their lambdas capture by reference, which
 * holds because the command's frame stays alive, suspended, until the operation is done.
 */
#include "gateway/model_commands.hpp"

#include "gateway/models_manager.hpp"
#include "shell/app.hpp"

namespace kestro::gateway {
namespace {

// Runs `op` on AppState's provider map while holding the lock; the lock is
// let go when this returns, before the caller answers.
template <class Op>
asio::awaitable<std::invoke_result_t<Op&, ProviderMap&>> with_models(shell::App& app, core::SharedAppState& state,
                                                                     Op op) {
  // guard lives in this coroutine's frame, so the lock stays held across the co_await below while
  // a pool thread works on the map. Ending its scope sooner would let another command change the
  // map during op.
  auto guard = co_await state.lock();
  ProviderMap& models = guard->models;
  co_return co_await app.runtime().run_blocking([&] { return op(models); });
}

}  // namespace

asio::awaitable<void> new_models_manager(shell::App& app, core::SharedAppState& state) {
  // The loader gets a scratch map because AppState's own map may not be touched without the lock.
  // Whatever it leaves in scratch is discarded; only the returned map goes on.
  auto loaded = co_await app.runtime().run_blocking([&] {
    ProviderMap scratch;
    return init_models_manager(scratch, app);
  });
  ProviderMap kept = loaded ? std::move(*loaded) : ProviderMap{};
  auto guard = co_await state.lock();
  // This replaces the map and does not merge, so entries that were there before are gone
  // afterwards.
  guard->models = std::move(kept);
}

// provider is taken by value so that the coroutine frame owns it; a reference to a caller's
// temporary could dangle once the coroutine suspends. The commands below take their arguments the
// same way.
asio::awaitable<ModelList> get_custom_models(shell::App& app, core::SharedAppState& state, std::string provider) {
  co_return co_await with_models(app, state, [&](ProviderMap& m) { return custom_models_for_provider(m, app, provider); });
}

asio::awaitable<ModelList> add_custom_model(shell::App& app, core::SharedAppState& state, std::string provider,
                                            Model model) {
  co_return co_await with_models(app, state, [&](ProviderMap& m) {
    // model is moved out of the frame, so this lambda may run only once; a second call would pass
    // on a moved-from record.
    return insert_custom_model(m, app, provider, std::move(model));
  });
}

asio::awaitable<ModelList> update_custom_model(shell::App& app, core::SharedAppState& state, std::string provider,
                                               std::string model_id, Model model) {
  co_return co_await with_models(app, state, [&](ProviderMap& m) {
    return replace_custom_model(m, app, provider, model_id, std::move(model));
  });
}

asio::awaitable<ModelList> remove_custom_model(shell::App& app, core::SharedAppState& state, std::string provider,
                                               std::string model_id) {
  co_return co_await with_models(app, state,
                                 [&](ProviderMap& m) { return delete_custom_model(m, app, provider, model_id); });
}

asio::awaitable<Done> switch_start_custom_model(shell::App& app, core::SharedAppState& state, std::string provider,
                                                bool status) {
  co_return co_await with_models(app, state,
                                 [&](ProviderMap& m) { return set_provider_switch(m, app, provider, status); });
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> sync_using_custom_models(
    shell::App& app, core::SharedAppState& state) {
  // The map parameter is unnamed because the answer comes from a new load of the local store, not
  // from AppState's copy. Going through with_models still matters: the lock keeps the other
  // commands from running their operations during the read.
  co_return co_await with_models(app, state, [&](ProviderMap&) -> std::expected<std::vector<std::string>, std::string> {
    auto loaded = load_local_models(app);
    if (!loaded) return std::unexpected(loaded.error());
    return enabled_provider_names(*loaded);
  });
}

asio::awaitable<Done> set_custom_model_config(shell::App& app, core::SharedAppState& state, std::string provider,
                                              ModelApiConfig config) {
  co_return co_await with_models(app, state, [&](ProviderMap& m) {
    return save_model_config(m, app, provider, std::move(config));
  });
}

asio::awaitable<Done> set_agent_default_model(shell::App& app, core::SharedAppState& state, std::string name) {
  co_return co_await with_models(app, state, [&](ProviderMap& m) { return set_current_model(m, app, name); });
}

asio::awaitable<std::expected<std::string, std::string>> get_custom_models_info(shell::App& app,
                                                                                core::SharedAppState& state,
                                                                                std::string provider) {
  // The result has two layers: an error means the load failed, while an empty optional means the
  // load worked but has no such provider. The second case is a success and ends as the text null.
  auto record = co_await with_models(
      app, state, [&](ProviderMap&) -> std::expected<std::optional<ModelApiConfig>, std::string> {
        auto loaded = load_local_models(app);
        if (!loaded) return std::unexpected(loaded.error());
        auto it = loaded->find(provider);
        if (it == loaded->end()) return std::optional<ModelApiConfig>{};
        // loaded is local to this lambda, so the record can be moved out of it without changing
        // AppState.
        return std::optional<ModelApiConfig>{std::move(it->second)};
      });
  if (!record) co_return std::unexpected(record.error());
  co_return command_result_to_json(std::move(*record));
}

asio::awaitable<std::expected<std::string, std::string>> get_agent_default_model(shell::App& app,
                                                                                 core::SharedAppState& state) {
  auto record = co_await with_models(app, state, [&](ProviderMap&) { return load_agent_default_model(app); });
  if (!record) co_return std::unexpected(record.error());
  co_return command_result_to_json(std::move(*record));
}

}  // namespace kestro::gateway
