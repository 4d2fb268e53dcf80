/*
 * Queues actions onto the main loop, either directly or after one or two frames of a weakly held
 * widget. The frame variants run as coroutines, the direct one as a GLib source. All three end in
 * the same wrapper, which logs a std::exception instead of passing it on.
 */
#include "services/platform/ui_dispatch.h"

#include <glib-object.h>
#include <gtk/gtk.h>

#include "core/awaitables.h"
#include "core/log.h"
#include "core/task.h"

namespace qen {

namespace {

GtkWidget* gFrameWidget = nullptr;  // cleared by GObject when the widget goes

void runSafely(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    log::error("[qen-r] dispatched action failed: ", e);
  }
}

Task<void> afterFrames(int frames, std::function<void()> action) {
  // The widget is looked up anew for each wait, as it can go away between two frames.
  for (int i = 0; i < frames; ++i) co_await afterNextFrame(UiDispatch::frameWidget());
  runSafely(action);
}

}  // namespace

void UiDispatch::setFrameWidget(GtkWidget* widget) {
  // Unregistered first, or the old widget's end would clear the pointer to the new one.
  if (gFrameWidget) g_object_remove_weak_pointer(G_OBJECT(gFrameWidget), reinterpret_cast<gpointer*>(&gFrameWidget));
  gFrameWidget = widget;
  if (gFrameWidget) g_object_add_weak_pointer(G_OBJECT(gFrameWidget), reinterpret_cast<gpointer*>(&gFrameWidget));
}

GtkWidget* UiDispatch::frameWidget() { return gFrameWidget; }

void UiDispatch::afterFrame(std::function<void()> action) {
  if (gFrameWidget) gtk_widget_queue_draw(gFrameWidget);
  spawn(afterFrames(1, std::move(action)), "[qen-r] dispatched action failed: ");
}

void UiDispatch::forDialog(std::function<void()> action) {
  if (gFrameWidget) gtk_widget_queue_draw(gFrameWidget);
  spawn(afterFrames(2, std::move(action)), "[qen-r] dispatched action failed: ");
}

void UiDispatch::onMain(std::function<void()> action) {
  // Freed by the source's destroy notify, so also when the source is removed before it runs.
  auto* owned = new std::function<void()>(std::move(action));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        runSafely(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace qen
