#include "platform/keyring.hpp"

#include <libsecret/secret.h>

#include <cstdlib>

namespace kestro::platform {
namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = {"ai.kestro.StoreKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Only a bus on which nobody provides the service, and nothing can start
// one, means there is no keyring; any other failure (a daemon still starting,
// a time-out, no free descriptor) is one of this attempt.
KeyringAnswer failure(GError* error) {
  const bool absent = error->domain == G_DBUS_ERROR &&
                      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  KeyringAnswer answer{absent ? KeyringAnswer::Kind::absent : KeyringAnswer::Kind::unavailable, error->message};
  g_error_free(error);
  return answer;
}

class SecretServiceKeyring : public Keyring {
 public:
  SecretServiceKeyring() : cancellable_(g_cancellable_new()) {}
  ~SecretServiceKeyring() override { g_object_unref(cancellable_); }

  KeyringAnswer lookup() override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(key_schema(), cancellable_, &error, "purpose", "store", nullptr);
    if (error) return failure(error);
    if (!value) return {KeyringAnswer::Kind::nothing, {}};
    KeyringAnswer answer{KeyringAnswer::Kind::value, value};
    secret_password_free(value);
    return answer;
  }

  KeyringAnswer store(const std::string& value) override {
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Kestro store key",
                                                   value.c_str(), cancellable_, &error, "purpose", "store", nullptr);
    if (error) return failure(error);
    if (!ok) return {KeyringAnswer::Kind::unavailable, "the keyring did not keep the value"};
    return {KeyringAnswer::Kind::value, value};
  }

  void cancel() override { g_cancellable_cancel(cancellable_); }

 private:
  GCancellable* cancellable_;
};

}  // namespace

std::shared_ptr<Keyring> system_keyring() { return std::make_shared<SecretServiceKeyring>(); }

bool keyring_configured() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

}  // namespace kestro::platform
