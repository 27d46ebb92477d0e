/*
 * Builds script text by placing serialised JSON inside fixed JavaScript. Apart from two integers,
 * each value goes in through the JSON serialiser, so its quotes and backslashes stay inside a
 * literal.
 */
#include "shell/gtk/bootstrap_script.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "shell/gtk/bootstrap_js.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace kestro::shell::gtk {

using util::Json;

std::string bootstrap_source(const BootstrapConfig& config) {
  // Text that does not parse, or parses to something else such as [1], becomes {}, so the page
  // reads an object either way.
  Json page_settings = util::parse_json(config.settings).value_or(Json::object());
  if (!page_settings.is_object()) page_settings = Json::object();
  Json settings = {{"label", config.label},     {"token", config.token},       {"origins", config.origins},
                   {"handler", config.handler}, {"settings", page_settings}};
  std::string out(bootstrap_js);
  out += "(";
  out += util::to_json_text(settings);
  out += ");\n";
  return out;
}

std::string delivery_script(const EventDelivery& delivery, const std::vector<std::string>& origins) {
  std::string out = "(function(){var i=window.__KESTRO_INTERNALS__;if(i&&";
  out += util::to_json_text(Json(origins));
  out += ".includes(location.origin))i.deliver(";
  out += std::to_string(delivery.listener_id);
  out += ",";
  out += util::to_json_text(Json(delivery.event));
  out += ",JSON.parse(";
  // The payload is JSON text already and is quoted a second time here: {"a":1} travels as
  // "{\"a\":1}", and JSON.parse undoes the outer layer.
  out += util::to_json_text(Json(delivery.payload_json));
  out += "),";
  out += std::to_string(delivery.handler);
  out += ");})();";
  return out;
}

std::string new_view_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each round
    // continues at `filled`.
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
    else if (errno != EINTR) std::abort();  // no secure randomness: a guessable token is worse than no start
  }
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kestro::shell::gtk
