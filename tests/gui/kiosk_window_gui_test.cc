// The player's window on its screen: kiosk full screen without title bar,
// the pointer hidden while touched, the screen kept awake; on a desktop a
// window that fits a small screen and F11 for full screen.
#include <gdk/gdkkeysyms.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gui_window.h"
#include "support/xdotool.h"
#include "support/main_loop.h"
#include "widgets/window_presentation.h"

// Last: Xlib's macros (None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

using namespace qen;
using namespace qen::testing;

namespace {

// A toplevel as the launcher makes it: a header bar as its title bar.
class PlayerWindow {
 public:
  explicit PlayerWindow(GdkDisplay* display = gdk_display_get_default()) {
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window);
    gtk_window_set_screen(window, gdk_display_get_default_screen(display));
    headerBar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(headerBar), TRUE);
    gtk_widget_show(headerBar);
    gtk_window_set_titlebar(window, headerBar);
    gtk_window_set_default_size(window, WindowPresentation::designWidth, WindowPresentation::designHeight);
    gtk_container_add(GTK_CONTAINER(window), gtk_drawing_area_new());
  }
  ~PlayerWindow() {
    presentation.reset();
    gtk_widget_destroy(GTK_WIDGET(window));
    g_object_unref(window);
    GuiWindow::settle(2);
  }
  void present(bool kiosk) { presentation = std::make_unique<WindowPresentation>(window, kiosk); }
  void show() {
    // As the player does: the title bar was shown by the launcher.
    gtk_widget_show(gtk_bin_get_child(GTK_BIN(window)));
    gtk_widget_show(GTK_WIDGET(window));
    settle();
  }
  void settle() {
    for (int i = 0; i < 4; ++i) {
      gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
      runUntil([] { return false; }, 30);
    }
  }
  // The window's size and place as the X server has it.
  GdkRectangle onScreen() {
    settle();
    GdkRectangle r{};
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    gdk_window_get_origin(surface, &r.x, &r.y);
    r.width = gdk_window_get_width(surface);
    r.height = gdk_window_get_height(surface);
    return r;
  }
  // Waits until the window has the size `width` × `height` on screen.
  bool reaches(int width, int height) {
    return runUntil(
        [&] {
          gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
          GdkRectangle r = onScreen();
          return r.width == width && r.height == height;
        },
        3000);
  }

  GtkWindow* window;
  GtkWidget* headerBar;
  std::unique_ptr<WindowPresentation> presentation;
};

GdkRectangle monitorOf(GdkDisplay* display) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &r);
  return r;
}

// An X server of its own with a screen smaller than the design.
class SmallXServer {
 public:
  SmallXServer(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return;
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    g_subprocess_launcher_take_fd(launcher, fds[1], 3);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    _process = g_subprocess_launcher_spawn(launcher, nullptr, "Xvfb", "-displayfd", "3", "-nolisten", "tcp",
                                           "-screen", "0", screen.c_str(), nullptr);
    g_object_unref(launcher);  // closes our copy of the pipe's end
    std::string number;
    char c = 0;
    // Xvfb writes its display number once it accepts clients (or closes the pipe).
    while (_process && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display = gdk_display_open((":" + number).c_str());
  }
  ~SmallXServer() {
    // Closed before its server goes (a lost X connection ends the process).
    // GTK 3 logs one warning about a handler while closing a second display.
    if (display) gdk_display_close(display);
    if (_process) {
      g_subprocess_force_exit(_process);
      g_subprocess_wait(_process, nullptr, nullptr);
      g_object_unref(_process);
    }
  }
  GdkDisplay* display = nullptr;

 private:
  GSubprocess* _process = nullptr;
};

// A real mouse motion, as the X server sends it.
bool moveMouseTo(int x, int y) {
  return qen::testing::xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

// A touch of the panel (Xvfb has no touch screen): put in the display's
// queue, as input arrives, so that it takes the way every event takes.
void touch(GtkWindow* window, GdkEventType type) {
  GdkEvent* event = gdk_event_new(type);
  event->touch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->touch.x = event->touch.y = 100;
  event->touch.sequence = reinterpret_cast<GdkEventSequence*>(7);
  event->touch.time = GDK_CURRENT_TIME;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  gdk_event_put(event);
  gdk_event_free(event);
}

bool cursorBlank(GtkWindow* window) {
  GdkCursor* cursor = gdk_window_get_cursor(gtk_widget_get_window(GTK_WIDGET(window)));
  return cursor && gdk_cursor_get_cursor_type(cursor) == GDK_BLANK_CURSOR;
}

}  // namespace

TEST(KioskWindow, CoversItsMonitorWithoutTitleBar) {
  PlayerWindow w;
  w.present(true);
  w.show();
  const GdkRectangle monitor = monitorOf(gdk_display_get_default());
  EXPECT_TRUE(w.presentation->fullscreen());
  EXPECT_FALSE(gtk_window_get_decorated(w.window));
  EXPECT_FALSE(gtk_widget_get_visible(w.headerBar));
  ASSERT_TRUE(w.reaches(monitor.width, monitor.height));
  const GdkRectangle r = w.onScreen();
  EXPECT_EQ(r.x, monitor.x);
  EXPECT_EQ(r.y, monitor.y);
  // The picture gets the whole window: no title bar above it.
  GtkAllocation content;
  gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(w.window)), &content);
  EXPECT_EQ(content.y, 0);
  EXPECT_EQ(content.height, monitor.height);
  // F11 does not take a kiosk out of full screen.
  pressKey(GTK_WIDGET(w.window), GDK_KEY_F11);
  EXPECT_TRUE(w.presentation->fullscreen());
}

TEST(KioskWindow, F11TogglesFullScreenOnTheDesktop) {
  PlayerWindow w;
  w.present(false);
  w.show();
  EXPECT_FALSE(w.presentation->fullscreen());
  EXPECT_TRUE(gtk_widget_get_visible(w.headerBar));
  // The user made it smaller.
  gtk_window_resize(w.window, 800, 500);
  ASSERT_TRUE(runUntil([&] { return w.onScreen().width < 1000; }, 3000));
  const GdkRectangle before = w.onScreen();
  const GdkRectangle monitor = monitorOf(gdk_display_get_default());

  pressKey(GTK_WIDGET(w.window), GDK_KEY_F11);
  EXPECT_TRUE(w.presentation->fullscreen());
  ASSERT_TRUE(w.reaches(monitor.width, monitor.height));

  pressKey(GTK_WIDGET(w.window), GDK_KEY_F11);
  EXPECT_FALSE(w.presentation->fullscreen());
  EXPECT_TRUE(w.reaches(before.width, before.height)) << w.onScreen().width << "x" << w.onScreen().height;
  EXPECT_TRUE(gtk_widget_get_visible(w.headerBar));
  EXPECT_TRUE(gtk_window_get_decorated(w.window));
}

struct SmallScreenCase {
  bool kiosk;
  bool headerBar;
};

class KioskWindowSmallScreen : public ::testing::TestWithParam<SmallScreenCase> {};

// On a 1280 × 720 screen: a desktop window fits with the design's aspect
// (its header bar included); a kiosk covers the screen.
TEST_P(KioskWindowSmallScreen, TheWindowFitsTheScreen) {
  const auto& c = GetParam();
  SmallXServer server(1280, 720);
  ASSERT_NE(server.display, nullptr) << "Xvfb did not start";
  {
    PlayerWindow w(server.display);
    if (!c.headerBar) gtk_window_set_titlebar(w.window, nullptr);
    w.present(c.kiosk);
    w.show();
    const GdkRectangle r = w.onScreen();
    if (c.kiosk) {
      EXPECT_TRUE(w.reaches(1280, 720));
      return;
    }
    EXPECT_LE(r.width, 1280);
    EXPECT_LE(r.height, 720);
    GtkAllocation picture;
    gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(w.window)), &picture);
    EXPECT_GE(picture.width, 1000) << "far smaller than the screen";
    // The design's aspect 16:10, to a pixel.
    EXPECT_NEAR(picture.width * 10.0 / 16.0, picture.height, 1.0) << picture.width << "x" << picture.height;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KioskWindowSmallScreen,
                         ::testing::Values(SmallScreenCase{false, false}, SmallScreenCase{false, true},
                                           SmallScreenCase{true, true}));

TEST(KioskWindow, PointerHidesAfterATouchAndShowsWhenAMouseMoves) {
  PlayerWindow w;
  w.present(true);
  w.show();
  // A panel starts without an arrow in its middle.
  EXPECT_TRUE(w.presentation->pointerHidden());
  EXPECT_TRUE(cursorBlank(w.window));

  ASSERT_TRUE(moveMouseTo(300, 300));
  EXPECT_TRUE(runUntil([&] { return !w.presentation->pointerHidden(); }, 3000));
  EXPECT_FALSE(cursorBlank(w.window));

  touch(w.window, GDK_TOUCH_BEGIN);
  EXPECT_TRUE(runUntil([&] { return w.presentation->pointerHidden(); }, 3000));
  EXPECT_TRUE(cursorBlank(w.window));
  touch(w.window, GDK_TOUCH_END);
  runUntil([] { return false; }, 100);
  EXPECT_TRUE(cursorBlank(w.window)) << "the end of a touch is a touch too";

  ASSERT_TRUE(moveMouseTo(400, 350));
  EXPECT_TRUE(runUntil([&] { return !w.presentation->pointerHidden(); }, 3000));
  EXPECT_FALSE(cursorBlank(w.window));
}

namespace {

// The X screen saver as another client sees it, with a one-second timeout
// for the test's life.
class ScreenSaverProbe {
 public:
  ScreenSaverProbe() : _display(XOpenDisplay(gdk_display_get_name(gdk_display_get_default()))) {
    if (!_display) return;
    XGetScreenSaver(_display, &_timeout, &_interval, &_blanking, &_exposures);
    XSetScreenSaver(_display, 1, 0, DontPreferBlanking, AllowExposures);
    XForceScreenSaver(_display, ScreenSaverReset);
    XSync(_display, False);
  }
  ~ScreenSaverProbe() {
    if (!_display) return;
    XSetScreenSaver(_display, _timeout, _interval, _blanking, _exposures);
    XForceScreenSaver(_display, ScreenSaverReset);
    XCloseDisplay(_display);
  }
  bool on() {
    XScreenSaverInfo info{};
    if (!XScreenSaverQueryInfo(_display, DefaultRootWindow(_display), &info)) return false;
    return info.state == ScreenSaverOn;
  }
  void wake() {
    XForceScreenSaver(_display, ScreenSaverReset);
    XSync(_display, False);
  }
  bool ok() const { return _display != nullptr; }

 private:
  Display* _display;
  int _timeout = 0, _interval = 0, _blanking = 0, _exposures = 0;
};

}  // namespace

TEST(KioskWindow, TheScreenStaysAwakeWhileTheKioskRunsAndBlanksAfter) {
  ScreenSaverProbe saver;
  ASSERT_TRUE(saver.ok());
  {
    PlayerWindow w;
    w.present(true);
    w.show();
    EXPECT_TRUE(w.presentation->blankingSuspended());
    saver.wake();
    // Twice the saver's timeout without it starting.
    EXPECT_FALSE(runUntil([&] { return saver.on(); }, 2500));
  }
  saver.wake();
  EXPECT_TRUE(runUntil([&] { return saver.on(); }, 5000)) << "the screen saver was not given back";
}

TEST(KioskWindow, LeavingKioskOnADesktopGivesTheOrdinaryWindowBack) {
  PlayerWindow w;
  w.present(true);
  w.show();
  ASSERT_TRUE(w.presentation->fullscreen());
  w.presentation->leaveKiosk(KioskMode::ExitKind::showWindow);
  w.settle();
  EXPECT_FALSE(w.presentation->kiosk());
  EXPECT_FALSE(w.presentation->fullscreen());
  EXPECT_TRUE(gtk_window_get_decorated(w.window));
  EXPECT_TRUE(gtk_widget_get_visible(w.headerBar));
  EXPECT_FALSE(w.presentation->blankingSuspended());
  EXPECT_FALSE(cursorBlank(w.window));
  // Now a desktop window: F11 works.
  pressKey(GTK_WIDGET(w.window), GDK_KEY_F11);
  EXPECT_TRUE(w.presentation->fullscreen());
}
