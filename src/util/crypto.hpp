// Cryptographic building blocks over OpenSSL.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestro::util {

inline constexpr std::size_t aes_key_bytes = 32;
inline constexpr std::size_t gcm_nonce_bytes = 12;
inline constexpr std::size_t gcm_tag_bytes = 16;

// AES-256-GCM. The sealed form is nonce || ciphertext || tag, with a fresh
// random nonce for every call; `aad` is authenticated but not stored.
std::expected<std::string, std::string> aes_gcm_seal(std::string_view key, std::string_view plain,
                                                     std::string_view aad);
std::expected<std::string, std::string> aes_gcm_open(std::string_view key, std::string_view sealed,
                                                     std::string_view aad);

std::string sha256(std::string_view data);
std::string hmac_md5(std::string_view key, std::string_view data);
std::string to_hex(std::string_view bytes);

}  // namespace kestro::util
