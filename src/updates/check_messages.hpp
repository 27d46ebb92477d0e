// The user's message for a failed update check, chosen from words in the
// updater's error text (tested byte for byte, in this order): a manifest
// that is no JSON, the network, a server that is not there, the transfer
// library, or else the text itself.
#pragma once

#include <string>
#include <string_view>

namespace kestro::updates {

std::string check_failure_message(std::string_view error_text);

}  // namespace kestro::updates
