#include "platform/keyring.hpp"

// The object-path calls (reading an alias, making an item in a given
// collection) have been the same since libsecret's first stable release.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Answers of the bus itself and plain properties of the service's objects:
// asked anew at each call, since the proxies of a service kept between calls
// learn of changes only where a main loop runs.
std::expected<GVariant*, KeyringAnswer> call(GDBusConnection* bus, const char* path, const char* interface,
                                             const char* method, GVariant* args, const GVariantType* reply,
                                             const std::string& doing) {
  GError* error = nullptr;
  GVariant* got = g_dbus_connection_call_sync(bus, secret_service_name, path, interface, method, args, reply,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  if (!got) return std::unexpected(failure(error, doing));
  return got;
}

std::expected<GVariant*, KeyringAnswer> property(GDBusConnection* bus, const char* path, const char* interface,
                                                 const char* name, const std::string& doing) {
  auto got = call(bus, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                  G_VARIANT_TYPE("(v)"), doing);
  if (!got) return got;
  GVariant* value = nullptr;
  g_variant_get(*got, "(v)", &value);
  g_variant_unref(*got);
  return value;
}

std::expected<bool, KeyringAnswer> collection_locked(GDBusConnection* bus, const char* path) {
  auto locked = property(bus, path, "org.freedesktop.Secret.Collection", "Locked", "cannot ask whether the keyring is locked");
  if (!locked) return std::unexpected(locked.error());
  const bool answer = g_variant_is_of_type(*locked, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(*locked);
  g_variant_unref(*locked);
  return answer;
}

// The object paths of the collections that are locked now.
std::expected<std::vector<std::string>, KeyringAnswer> locked_collections(GDBusConnection* bus) {
  auto all = property(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Collections",
                      "cannot list the keyring's collections");
  if (!all) return std::unexpected(all.error());
  std::expected<std::vector<std::string>, KeyringAnswer> locked;
  if (g_variant_is_of_type(*all, G_VARIANT_TYPE("ao"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, *all);
    const gchar* path = nullptr;
    while (locked && g_variant_iter_next(&iter, "&o", &path)) {
      auto one = collection_locked(bus, path);
      if (!one)
        locked = std::unexpected(one.error());
      else if (*one)
        locked->push_back(path);
    }
  }
  g_variant_unref(*all);
  return locked;
}

// The default collection's object path, or nothing where there is none.
std::expected<std::optional<std::string>, KeyringAnswer> default_collection(GDBusConnection* bus) {
  auto alias = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                    g_variant_new("(s)", SECRET_COLLECTION_DEFAULT), G_VARIANT_TYPE("(o)"),
                    "cannot find the keyring's default collection");
  if (!alias) return std::unexpected(alias.error());
  const gchar* path = nullptr;
  g_variant_get(*alias, "(&o)", &path);
  std::optional<std::string> out;
  if (path && g_strcmp0(path, "/") != 0) out = path;
  g_variant_unref(*alias);
  return out;
}

// The unique name of whoever owns the secret service now, or nothing.
std::expected<std::optional<std::string>, KeyringAnswer> service_owner(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", secret_service_name), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owner) {
    if (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER) {
      g_error_free(error);
      return std::nullopt;
    }
    return std::unexpected(failure(error, "cannot ask the session bus for the secret service"));
  }
  const gchar* name = nullptr;
  g_variant_get(owner, "(&s)", &name);
  std::string out = name ? name : "";
  g_variant_unref(owner);
  return out;
}

// What one call uses: the bus and the service on it.
struct Link {
  Ref<GDBusConnection> bus;
  Ref<SecretService> service;
};

template <typename T>
Ref<T> share(T* object) {
  return Ref<T>(static_cast<T*>(g_object_ref(object)));
}

class SecretServiceKeyring : public Keyring {
 public:
  KeyringAnswer lookup() override {
    auto link = connect();
    if (!link) return link.error();
    GError* error = nullptr;
    GHashTable* attributes = key_attributes();
    GList* items = secret_service_search_sync(
        link->service.get(), key_schema(), attributes,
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
    auto hidden = locked_collections(link->bus.get());
    if (!hidden) return hidden.error();
    if (!hidden->empty()) return {Kind::locked, "the keyring is locked and may hold the store key"};
    if (any_items) return {Kind::unavailable, "the keyring did not give the store key it holds"};
    return {Kind::gone, "the keyring holds no store key"};
  }

  KeyringAnswer store(const std::string& value) override {
    auto link = connect();
    if (!link) return link.error();
    auto collection = default_collection(link->bus.get());
    if (!collection) return collection.error();
    if (!*collection) return {Kind::no_collection, "the keyring has no default collection to keep the store key in"};
    auto locked = collection_locked(link->bus.get(), (*collection)->c_str());
    if (!locked) return locked.error();
    if (*locked) return {Kind::locked, "the keyring's default collection is locked"};

    GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, (GDestroyNotify)g_variant_unref);
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "purpose", "store");
    // What a search by the schema looks for, as libsecret's own stores write it.
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", key_schema()->name);
    g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string("Kestro store key")));
    g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attributes)));
    SecretValue* secret = secret_value_new(value.c_str(), -1, "text/plain");
    GError* error = nullptr;
    gchar* item = secret_service_create_item_dbus_path_sync(link->service.get(), (*collection)->c_str(), properties,
                                                             secret, SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    secret_value_unref(secret);
    g_hash_table_unref(properties);
    if (error) return failure(error, "cannot keep the store key in the keyring");
    const bool kept = item != nullptr;
    g_free(item);
    if (!kept) return {Kind::unavailable, "the keyring did not keep the store key"};
    return {Kind::value, value};
  }

  // What a lookup calls locked is any locked collection, the default one or
  // not: those are what is unlocked. The default one alone, open already,
  // is answered unlocked at once while the key stays hidden in another.
  KeyringAnswer unlock() override {
    auto link = connect();
    if (!link) return link.error();
    auto locked = locked_collections(link->bus.get());
    if (!locked) return locked.error();
    if (locked->empty()) return {Kind::value, {}};
    std::vector<const gchar*> paths;
    for (const auto& path : *locked) paths.push_back(path.c_str());
    paths.push_back(nullptr);
    gchar** unlocked = nullptr;
    GError* error = nullptr;
    const gint count =
        secret_service_unlock_dbus_paths_sync(link->service.get(), paths.data(), nullptr, &unlocked, &error);
    g_strfreev(unlocked);
    if (error) return failure(error, "cannot unlock the keyring");
    if (count < 1) return {Kind::declined, "the keyring was not unlocked"};
    return {Kind::value, {}};
  }

  KeyringAnswer create_default() override {
    auto link = connect();
    if (!link) return link.error();
    GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, (GDestroyNotify)g_variant_unref);
    g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Collection.Label"),
                        g_variant_ref_sink(g_variant_new_string("Default keyring")));
    GError* error = nullptr;
    gchar* made = secret_service_create_collection_dbus_path_sync(link->service.get(), properties,
                                                                 SECRET_COLLECTION_DEFAULT,
                                                                 SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
    g_hash_table_unref(properties);
    g_free(made);
    if (error) return failure(error, "cannot make a default collection in the keyring");
    // A prompt that could not be shown still answers with a path: the
    // keyring's own alias tells whether there is a collection now.
    auto collection = default_collection(link->bus.get());
    if (!collection) return collection.error();
    if (!*collection) return {Kind::declined, "no default collection was made in the keyring"};
    return {Kind::value, {}};
  }

 private:
  // One session with the service per bus connection and daemon: the daemon
  // keeps a session for as long as the connection that opened it lives, so a
  // session per call would grow it for the whole day. A daemon that went and
  // came back, or a new connection, is met with a new one.
  std::expected<Link, KeyringAnswer> connect() {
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
    auto owner = service_owner(bus.get());
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) {
      auto reachable = name_reachable(bus.get(), secret_service_name);
      if (!reachable) return std::unexpected(reachable.error());
      if (!*reachable)
        return std::unexpected(
            KeyringAnswer{Kind::absent, "no secret service on the session bus, and none can be started"});
    } else {
      std::lock_guard lk(mutex_);
      if (service_ && bus_.get() == bus.get() && owner_ == **owner) return Link{std::move(bus), share(service_.get())};
    }
    Ref<SecretService> service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                        nullptr, &error));
    if (!service) return std::unexpected(failure(error, "cannot reach the secret service"));
    // Started on request, it has its owner now.
    auto opened_with = service_owner(bus.get());
    std::lock_guard lk(mutex_);
    bus_ = share(bus.get());
    owner_ = opened_with && *opened_with ? **opened_with : std::string();
    service_ = share(service.get());
    return Link{std::move(bus), std::move(service)};
  }

  std::mutex mutex_;
  Ref<GDBusConnection> bus_;  // what `service_` was opened on
  std::string owner_;         // the daemon that holds its session
  Ref<SecretService> service_;
};

}  // namespace

std::shared_ptr<Keyring> system_keyring() { return std::make_shared<SecretServiceKeyring>(); }

}  // namespace kestro::platform
