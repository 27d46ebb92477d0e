/*
 * Publishes a tray icon with a menu through AppIndicator, or reports an error in a build without
 * that library. The icon's pixels are first written to a PNG, because the host loads the image by
 * name from a folder; then the indicator, the menu and its callbacks are made, and the indicator
 * is switched on last. The returned object owns the indicator and the menu, and each entry's
 * signal connection owns the data its callback needs.
 */
#include "shell/gtk/tray.hpp"

#include <system_error>

#include <gtk/gtk.h>

#include "util/file_io.hpp"

#ifdef KESTRO_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>
#endif

#include "shell/gtk/monitors.hpp"

namespace kestro::shell::gtk {

#ifdef KESTRO_HAVE_APPINDICATOR
namespace {

// Serves both as the PNG's file stem and as the name the host looks up, so the two must stay the
// same.
constexpr const char* icon_name = "kestro-tray";

struct MenuAction {
  std::function<void(const std::string&)> on_menu;
  std::string id;
};

void run_action(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<MenuAction*>(data);
  if (action->on_menu) action->on_menu(action->id);
}

void free_action(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }

// Writes the RGBA pixels as a PNG and returns false on bad input or a failed write. The buffer
// must hold exactly four bytes a pixel: a 32 by 32 icon needs 4096.
bool write_icon(const TrayOptions& options, const std::filesystem::path& file) {
  if (options.icon_width <= 0 || options.icon_height <= 0 ||
      options.icon_rgba.size() != static_cast<std::size_t>(options.icon_width) * options.icon_height * 4)
    return false;
  // The pixbuf borrows the pixels without copying them, so it must be released while `options`
  // still lives.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(options.icon_rgba.data()),
                                               GDK_COLORSPACE_RGB, TRUE, 8, options.icon_width, options.icon_height,
                                               options.icon_width * 4, nullptr, nullptr);
  if (!pixbuf) return false;
  // Written beside the target and renamed over it, so a host reading the icon does not meet a
  // half-written file.
  const std::string temp = file.string() + ".tmp";
  bool ok = gdk_pixbuf_save(pixbuf, temp.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixbuf);
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, file, ec);
  return ok && !ec;
}

// An indicator that, where no tray host runs, waits for one instead of
// falling back to a status icon: that icon is an X11 one, and under Wayland
// it shows nothing and logs a critical.
GType waiting_indicator_type() {
  // A type name can be registered only once in a process; the static makes later calls reuse the
  // first result.
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(APP_INDICATOR_TYPE, &parent);
    return g_type_register_static_simple(
        APP_INDICATOR_TYPE, "KestroWaitingIndicator", parent.class_size,
        [](gpointer klass, gpointer) {
          APP_INDICATOR_CLASS(klass)->fallback = nullptr;
          APP_INDICATOR_CLASS(klass)->unfallback = nullptr;
        },
        parent.instance_size, nullptr, GTypeFlags(0));
  }();
  return type;
}

AppIndicator* new_indicator(const std::string& id, const char* icon) {
  if (!is_wayland(gdk_display_get_default()))
    return app_indicator_new(id.c_str(), icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // app_indicator_new's own properties, on the waiting kind.
  auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  // The "category" property takes the enum value's nick as text. That text belongs to the enum
  // class, so the class reference is kept until the object is built.
  const GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  auto* indicator = APP_INDICATOR(g_object_new(waiting_indicator_type(), "id", id.c_str(), "category",
                                               category ? category->value_nick : nullptr, "icon-name", icon, nullptr));
  g_type_class_unref(categories);
  return indicator;
}

// Takes over the caller's references to both objects and gives them up on destruction.
class IndicatorTray final : public Tray {
 public:
  IndicatorTray(AppIndicator* indicator, GtkWidget* menu) : indicator_(indicator), menu_(menu) {}
  ~IndicatorTray() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

 private:
  AppIndicator* indicator_;
  GtkWidget* menu_;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> create_tray_icon(const TrayOptions& options, const std::string& id,
                                                                   const std::filesystem::path& folder) {
  std::error_code ec;
  util::make_private_folders(folder, ec);
  // A failed folder or image is not fatal: the tray then shows a stock icon by name.
  const bool own_icon = !ec && write_icon(options, folder / (std::string(icon_name) + ".png"));
  AppIndicator* indicator = new_indicator(id, own_icon ? icon_name : "application-x-executable");
  if (!indicator) return std::unexpected(std::string("cannot create the tray icon"));
  if (own_icon) {
    // Where no tray host runs, the indicator falls back to a status icon and,
    // whenever the icon theme changes, looks for this folder in the default
    // theme's search path, reading past the end of that list when the folder
    // is not in it. With the folder already there, the search stops in time.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
    app_indicator_set_icon_theme_path(indicator, folder.c_str());
  }
  app_indicator_set_title(indicator, options.tooltip.c_str());

  GtkWidget* menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it gives the tray object a real one to release.
  g_object_ref_sink(menu);
  GtkWidget* activation_target = nullptr;
  for (const auto& item : options.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // The callback and id are copied, so the entry does not depend on `options` later; free_action
    // deletes the copy with the connection.
    g_signal_connect_data(entry, "activate", G_CALLBACK(run_action), new MenuAction{options.on_menu, item.id},
                          free_action, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
    // If several items share this id, the last one becomes the target.
    if (item.id == options.activation_item) activation_target = entry;
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (activation_target) app_indicator_set_secondary_activate_target(indicator, activation_target);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::make_unique<IndicatorTray>(indicator, menu);
}

#else

std::expected<std::unique_ptr<Tray>, std::string> create_tray_icon(const TrayOptions&, const std::string&,
                                                                   const std::filesystem::path&) {
  return std::unexpected(std::string("this build has no tray support"));
}

#endif

}  // namespace kestro::shell::gtk
