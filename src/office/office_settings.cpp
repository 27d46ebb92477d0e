/*
 * Builds the agent's chat URL from the loopback address and configured port.
 */
#include "office/office_settings.hpp"

namespace kestro::office {

std::string ChatProxySettings::agent_chat_url() const {
  return "http://127.0.0.1:" + std::to_string(agent_port) + "/api/console/chat";
}

}  // namespace kestro::office
