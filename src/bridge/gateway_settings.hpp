// The bridge's only view of the gateway's configuration file: the gateway's
// port, the webhook secret and the access token. Nothing is cached; every use
// reads the file again, so an edit takes effect at the next message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::bridge {

// <profile>/.dezavavi/dezavavi.json, or "无法获取用户主目录".
std::expected<std::filesystem::path, std::string> dezavavi_config_path();

// `gateway.port` as a plain non-negative integer, its low 16 bits; 18789 on
// any failure. Silent.
std::uint16_t read_gateway_port();

// `webhook.secret` when it is a text (the empty text too); the built-in
// default secret on any failure. Silent.
std::string read_webhook_secret();

// `gateway.auth.token` when it is a text, else none; no file is none too.
// Fails with "无法获取用户主目录", or with the bare text of the read or the
// parse error: the pages should see why their connection has no token.
std::expected<std::optional<std::string>, std::string> get_gateway_token();

}  // namespace kestro::bridge
