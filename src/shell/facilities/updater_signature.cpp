/*
 * Checks data against an Ed25519 signature and the configured public key. Key and signature are
 * each Base64 around a small text file, whose second line is Base64 again and holds an algorithm
 * mark, a key id and the key or signature bytes. verify_update_signature parses both, compares the
 * key ids and then verifies twice: the signature over the data, and the global signature over the
 * first signature and the trusted comment. Each failure comes back as a text.
 */
#include "shell/facilities/updater_signature.hpp"

#include <array>
#include <vector>

#include "util/crypto.hpp"

namespace kestro::shell::facilities {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t key_id_bytes = 8;
// An Ed25519 key has 32 bytes and a signature 64, so the decoded lines must be 2 + 8 + 32 = 42 and
// 2 + 8 + 64 = 74 bytes long.
constexpr std::size_t key_line_bytes = 2 + key_id_bytes + util::ed25519_public_key_bytes;
constexpr std::size_t signature_line_bytes = 2 + key_id_bytes + util::ed25519_signature_bytes;

// The lines of a small text file; one final line feed is allowed, and a
// carriage return before a line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Only one line feed is dropped: "a\nb\n" gives two lines, but "a\nb\n\n" gives a third, empty
  // one, which the callers' line counts then refuse. The returned views point into the text, so it
  // must outlive them.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    // Without a further line feed the position is npos and substr takes the rest, so the last line
    // is added before the return. An empty text gives one empty line.
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// An id of the bytes 0A 01 02 03 04 05 06 07 is shown as 070605040302010A.
std::string key_id_text(std::string_view id) {
  // Shown the way key files name it: the little-endian number in upper-case hex.
  std::string reversed(id.rbegin(), id.rend());
  std::string hex = util::to_hex(reversed);
  for (char& c : hex) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  return hex;
}

}  // namespace

std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view setting) {
  if (setting.empty()) return std::unexpected(std::string("no update public key is configured"));
  auto file = util::base64_decode(setting);
  if (!file) return std::unexpected("invalid update public key: " + file.error());
  auto lines = lines_of(*file);
  // The count is tested first, so the index after it is within range.
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
    return std::unexpected(std::string("invalid update public key: not a two-line key file"));
  auto raw = util::base64_decode(lines[1]);
  if (!raw) return std::unexpected("invalid update public key: " + raw.error());
  if (raw->size() != key_line_bytes)
    return std::unexpected("invalid update public key: " + std::to_string(raw->size()) + " bytes instead of " +
                           std::to_string(key_line_bytes));
  // Only "Ed" is accepted for a key, though a signature may say "Ed" or "ED"; the same key
  // verifies both. The length check above makes the fixed cuts below stay in range.
  if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("invalid update public key: unknown algorithm"));
  return UpdatePublicKey{raw->substr(2, key_id_bytes), raw->substr(2 + key_id_bytes)};
}

std::expected<UpdateSignature, std::string> parse_update_signature(std::string_view text) {
  auto file = util::base64_decode(text);
  if (!file) return std::unexpected("invalid update signature: " + file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return std::unexpected(std::string("invalid update signature: not a four-line signature file"));
  auto raw = util::base64_decode(lines[1]);
  if (!raw) return std::unexpected("invalid update signature: " + raw.error());
  if (raw->size() != signature_line_bytes)
    return std::unexpected("invalid update signature: " + std::to_string(raw->size()) + " bytes instead of " +
                           std::to_string(signature_line_bytes));
  UpdateSignature sig;
  const std::string algorithm = raw->substr(0, 2);
  // The case of the second letter matters: "ED" means the BLAKE2b-512 digest of the data was
  // signed, "Ed" the data itself.
  if (algorithm == "ED") sig.prehashed = true;
  else if (algorithm != "Ed") return std::unexpected(std::string("invalid update signature: unknown algorithm"));
  sig.key_id = raw->substr(2, key_id_bytes);
  sig.signature = raw->substr(2 + key_id_bytes);
  // Kept without its prefix, because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = util::base64_decode(lines[3]);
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
  // A matching id proves nothing by itself, as anyone can write it into a file. The comparison
  // gives a clear message for a wrong key; the two verifications below decide.
  if (sig->key_id != key->key_id)
    return std::unexpected("the update was signed with key " + key_id_text(sig->key_id) + ", not with the configured key " +
                           key_id_text(key->key_id));
  // Held in a variable because the view passed to the verification points into it.
  const std::string digest = sig->prehashed ? util::blake2b512(data) : std::string();
  if (!util::ed25519_verify(key->key, sig->prehashed ? std::string_view(digest) : data, sig->signature))
    return std::unexpected(std::string("the update signature does not match the downloaded file"));
  // The signed message is the 64 signature bytes followed directly by the comment, which ties the
  // comment to this data. A changed comment fails here even when the data matches.
  if (!util::ed25519_verify(key->key, sig->signature + sig->trusted_comment, sig->global_signature))
    return std::unexpected(std::string("the trusted comment of the update signature does not verify"));
  return {};
}

}  // namespace kestro::shell::facilities
