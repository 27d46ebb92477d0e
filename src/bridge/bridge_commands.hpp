// What the command table uses of the messaging bridge.
#pragma once

#include "bridge/bridge_endpoints.hpp"
#include "bridge/bridge_settings.hpp"
#include "bridge/callback_server.hpp"
#include "bridge/chat_completions.hpp"
#include "bridge/file_reading.hpp"
#include "bridge/gateway_settings.hpp"
#include "bridge/webhook_client.hpp"
