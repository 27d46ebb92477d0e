/*
 * Reads the updater's settings into its configuration and decides which addresses it may contact.
 * Loading checks only the shape of the settings: endpoints are stored as written, and
 * check_update_address has to be called for each address before it is used. Both address checks go
 * through parse_url and share one test for loopback hosts.
 */
#include "shell/facilities/updater_config.hpp"

#include "shell/facilities/url_scope.hpp"

namespace kestro::shell::facilities {
namespace {

UpdaterError config_error(std::string text) { return UpdaterError::make(UpdaterErrorKind::config, std::move(text)); }

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  // Digits and exactly three dots are required, so "127.1" and "127.0.0.1.example" are not
  // loopback.
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

bool is_loopback_address(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && is_loopback_host(parsed->host);
}

std::expected<void, UpdaterError> apply_updater_settings(UpdaterConfig& config, const util::OrderedJson& settings) {
  if (!settings.is_object()) return std::unexpected(config_error("the updater settings are not an object"));
  const util::OrderedJson* endpoints = util::find_member(settings, "endpoints");
  if (!endpoints || !endpoints->is_array()) return std::unexpected(config_error("the updater has no endpoints list"));
  // The list is replaced, not extended, so addresses set earlier do not survive.
  config.endpoints.clear();
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return std::unexpected(config_error("an updater endpoint is not a text"));
    config.endpoints.push_back(e.get<std::string>());
  }
  const util::OrderedJson* pubkey = util::find_member(settings, "pubkey");
  if (!pubkey || !pubkey->is_string()) return std::unexpected(config_error("the updater has no public key setting"));
  config.pubkey = pubkey->get<std::string>();
  // The install mode is optional: when it is missing or not a text, the value already in `config`
  // stays.
  if (const util::OrderedJson* windows = util::find_member(settings, "windows"); windows && windows->is_object())
    if (const util::OrderedJson* mode = util::find_member(*windows, "installMode"); mode && mode->is_string())
      config.install_mode = mode->get<std::string>();
  return {};
}

std::expected<void, UpdaterError> check_update_address(std::string_view what, std::string_view url,
                                                       bool allow_loopback_http) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(config_error(std::string(what) + " is no valid address: " + std::string(url)));
  if (parsed->scheme == "https") return {};
  // Plain http needs both the flag and a loopback host; https above passes for every host.
  if (parsed->scheme == "http" && allow_loopback_http && is_loopback_host(parsed->host)) return {};
  return std::unexpected(config_error(std::string(what) + " must be an https address: " + std::string(url)));
}

}  // namespace kestro::shell::facilities
