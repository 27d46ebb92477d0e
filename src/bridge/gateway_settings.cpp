/*
 * Reads the gateway port, webhook secret and gateway token from the JSON config file, which is
 * read anew on each call, so an edit shows at the next one. The port and the secret fall back to
 * defaults when the file or the value cannot be used; the token lookup reports a broken file as an
 * error, so its caller can tell that from a missing token.
 */
#include "bridge/gateway_settings.hpp"

#include <initializer_list>
#include <string_view>

#include "bridge/bridge_endpoints.hpp"
#include "build_settings.hpp"
#include "gateway/config_paths.hpp"
#include "util/file_io.hpp"
#include "util/json.hpp"
#include "util/record_reader.hpp"
#include "util/utf8.hpp"

namespace kestro::bridge {
namespace {

inline constexpr std::string_view not_utf8_text = "stream did not contain valid UTF-8";

// The whole document, or the bare text of what went wrong.
std::expected<util::Json, std::string> read_config_document(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(text.error());
  if (!util::is_valid_utf8(*text)) return std::unexpected(std::string(not_utf8_text));
  auto document = util::read_json(*text, util::ValueSpec::any());
  if (!document) return std::unexpected(document.error().message);
  return std::move(*document);
}

// Folds every failure into nullopt, for callers that have a default to use.
std::optional<util::Json> read_config_document() {
  auto path = dezavavi_config_path();
  if (!path) return std::nullopt;
  auto document = read_config_document(*path);
  if (!document) return std::nullopt;
  return std::move(*document);
}

// Descends through objects only: anything else on the way counts as absent.
const util::Json* lookup(const util::Json& document, std::initializer_list<std::string_view> keys) {
  // The result points into `document`, which must outlive it. For {"gateway", "port"} the loop
  // first steps to the gateway object, then to its port; null at either step ends the search.
  const util::Json* at = &document;
  for (auto key : keys) {
    at = util::find_member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

}  // namespace

std::expected<std::filesystem::path, std::string> dezavavi_config_path() { return gateway::dezavavi_config_path(); }

std::uint16_t read_gateway_port() {
  auto document = read_config_document();
  if (!document) return default_gateway_port;
  const util::Json* port = lookup(*document, {"gateway", "port"});
  // Only digits count: -1, 18790.0 or "18790" are not a port written plainly.
  if (!port || !port->is_number_unsigned()) return default_gateway_port;
  // Keeps the low 16 bits: 65616, which is 65536 + 80, gives 80.
  return static_cast<std::uint16_t>(port->get<std::uint64_t>() & 0xFFFF);
}

std::string read_webhook_secret() {
  std::string secret(build::default_webhook_secret);
  auto document = read_config_document();
  if (!document) return secret;
  const util::Json* value = lookup(*document, {"webhook", "secret"});
  if (value && value->is_string()) secret = value->get<std::string>();
  return secret;
}

std::expected<std::optional<std::string>, std::string> get_gateway_token() {
  auto path = dezavavi_config_path();
  if (!path) return std::unexpected(path.error());
  // No config file is a normal state, reported as no token rather than an error; a file that is
  // there but cannot be read or parsed fails below.
  if (!gateway::path_exists(*path)) return std::optional<std::string>();
  auto document = read_config_document(*path);
  if (!document) return std::unexpected(document.error());
  const util::Json* token = lookup(*document, {"gateway", "auth", "token"});
  if (!token || !token->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(token->get<std::string>());
}

}  // namespace kestro::bridge
