/*
 * Shows a modal error dialog that needs neither a parent window nor a running main loop, and
 * blocks until the user closes it.
 */
#include <gtk/gtk.h>

#include "shell/gtk/gtk_backend.hpp"

namespace kestro::shell::gtk {

bool show_start_failure(const std::string& title, const std::string& message, const std::string& detail) {
  // Where gtk_init would end the process without a display, this returns false and lets the caller
  // report the failure another way.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Lets the window system take the window down before the process ends.
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace kestro::shell::gtk
