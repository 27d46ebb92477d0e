// The reference the shell benchmarks compare against: plain GTK windows, each
// one WebKitWebView with its own user-content manager and one script message
// handler with reply that answers a fixed value. Nothing of our shell is in
// it, so the gap to our figures is what our layer costs.
//
//   kestro_shell_bench_bare_webkit <page address>...
//
// One window per address. Ends on SIGTERM or SIGINT, or when every window is
// closed.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

// The answer has our bridge's shape ([ok, value] as JSON text), so the page
// loop receives a message of the size ours does.
constexpr const char* handler_name = "bench";
constexpr const char* message_signal = "script-message-with-reply-received::bench";
constexpr const char* fixed_answer = "[true,\"/\"]";

int open_windows = 0;

gboolean answer_fixed_value(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), fixed_answer);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

void window_destroyed(GtkWidget*, gpointer) {
  if (--open_windows == 0) gtk_main_quit();
}

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void open_window(const char* address) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr);
  g_signal_connect(content, message_signal, G_CALLBACK(answer_fixed_value), nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), nullptr);
  ++open_windows;
  webkit_web_view_load_uri(view, address);
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <page address>...\n", argv[0]);
    return 2;
  }
  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
  for (int i = 1; i < argc; ++i) open_window(argv[i]);
  gtk_main();
  return 0;
}
