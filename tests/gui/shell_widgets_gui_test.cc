// The shell's own views under a real display: loading view, start screen,
// texts by language, kiosk hold, and a frame clock that keeps running while
// a large file is hashed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>

#include "core/app_paths.h"
#include "core/awaitables.h"
#include "core/document.h"
#include "core/one_shot.h"
#include "gui_window.h"
#include "screens/start_screen.h"
#include "services/platform/i18n.h"
#include "services/platform/kiosk_mode.h"
#include "services/lan/network_utils.h"
#include "services/project/project_file_md5.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "widgets/kiosk_exit_hold_layer.h"
#include "widgets/navigator.h"
#include "widgets/project_file_chooser.h"
#include "widgets/project_loading_dialog.h"

using namespace qen;
using namespace qen::testing;

namespace {

// Returns the raw JSON, read anew on each call, so a test can edit its own copy before loading it.
std::string assetTexts() { return readFile(app_paths::assetPath("assets/i18n/strings.json")); }

// Compares whole strings; a label that merely includes the text does not count.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A navigator filling a shown window.
struct NavigatorWindow {
  // Declared before the navigator, so the navigator is destroyed first, while the window object
  // still exists.
  GuiWindow window;
  Navigator navigator;
  NavigatorWindow() {
    gtk_container_add(GTK_CONTAINER(window.window), navigator.widget());
    window.show();
  }
};

class ShellWidgets : public ::testing::Test {
 protected:
  // The texts and the kiosk platform are set through static functions and outlive a single test.
  // Each test therefore starts from English, and an empty platform is put back afterwards.
  void SetUp() override { I18n::initFromText(assetTexts(), "en"); }
  void TearDown() override { KioskMode::setPlatform({}); }
};

}  // namespace

// ---------------------------------------------------------------- loading view

struct LoadingCase {
  // What is passed to progress(), followed by the bar mode and the percentage text expected from
  // it.
  double fraction;
  bool indeterminate;
  const char* percent;
};

class LoadingViewCases : public ::testing::TestWithParam<LoadingCase> {};

TEST_P(LoadingViewCases, BarAndPercentage) {
  // This suite does not derive from ShellWidgets, so it loads the texts itself.
  I18n::initFromText(assetTexts(), "en");
  LoadingView view;
  const auto& c = GetParam();
  view.progress(c.fraction, std::nullopt);
  EXPECT_EQ(view.barIndeterminate(), c.indeterminate) << c.fraction;
  EXPECT_EQ(view.percentText(), c.percent) << c.fraction;
  // The bar's fraction is compared only when the bar shows one.
  if (!c.indeterminate) EXPECT_DOUBLE_EQ(view.barFraction(), c.fraction);
}

// At 0, at 1 and outside that range the bar is indeterminate; strictly between them it shows the
// fraction. The text is clamped and rounded on its own: 1.5 gives 100%, -0.2 gives 0%, 0.004 is
// 0.4 percent and gives 0%, 0.005 is 0.5 percent and gives 1%.
INSTANTIATE_TEST_SUITE_P(Cases, LoadingViewCases,
                         ::testing::Values(LoadingCase{1.5, true, "100%"}, LoadingCase{-0.2, true, "0%"},
                                           LoadingCase{0.004, false, "0%"}, LoadingCase{0.005, false, "1%"},
                                           LoadingCase{0.0, true, "0%"}, LoadingCase{1.0, true, "100%"},
                                           LoadingCase{0.6, false, "60%"}));

TEST_F(ShellWidgets, LoadingStatusChangesOnlyWithAKey) {
  LoadingView view;
  EXPECT_EQ(view.status(), I18n::tr("player.loading.title"));
  view.progress(0.2, std::string("player.loading.unpack"));
  EXPECT_EQ(view.status(), I18n::tr("player.loading.unpack"));
  // Without a key only the fraction moves on; the text set by the call before has to stay.
  view.progress(0.5, std::nullopt);
  EXPECT_EQ(view.status(), I18n::tr("player.loading.unpack"));
  EXPECT_EQ(view.percentText(), "50%");
}

TEST_F(ShellWidgets, AFailingLoadLeavesTheViewForTheCaller) {
  NavigatorWindow w;
  auto failing = [](ProjectLoadingDialog::Progress progress) -> Task<int> {
    progress(0.3, std::string("player.loading.reading"));
    // The pause makes the task fail after it has been suspended, so the exception has to travel
    // back through a resumed coroutine.
    co_await sleepMs(20);
    throw std::runtime_error("broken bundle");
  };
  EXPECT_THROW(runTask(ProjectLoadingDialog::run<int>(w.navigator, failing, {})), std::runtime_error);
  // The view is still on the navigator after the throw, so whoever started the load has to remove
  // or cover it.
  EXPECT_EQ(w.navigator.names(), std::vector<std::string>{"loading"});
}

TEST_F(ShellWidgets, ATapOnTheLoadingViewDoesNothing) {
  NavigatorWindow w;
  // show() puts the view up with no task behind it, so nothing but the input below could end it.
  auto shown = ProjectLoadingDialog::show(w.navigator);
  GuiWindow::settle();
  clickAt(shown.view->widget(), 20, 20);
  pressKey(shown.view->widget(), GDK_KEY_Escape);
  GuiWindow::settle();
  EXPECT_EQ(w.navigator.names(), std::vector<std::string>{"loading"});
}

TEST_F(ShellWidgets, LoadingDialogClosesAfterTheCompletion) {
  NavigatorWindow w;
  std::vector<std::string> seenDuringCompletion;
  auto task = [](ProjectLoadingDialog::Progress progress) -> Task<int> {
    progress(1.0, std::string("player.loading.preparing"));
    co_return 7;
  };
  // The coroutine reaches its captures through this lambda object, so the lambda has to live until
  // runTask returns. Being a named local, it does.
  auto completion = [&](int& value) -> Task<void> {
    // The names are recorded inside the completion to prove that the loading route is still up at
    // that moment. It is gone only once run() has finished, as the depth of 0 shows.
    seenDuringCompletion = w.navigator.names();
    EXPECT_EQ(value, 7);
    co_return;
  };
  EXPECT_EQ(runTask(ProjectLoadingDialog::run<int>(w.navigator, task, completion)), 7);
  EXPECT_EQ(seenDuringCompletion, std::vector<std::string>{"loading"});
  EXPECT_EQ(w.navigator.depth(), 0u);
}

// ---------------------------------------------------------------- navigator

// A route can be put below another one (a project below the menu the user
// asked for), and the routes below it ended while those above it stay.
TEST_F(ShellWidgets, ARouteMovedBelowAnotherKeepsTheRoutesAboveIt) {
  NavigatorWindow w;
  auto page = [] { return gtk_event_box_new(); };
  w.navigator.push(page(), {.name = "boot"});
  const auto loading = w.navigator.push(page(), {.name = "loading"});
  const auto menu = w.navigator.push(page(), {.name = "menu", .opaque = false});
  w.navigator.push(page(), {.name = "dialog", .opaque = false});
  // Pushed unrevealed on top of the dialog, then slipped beneath the menu. The order goes from
  // boot, loading, menu, dialog, project to boot, loading, project, menu, dialog.
  const auto project = w.navigator.push(page(), {.name = "project", .revealed = false});
  // Fetched while the route still exists; it is set when removeBelow ends that route.
  auto loadingEnded = w.navigator.result(loading);

  w.navigator.moveBelow(project, menu);
  EXPECT_EQ(w.navigator.names(), (std::vector<std::string>{"boot", "loading", "project", "menu", "dialog"}));
  w.navigator.moveBelow(project, loading);  // already below: nothing moves
  w.navigator.moveBelow(loading, project);
  EXPECT_EQ(w.navigator.names(), (std::vector<std::string>{"boot", "loading", "project", "menu", "dialog"}));

  w.navigator.reveal(project);
  w.navigator.removeBelow(project);
  // The bottom route "boot" stays although it lies below the project; only "loading", between the
  // two, is ended.
  EXPECT_EQ(w.navigator.names(), (std::vector<std::string>{"boot", "project", "menu", "dialog"}));
  EXPECT_TRUE(loadingEnded.isSet());
  EXPECT_EQ(w.navigator.topName(), "dialog");
}

// ---------------------------------------------------------------- start screen

namespace {

// Filled by position: the address comes first, and the last flag says whether FTP runs. This is
// the default for tests that do not look at the address block.
StartScreenReachability lanAddress() { return {"192.168.1.20", false, false, std::nullopt, true}; }

// Puts a start screen into its own window and replaces its services with ones a test answers by
// hand. The chooser, projects and reachability services each wait on a one-shot, so a test decides
// when the answer comes, while notes, chooser calls and the closing result are recorded. The
// service lambdas hold `this`, so the object must stay where it was built.
struct ShownStart {
  NavigatorWindow w;
  std::unique_ptr<PlayerStartScreen> screen;
  // Two levels: the outer optional says whether the screen closed at all, the inner one whether it
  // closed with a path. Dismissing the overlay gives an outer value with an empty inner one.
  std::optional<Navigator::Result> closedWith;
  std::vector<std::string> notes;
  int chooserCalls = 0;
  // Tests may set this right after the click, before the loop has turned.
  OneShot<std::optional<ChosenFile>> chooserAnswer;
  // Filled only when the projects service exists, so it may be used only in tests that pass
  // withProjects.
  std::optional<OneShot<Navigator::Result>> projectsAnswer;
  StartScreenReachability reach;
  OneShot<bool> reachAnswer;  // the address block's answer comes when a test lets it
  Navigator::RouteId route = 0;

  explicit ShownStart(bool overlay, bool withProjects = false, StartScreenReachability reachability = lanAddress())
      : reach(std::move(reachability)) {
    PlayerStartScreen::Services services;
    services.navigator = &w.navigator;
    services.window = GTK_WINDOW(w.window.window);
    services.reachability = [this]() -> Task<StartScreenReachability> {
      // The one-shot's bool carries no meaning; its arrival alone lets the coroutine go on and
      // return `reach`. The waiter is a local, so it lives in the coroutine's frame while that is
      // suspended.
      auto answer = reachAnswer.wait();
      co_await answer;
      co_return reach;
    };
    services.chooser = [this]() -> Task<std::optional<ChosenFile>> {
      ++chooserCalls;
      auto answer = chooserAnswer.wait();
      co_return co_await answer;
    };
    // Otherwise the service stays empty, and the screen answers that with an insensitive projects
    // button.
    if (withProjects) {
      projectsAnswer.emplace();
      services.showProjects = [this]() -> Task<Navigator::Result> {
        auto answer = projectsAnswer->wait();
        co_return co_await answer;
      };
    }
    services.note = [this](const std::string& text) { notes.push_back(text); };
    screen = std::make_unique<PlayerStartScreen>(overlay, overlay, std::move(services),
                                                 [this](Navigator::Result r) { closedWith = r; });
    // The overlay form is pushed as not opaque, the page form as opaque. Settling afterwards gives
    // the widgets their sizes before a test clicks at coordinates.
    route = w.navigator.push(screen->widget(), {.name = "start", .opaque = !overlay});
    GuiWindow::settle();
  }
  ~ShownStart() {
    // The order matters: the route goes while the screen exists, then the screen goes while the
    // one-shots and records exist. Left to the members' own destruction, those declared after the
    // screen would die before it, though its services refer to them.
    w.navigator.remove(route);
    screen.reset();
  }
  bool shown(PlayerStartScreen::Part part) { return gtk_widget_get_visible(screen->part(part)); }
};

}  // namespace

TEST_F(ShellWidgets, PageFormHasNoCloseAndOverlayFormClosesExitKioskOnlyInKioskMode) {
  {
    // Each screen lives in its own block, so its window is gone before the next one opens.
    ShownStart page(false);
    EXPECT_FALSE(page.shown(PlayerStartScreen::Part::close));
    EXPECT_FALSE(page.shown(PlayerStartScreen::Part::exitKiosk));
    EXPECT_TRUE(page.shown(PlayerStartScreen::Part::open));
  }
  {
    ShownStart overlay(true);
    EXPECT_TRUE(overlay.shown(PlayerStartScreen::Part::close));
    EXPECT_FALSE(overlay.shown(PlayerStartScreen::Part::exitKiosk));
  }
  // The first function reports kiosk mode as on, the second does nothing. Set before the next
  // screens are built; TearDown takes it back.
  KioskMode::setPlatform({[] { return true; }, [] {}});
  {
    ShownStart page(false);
    EXPECT_FALSE(page.shown(PlayerStartScreen::Part::exitKiosk));
  }
  {
    ShownStart overlay(true);
    EXPECT_TRUE(overlay.shown(PlayerStartScreen::Part::exitKiosk));
  }
}

TEST_F(ShellWidgets, ADoublePressOnOpenShowsOneDialogAndTheChosenPathCloses) {
  TempDir dir;
  std::string a = dir.write("a.vesk", "x");
  ShownStart s(false);
  gtk_button_clicked(GTK_BUTTON(s.screen->part(PlayerStartScreen::Part::open)));
  // gtk_button_clicked emits the signal at once and does not look at sensitivity, so greying out
  // the button is not enough here: the click handling itself has to ignore a second press while
  // the first is being served.
  gtk_button_clicked(GTK_BUTTON(s.screen->part(PlayerStartScreen::Part::open)));
  GuiWindow::settle(1);
  EXPECT_EQ(s.chooserCalls, 1);
  EXPECT_TRUE(s.screen->picking());
  EXPECT_FALSE(gtk_widget_get_sensitive(s.screen->part(PlayerStartScreen::Part::open)));
  s.chooserAnswer.set(ChosenFile{"a.vesk", a});
  EXPECT_TRUE(runUntil([&] { return s.closedWith.has_value(); }));
  // The screen closes with the chosen file's full path, not with its display name.
  EXPECT_EQ(*s.closedWith, a);
}

TEST_F(ShellWidgets, AnUnsupportedFileGivesANoteAndTheScreenStays) {
  TempDir dir;
  std::string zip = dir.write("a.zip", "x");
  ShownStart s(false);
  gtk_button_clicked(GTK_BUTTON(s.screen->part(PlayerStartScreen::Part::open)));
  s.chooserAnswer.set(ChosenFile{"a.zip", zip});
  EXPECT_TRUE(runUntil([&] { return !s.notes.empty(); }));
  EXPECT_EQ(s.notes, std::vector<std::string>{I18n::tr("pick.unsupported")});
  EXPECT_FALSE(s.closedWith.has_value());
  // After a refusal the screen has to be ready for another try, so the picking state and the
  // greyed button are both undone.
  EXPECT_FALSE(s.screen->picking());
  EXPECT_TRUE(gtk_widget_get_sensitive(s.screen->part(PlayerStartScreen::Part::open)));
}

TEST_F(ShellWidgets, TheProjectsDialogsChoiceClosesTheScreenAndItsCancelDoesNot) {
  {
    ShownStart s(false, true);
    EXPECT_TRUE(gtk_widget_get_sensitive(s.screen->part(PlayerStartScreen::Part::projects)));
    gtk_button_clicked(GTK_BUTTON(s.screen->part(PlayerStartScreen::Part::projects)));
    s.projectsAnswer->set(std::nullopt);
    // Gives the waiting coroutine its turn; without it the next check would pass before the cancel
    // had been handled.
    GuiWindow::settle();
    EXPECT_FALSE(s.closedWith.has_value());
  }
  {
    ShownStart s(false, true);
    gtk_button_clicked(GTK_BUTTON(s.screen->part(PlayerStartScreen::Part::projects)));
    s.projectsAnswer->set(std::string("/data/p.vesk"));
    EXPECT_TRUE(runUntil([&] { return s.closedWith.has_value(); }));
    EXPECT_EQ(*s.closedWith, std::string("/data/p.vesk"));
  }
  ShownStart without(false, false);
  EXPECT_FALSE(gtk_widget_get_sensitive(without.screen->part(PlayerStartScreen::Part::projects)));
}

TEST_F(ShellWidgets, ATapBesideTheOverlayCardClosesItAndATapOnTheCardDoesNot) {
  ShownStart s(true);
  // The card's parent receives the click, as it would one on a bare part of the card.
  GtkWidget* catcher = gtk_widget_get_parent(s.screen->card());
  GtkAllocation a;
  gtk_widget_get_allocation(catcher, &a);
  // Halfway across and four pixels above the lower edge.
  clickAt(catcher, a.width / 2.0, a.height - 4.0);  // the card's empty lower edge
  GuiWindow::settle();
  EXPECT_FALSE(s.closedWith.has_value());
  clickAt(s.screen->widget(), 10, 10);  // the barrier
  GuiWindow::settle();
  ASSERT_TRUE(s.closedWith.has_value());
  // Closed, but with no path: the outer optional was checked above, this is the inner one.
  EXPECT_EQ(*s.closedWith, std::nullopt);
}

// The answer the reachability service gives, and the lines the screen has to make of it in the
// given language.
struct ReachCase {
  const char* what;
  const char* language;
  StartScreenReachability reach;
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the same namespace as
// ReachCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReachCase& c, std::ostream* out) { *out << c.what; }

class StartScreenReach : public ShellWidgets, public ::testing::WithParamInterface<ReachCase> {};

// Every line in the screen's one language, the network hint included.
TEST_P(StartScreenReach, LinesOfTheReachabilityBlock) {
  // Replaces the English from SetUp, and has to happen before the screen is built.
  I18n::initFromText(assetTexts(), GetParam().language);
  ShownStart s(false, false, GetParam().reach);
  EXPECT_TRUE(s.screen->reachabilityLines().empty());  // a spinner until the answer comes
  s.reachAnswer.set(true);
  EXPECT_TRUE(runUntil([&] { return !s.screen->reachabilityLines().empty(); }));
  EXPECT_EQ(s.screen->reachabilityLines(), GetParam().lines) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartScreenReach,
    ::testing::Values(
        ReachCase{"LAN address, FTP running",
                  "ru",
                  {"192.168.1.20", false, false, std::nullopt, true},
                  {"Адрес устройства: 192.168.1.20", "FTP: 192.168.1.20:2121"}},
        ReachCase{"FTP not running",
                  "ru",
                  {"192.168.1.20", false, false, std::nullopt, false},
                  {"Адрес устройства: 192.168.1.20", "FTP: не запущен"}},
        ReachCase{"emulator only",
                  "ru",
                  {"10.0.2.15", true, true, std::string(NetworkUtils::emulatorHint), true},
                  {"Адрес устройства: 10.0.2.15",
                   "Адрес 10.0.2.x — только внутри эмулятора,\nс ПК в вашей сети он недоступен.",
                   "FTP: 10.0.2.15:2121", "С ПК (эмулятор): adb forward tcp:2121 tcp:2121\nFTP: 127.0.0.1:2121"}},
        ReachCase{"no LAN",
                  "ru",
                  {"127.0.0.1", true, false, std::string(NetworkUtils::noLanHint), false},
                  {"Адрес устройства: 127.0.0.1", "FTP: не запущен", "Нет LAN IP. Подключите Wi\u2011Fi или кабель."}},
        ReachCase{"English: emulator only",
                  "en",
                  {"10.0.2.15", true, true, std::string(NetworkUtils::emulatorHint), true},
                  {"Device address: 10.0.2.15",
                   "The address 10.0.2.x works only inside the emulator,\nit cannot be reached from a PC on your network.",
                   "FTP: 10.0.2.15:2121", "From the PC (emulator): adb forward tcp:2121 tcp:2121\nFTP: 127.0.0.1:2121"}},
        ReachCase{"English: no LAN",
                  "en",
                  {"127.0.0.1", true, false, std::string(NetworkUtils::noLanHint), false},
                  {"Device address: 127.0.0.1", "FTP: not running", "No LAN address. Connect Wi\u2011Fi or a cable."}}));

namespace {
// Steps through whole characters, so the text has to be valid UTF-8. One character in the range
// U+0400 to U+04FF is enough; an empty text gives false.
bool hasCyrillic(const std::string& text) {
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c >= 0x0400 && c <= 0x04ff) return true;
  }
  return false;
}
}  // namespace

// The whole start screen, network hint and all, speaks English in English.
TEST_F(ShellWidgets, AnEnglishStartScreenWithoutLanHasNoRussianLine) {
  // The projects service is given too, so that the screen is in its full form when its labels are
  // gathered.
  ShownStart s(false, true, {"127.0.0.1", true, false, std::string(NetworkUtils::noLanHint), false});
  s.reachAnswer.set(true);
  ASSERT_TRUE(runUntil([&] { return !s.screen->reachabilityLines().empty(); }));
  for (const auto& label : labelsOf(s.screen->widget())) EXPECT_FALSE(hasCyrillic(label)) << label;
}

// ---------------------------------------------------------------- the open dialog's filter

namespace {
struct FilterCase {
  const char* name;
  bool shown;
};
class ProjectFileFilter : public ShellWidgets, public ::testing::WithParamInterface<FilterCase> {};
}  // namespace

// The dialog shows what the loader takes: the extensions in any letter case.
TEST_P(ProjectFileFilter, ShowsProjectFilesInAnyLetterCase) {
  GtkFileFilter* filter = ProjectFileChooser::projectFilter();
  // A new GtkFileFilter has a floating reference. Sinking it makes the test the owner, and the
  // unref at the end releases it.
  g_object_ref_sink(filter);
  GtkFileFilterInfo info{};
  // Tells GTK which fields of `info` are filled in; only the display name is.
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = GetParam().name;
  EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, GetParam().shown) << GetParam().name;
  EXPECT_EQ(gtk_file_filter_get_name(filter), I18n::tr("pick.filter_name"));
  g_object_unref(filter);
}

// Only the last extension counts, so "lobby.vesk.zip" is hidden, and a bare "vesk" without a dot
// is no extension. The bytes ef bf bd are U+FFFD, the replacement character, so a display name
// containing it still has to match.
INSTANTIATE_TEST_SUITE_P(Names, ProjectFileFilter,
                         ::testing::Values(FilterCase{"Lobby.Vesk", true}, FilterCase{"lobby.vesk", true},
                                           FilterCase{"LOBBY.VESK", true}, FilterCase{"Hall.OxEl", true},
                                           FilterCase{"plan.LumoProj", true}, FilterCase{"caf\xef\xbf\xbd.vEsK", true},
                                           FilterCase{"notes.txt", false}, FilterCase{"lobby.vesk.zip", false},
                                           FilterCase{"lobby.vesx", false}, FilterCase{"vesk", false}),
                         [](const auto& info) {
                           // GoogleTest allows only ASCII letters, digits and underscores in these
                           // names, so "Lobby.Vesk" becomes "Lobby_Vesk_shown". The three bytes of
                           // U+FFFD give three underscores. The names have to stay unique; those
                           // differing in case alone do.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += g_ascii_isalnum(*p) ? *p : '_';
                           return name + (info.param.shown ? "_shown" : "_hidden");
                         });

// ---------------------------------------------------------------- texts by language

namespace {
// Sets a variable, or removes it when the value is null, for as long as the object lives. The name
// is kept as a bare pointer, so it has to outlive the object; string literals do.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : _name(name) {
    // Copied into a string, because the pointer from g_getenv may no longer hold once the variable
    // is changed.
    if (const char* old = g_getenv(name)) _old = old;
    if (value)
      g_setenv(name, value, TRUE);
    else
      g_unsetenv(name);
  }
  ~EnvVar() {
    // A variable that was unset before is removed again, not left behind as an empty one.
    if (_old)
      g_setenv(_name, _old->c_str(), TRUE);
    else
      g_unsetenv(_name);
  }

 private:
  const char* _name;
  std::optional<std::string> _old;
};
}  // namespace

TEST_F(ShellWidgets, TheStartScreenSpeaksTheLocalesLanguage) {
  // These three take precedence over LANG in choosing the message language, so they have to be out
  // of the way for LANG to decide.
  EnvVar a("LANGUAGE", nullptr), b("LC_ALL", nullptr), m("LC_MESSAGES", nullptr);
  {
    EnvVar l("LANG", "de_DE.UTF-8");
    // Called once LANG is set and before the screen is built. German is expected to end in
    // English.
    I18n::init();
    ShownStart s(false);
    auto labels = labelsOf(s.screen->widget());
    EXPECT_TRUE(contains(labels, "Open file…"));
    EXPECT_TRUE(contains(labels, "About"));
  }
  {
    EnvVar l("LANG", "ru_RU.UTF-8");
    I18n::init();
    ShownStart s(false);
    auto labels = labelsOf(s.screen->widget());
    EXPECT_TRUE(contains(labels, "Открыть файл…"));
    EXPECT_TRUE(contains(labels, "О программе"));
  }
}

TEST_F(ShellWidgets, AMissingRussianTextIsEnglishAndAnUnknownKeyShowsItself) {
  auto texts = Json::parse(assetTexts());
  // One key is missing in Russian alone and falls back to English. The other is missing in both
  // languages, so the key itself appears. The About label is untouched and stays Russian.
  texts["ru"].erase("player.btn_open");
  texts["ru"].erase("player.hint");
  texts["en"].erase("player.hint");
  I18n::initFromText(texts.dump(), "ru");
  ShownStart s(false);
  auto labels = labelsOf(s.screen->widget());
  EXPECT_TRUE(contains(labels, "Open file…"));
  EXPECT_TRUE(contains(labels, "О программе"));
  EXPECT_TRUE(contains(labels, "player.hint"));
}

// ---------------------------------------------------------------- kiosk hold

namespace {
// Sends one touch event into the window. The finger number becomes the event's sequence pointer,
// an identity that is not meant to be followed, so the begin and end of one touch have to use the
// same non-zero number.
void putTouch(GdkWindow* window, GdkEventType type, double x, double y, uintptr_t finger) {
  GdkEvent* event = gdk_event_new(type);
  // gdk_event_free drops a reference to the event's window, so one is added here for it to drop.
  event->touch.window = GDK_WINDOW(g_object_ref(window));
  event->touch.x = x;
  event->touch.y = y;
  event->touch.x_root = x;
  event->touch.y_root = y;
  event->touch.sequence = reinterpret_cast<GdkEventSequence*>(finger);
  event->touch.time = GDK_CURRENT_TIME;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  // Through the display's queue, as real input comes.
  gdk_display_put_event(gdk_display_get_default(), event);
  // The display queued its own copy, so this one can go at once.
  gdk_event_free(event);
}
}  // namespace

TEST_F(ShellWidgets, TheCornerHoldAsksWhileTouchesStillReachTheElementBeneath) {
  // The size gives the coordinates below their meaning: (780, 580) is 20 pixels from the right and
  // lower edges, (100, 100) is far from that corner.
  GuiWindow w(800, 600);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_add_events(area, GDK_TOUCH_MASK);
  int touchesSeen = 0;
  // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast; that works
  // only without captures, so the counter travels as user data. Returning TRUE claims the touch,
  // so the hold cannot depend on the element leaving it unhandled.
  g_signal_connect(area, "touch-event", G_CALLBACK(+[](GtkWidget*, GdkEventTouch* e, gpointer data) {
                     if (e->type == GDK_TOUCH_BEGIN) ++*static_cast<int*>(data);
                     return TRUE;
                   }),
                   &touchesSeen);
  gtk_container_add(GTK_CONTAINER(w.window), area);
  gtk_widget_show(area);
  w.show();
  int asked = 0;
  KioskExitHoldLayer layer(area, false, [&] { ++asked; }, 300);
  // A widget gets its GdkWindow when it is realized, so this has to come after the window is
  // shown.
  GdkWindow* window = gtk_widget_get_window(area);

  // Outside the corner: no hold, but the touch arrives.
  putTouch(window, GDK_TOUCH_BEGIN, 100, 100, 1);
  EXPECT_TRUE(runUntil([&] { return touchesSeen == 1; }));
  EXPECT_FALSE(layer.tracker().holding());
  putTouch(window, GDK_TOUCH_END, 100, 100, 1);

  // In the corner: the hold runs and the touch still arrives.
  putTouch(window, GDK_TOUCH_BEGIN, 780, 580, 2);
  EXPECT_TRUE(runUntil([&] { return touchesSeen == 2; }));
  EXPECT_TRUE(layer.tracker().holding());
  EXPECT_TRUE(runUntil([&] { return asked == 1; }, 3000));
  putTouch(window, GDK_TOUCH_END, 780, 580, 2);
  GuiWindow::settle();
}

// ---------------------------------------------------------------- MD5 beside frames

TEST_F(ShellWidgets, HashingALargeFileLeavesTheFramesComing) {
  TempDir dir;
  const std::string big = dir / "big.vesk";
  {
    // The block around the stream closes and flushes the file before it is hashed.
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\x5a');
    for (int i = 0; i < 200; ++i) {
      // Changes a different byte each time round, so no two of the 200 blocks of 1 MiB are alike.
      block[i] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  GuiWindow w(400, 300);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(w.window), area);
  gtk_widget_show(area);
  w.show();
  std::vector<gint64> frames;
  gtk_widget_add_tick_callback(
      area,
      [](GtkWidget* widget, GdkFrameClock*, gpointer data) -> gboolean {
        // Monotonic time in microseconds, the unit of all the times below.
        static_cast<std::vector<gint64>*>(data)->push_back(g_get_monotonic_time());
        gtk_widget_queue_draw(widget);
        return G_SOURCE_CONTINUE;
      },
      &frames, nullptr);
  GuiWindow::settle();
  // Drops the frames from opening the window, so that the gaps measured belong to the hashing.
  frames.clear();
  auto started = g_get_monotonic_time();
  // runTask turns the main loop while it waits, which is what lets the tick callback run
  // meanwhile.
  auto digest = runTask(ProjectFileMd5::hexOfPath(big), 120000);
  auto took = g_get_monotonic_time() - started;
  ASSERT_TRUE(digest.has_value());
  // An MD5 has 16 bytes, written as two hex digits each.
  EXPECT_EQ(digest->size(), 32u);
  // Frames kept coming while the worker read 200 MB: no gap near the hashing time.
  ASSERT_GE(frames.size(), 3u) << "hashing took " << took / 1000 << " ms";
  gint64 longest = 0;
  // Starts at the second frame to compare each with the one before; the check above guarantees at
  // least two gaps.
  for (size_t i = 1; i < frames.size(); ++i) longest = std::max(longest, frames[i] - frames[i - 1]);
  // The limit is half the hashing time but at least 250 ms. If hashing took 2 s, a gap has to stay
  // below 1 s; if it took 300 ms, the limit is 250 ms and not 150, so a quick run does not fail
  // over an ordinary hiccup.
  EXPECT_LT(longest, std::max<gint64>(took / 2, 250000)) << "hashing took " << took / 1000 << " ms";
}
