// The setup step: runs once on the main thread before any window is shown.
// No step can keep the steps after it from running.
#pragma once

#include <memory>

#include "core/office_state.hpp"
#include "shell/app.hpp"

namespace kestro::app {

// The steps that need the store (its file made, start with the system, the
// device id). The store's key comes from the keyring, which is asked in the
// background and never waited for here: where it is not there at once, the
// steps run on the main thread once it is.
void setup_store_steps(shell::App& app);

void setup_app(shell::App& app, std::shared_ptr<core::OfficeStateHolder> office);

}  // namespace kestro::app
