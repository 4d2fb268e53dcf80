// The shown project end to end: synthesised touches on the emulator screen,
// a real control-sim on loopback, and what reaches the wire and the pixels.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/control_sim.h"
#include "support/shown_screen.h"

using namespace qen;
using namespace qen::testing;

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the main loop turning for the whole span, where a plain sleep would stall the screen's
// timers and socket. The predicate turns true at the deadline, so the extra 1000 ms given to
// runUntil is only headroom: runFor(300) ends after about 300 ms, not 1300.
void runFor(int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  runUntil([&] { return Clock::now() >= until; }, ms + 1000);
}

// Truncated to whole milliseconds. The clock is steady, so a change of the system time cannot
// upset the intervals measured with it.
long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

Json value(const std::string& v, const std::string& linkId = "") {
  Json e = {{"property", "Value"}, {"value", v}};
  // The key is left out, not set to an empty text: an entry without link_id goes out under the
  // LinkID of its element, while one that has it overrides the element's.
  if (!linkId.empty()) e["link_id"] = linkId;
  return e;
}

// A box with a second state in another colour.
Json twoStateBox(const std::string& id, double x, double y, double w, double h, const std::string& c0,
                 const std::string& c1, Json attributes, Json action1 = Json::array()) {
  Json e = box(id, x, y, w, h, c0, Json::object(), std::move(attributes));
  // The whole first state is copied before the colour changes, so the two states differ in nothing
  // but the background and a pixel is enough to tell them apart.
  e["states"]["1"] = e["states"]["0"];
  e["states"]["1"]["background-color"] = c1;
  if (!action1.empty()) e["action1"] = std::move(action1);
  return e;
}

// Builds a slider from defaults that each test overrides. The track is 100px wide for a range of 0
// to 100, so one pixel along it stands for one unit of value. std::to_string writes six decimals,
// so x = 50 becomes "50.000000px".
Json slider(const std::string& id, double x, double y, Json trackExtra, Json attributes) {
  Json track = {{"left", std::to_string(x) + "px"}, {"top", std::to_string(y) + "px"}, {"width", "100px"},
                {"height", "40px"}, {"background-color", "#404040"}, {"slider-type", "Horizontal"},
                {"slider-up-limit", "100"}, {"slider-down-limit", "0"}};
  // Runs after the defaults are in place, so a key given by the caller replaces the default of the
  // same name. The attributes below are merged the same way over "Value" = "0".
  for (auto& [k, v] : trackExtra.items()) track[k] = v;
  Json a = {{"Value", "0"}};
  for (auto& [k, v] : attributes.items()) a[k] = v;
  return Json{{"id", id}, {"type", "slider"}, {"attributes", a},
              {"states", {{"0", track}, {"1", {{"background-color", "#808080"}}}}},
              {"action1", Json::array({value("")})}};
}

// These checks leave a margin around the pure colours instead of asking for exact bytes. All three
// channels count: magenta has full red but fails isRed on its blue.
bool isRed(const Rgb& c) { return c.r > 200 && c.g < 60 && c.b < 60; }
bool isBlue(const Rgb& c) { return c.r < 60 && c.g < 60 && c.b > 200; }
bool isGreen(const Rgb& c) { return c.r < 60 && c.g > 200 && c.b < 60; }
bool isWhite(const Rgb& c) { return c.r > 240 && c.g > 240 && c.b > 240; }

// Member order matters. The log path is built from dir and the sim is started with that path;
// destruction runs backwards, so the sim ends before its folder goes. The sim is given port 0, so
// tests must ask port() for the real one.
struct Sim {
  TempDir dir;
  std::string log = dir / "sim.log";
  ControlSim sim{ControlSim::Config{0, {}, log, true}};
  // The log is consulted anew at each call, so this can be polled inside runUntil, and an index or
  // size from an earlier call can be held against a later one.
  std::vector<Json> updates() { return loggedWithAction(log, "update"); }
  std::vector<Json> requests() { return loggedWithAction(log, "request_page_states"); }
};

bool linkOpen(ShownScreen& shown) { return shown.screen->link().state() == VeskWebSocket::State::open; }

}  // namespace

// ---------------------------------------------------------------- touch to wire

TEST(EmulatorPanelGui, APressSendsOneUpdateAndFeedbackFollowsItsKind) {
  // Declared before the screen in this and the other tests, so it is destroyed after it and the
  // screen closes its link while the peer still runs.
  Sim sim;
  Json doc = pageDocument(Json::array({
                              twoStateBox("local", 0, 0, 100, 100, "#0000ff", "#ff0000",
                                          {{"Type Feedback", "Local"}, {"LinkID", "20"}}, Json::array({value("1")})),
                              twoStateBox("echo", 100, 0, 100, 100, "#0000ff", "#ff0000",
                                          {{"Type Feedback", "LinkID"}, {"LinkID", "21"}}, Json::array({value("1")})),
                              twoStateBox("explicit", 200, 0, 100, 100, "#0000ff", "#ff0000",
                                          {{"Type Feedback", "Local"}, {"LinkID", "22"}},
                                          Json::array({value("7", "99")})),
                              twoStateBox("bright", 300, 0, 100, 100, "#0000ff", "#ff0000",
                                          {{"Type Feedback", "LinkID"}, {"LinkID", "30001"}},
                                          Json::array({value("1")})),
                          }),
                          400, 100);
  ShownScreen shown(linkedTo(doc, sim.sim.port()), 400, 100);
  // Two requests follow a connection, one for the project start and one for the page. Waiting for
  // both keeps the touches below from racing with the start of the link.
  ASSERT_TRUE(runUntil([&] { return linkOpen(shown) && sim.requests().size() >= 2; }));

  // Local feedback: state "1" as the finger lands, before any answer.
  shown.touch(GDK_TOUCH_BEGIN, 50, 50, 1);
  // The limit is kept to 500 ms because local feedback must not depend on an answer from the sim.
  ASSERT_TRUE(runUntil([&] { return shown.state("local") == "1"; }, 500));
  EXPECT_TRUE(isRed(shown.pixel(50, 50)));
  shown.touch(GDK_TOUCH_END, 50, 50, 1);
  ASSERT_TRUE(runUntil([&] { return sim.updates().size() == 1; }));

  // LinkID feedback waits for the control system's echo.
  sim.sim.freeze();
  shown.tap(150, 50);
  runFor(300);
  EXPECT_NE(shown.state("echo"), "1") << "no echo yet";
  EXPECT_TRUE(isBlue(shown.pixel(150, 50)));
  sim.sim.thaw();
  ASSERT_TRUE(runUntil([&] { return shown.state("echo") == "1"; }));
  EXPECT_TRUE(isRed(shown.pixel(150, 50)));

  // The entry's own LinkID wins over the element's.
  shown.tap(250, 50);
  // Third update in all: one each from "local", "echo" and "explicit". Waiting for the count also
  // fixes the order in which the messages are compared below.
  ASSERT_TRUE(runUntil([&] { return sim.updates().size() == 3; }));

  // 30001 is the player's own: fed back, never sent.
  shown.tap(350, 50);
  ASSERT_TRUE(runUntil([&] { return shown.state("bright") == "1"; }));
  // There is no event to wait for when nothing should be sent. The pause gives a wrongly sent
  // update time to reach the log before the count of three is checked.
  runFor(200);

  // Link id and value appear twice in a message: at the top as link_id and value, and in the
  // updates list as LinkID and Value. The comparison covers the whole object, so an extra or
  // missing key fails too, while key order does not matter.
  auto expected = [](const std::string& id, const std::string& v) {
    return Json{{"protocol", "vesk_api_v1"}, {"action", "update"}, {"link_id", id}, {"value", v},
                {"updates", Json::array({Json{{"LinkID", id}, {"Value", v}}})}};
  };
  std::vector<Json> sent = sim.updates();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], expected("20", "1")) << sent[0].dump();
  EXPECT_EQ(sent[1], expected("21", "1")) << sent[1].dump();
  EXPECT_EQ(sent[2], expected("99", "7")) << sent[2].dump();
}

// ---------------------------------------------------------------- wire to pixels

TEST(EmulatorPanelGui, ControlSystemValuesReachThePixels) {
  Sim sim;
  Json label = box("label", 50, 0, 150, 50, "#ffffff", {{"text", "-"}, {"text-color", "#000000"}, {"font-size", "30px"}},
                   {{"Type Feedback", "LinkID"}, {"LinkID", "6"}});
  // With a second state present, the test can show that a text value is written into both states
  // and not just into the current one.
  label["states"]["1"] = label["states"]["0"];
  Json doc = pageDocument(Json::array({twoStateBox("lamp", 0, 0, 50, 50, "#0000ff", "#ff0000",
                                                   {{"Type Feedback", "LinkID"}, {"LinkID", "5"}}),
                                       label, slider("level", 0, 60, Json::object(), {{"LinkID", "7"}, {"Type Feedback", "LinkID"}}),
                                       slider("slow", 0, 110, {{"delay_fb", "300"}}, {{"LinkID", "8"}, {"Type Feedback", "LinkID"}})}),
                          400, 200);
  // The sub-page covers x 200 to 299 and y 100 to 149. The pixel checks below use 250,125, its
  // centre, and 350,125, which is on the same height but outside it.
  doc["pages"].push_back(Json{{"id", "pop"}, {"is_subpage", true}, {"link_id", "40"}, {"x", 200}, {"y", 100},
                              {"width", 100}, {"height", 50}, {"background_color", "#00ff00"}});
  doc["pages"].push_back(Json{{"id", "other"}, {"link_id", "41"}, {"background_color", "#ff00ff"}});
  ShownScreen shown(linkedTo(doc, sim.sim.port()), 400, 200);
  ASSERT_TRUE(runUntil([&] { return linkOpen(shown) && sim.requests().size() >= 2; }));
  // Taken before any other page is shown, so requests made later can be told from those of the
  // connection.
  const size_t attempts = sim.requests().size();

  sim.sim.command("set 5 1");
  ASSERT_TRUE(runUntil([&] { return shown.state("lamp") == "1"; }));
  EXPECT_TRUE(isRed(shown.pixel(25, 25)));
  sim.sim.command(R"(raw {"protocol":"vesk_api_v1","link_id":"5","value":"0"})");  // the single form
  ASSERT_TRUE(runUntil([&] { return shown.state("lamp") == "0"; }));
  EXPECT_TRUE(isBlue(shown.pixel(25, 25)));

  // Another protocol and text that is no JSON are ignored; the link stays.
  sim.sim.command(R"(raw {"protocol":"other","link_id":"5","value":"1"})");
  sim.sim.command("raw {not json");
  // This valid value also serves as a marker. Messages on one connection arrive in order, so once
  // "Hello" shows, the two bad ones before it have been dealt with, and the lamp still at "0"
  // proves they were ignored.
  sim.sim.command("set 6 Hello");
  ASSERT_TRUE(runUntil([&] { return doc::text(doc::member(shown.element("label")["states"]["1"], "text")) == "Hello"; }));
  EXPECT_EQ(doc::text(doc::member(shown.element("label")["states"]["0"], "text")), "Hello");
  EXPECT_EQ(shown.state("lamp"), "0");
  EXPECT_TRUE(linkOpen(shown));

  // The batched form; a slider is clamped to its range.
  sim.sim.command(
      R"(raw {"protocol":"vesk_api_v1","action":"update","updates":[{"LinkID":"5","Value":"1"},{"LinkID":"7","Value":"150"}]})");
  // 150 lies above the slider-up-limit of 100, so 100 is what is stored. The lamp's value travels
  // in the same message ahead of it, which is why it can be checked directly afterwards.
  ASSERT_TRUE(runUntil([&] { return shown.value("level") == "100"; }));
  EXPECT_EQ(shown.state("lamp"), "1");

  // A feedback delay shows only the last value, once the values pause.
  sim.sim.command("set 8 10");
  runFor(100);
  sim.sim.command("set 8 20");
  runFor(100);
  sim.sim.command("set 8 30");
  // The values come about 100 ms apart and each restarts the 300 ms delay. Were it counted from
  // the first value, "30" would show only about 100 ms after this moment. The bound of 250 tells
  // the two apart and leaves 50 ms for the stamp being taken just after the sending.
  auto last = Clock::now();
  ASSERT_TRUE(runUntil([&] { return shown.value("slow") == "30"; }));
  EXPECT_GE(msSince(last), 250);
  EXPECT_EQ(shown.value("slow"), "30");

  // Page LinkIDs: a sub-page opens and closes; its background is its own layer.
  sim.sim.command("set 40 1");
  ASSERT_TRUE(runUntil([&] { return shown.screen->canvas().shownSubpages().size() == 1; }));
  EXPECT_TRUE(isGreen(shown.pixel(250, 125)));
  EXPECT_TRUE(isWhite(shown.pixel(350, 125))) << "the background stays within the layer";
  sim.sim.command("set 40 0");
  ASSERT_TRUE(runUntil([&] { return shown.screen->canvas().shownSubpages().empty(); }));
  EXPECT_TRUE(isWhite(shown.pixel(250, 125)));
  sim.sim.command("set 41 0");
  // Nothing is expected to change, so there is no condition to wait for, only a fixed time in
  // which a wrong page change would show.
  runFor(200);
  EXPECT_EQ(shown.screen->canvas().currentPage(), "p") << "\"0\" leaves a full page alone";
  sim.sim.command("set 41 1");
  ASSERT_TRUE(runUntil([&] { return shown.screen->canvas().currentPage() == "other"; }));
  Rgb magenta = shown.pixel(100, 100);
  EXPECT_TRUE(magenta.r > 200 && magenta.g < 60 && magenta.b > 200);

  ASSERT_TRUE(runUntil([&] { return sim.requests().size() > attempts; }));
  EXPECT_EQ(doc::text(doc::member(sim.requests().back(), "page_id")), "other");
  EXPECT_TRUE(linkOpen(shown));
}

// The 200 boxes of 20 by 10 fill the 400 by 100 page as 20 columns and 10 rows. The last one, i =
// 199, has the id 1199 and sits at 380,90, so the pixel read at the end, 390,95, is its centre.
TEST(EmulatorPanelGui, ManyValuesInOneMessageDrawInAFewFrames) {
  Sim sim;
  Json elements = Json::array();
  Json updates = Json::array();
  for (int i = 0; i < 200; ++i) {
    std::string id = std::to_string(1000 + i);
    elements.push_back(twoStateBox("e" + id, (i % 20) * 20, (i / 20) * 10, 20, 10, "#0000ff", "#ff0000",
                                   {{"Type Feedback", "LinkID"}, {"LinkID", id}}));
    updates.push_back(Json{{"LinkID", id}, {"Value", "1"}});
  }
  ShownScreen shown(linkedTo(pageDocument(elements, 400, 100), sim.sim.port()), 400, 100);
  ASSERT_TRUE(runUntil([&] { return linkOpen(shown); }));
  // The frames of the opening must be drawn before the counter is read, or they would be counted
  // as caused by the message.
  shown.settle();
  const unsigned long before = shown.screen->framesDrawn();
  Json message = {{"protocol", "vesk_api_v1"}, {"action", "update"}, {"updates", updates}};
  sim.sim.command("raw " + message.dump());
  // "e1199" is the last entry of the updates list, so its change marks the end of the message's
  // handling. The settling after it lets the frames still due be drawn and counted.
  ASSERT_TRUE(runUntil([&] { return shown.state("e1199") == "1"; }));
  shown.settle(5);
  const unsigned long frames = shown.screen->framesDrawn() - before;
  EXPECT_GE(frames, 1u);
  EXPECT_LE(frames, 3u) << "200 elements changed, redraws merged per frame";
  EXPECT_TRUE(isRed(shown.pixel(390, 95)));
}

// ---------------------------------------------------------------- connections

TEST(EmulatorPanelGui, PageStatesAreAskedForAtEveryConnectionAndEveryPageShown) {
  auto sim = std::make_unique<Sim>();
  // Two elements share LinkID 3, so the expected lists below also check that a link id is asked
  // for only once.
  Json doc = pageDocument(Json::array({box("a", 0, 0, 50, 50, "#0000ff", {}, {{"LinkID", "2"}, {"Type Feedback", "LinkID"}}),
                                       box("b", 50, 0, 50, 50, "#0000ff", {}, {{"LinkID", "3"}, {"Type Feedback", "LinkID"}}),
                                       box("b2", 100, 0, 50, 50, "#0000ff", {}, {{"LinkID", "3"}, {"Type Feedback", "LinkID"}})}),
                          200, 100, {{"link_id", "1"}});
  doc["pages"].push_back(Json{{"id", "s"}, {"is_subpage", true}, {"link_id", "4"}, {"width", 100}, {"height", 50},
                              {"elements", Json::array({box("c", 0, 0, 20, 20, "#00ff00", {}, {{"LinkID", "5"}, {"Type Feedback", "LinkID"}})})}});
  ShownScreen shown(linkedTo(doc, sim->sim.port()), 200, 100);
  const int port = sim->sim.port();
  auto pageOf = [](const Json& m) { return doc::text(doc::member(m, "page_id")); };
  auto ids = [](const Json& m) { return m["link_ids"].get<std::vector<std::string>>(); };
  auto askedFor = [&](Sim& s, const std::string& page, size_t after) {
    auto r = s.requests();
    for (size_t i = after; i < r.size(); ++i)
      if (pageOf(r[i]) == page) return true;
    return false;
  };

  ASSERT_TRUE(runUntil([&] { return askedFor(*sim, "project_start", 0) && askedFor(*sim, "p", 0); }));
  auto first = sim->requests();
  EXPECT_EQ(pageOf(first[0]), "project_start");
  // The project start asks for the whole project: the page's own id 1, its elements' 2 and 3, the
  // sub-page's 4 and its element's 5. The request for page "p" stops at 3. The vectors are
  // compared in order, so the order of the ids is checked as well.
  EXPECT_EQ(ids(first[0]), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  for (const Json& r : first)
    if (pageOf(r) == "p") EXPECT_EQ(ids(r), (std::vector<std::string>{"1", "2", "3"}));

  sim->sim.command("set 4 1");
  ASSERT_TRUE(runUntil([&] { return askedFor(*sim, "s", 0); }));
  // A page's own link id leads its list, ahead of those of its elements.
  for (const Json& r : sim->requests())
    if (pageOf(r) == "s") EXPECT_EQ(ids(r).front(), "4");

  // The control system goes away and comes back on the same port.
  std::string log = sim->log;
  sim->sim.kill();
  ASSERT_TRUE(runUntil([&] { return !linkOpen(shown); }, 3000));
  auto lost = Clock::now();
  ControlSim again(ControlSim::Config{port, {}, log, true});
  // Requests up to this index belong to the earlier connection, and the search below skips them.
  size_t before = loggedWithAction(log, "request_page_states").size();
  // The wait allows 9000 ms, more than the 6500 checked next, so a link that is merely slow fails
  // on the measured time and not on a bare timeout.
  ASSERT_TRUE(runUntil([&] { return linkOpen(shown); }, 9000));
  EXPECT_LE(msSince(lost), 6500) << "back within about five seconds";
  ASSERT_TRUE(runUntil([&] {
    auto r = loggedWithAction(log, "request_page_states");
    bool start = false, page = false;
    for (size_t i = before; i < r.size(); ++i) {
      // A request for "p" counts only once project_start has been seen. The sequence
      // project_start, p passes; p, project_start does not.
      if (pageOf(r[i]) == "project_start") start = true;
      else if (start && pageOf(r[i]) == "p") page = true;
    }
    return page;
  }));
}

TEST(EmulatorPanelGui, AFrozenControlSystemIsDroppedAndFoundAgain) {
  Sim sim;
  // The shortened times are in the environment only while the screen is being built, so the link
  // has to take them up by then. Removing them right after keeps the tests that follow on the
  // normal times.
  g_setenv("QEN_R_CONTROL_LINK_PING_INTERVAL_S", "1", TRUE);
  g_setenv("QEN_R_CONTROL_LINK_PONG_TIMEOUT_MS", "1500", TRUE);
  ShownScreen shown(linkedTo(pageDocument(Json::array()), sim.sim.port()), 200, 100);
  g_unsetenv("QEN_R_CONTROL_LINK_PING_INTERVAL_S");
  g_unsetenv("QEN_R_CONTROL_LINK_PONG_TIMEOUT_MS");
  ASSERT_TRUE(runUntil([&] { return linkOpen(shown) && !sim.requests().empty(); }));
  sim.sim.freeze();
  // With a ping each second and 1500 ms allowed for the answer, the loss is due after about 2.5 s,
  // well inside the limit.
  ASSERT_TRUE(runUntil([&] { return !linkOpen(shown); }, 8000)) << "a silent peer counts as lost";
  // Both a size and an index: the entry at this position is the first request of the new
  // connection, which has to be project_start again.
  size_t before = sim.requests().size();
  sim.sim.thaw();
  ASSERT_TRUE(runUntil([&] { return linkOpen(shown) && sim.requests().size() > before; }, 20000));
  EXPECT_EQ(doc::text(doc::member(sim.requests()[before], "page_id")), "project_start");
}

// ---------------------------------------------------------------- slider

TEST(EmulatorPanelGui, ASliderDragSendsOncePerStepCrossed) {
  Sim sim;
  Json doc = pageDocument(
      Json::array({slider("stepped", 50, 10, {{"slider-step", "10"}, {"slider-type-touch", "Touch-slider"}},
                          {{"LinkID", "300"}, {"Type Feedback", "LinkID"}}),
                   slider("off", 50, 110, {{"slider-type-touch", "Touch-slider"}}, {{"LinkID", "301"}, {"Enable", "0"}}),
                   slider("knobless", 50, 210, {{"slider-touch-size", "0"}}, {{"LinkID", "302"}})}),
      200, 300);
  ShownScreen shown(linkedTo(doc, sim.sim.port()), 200, 300);
  ASSERT_TRUE(runUntil([&] { return linkOpen(shown); }));

  // The track begins at x = 50, so this is position 12. With a step of 10, positions go to the
  // nearest step: 12 gives 10, 14 gives 10 again and sends nothing, 17 gives 20 and 26 gives 30.
  // Lifting the finger at 26 adds no fourth update.
  shown.touch(GDK_TOUCH_BEGIN, 50 + 12, 30, 1);
  for (double x : {14.0, 17.0, 26.0}) {
    shown.touch(GDK_TOUCH_UPDATE, 50 + x, 30, 1);
    runFor(30);
  }
  shown.touch(GDK_TOUCH_END, 50 + 26, 30, 1);
  // A disabled slider and one without a knob take nothing.
  shown.touch(GDK_TOUCH_BEGIN, 100, 130, 2);
  shown.touch(GDK_TOUCH_UPDATE, 120, 130, 2);
  shown.touch(GDK_TOUCH_END, 120, 130, 2);
  shown.touch(GDK_TOUCH_BEGIN, 50, 230, 3);
  shown.touch(GDK_TOUCH_END, 50, 230, 3);
  // Waits for at least three and then 300 ms more, so that a surplus update, from the drag or from
  // the two sliders that must stay silent, turns up in the exact comparison.
  ASSERT_TRUE(runUntil([&] { return sim.updates().size() >= 3; }));
  runFor(300);
  std::vector<std::string> sent;
  for (const Json& m : sim.updates()) sent.push_back(doc::text(m["link_id"]) + "=" + doc::text(m["value"]));
  EXPECT_EQ(sent, (std::vector<std::string>{"300=10", "300=20", "300=30"}));
  EXPECT_EQ(shown.value("off"), "0");
  EXPECT_EQ(shown.value("knobless"), "0");
}

// ---------------------------------------------------------------- screensaver

TEST(EmulatorPanelGui, TheScreensaverGoesIdleWakesOnTouchAndStaysAwakeWhileTouched) {
  Sim sim;
  Json doc = pageDocument(Json::array({twoStateBox("lamp", 0, 0, 100, 100, "#0000ff", "#ff0000", Json::object())}));
  doc["screensaver_time"] = "1";
  doc["screensaver_link_id"] = "900";
  // Run when the screen goes idle; screensaver_action0 runs on waking. Both set the lamp's state,
  // which makes the change visible in the document without any touch on the lamp.
  doc["screensaver_action1"] = Json::array({Json{{"property", "State"}, {"value", "1"}, {"target", "lamp"}}});
  doc["screensaver_action0"] = Json::array({Json{{"property", "State"}, {"value", "0"}, {"target", "lamp"}}});
  ShownScreen shown(linkedTo(doc, sim.sim.port()), 200, 100);
  ASSERT_TRUE(runUntil([&] { return linkOpen(shown); }));
  auto screensaverValues = [&] {
    std::vector<std::string> out;
    for (const Json& m : sim.updates())
      if (doc::text(m["link_id"]) == "900") out.push_back(doc::text(m["value"]));
    return out;
  };
  ASSERT_TRUE(runUntil([&] { return screensaverValues().size() == 1; }, 4000));
  EXPECT_EQ(shown.state("lamp"), "1");
  // The point lies outside the lamp, which ends at x = 100, so the lamp can go back to "0" only
  // through the waking action.
  shown.tap(150, 50);
  ASSERT_TRUE(runUntil([&] { return screensaverValues().size() == 2; }));
  EXPECT_EQ(screensaverValues(), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(shown.state("lamp"), "0");
  // The eight rounds last about 2.4 s, longer than the idle time set above, but no gap between
  // touches is much over 300 ms. The idle time must therefore start afresh at each touch.
  for (int i = 0; i < 8; ++i) {
    runFor(300);
    shown.tap(150, 50);
  }
  EXPECT_EQ(screensaverValues().size(), 2u) << "touched regularly: no \"1\"";
}

// ---------------------------------------------------------------- closing

TEST(EmulatorPanelGui, ClosingWhileRunsWaitLeavesNothingBehind) {
  Sim sim;
  Json doc = pageDocument(
      Json::array({box("wait", 0, 0, 50, 50, "#0000ff", {}, {{"LinkID", "70"}}),
                   box("go", 50, 0, 50, 50, "#0000ff"),
                   slider("slow", 0, 50, {{"delay_fb", "300"}}, {{"LinkID", "8"}, {"Type Feedback", "LinkID"}})}),
      200, 100, {{"action0", Json::array({Json{{"property", "DELAY"}, {"value", "400"}}, value("1", "78")})}});
  // The DELAY comes before the value, so 77 reaches the wire only if this run outlives the screen.
  // The page's action0 list is built the same way with 78.
  doc["pages"][0]["elements"][0]["action1"] =
      Json::array({Json{{"property", "DELAY"}, {"value", "400"}}, value("9", "77")});
  doc["pages"][0]["elements"][1]["action1"] = Json::array({Json{{"property", "SHOW"}, {"value", "q"}}});
  doc["pages"].push_back(Json{{"id", "q"}, {"background_color", "#ff0000"}});
  {
    ShownScreen shown(linkedTo(doc, sim.sim.port()), 200, 100);
    ASSERT_TRUE(runUntil([&] { return linkOpen(shown); }));
    shown.tap(25, 25);  // a DELAY under way
    shown.tap(75, 25);  // a page change waiting for the hide list's DELAY
    sim.sim.command("set 8 5");  // a slider value held back
    // The held value is the last of the three waits to begin, since it has to travel from the sim
    // first. Closing earlier would miss that case.
    ASSERT_TRUE(runUntil([&] { return shown.screen->runner().pendingSliderFeedbackCount() == 1; }));
    shown.screen.reset();  // closed with all of them waiting and the socket open
  }
  // Twice the 400 ms of the DELAY entries and more than the slider's 300 ms, so a timer that
  // survived the closing would have fired by now.
  runFor(800);
  for (const Json& m : sim.updates()) {
    EXPECT_NE(doc::text(m["link_id"]), "77");
    EXPECT_NE(doc::text(m["link_id"]), "78");
  }
  // The socket's closing handshake goes on after the screen is gone and needs the main loop, so
  // the count falls to zero a little later, not at once.
  EXPECT_TRUE(runUntil([] { return EmulatorScreen::linksClosing() == 0; }, 5000));
}

// The port comes from a sim that has already ended, so connecting fails and the link settles into
// waiting for its next try. The screen is destroyed in exactly that state, with the reconnect
// timer armed and no open socket.
TEST(EmulatorPanelGui, ClosingWhileTheLinkWaitsToReconnectLeavesNoTimer) {
  int port = 0;
  {
    Sim sim;
    port = sim.sim.port();
  }  // nobody listens there now
  {
    ShownScreen shown(linkedTo(pageDocument(Json::array()), port), 200, 100);
    ASSERT_TRUE(runUntil([&] { return shown.screen->link().state() == VeskWebSocket::State::waiting; }));
  }
  runFor(5500);  // past the reconnect interval: a timer left behind would fire into freed memory
  EXPECT_EQ(EmulatorScreen::linksClosing(), 0);
}
