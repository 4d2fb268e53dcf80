/*
 * Drives a scrolling list with touch, mouse and wheel events and checks it by scroll position, by
 * the colour of one pixel and by a marker's state. listDocument builds the page that ShownScreen
 * shows; touches go through ShownScreen, while pointer makes the mouse and wheel events. The steps
 * share one screen and build on each other: the finger scrolls to 100, the mouse returns to 0, the
 * wheel moves on, and the last tap allows for the offset the wheel left.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "support/shown_screen.h"

using namespace qen;
using namespace qen::testing;

namespace {

// An 800 x 600 page with a list 600 x 400 at 100,100 showing a page 2000
// high: a red band on top, green below, a button at content 0,200 300 x 100.
Json listDocument() {
  Json inside = box("inside", 0, 200, 300, 100, "#ffff00");
  // A press sets the marker to state 1. The marker lies outside the list, so scrolling doesn't
  // move it.
  inside["action1"] = Json::array({Json{{"property", "State"}, {"value", "1"}, {"target", "marker"}}});
  Json content = {{"id", "L"},
                  {"is_subpage", true},
                  {"width", 600},
                  {"height", 2000},
                  {"background_color", "#00ff00"},
                  {"elements", Json::array({box("top", 0, 0, 600, 100, "#ff0000"), inside})}};
  Json list = box("list", 100, 100, 600, 400, "#808080");
  list["type"] = "scrolling";
  list["attributes"] = {{"SubPage Show", "L"}};
  Json marker = box("marker", 0, 550, 50, 50, "#000000");
  // box gives its look as state "0"; the white one is taken from a throwaway box and filed as
  // state "1".
  marker["states"]["1"] = box("m", 0, 550, 50, 50, "#ffffff")["states"]["0"];
  Json document = pageDocument(Json::array({list, marker}), 800, 600);
  document["pages"].push_back(content);
  return document;
}

void pointer(ShownScreen& shown, GdkEventType type, double x, double y, guint state = 0) {
  GdkEvent* event = gdk_event_new(type);
  GdkWindow* window = gtk_widget_get_window(shown.screen->widget());
  if (type == GDK_MOTION_NOTIFY) {
    // gdk_event_free drops a reference to the window, so the event must own one.
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.x = x;
    event->motion.y = y;
    event->motion.state = state;
  } else if (type == GDK_SCROLL) {
    event->scroll.window = GDK_WINDOW(g_object_ref(window));
    event->scroll.x = x;
    event->scroll.y = y;
    event->scroll.direction = GDK_SCROLL_DOWN;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
  }
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Without a scroll position this gives -1,-1, which matches no expected offset.
std::pair<double, double> position(ShownScreen& shown) {
  return shown.screen->canvas().scrollPosition("emu-p-0").value_or(std::pair<double, double>{-1, -1});
}

}  // namespace

TEST(ScrollingGui, AFingerAMouseAndAWheelScrollTheListInTheWindow) {
  ShownScreen shown(listDocument(), 800, 600);
  EXPECT_EQ(shown.pixel(300, 150), (Rgb{255, 0, 0}));

  // A finger that lands on the button and drags scrolls; the button stays unpressed.
  shown.touch(GDK_TOUCH_BEGIN, 200, 350, 1);
  // Ten moves of 10 take the finger from 350 to 250, so the offset becomes 100. The pixel at
  // window y 150 then shows content y 150, below the red band and above the button.
  for (int y = 340; y >= 250; y -= 10) shown.touch(GDK_TOUCH_UPDATE, 200, y, 1);
  shown.touch(GDK_TOUCH_END, 200, 250, 1);
  shown.settle();
  EXPECT_EQ(position(shown), (std::pair<double, double>{0, 100}));
  EXPECT_EQ(shown.pixel(300, 150), (Rgb{0, 255, 0}));
  EXPECT_EQ(shown.state("marker"), "0");

  // The primary mouse button drags it back.
  pointer(shown, GDK_BUTTON_PRESS, 400, 300);
  for (int y = 310; y <= 400; y += 10) pointer(shown, GDK_MOTION_NOTIFY, 400, y, GDK_BUTTON1_MASK);
  pointer(shown, GDK_BUTTON_RELEASE, 400, 400);
  shown.settle();
  EXPECT_EQ(position(shown), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(shown.pixel(300, 150), (Rgb{255, 0, 0}));

  // A wheel click moves it on.
  pointer(shown, GDK_SCROLL, 400, 300);
  shown.settle();
  EXPECT_GT(position(shown).second, 0);

  // A tap on the button presses it.
  shown.tap(200, 350 - position(shown).second);
  EXPECT_TRUE(runUntil([&] { return shown.state("marker") == "1"; }));
}
