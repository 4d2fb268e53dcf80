// A bare GTK 3 window of the player's size, for comparison with the player's
// start: prints "first frame <monotonic us>" after its first frame has been
// drawn, then stays until it is killed.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void afterPaint(GdkFrameClock* clock, gpointer) {
  std::printf("first frame %lld\n", static_cast<long long>(g_get_monotonic_time()));
  std::fflush(stdout);
  g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(afterPaint), nullptr);
}

void onRealize(GtkWidget* window, gpointer) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  g_signal_connect(clock, "after-paint", G_CALLBACK(afterPaint), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1200);
  g_signal_connect(window, "realize", G_CALLBACK(onRealize), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(window);
  gtk_main();
  return 0;
}
