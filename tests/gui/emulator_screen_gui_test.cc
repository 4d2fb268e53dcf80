/*
 * Puts an emulator screen into a real GTK window, feeds it made-up touch, button and motion
 * events, and checks the element data, activity counts, drawn frames and pixels that result. The
 * fixture opens the window and waits until a page is current and its images are loaded, so tests
 * start from a quiet screen. Events go straight to GTK's dispatcher instead of through the X
 * server, so handlers have run when the call returns; short spells of the main loop cover what is
 * deferred. Further tests look at who owns the document and compare the window with the output of
 * the offscreen render tool.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "core/document.h"
#include "core/glib_ptr.h"
#include "screens/emulator_screen.h"
#include "services/fonts/project_fonts.h"
#include "services/project/project_loader.h"
#include "services/project/project_opening.h"
#include "support/canvas_harness.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

using namespace qen;
using namespace qen::testing;

namespace {

// A window holding the screen, at 0,0 and exactly width x height (no window
// manager runs under Xvfb).
struct ShownScreen {
  // Owned here as a plain pointer; the destructor destroys it after the screen.
  GtkWidget* window;
  std::unique_ptr<EmulatorScreen> screen;

  ShownScreen(const Json& document, int width, int height) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    screen = std::make_unique<EmulatorScreen>(document);
    gtk_container_add(GTK_CONTAINER(window), screen->widget());
    gtk_widget_show_all(window);
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a constructor. A screen that fails to load is therefore reported, but the test goes on.
    EXPECT_TRUE(runUntil([&] { return screen->canvas().currentPage().has_value() && !screen->canvas().loadingImages(); }));
    settle();
  }
  ~ShownScreen() {
    // The screen goes while the window that contains its widget still exists; the reverse order
    // would destroy the widget under a live screen.
    screen.reset();
    gtk_widget_destroy(window);
  }
  // Lets pending frames draw.
  void settle() {
    // The predicate is never true, so each round runs the loop for its full 40 ms, about 200 ms in
    // all. The sync before it makes sure the X server has handled the requests sent so far.
    for (int i = 0; i < 5; ++i) {
      gdk_display_sync(gdk_display_get_default());
      runUntil([] { return false; }, 40);
    }
  }
  // Gives a reference into the screen's live document, so a test sees changes as they happen.
  // Reading a missing key with [] would insert a null there, so absence has to be tested with
  // contains().
  Json& element(size_t i) { return screen->document()["pages"][0]["elements"][i]; }

  void touch(GdkEventType type, double x, double y, uintptr_t finger) {
    GdkWindow* gdkWindow = gtk_widget_get_window(screen->widget());
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event needs one of its own. The same
    // holds for the other events built here.
    event->touch.window = GDK_WINDOW(g_object_ref(gdkWindow));
    event->touch.x = x;
    event->touch.y = y;
    // Root and window coordinates can be equal because the window sits undecorated at 0,0.
    event->touch.x_root = x;
    event->touch.y_root = y;
    // The finger number merely stands in for a pointer and is never followed here. Events with the
    // same number belong to one touch, so BEGIN and END must agree on it.
    event->touch.sequence = reinterpret_cast<GdkEventSequence*>(finger);
    event->touch.time = GDK_CURRENT_TIME;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  void button(GdkEventType type, double x, double y, guint number) {
    GdkWindow* gdkWindow = gtk_widget_get_window(screen->widget());
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(gdkWindow));
    event->button.x = x;
    event->button.y = y;
    event->button.button = number;
    event->button.time = GDK_CURRENT_TIME;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
};

Json twoButtons() {
  Json a = box("a", 0, 0, 100, 100, "#ff0000");
  // Copying the state first leaves the background as the only difference between pressed and
  // released.
  a["states"]["1"] = a["states"]["0"];
  a["states"]["1"]["background-color"] = "#00ff00";
  Json b = box("b", 100, 0, 100, 100, "#0000ff");
  b["states"]["1"] = b["states"]["0"];
  b["states"]["1"]["background-color"] = "#ffff00";
  return pageDocument(Json::array({a, b}), 200, 100);
}

}  // namespace

TEST(EmulatorScreenGui, TouchesPressAndReleaseTheirOwnElements) {
  ShownScreen shown(twoButtons(), 200, 100);
  shown.touch(GDK_TOUCH_BEGIN, 50, 50, 1);
  shown.touch(GDK_TOUCH_BEGIN, 150, 50, 2);
  runUntil([] { return false; }, 20);
  EXPECT_EQ(shown.element(0)["_is_pressed"], true);
  EXPECT_EQ(shown.element(1)["_is_pressed"], true);
  EXPECT_EQ(shown.element(0)["current_state"], "1");
  EXPECT_EQ(shown.element(1)["current_state"], "1");
  // The second finger lifts first, which shows that a release is matched to its own touch and does
  // not free whatever was pressed first.
  shown.touch(GDK_TOUCH_END, 150, 50, 2);
  runUntil([] { return false; }, 20);
  EXPECT_EQ(shown.element(0)["_is_pressed"], true) << "the first finger still holds its element";
  EXPECT_EQ(shown.element(1)["_is_pressed"], false);
  EXPECT_EQ(shown.element(1)["current_state"], "0");
  EXPECT_TRUE(shown.element(1)["attributes"].contains("Time"));
  shown.touch(GDK_TOUCH_END, 50, 50, 1);
  runUntil([] { return false; }, 20);
  EXPECT_EQ(shown.element(0)["current_state"], "0");
}

TEST(EmulatorScreenGui, RightButtonPressesNothingButItsReleaseReleases) {
  ShownScreen shown(twoButtons(), 200, 100);
  shown.button(GDK_BUTTON_PRESS, 50, 50, 3);
  runUntil([] { return false; }, 20);
  // Uses contains() because [] would create the key. The release further down does write it, as
  // false, even though no press was accepted.
  EXPECT_FALSE(shown.element(0).contains("_is_pressed"));
  EXPECT_EQ(shown.element(0)["current_state"], "0");
  shown.button(GDK_BUTTON_RELEASE, 50, 50, 3);
  runUntil([] { return false; }, 20);
  EXPECT_EQ(shown.element(0)["_is_pressed"], false);
  EXPECT_EQ(shown.element(0)["attributes"]["Time"], "0") << "no accepted press: held for 0 ms";

  shown.button(GDK_BUTTON_PRESS, 150, 50, 1);
  runUntil([] { return false; }, 20);
  EXPECT_EQ(shown.element(1)["current_state"], "1");
  shown.button(GDK_BUTTON_RELEASE, 150, 50, 1);
  runUntil([] { return false; }, 20);
  EXPECT_EQ(shown.element(1)["current_state"], "0");
}

TEST(EmulatorScreenGui, HoveringIsNoActivityButClicksAndDragsAre) {
  ShownScreen shown(twoButtons(), 200, 100);
  int activity = 0;
  shown.screen->setActivityHandler([&activity] { ++activity; });
  auto motion = [&](GdkModifierType state) {
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(shown.screen->widget())));
    event->motion.x = 20;
    event->motion.y = 20;
    event->motion.state = state;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
  };
  motion(static_cast<GdkModifierType>(0));
  EXPECT_EQ(activity, 0);
  shown.button(GDK_BUTTON_PRESS, 20, 20, 1);
  // No main loop run is needed in between: the handler has already been called when the dispatch
  // returns.
  EXPECT_EQ(activity, 1);
  // The same movement with the first button held in its state mask is a drag and counts, unlike
  // the hover above.
  motion(GDK_BUTTON1_MASK);
  EXPECT_EQ(activity, 2);
  shown.button(GDK_BUTTON_RELEASE, 20, 20, 1);
  EXPECT_EQ(activity, 3);
}

TEST(EmulatorScreenGui, ManyRefreshesInOneFrameDrawOnceAndIdleDrawsNothing) {
  ShownScreen shown(twoButtons(), 200, 100);
  unsigned long before = shown.screen->framesDrawn();
  runUntil([] { return false; }, 200);
  EXPECT_EQ(shown.screen->framesDrawn(), before) << "nothing changed, nothing drawn";
  // All 50 calls happen before the main loop gets to run, so they fall into one frame. The 200 ms
  // after the first draw would reveal a second one, and the count must rise by exactly 1.
  for (int i = 0; i < 50; ++i) shown.screen->registry().refreshElement(i % 2 ? "a" : "b");
  ASSERT_TRUE(runUntil([&] { return shown.screen->framesDrawn() > before; }));
  runUntil([] { return false; }, 200);
  EXPECT_EQ(shown.screen->framesDrawn(), before + 1);
}

TEST(EmulatorScreenGui, AHandedOverDocumentIsKeptItselfNotCopied) {
  // The application lets its loaded document go once the screen holds it:
  // handed over, the tree is not held twice while the project opens.
  Json document = Json::parse(R"({"pages": [{"id": "p", "elements": [{"id": "a", "states": {"0": {}}}]}]})");
  // The address of a node deep in the tree shows whether the tree itself was kept: moving the
  // document leaves its nodes in place, while a copy would put them elsewhere.
  const Json* element = &document["pages"][0]["elements"][0];
  EmulatorScreen screen(std::move(document));
  EXPECT_EQ(&screen.document()["pages"][0]["elements"][0], element);
  EXPECT_EQ(screen.document()["pages"][0]["elements"][0]["id"], "a");

  // A document the caller keeps is copied: actions never change the caller's.
  const Json kept = screen.document();
  EmulatorScreen second(kept);
  // The same address check the other way round: equal content at a different address means a
  // separate copy.
  EXPECT_NE(&second.document()["pages"][0], &kept["pages"][0]);
  EXPECT_EQ(second.document(), kept);
}

TEST(EmulatorScreenGui, WindowShowsWhatTheOffscreenRenderShows) {
  // The demo through the real window and through qen_r_render, same size.
  TempDir dir;
  std::string bundle = dir / "demo.vesk";
  std::string bytes = readFile(QEN_DEMO_BUNDLE);
  // The length is passed explicitly because a bundle may contain zero bytes, where a length of -1
  // would stop at the first.
  ASSERT_TRUE(g_file_set_contents(bundle.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  std::string png = dir / "render.png";
  std::string command = std::string(QEN_RENDER_TOOL) + " '" + bundle + "' '" + png + "' --width 640 --height 400";
  int status = 0;
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr));
  ASSERT_EQ(status, 0);

  // The window loads the same project through the same loader and fonts.
  auto loadLikeThePlayer = [](std::string path) -> Task<ProjectDocument> {
    auto bundled = ProjectFonts::ensureBundled();
    co_await std::move(bundled);
    auto load = ProjectOpening::loadWithFonts(std::move(path), nullptr);
    co_return co_await std::move(load);
  };
  auto loaded = runTask(loadLikeThePlayer(bundle));
  ShownScreen shown(loaded, 640, 400);
  GdkWindow* gdkWindow = gtk_widget_get_window(shown.screen->widget());
  GdkPixbuf* screen = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, 640, 400);
  ASSERT_NE(screen, nullptr);
  GdkPixbuf* render = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(render), 640);
  // The demo's live video element (800,440 sized 440x248 on its 1280x800
  // canvas) shows whatever its stream has reached at that moment: left out.
  auto isVideo = [](int x, int y) { return x >= 398 && x < 624 && y >= 218 && y < 346; };
  int differing = 0;
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 640; ++x) {
      if (isVideo(x, y)) continue;
      // Row stride and channel count are taken from each image separately, since one may carry
      // alpha or padding that the other lacks. Only the three colour bytes are compared.
      const guchar* a = gdk_pixbuf_get_pixels(screen) + y * gdk_pixbuf_get_rowstride(screen) +
                        x * gdk_pixbuf_get_n_channels(screen);
      const guchar* b = gdk_pixbuf_get_pixels(render) + y * gdk_pixbuf_get_rowstride(render) +
                        x * gdk_pixbuf_get_n_channels(render);
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++differing;
    }
  EXPECT_EQ(differing, 0);
  g_object_unref(screen);
  g_object_unref(render);
}
