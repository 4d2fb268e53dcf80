// The application's open flow in this process, with a real window: loads
// that overlap, a bundle that fails, F3 over a shown project, the note after
// a project that came over the network.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>

#include "app.h"
#include "core/app_paths.h"
#include "core/preferences.h"
#include "gui_window.h"
#include "services/i18n.h"
#include "services/recent_project.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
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

  explicit RunningApp(std::optional<std::string> startup = std::nullopt) {
    QenRPlayerApp::Options options;
    options.startupProjectPath = std::move(startup);
    options.splashMs = 200;
    app = std::make_unique<QenRPlayerApp>(GTK_WINDOW(window.window), options);
    app->start();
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

TEST_F(AppFlow, ABrokenBundleIsReportedForgottenAndTheStartScreenFollows) {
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
  EXPECT_FALSE(Preferences::instance().getString(RecentProject::preferenceKey).has_value());
  EXPECT_FALSE(run.app->splashVisible());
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

TEST_F(AppFlow, TheFirstFrameThatShowsTheProjectShowsItsWholePage) {
  RunningApp run(a);
  FirstProjectFrame seen{run.app.get(), run.window.window, std::nullopt};
  GdkFrameClock* clock = gtk_widget_get_frame_clock(run.window.window);
  ASSERT_NE(clock, nullptr);
  // The project is revealed (and the splash goes) just before the frame that
  // first draws it: that frame must already show the page with its pictures.
  const gulong handler = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        auto* s = static_cast<FirstProjectFrame*>(data);
        if (s->pixels || s->app->projectsShown() == 0) return;
        s->pixels = std::make_pair(windowPixel(s->window, 10, 10), windowPixel(s->window, 115, 205));
      }),
      &seen);
  const bool shown = runUntil([&] { return seen.pixels.has_value(); }, 20000);
  g_signal_handler_disconnect(clock, handler);
  ASSERT_TRUE(shown);
  EXPECT_FALSE(run.app->splashVisible());
  EXPECT_EQ(seen.pixels->first, 0x1b1f27u) << "the demo's page background";
  EXPECT_NE(seen.pixels->second, 0x1b1f27u) << "a picture of the page";
  EXPECT_NE(seen.pixels->second, 0x000000u);
}
