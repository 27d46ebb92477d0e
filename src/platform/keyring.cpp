#include "platform/keyring.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

#include <expected>
#include <memory>
#include <optional>

namespace kestro::platform {
namespace {

using Kind = KeyringAnswer::Kind;

constexpr const char* secret_service_name = "org.freedesktop.secrets";

const SecretSchema* key_schema() {
  static const SecretSchema schema = {"ai.kestro.StoreKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// A bus on which nobody provides the service, and nothing can start one,
// means there is no keyring; a locked one says so; any other failure (a
// daemon still starting, a time-out, no free descriptor) is one of this
// attempt.
KeyringAnswer failure(GError* raw, const std::string& doing) {
  Error error(raw);
  Kind kind = Kind::unavailable;
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    kind = Kind::absent;
  else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
    kind = Kind::locked;
  return {kind, doing + ": " + error->message};
}

GHashTable* key_attributes() {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("purpose"), const_cast<char*>("store"));
  return attributes;
}

// Whether `name` is owned on the bus, or may be started on request.
std::expected<bool, KeyringAnswer> name_reachable(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) return std::unexpected(failure(error, "cannot ask the session bus for the secret service"));
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (has_owner) return true;
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!names) return std::unexpected(failure(error, "cannot ask the session bus for the secret service"));
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  bool found = false;
  const gchar* one = nullptr;
  while (!found && g_variant_iter_next(iter, "&s", &one)) found = g_strcmp0(one, name) == 0;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

// Where GLib knows of no session bus (no address given, no socket at
// $XDG_RUNTIME_DIR/bus) it starts one through the X display: a child whose
// pipes are open, without close-on-exec, while another thread may exec, and
// a new bus that holds no keyring. That is no bus to ask.
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A service of our own for each call: a daemon that went and came back is
// met afresh, and a call left running keeps what it uses.
std::expected<Ref<SecretService>, KeyringAnswer> connect() {
  if (!session_bus_known())
    return std::unexpected(
        KeyringAnswer{Kind::absent, "no session bus: none is given and none listens at $XDG_RUNTIME_DIR/bus"});
  GError* error = nullptr;
  Ref<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    Error lost(error);
    return std::unexpected(KeyringAnswer{Kind::absent, std::string("no session bus: ") + lost->message});
  }
  // The bus going away ends our use of the keyring, not the application.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  auto reachable = name_reachable(bus.get(), secret_service_name);
  if (!reachable) return std::unexpected(reachable.error());
  if (!*reachable)
    return std::unexpected(KeyringAnswer{Kind::absent, "no secret service on the session bus, and none can be started"});
  Ref<SecretService> service(secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr,
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr, &error));
  if (!service) return std::unexpected(failure(error, "cannot reach the secret service"));
  return service;
}

bool any_collection_locked(SecretService* service) {
  GList* collections = secret_service_get_collections(service);
  bool locked = false;
  for (GList* c = collections; c; c = c->next) locked = locked || secret_collection_get_locked(SECRET_COLLECTION(c->data));
  g_list_free_full(collections, g_object_unref);
  return locked;
}

class SecretServiceKeyring : public Keyring {
 public:
  KeyringAnswer lookup() override {
    auto service = connect();
    if (!service) return service.error();
    GError* error = nullptr;
    GHashTable* attributes = key_attributes();
    GList* items = secret_service_search_sync(
        service->get(), key_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) return failure(error, "cannot search the keyring");
    std::optional<KeyringAnswer> answer;
    bool locked = false;
    for (GList* i = items; i && !answer; i = i->next) {
      SecretItem* item = SECRET_ITEM(i->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      if (SecretValue* value = secret_item_get_secret(item)) {
        const gchar* text = secret_value_get_text(value);
        answer = KeyringAnswer{Kind::value, text ? text : ""};
        secret_value_unref(value);
      }
    }
    const bool any_items = items != nullptr;
    g_list_free_full(items, g_object_unref);
    if (answer) return *answer;
    if (locked) return {Kind::locked, "the keyring that holds the store key is locked"};
    // A collection locked since its daemon started hides its items.
    if (any_collection_locked(service->get())) return {Kind::locked, "the keyring is locked and may hold the store key"};
    if (any_items) return {Kind::unavailable, "the keyring did not give the store key it holds"};
    return {Kind::gone, "the keyring holds no store key"};
  }

  KeyringAnswer store(const std::string& value) override {
    auto service = connect();
    if (!service) return service.error();
    GError* error = nullptr;
    GHashTable* attributes = key_attributes();
    SecretValue* secret = secret_value_new(value.c_str(), -1, "text/plain");
    const gboolean ok = secret_service_store_sync(service->get(), key_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                  "Kestro store key", secret, nullptr, &error);
    secret_value_unref(secret);
    g_hash_table_unref(attributes);
    if (error) return failure(error, "cannot keep the store key in the keyring");
    if (!ok) return {Kind::unavailable, "the keyring did not keep the store key"};
    return {Kind::value, value};
  }

  KeyringAnswer unlock() override {
    auto service = connect();
    if (!service) return service.error();
    GError* error = nullptr;
    Ref<SecretCollection> collection(secret_collection_for_alias_sync(service->get(), SECRET_COLLECTION_DEFAULT,
                                                                      SECRET_COLLECTION_NONE, nullptr, &error));
    if (error) return failure(error, "cannot find the keyring's default collection");
    if (!collection) return {Kind::unavailable, "the keyring has no default collection to unlock"};
    GList objects{collection.get(), nullptr, nullptr};
    GList* unlocked = nullptr;
    secret_service_unlock_sync(service->get(), &objects, nullptr, &unlocked, &error);
    const bool done = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    if (error) return failure(error, "cannot unlock the keyring");
    if (!done) return {Kind::locked, "the keyring was not unlocked"};
    return {Kind::value, {}};
  }
};

}  // namespace

std::shared_ptr<Keyring> system_keyring() { return std::make_shared<SecretServiceKeyring>(); }

}  // namespace kestro::platform
