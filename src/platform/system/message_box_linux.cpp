#include <cstdio>

#include <gtk/gtk.h>

#include "platform/system/message_box.h"
#include "core/text/wide_text.h"

namespace kav::platform {

namespace {

class GtkMessageBox : public MessageBoxLayer {
 public:
  void show_error_box(const std::u16string& text, const std::u16string& caption) override {
    std::string message = from_wide_lossy(text);
    std::string title = from_wide_lossy(caption);
    if (!gtk_init_check(nullptr, nullptr)) {
      // No display to show it on: the reason still reaches whoever started us, as the box
      // would have said it (its title, the product's name, already begins the message).
      std::fprintf(stderr, "%s\n", message.c_str());
      return;
    }
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
  }
};

}  // namespace

std::unique_ptr<MessageBoxLayer> make_message_box_layer() {
  return std::make_unique<GtkMessageBox>();
}

}  // namespace kav::platform
