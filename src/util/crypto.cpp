/*
 * Wraps OpenSSL for AES-256-GCM, digests, keyed digests and Ed25519 verification, and adds Base64
 * and hex conversion. The functions keep no state between calls and carry raw bytes in strings.
 * aes_gcm_seal and aes_gcm_open share one layout, nonce then ciphertext then tag, so a change to
 * it must be made in both or sealed data no longer opens.
 */
#include "util/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "util/file_io.hpp"
#include "util/uuid.hpp"

namespace kestro::util {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// The writable overload serves output buffers: OpenSSL writes through the bare pointer, so the
// string must have its full size beforehand.
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Also gives -1 for "=", which makes base64_decode refuse padding anywhere but at the end.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> aes_gcm_seal(std::string_view key, std::string_view plain,
                                                     std::string_view aad) {
  if (key.size() != aes_key_bytes) return std::unexpected(std::string("wrong key length"));
  // A fresh nonce for each call: GCM loses both secrecy and authenticity when one key meets the
  // same nonce twice. It travels in front of the ciphertext, since opening needs it and it is not
  // secret.
  std::string nonce = random_bytes(gcm_nonce_bytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out = nonce;
  // GCM adds no block padding, so the ciphertext is exactly as long as the plaintext and the tag's
  // place is known in advance.
  out.resize(gcm_nonce_bytes + plain.size() + gcm_tag_bytes);
  int len = 0;
  // The order is fixed: key and nonce, then the associated data (a null output marks it as
  // authenticated but not encrypted), then the plaintext. The tag can be read only after the final
  // step. No nonce length is set, so OpenSSL's GCM default of 12 bytes applies and gcm_nonce_bytes
  // has to agree with it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), u8(out) + gcm_nonce_bytes, &len, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u8(out) + gcm_nonce_bytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, gcm_tag_bytes,
                          u8(out) + gcm_nonce_bytes + plain.size()) != 1)
    return std::unexpected(std::string("encryption failed"));
  return out;
}

// Succeeds only with the same key and the same `aad` as the sealing; the associated data is not
// part of the sealed bytes, so the caller must supply it again.
std::expected<std::string, std::string> aes_gcm_open(std::string_view key, std::string_view sealed,
                                                     std::string_view aad) {
  if (key.size() != aes_key_bytes) return std::unexpected(std::string("wrong key length"));
  // Exactly nonce plus tag is accepted: that is a sealed empty text. The check also keeps the
  // subtractions below from wrapping round.
  if (sealed.size() < gcm_nonce_bytes + gcm_tag_bytes) return std::unexpected(std::string("sealed data too short"));
  auto nonce = sealed.substr(0, gcm_nonce_bytes);
  auto body = sealed.substr(gcm_nonce_bytes, sealed.size() - gcm_nonce_bytes - gcm_tag_bytes);
  // A copy, because the control call that sets the tag takes a pointer to writable memory.
  std::string tag(sealed.substr(sealed.size() - gcm_tag_bytes));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(body.size(), '\0');
  int len = 0;
  // The tag must be set before the final step, which compares it. Until that step succeeds `plain`
  // holds unauthenticated bytes, so it is returned only after the whole chain has passed.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), u8(plain), &len, u8(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, gcm_tag_bytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), u8(plain) + len, &len) != 1)
    return std::unexpected(std::string("authentication failed: wrong key or damaged data"));
  return plain;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(u8(data), data.size(), u8(out));
  return out;
}

namespace {

// The buffer has room for the largest digest and is then cut to the length reported: 16 bytes for
// MD5, 20 for SHA-1.
std::string hmac(const EVP_MD* digest, std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  HMAC(digest, key.data(), static_cast<int>(key.size()), u8(data), data.size(), u8(out), &len);
  out.resize(len);
  return out;
}

}  // namespace

std::string hmac_md5(std::string_view key, std::string_view data) { return hmac(EVP_md5(), key, data); }

std::string hmac_sha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data); }

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in whole 3-byte groups below that.
  constexpr std::size_t piece = 3 * (1U << 28);
  // A piece is 805,306,368 bytes and encodes to 1,073,741,824 characters, which still fits an int.
  // Each piece but the last is a multiple of three bytes, so "=" can appear only at the very end.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const auto part = bytes.substr(at, piece);
    const std::size_t start = out.size();
    // Four characters for each started group of three: 5 bytes give 4 * (7 / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    out.resize(start + 4 * ((part.size() + 2) / 3));
    const int n = EVP_EncodeBlock(u8(out) + start, u8(part), static_cast<int>(part.size()));
    out.resize(start + static_cast<std::size_t>(n));
  }
  return out;
}

// Strict decoding: empty text, white space and missing padding are errors.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::unexpected(std::string("invalid Base64 length"));
  std::size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with('=')) padding = 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  // Six bits are collected per character and written out after each fourth. Resetting `bits` there
  // leaves only the last, incomplete group for the code after the loop.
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
    // "TQ==" leaves 1232 in `bits`: the low four bits are zero and 1232 >> 4 is 77, "M". "TR=="
    // leaves 1233 and is refused.
    if (bits & 0x0F) return std::unexpected(std::string("invalid Base64 padding"));
    out += static_cast<char>((bits >> 4) & 0xFF);
  } else if (padding == 1) {
    // "TWE=" leaves 79236: the low two bits are zero, and shifting by 10 and by 2 gives 77 and 97,
    // "Ma".
    if (bits & 0x03) return std::unexpected(std::string("invalid Base64 padding"));
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would index outside the table. Byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // A key or signature of the wrong length counts as a failed verification, not as a separate
  // error.
  if (public_key.size() != ed25519_public_key_bytes || signature.size() != ed25519_signature_bytes) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(public_key), public_key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes the message itself; that is also why the message is
  // passed in one call.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL may report an error as a negative number, which would
  // otherwise convert to true.
  return EVP_DigestVerify(ctx.get(), u8(signature), signature.size(), u8(message), message.size()) == 1;
}

std::string blake2b512(std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), u8(out), &len, EVP_blake2b512(), nullptr);
  out.resize(len);
  return out;
}

// Returns lower-case hex, 64 characters, whereas sha256 returns the 32 raw bytes.
std::expected<std::string, std::string> sha256_of_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // Closes the descriptor on every return below, including the error paths.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("SHA-256 unavailable"));
  // Read in 64 KiB pieces, so memory use does not grow with the file.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal may interrupt the read before it has delivered anything; it is simply repeated. Any
    // other error ends the function, so a partly read file yields no digest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace kestro::util
