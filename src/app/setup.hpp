// The setup step: runs once on the main thread before any window is shown.
// No step can keep the steps after it from running.
#pragma once

#include <memory>

#include "core/office_state.hpp"
#include "shell/app.hpp"

namespace kestro::app {

void setup_app(shell::App& app, std::shared_ptr<core::OfficeStateHolder> office);

}  // namespace kestro::app
