#include "platform/secret_key.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <optional>

#include "util/file_io.hpp"
#include "util/uuid.hpp"

namespace kestro::platform {
namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = {"ai.kestro.StoreKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string hex(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  if (s.size() != 64) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<std::string> keyring_lookup() {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", "store", nullptr);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  if (!value) return std::string();  // the keyring answered but holds no key yet
  std::string out(value);
  secret_password_free(value);
  return out;
}

bool keyring_store(const std::string& hex_key) {
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Kestro store key",
                                           hex_key.c_str(), nullptr, &error, "purpose", "store", nullptr);
  if (error) g_error_free(error);
  return ok;
}

}  // namespace

SecretKeySource::SecretKeySource(std::filesystem::path key_file, bool use_keyring)
    : key_file_(std::move(key_file)), use_keyring_(use_keyring) {}

bool SecretKeySource::keyring_configured() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

std::expected<std::string, std::string> SecretKeySource::get_or_create() const {
  // A key file left from an earlier start without a keyring stays the key:
  // the files it protects must remain readable.
  std::error_code ec;
  if (std::filesystem::exists(key_file_, ec)) {
    auto text = util::read_file(key_file_);
    if (!text) return std::unexpected("cannot read the store key file: " + text.error());
    auto key = unhex(*text);
    if (!key) return std::unexpected(std::string("the store key file is damaged"));
    return *key;
  }
  if (use_keyring_) {
    if (auto found = keyring_lookup()) {
      if (auto key = unhex(*found)) return *key;
      std::string fresh = util::random_bytes(32);
      if (keyring_store(hex(fresh))) return fresh;
    }
  }
  std::string fresh = util::random_bytes(32);
  std::filesystem::create_directories(key_file_.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + key_file_.parent_path().string() + ": " + ec.message());
  if (auto w = util::write_file_atomic(key_file_, hex(fresh) + "\n", util::FileSecrecy::secret); !w)
    return std::unexpected("cannot write the store key file: " + w.error());
  return fresh;
}

}  // namespace kestro::platform
