#include "shell/facilities/updater_signature.hpp"

#include <array>
#include <vector>

#include "util/crypto.hpp"

namespace kestro::shell::facilities {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t key_id_bytes = 8;
constexpr std::size_t key_line_bytes = 2 + key_id_bytes + util::ed25519_public_key_bytes;
constexpr std::size_t signature_line_bytes = 2 + key_id_bytes + util::ed25519_signature_bytes;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of a small text file; one final line feed is allowed, and a
// carriage return before a line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string key_id_text(std::string_view id) {
  // Shown the way key files name it: the little-endian number in upper-case hex.
  std::string reversed(id.rbegin(), id.rend());
  std::string hex = util::to_hex(reversed);
  for (char& c : hex) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  return hex;
}

}  // namespace

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::unexpected(std::string("invalid Base64 length"));
  std::size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with('=')) padding = 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int v = base64_value(text[i]);
    if (v < 0) return std::unexpected(std::string("invalid Base64 character"));
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
    }
  }
  // The last group: 2 characters carry one byte, 3 carry two; the bits
  // beyond them must be zero, so every byte string has one spelling.
  if (padding == 2) {
    if (bits & 0x0F) return std::unexpected(std::string("invalid Base64 padding"));
    out += static_cast<char>((bits >> 4) & 0xFF);
  } else if (padding == 1) {
    if (bits & 0x03) return std::unexpected(std::string("invalid Base64 padding"));
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view setting) {
  if (setting.empty()) return std::unexpected(std::string("no update public key is configured"));
  auto file = decode_base64_strict(setting);
  if (!file) return std::unexpected("invalid update public key: " + file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
    return std::unexpected(std::string("invalid update public key: not a two-line key file"));
  auto raw = decode_base64_strict(lines[1]);
  if (!raw) return std::unexpected("invalid update public key: " + raw.error());
  if (raw->size() != key_line_bytes)
    return std::unexpected("invalid update public key: " + std::to_string(raw->size()) + " bytes instead of " +
                           std::to_string(key_line_bytes));
  if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("invalid update public key: unknown algorithm"));
  return UpdatePublicKey{raw->substr(2, key_id_bytes), raw->substr(2 + key_id_bytes)};
}

std::expected<UpdateSignature, std::string> parse_update_signature(std::string_view text) {
  auto file = decode_base64_strict(text);
  if (!file) return std::unexpected("invalid update signature: " + file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return std::unexpected(std::string("invalid update signature: not a four-line signature file"));
  auto raw = decode_base64_strict(lines[1]);
  if (!raw) return std::unexpected("invalid update signature: " + raw.error());
  if (raw->size() != signature_line_bytes)
    return std::unexpected("invalid update signature: " + std::to_string(raw->size()) + " bytes instead of " +
                           std::to_string(signature_line_bytes));
  UpdateSignature sig;
  const std::string algorithm = raw->substr(0, 2);
  if (algorithm == "ED") sig.prehashed = true;
  else if (algorithm != "Ed") return std::unexpected(std::string("invalid update signature: unknown algorithm"));
  sig.key_id = raw->substr(2, key_id_bytes);
  sig.signature = raw->substr(2 + key_id_bytes);
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64_strict(lines[3]);
  if (!global) return std::unexpected("invalid update signature: global signature: " + global.error());
  if (global->size() != util::ed25519_signature_bytes)
    return std::unexpected(std::string("invalid update signature: global signature has the wrong length"));
  sig.global_signature = std::move(*global);
  return sig;
}

std::expected<void, std::string> verify_update_signature(std::string_view public_key_setting, std::string_view data,
                                                         std::string_view signature) {
  auto key = parse_update_public_key(public_key_setting);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_update_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  if (sig->key_id != key->key_id)
    return std::unexpected("the update was signed with key " + key_id_text(sig->key_id) + ", not with the configured key " +
                           key_id_text(key->key_id));
  const std::string digest = sig->prehashed ? util::blake2b512(data) : std::string();
  if (!util::ed25519_verify(key->key, sig->prehashed ? std::string_view(digest) : data, sig->signature))
    return std::unexpected(std::string("the update signature does not match the downloaded file"));
  if (!util::ed25519_verify(key->key, sig->signature + sig->trusted_comment, sig->global_signature))
    return std::unexpected(std::string("the trusted comment of the update signature does not verify"));
  return {};
}

}  // namespace kestro::shell::facilities
