// The application's open flow in this process, with a real window: loads
// that overlap, a bundle that fails, F3 over a shown project, the note after
// a project that came over the network.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "app.h"
#include "core/app_paths.h"
#include "core/preferences.h"
#include "gui_window.h"
#include "services/platform/i18n.h"
#include "services/project/recent_project.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "widgets/toast.h"

using namespace qen;
using namespace qen::testing;

namespace {

std::string assetTexts() { return readFile(app_paths::assetPath("assets/i18n/strings.json")); }

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A player filling a shown 1280 × 800 window, started without a project and
// with a short splash.
struct RunningApp {
  GuiWindow window{1280, 800};
  std::unique_ptr<QenRPlayerApp> app;

  // `started` runs right after the start, before the window shows (and so
  // before anything loads).
  explicit RunningApp(std::optional<std::string> startup = std::nullopt, unsigned splashMs = 200,
                      std::function<void(QenRPlayerApp&)> started = {}) {
    QenRPlayerApp::Options options;
    options.startupProjectPath = std::move(startup);
    options.splashMs = splashMs;
    app = std::make_unique<QenRPlayerApp>(GTK_WINDOW(window.window), options);
    app->start();
    if (started) started(*app);
    window.show();
  }
  ~RunningApp() {
    app.reset();
    GuiWindow::settle(2);
  }
  std::vector<std::string> names() { return app->navigator().names(); }
  bool waitForTop(const std::string& name, int timeoutMs = 20000) {
    return runUntil([&] { return app->navigator().topName() == name; }, timeoutMs);
  }
};

class AppFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    I18n::initFromText(assetTexts(), "en");
    Preferences::instance().remove(RecentProject::preferenceKey);
    std::filesystem::copy_file(QEN_DEMO_BUNDLE, a);
    std::filesystem::copy_file(QEN_DEMO_BUNDLE, b);
    std::filesystem::copy_file(QEN_DEMO_BUNDLE, c);
  }
  TempDir dir;
  std::string a = dir / "a.vesk";
  std::string b = dir / "b.vesk";
  std::string c = dir / "c.vesk";
};

}  // namespace

// The start-up work meant for after the first picture (the preparation, the
// services, the boot) waits for the window's first frame, even when the
// application starts before its window is shown.
TEST_F(AppFlow, StartUpWorkWaitsForTheWindowsFirstFrame) {
  struct Seen {
    bool drawn = false, prepared = false, drawnBeforePreparation = false;
  } seen;
  GuiWindow window{1280, 800};
  g_signal_connect_after(window.window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                           static_cast<Seen*>(data)->drawn = true;
                           return FALSE;
                         }),
                         &seen);
  QenRPlayerApp::Options options;
  options.splashMs = 200;
  options.prepare = [&seen]() -> Task<void> {
    return [](Seen* seen) -> Task<void> {
      seen->drawnBeforePreparation = seen->drawn;
      seen->prepared = true;
      co_return;
    }(&seen);
  };
  auto app = std::make_unique<QenRPlayerApp>(GTK_WINDOW(window.window), options);
  app->start();
  window.show();
  ASSERT_TRUE(runUntil([&] { return seen.prepared; }, 10000));
  EXPECT_TRUE(seen.drawnBeforePreparation);
  app.reset();
  g_signal_handlers_disconnect_by_data(window.window, &seen);
  GuiWindow::settle(2);
}

TEST_F(AppFlow, ThreeRequestsCloseTogetherOpenOnlyTheLast) {
  RunningApp run;
  ASSERT_TRUE(run.waitForTop("start"));
  run.app->_scheduleOpenProject(a);
  runUntil([] { return false; }, 100);
  run.app->_scheduleOpenProject(b);
  runUntil([] { return false; }, 100);
  run.app->_scheduleOpenProject(c);
  ASSERT_TRUE(runUntil([&] { return run.app->projectsShown() == 1; }, 20000));
  EXPECT_EQ(run.app->shownProjectPath(), c);
  // Nothing else comes later.
  runUntil([] { return false; }, 800);
  EXPECT_EQ(run.app->projectsShown(), 1u);
  EXPECT_EQ(run.names(), (std::vector<std::string>{"boot", "project"}));
  EXPECT_EQ(RecentProject::storedPath(), c);
}

TEST_F(AppFlow, ARequestDuringALoadOpensAfterItAndTheLastWins) {
  RunningApp run;
  ASSERT_TRUE(run.waitForTop("start"));
  run.app->_scheduleOpenProject(a);
  ASSERT_TRUE(run.waitForTop("loading"));
  // Two requests while `a` loads: after it, only the later one opens.
  run.app->_scheduleOpenProject(b);
  run.app->_scheduleOpenProject(c);
  ASSERT_TRUE(runUntil([&] { return run.app->projectsShown() == 2; }, 30000));
  EXPECT_EQ(run.app->shownProjectPath(), c);
  runUntil([] { return false; }, 800);
  EXPECT_EQ(run.app->projectsShown(), 2u);
  EXPECT_EQ(run.names(), (std::vector<std::string>{"boot", "project"}));
}

TEST_F(AppFlow, ABrokenBundleIsReportedAndTheStartScreenFollows) {
  std::string bad = dir.write("bad.vesk", "this is not a zip archive");
  Preferences::instance().setString(RecentProject::preferenceKey, bad);
  RunningApp run(bad);
  ASSERT_TRUE(run.waitForTop("alert"));
  auto labels = labelsOf(run.app->navigator().widget());
  EXPECT_TRUE(has(labels, I18n::tr("msg.load_error")));
  // The error text is in the alert's body.
  const std::string prefix = I18n::tr("msg.load_failed", {{"error", ""}});
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                          [&](const std::string& l) { return l.find(prefix) == 0 && l.size() > prefix.size(); }))
      << ::testing::PrintToString(labels);
  // A failed load forgets nothing: the file may be good again by the next start.
  EXPECT_EQ(Preferences::instance().getString(RecentProject::preferenceKey), bad);
  ASSERT_TRUE(runUntil([&] { return !run.app->splashVisible(); }));
  GtkWidget* ok = buttonLabelled(run.app->navigator().widget(), I18n::tr("btn.ok"));
  ASSERT_NE(ok, nullptr);
  gtk_button_clicked(GTK_BUTTON(ok));
  ASSERT_TRUE(run.waitForTop("start"));
  EXPECT_EQ(run.names(), (std::vector<std::string>{"boot", "start"}));
  EXPECT_FALSE(run.app->projectShown());
}

TEST_F(AppFlow, F3OnAShownProjectBringsTheStartMenuOverIt) {
  RunningApp run(a);
  ASSERT_TRUE(runUntil([&] { return run.app->projectsShown() == 1; }, 20000));
  ASSERT_TRUE(runUntil([&] { return !run.app->booting(); }));
  GuiWindow::settle();
  pressKey(run.window.window, GDK_KEY_F3);
  ASSERT_TRUE(run.waitForTop("start-overlay", 5000));
  EXPECT_EQ(run.names(), (std::vector<std::string>{"boot", "project", "start-overlay"}));
  // A second F3 while it shows adds nothing.
  pressKey(run.window.window, GDK_KEY_F3);
  GuiWindow::settle();
  EXPECT_EQ(run.names(), (std::vector<std::string>{"boot", "project", "start-overlay"}));
}

TEST_F(AppFlow, AProjectFromTheNetworkIsFollowedByANote) {
  RunningApp run;
  ASSERT_TRUE(run.waitForTop("start"));
  run.app->_scheduleOpenProject(b, true);
  ASSERT_TRUE(runUntil([&] { return run.app->projectsShown() == 1; }, 20000));
  ASSERT_TRUE(runUntil([&] { return run.app->toast().text() == I18n::tr("msg.new_project_downloaded"); }, 2000));
  EXPECT_TRUE(run.app->toast().shown());
}

// ---------------------------------------------------------------- what a failed load leaves

namespace {

enum class Breakage {
  pushedOverTheShownBundle,  // an upload cut off and renamed over the good bundle
  anotherBrokenFileChosen,
  brokenOnTheCommandLine,
  projectDocumentNotJson,
};

struct FailureCase {
  const char* what;
  Breakage breakage;
};

class AppFlowFailure : public AppFlow, public ::testing::WithParamInterface<FailureCase> {};

std::string alertText(QenRPlayerApp& app) {
  std::string all;
  for (const auto& label : labelsOf(app.navigator().widget())) all += label + "\n";
  return all;
}

}  // namespace

// The last project that opened well survives a load that fails, whichever
// way the broken file came; and the alert speaks to the user, never in the
// JSON library's words.
TEST_P(AppFlowFailure, TheLastGoodProjectStaysStored) {
  const Breakage breakage = GetParam().breakage;
  std::string broken = dir.write("broken.vesk", "this is not a zip archive");
  std::unique_ptr<RunningApp> run;
  if (breakage == Breakage::brokenOnTheCommandLine) {
    ASSERT_TRUE(RecentProject::save(a));
    run = std::make_unique<RunningApp>(broken);
  } else {
    run = std::make_unique<RunningApp>(a);
    ASSERT_TRUE(runUntil([&] { return run->app->projectsShown() == 1; }, 20000));
    ASSERT_EQ(RecentProject::storedPath(), a);
    if (breakage == Breakage::pushedOverTheShownBundle) {
      dir.write("a.vesk", "PK\x03\x04 cut off");
      run->app->_scheduleOpenProject(a, true);
    } else if (breakage == Breakage::anotherBrokenFileChosen) {
      run->app->_scheduleOpenProject(broken);
    } else {
      writeZip(b, {{"project.json", "{\"pages\": [ not json"}});
      run->app->_scheduleOpenProject(b);
    }
  }
  ASSERT_TRUE(run->waitForTop("alert"));
  const std::string shown = alertText(*run->app);
  EXPECT_EQ(shown.find("json.exception"), std::string::npos) << shown;
  EXPECT_EQ(Preferences::instance().getPath(RecentProject::preferenceKey), a);
  // And after a restart.
  EXPECT_EQ(Preferences(Preferences::instance().filePath()).getPath(RecentProject::preferenceKey), a);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppFlowFailure,
                         ::testing::Values(FailureCase{"PushedOverTheShownBundle", Breakage::pushedOverTheShownBundle},
                                           FailureCase{"AnotherBrokenFileChosen", Breakage::anotherBrokenFileChosen},
                                           FailureCase{"BrokenOnTheCommandLine", Breakage::brokenOnTheCommandLine},
                                           FailureCase{"ProjectDocumentNotJson", Breakage::projectDocumentNotJson}),
                         [](const auto& info) { return std::string(info.param.what); });

// A project file whose name is not UTF-8 (a Latin-1 accent; a Cyrillic name
// in a Windows code page) opens and becomes the last project, byte for byte.
TEST_F(AppFlow, AProjectWhoseNameIsNotUtf8OpensAndIsRemembered) {
  RunningApp run(a);
  ASSERT_TRUE(runUntil([&] { return run.app->projectsShown() == 1; }, 20000));
  unsigned long shown = 1;
  for (const std::string name : {"caf\xe9.vesk", "\xc4\xe5\xec\xee.vesk"}) {
    std::string odd = dir / name;
    std::filesystem::copy_file(QEN_DEMO_BUNDLE, odd);
    run.app->_scheduleOpenProject(odd, true);
    ASSERT_TRUE(runUntil([&] { return run.app->projectsShown() == shown + 1 || run.app->navigator().topName() == "alert"; },
                         20000));
    ASSERT_EQ(run.app->projectsShown(), ++shown) << alertText(*run.app);
    EXPECT_EQ(run.app->shownProjectPath(), odd);
    EXPECT_EQ(run.names(), (std::vector<std::string>{"boot", "project"}));
    EXPECT_EQ(RecentProject::storedPath(), odd);
    EXPECT_EQ(RecentProject::storedPath(*std::make_unique<Preferences>(Preferences::instance().filePath())), odd)
        << "after a restart";
  }
}

// ---------------------------------------------------------------- the splash over a project from the command line

namespace {

// One pixel of what the window shows, read back from the display.
uint32_t windowPixel(GtkWidget* window, int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), x, y, 1, 1);
  if (!shot) return 0xffffffff;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  uint32_t rgb = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  g_object_unref(shot);
  return rgb;
}

struct FirstProjectFrame {
  QenRPlayerApp* app;
  GtkWidget* window;
  std::optional<std::pair<uint32_t, uint32_t>> pixels;  // page background, a picture's middle
};

}  // namespace

// Started with a project (as a panel is), the splash stays for its time while
// the project loads below it; the first page is drawn there as soon as it is
// ready, so the first frame without the splash shows the whole page.
TEST_F(AppFlow, TheStartupProjectIsDrawnUnderTheSplashAndShowsWholeWhenItGoes) {
  constexpr unsigned splashMs = 8000;  // far longer than the demo takes to load
  RunningApp run(a, splashMs);
  const gint64 started = g_get_monotonic_time();
  ASSERT_TRUE(runUntil([&] { return run.app->projectsShown() == 1; }, 20000));
  EXPECT_TRUE(run.app->splashVisible()) << "the page is ready under the splash";
  EXPECT_EQ(run.names(), (std::vector<std::string>{"boot", "project"}));
  FirstProjectFrame seen{run.app.get(), run.window.window, std::nullopt};
  GdkFrameClock* clock = gtk_widget_get_frame_clock(run.window.window);
  ASSERT_NE(clock, nullptr);
  // The first frame painted without the splash must already show the page
  // with its pictures.
  const gulong handler = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        auto* s = static_cast<FirstProjectFrame*>(data);
        if (s->pixels || s->app->splashVisible()) return;
        s->pixels = std::make_pair(windowPixel(s->window, 10, 10), windowPixel(s->window, 115, 205));
      }),
      &seen);
  const bool shown = runUntil([&] { return seen.pixels.has_value(); }, splashMs + 10000);
  g_signal_handler_disconnect(clock, handler);
  ASSERT_TRUE(shown);
  EXPECT_GE(g_get_monotonic_time() - started, gint64(splashMs) * 1000 * 9 / 10) << "the splash kept its time";
  EXPECT_EQ(run.app->projectsShown(), 1u);
  EXPECT_EQ(seen.pixels->first, 0x1b1f27u) << "the demo's page background";
  EXPECT_NE(seen.pixels->second, 0x1b1f27u) << "a picture of the page";
  EXPECT_NE(seen.pixels->second, 0x000000u);
}

// A tap on the splash while the project from the command line still loads
// opens the start menu (the only way into it on a panel without keys); the
// project then goes in below the menu instead of closing it.
TEST_F(AppFlow, ATapOnTheSplashWhileTheStartupProjectLoadsOpensTheMenuOverIt) {
  bool shownAtTheTap = true;
  RunningApp run(a, 60000, [&](QenRPlayerApp& app) {
    shownAtTheTap = app.projectsShown() > 0;
    app._onSplashTap();
  });
  EXPECT_FALSE(shownAtTheTap);
  EXPECT_FALSE(run.app->splashVisible());
  ASSERT_TRUE(run.waitForTop("start-overlay") || run.app->projectsShown() == 1);
  ASSERT_TRUE(runUntil([&] { return run.app->projectsShown() == 1; }, 20000));
  GuiWindow::settle();
  EXPECT_EQ(run.names(), (std::vector<std::string>{"boot", "project", "start-overlay"}));
  EXPECT_TRUE(run.app->startShowing());
  // Closing the menu shows the project.
  GtkWidget* close = buttonLabelled(run.app->navigator().widget(), I18n::tr("player.btn_close"));
  ASSERT_NE(close, nullptr);
  gtk_button_clicked(GTK_BUTTON(close));
  ASSERT_TRUE(run.waitForTop("project"));
  EXPECT_EQ(run.names(), (std::vector<std::string>{"boot", "project"}));
  EXPECT_TRUE(runUntil([&] { return !run.app->startShowing(); }));
}
