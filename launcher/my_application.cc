/*
 * Creates the GTK application object, gives it one window, and hands that window and the command
 * line to qen_r_player_main. g_application_run enters the local_command_line override, which
 * stores the arguments, registers the application and activates it. Activation then builds the
 * window and reads the stored arguments, so storing them has to come first. The copy belongs to
 * the object until dispose frees it.
 */
#include "my_application.h"

#include <gdk/gdkx.h>

#include <string>

#include "player_main.h"

namespace {
constexpr const char* kApplicationId = "net.qenr.qen_r_player";
constexpr const char* kWindowTitle = "QEN-R";
constexpr int kDefaultWidth = 1920;
constexpr int kDefaultHeight = 1200;
}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  char** entry_arguments;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

namespace {

// On an X11 screen the answer is true only when the window manager is named "GNOME Shell"; on
// another backend, or without X11 support built in, it is true. g_strcmp0 accepts a null name,
// which counts as a different one.
bool useHeaderBar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (screen && GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm = gdk_x11_screen_get_window_manager_name(screen);
    return g_strcmp0(wm, "GNOME Shell") == 0;
  }
#endif
  return true;
}

// The first icon candidate that is a regular file and loads as an image.
void setWindowIcon(GtkWindow* window) {
  // The link gives the path of the running binary, so the icons are found beside it whatever the
  // working directory is.
  g_autofree gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return;
  g_autofree gchar* dir = g_path_get_dirname(exe);
  const std::string base(dir);
  const std::string candidates[] = {
      base + "/qen-r.png",
      base + "/data/assets/icons/app_icon_standard.png",
      base + "/data/assets/icons/app_icon.png",
  };
  for (const auto& candidate : candidates) {
    if (!g_file_test(candidate.c_str(), G_FILE_TEST_IS_REGULAR)) continue;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(candidate.c_str(), nullptr);
    // A file that exists but does not decode gives null, and the next candidate is tried.
    if (!icon) continue;
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    return;
  }
}

}  // namespace

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));

  if (useHeaderBar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    // GTK creates widgets hidden, and showing the window later does not show its children.
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kWindowTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, kWindowTitle);
  }
  setWindowIcon(window);
  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);

  // The player shows the window once it knows that it is the one player
  // running, so a second start never flashes a window.
  int argc = self->entry_arguments ? static_cast<int>(g_strv_length(self->entry_arguments)) : 0;
  qen_r_player_main(window, argc, self->entry_arguments);
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments, int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  // Everything after the program name goes to the player untouched.
  self->entry_arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = nullptr;
  // Registering emits startup before it returns, so GTK is initialised by the time activation
  // creates a window.
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  g_application_activate(application);
  *exit_status = 0;
  // TRUE means the command line is dealt with: GApplication does no parsing of its own and goes on
  // to its main loop.
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  // Dispose can run more than once; clearing the pointer makes a second run free nothing.
  g_clear_pointer(&self->entry_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

// GObject zero-fills the instance, so entry_arguments starts as null.
static void my_application_init(MyApplication* self) {}

MyApplication* my_application_new() {
  // Set before GTK starts, which derives the window's class from it; g_application_run would
  // otherwise take the name from argv[0].
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId, "flags",
                                     G_APPLICATION_NON_UNIQUE, nullptr));
}
