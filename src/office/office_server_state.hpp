// What every route of the office server gets, copied into each request: the
// application handle (for the office store), the shared office state and the
// chat proxy's settings.
#pragma once

#include <memory>

#include "core/office_state.hpp"
#include "office/office_settings.hpp"
#include "shell/app.hpp"

namespace kestro::office {

struct OfficeServerState {
  shell::App* app = nullptr;
  std::shared_ptr<core::OfficeStateHolder> holder;
  ChatProxySettings chat;
};

}  // namespace kestro::office
