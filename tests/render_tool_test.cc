/*
 * Runs the renderer as a child process and judges it from outside: by its exit status, its error
 * output and the pixels of the PNG it writes. A test fills its own temporary directory with a
 * bundle or a project and its pictures, passes the paths to render(), and then inspects the
 * returned RenderRun or reads colours back with pixelOf(). The tests share helpers and constant
 * documents but no files, so their order does not matter. The last one also runs the renderer on a
 * second thread, in order to change a picture in the middle of a render.
 */
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>

#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>
#include <thread>

#include "support/temp_dir.h"

using namespace qen::testing;

namespace {

// `status` is the exit code after a normal exit and the raw wait status after death by a signal.
// It stays -1 when the process could not be started, so that case cannot pass for success.
struct RenderRun {
  int status = -1;
  std::string err;
};

// Runs the renderer with no display at all, and stops it after two minutes
// (a renderer that waits forever is a failure, not a hanging test).
RenderRun render(const std::vector<std::string>& args) {
  // GLib wants mutable strings, hence the casts. The pointers borrow from `args`, which outlives
  // the call because the spawn is synchronous.
  std::vector<gchar*> argv{const_cast<gchar*>("timeout"), const_cast<gchar*>("120"),
                           const_cast<gchar*>(QEN_RENDER_TOOL)};
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  // g_spawn_sync finds the end of the arguments by this null entry.
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  // The environment is a copy, so the test process keeps its own display variables. Unsetting may
  // hand back a different array, so the result has to be assigned.
  env = g_environ_unsetenv(env, "DISPLAY");
  env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");
  gchar* err = nullptr;
  RenderRun run;
  // `timeout` is named without a path, which is why G_SPAWN_SEARCH_PATH is needed. No GError is
  // requested; a failed spawn shows through the untouched status.
  g_spawn_sync(nullptr, argv.data(), env, static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_SEARCH_PATH),
               nullptr, nullptr, nullptr, &err, &run.status, nullptr);
  // The wait status packs more than the exit code: an exit with 1 arrives as 256 and becomes 1
  // here.
  if (WIFEXITED(run.status)) run.status = WEXITSTATUS(run.status);
  g_strfreev(env);
  // After a failed spawn `err` is still null, and a std::string must not be built from a null
  // pointer.
  run.err = err ? err : "";
  g_free(err);
  return run;
}

}  // namespace

TEST(RenderTool, RendersTheDemoWithoutADisplay) {
  TempDir dir;
  std::string bundle = dir / "demo.vesk";
  std::string bytes = readFile(QEN_DEMO_BUNDLE);
  // The size is passed explicitly because a bundle is binary and may hold zero bytes.
  ASSERT_TRUE(g_file_set_contents(bundle.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  RenderRun run = render({bundle, dir / "out.png", "--width", "320", "--height", "200"});
  EXPECT_EQ(run.status, 0) << run.err;
  GdkPixbuf* png = gdk_pixbuf_new_from_file((dir / "out.png").c_str(), nullptr);
  // Has to be an ASSERT: the calls below need a real pixbuf.
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(png), 320);
  EXPECT_EQ(gdk_pixbuf_get_height(png), 200);
  g_object_unref(png);
}

TEST(RenderTool, ARenderThatSettledSaysNothingAboutWaitingActions) {
  TempDir dir;
  std::string bundle = dir / "demo.vesk";
  std::string bytes = readFile(QEN_DEMO_BUNDLE);
  ASSERT_TRUE(g_file_set_contents(bundle.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  RenderRun run = render({bundle, dir / "out.png", "--width", "320", "--height", "200"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Exit status 0 does not rule out messages on the error output, so the text itself is searched.
  EXPECT_EQ(run.err.find("still waiting"), std::string::npos) << run.err;
}

TEST(RenderTool, FailuresExitNonZeroWithOneLine) {
  TempDir dir;
  std::string bundle = dir / "demo.vesk";
  std::string bytes = readFile(QEN_DEMO_BUNDLE);
  g_file_set_contents(bundle.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  // In turn: an input that does not exist, an unknown page, a width that is no number, one too
  // long for an integer, a height above what is accepted, a negative height, and no output path.
  std::vector<std::vector<std::string>> cases = {
      {dir / "missing.vesk", dir / "out.png"},
      {bundle, dir / "out.png", "--page", "no such page"},
      {bundle, dir / "out.png", "--width", "zero"},
      {bundle, dir / "out.png", "--width", "99999999999999999999999"},
      {bundle, dir / "out.png", "--height", "16385"},
      {bundle, dir / "out.png", "--height", "-5"},
      {bundle},
  };
  for (const auto& args : cases) {
    RenderRun run = render(args);
    EXPECT_NE(run.status, 0) << args.back();
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // With the count above, it means the whole output is one line from the tool itself.
    EXPECT_EQ(run.err.rfind("qen_r_render: ", 0), 0u) << run.err;
  }
}

namespace {

// The last line a run printed.
std::string lastLine(const std::string& err) {
  // Trailing newlines go first; otherwise the search would stop at the final one and return an
  // empty line. "note\nfailed\n" gives "failed".
  std::string text = err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

// `rgba` is 0xRRGGBBAA, so 0xff0000ff is opaque red. Returns `path`.
std::string writePng(const std::string& path, int width, int height, guint32 rgba) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pb, rgba);
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return path;
}

// A plain project document (no bundle) in `dir`.
std::string writeProject(const TempDir& dir, const std::string& json) { return dir.write("project.lumoproj", json); }

// The colour of a pixel of a written PNG, as 0xRRGGBB.
unsigned pixelOf(const std::string& png, int x, int y) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  // An unreadable file gives a value with bits above the 24 of a colour, so it equals no expected
  // colour and the comparison fails.
  if (!pb) return 0xFFFFFFFFu;
  // Rows may be padded, so the row step comes from the stride and not from the width; the pixel
  // step is 3 or 4 depending on alpha. x and y must lie inside the picture, as nothing here checks
  // them.
  const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
  unsigned rgb = (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
  g_object_unref(pb);
  return rgb;
}

// The picture of start page "p" is a placeholder, while page "q" refers to bad.png in every case.
// A test can thus break the start page or leave it whole while "q" stays broken.
const char* kTwoPages = R"({"global_width": 100, "global_height": 50, "pages": [
  {"id": "p", "background_color": "#00ff00", "elements": [
    {"id": "a", "type": "button", "states": {"0": {"left": "0px", "top": "0px", "width": "20px", "height": "20px",
      "background-color": "#0000ff", "image": "%START%", "image-size": "center"}}}]},
  {"id": "q", "background_color": "#ff0000", "elements": [
    {"id": "b", "type": "button", "states": {"0": {"image": "bad.png"}}}]}]})";

std::string twoPages(const std::string& startImage) {
  std::string text = kTwoPages;
  // 7 is the length of "%START%"; the two must change together.
  text.replace(text.find("%START%"), 7, startImage);
  return text;
}

}  // namespace

TEST(RenderTool, AStartPagePictureThatCannotBeDecodedIsLeftOut) {
  TempDir dir;
  dir.write("bad.png", "no picture at all");
  std::string project = writeProject(dir, twoPages("bad.png"));
  RenderRun run = render({project, dir / "out.png"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The render succeeds, yet the error output still names the picture that was left out.
  EXPECT_NE(run.err.find("bad.png"), std::string::npos) << run.err;
  // (10, 10) lies in the 20 x 20 button and shows its blue background; (50, 30) lies outside it
  // and shows the green page.
  EXPECT_EQ(pixelOf(dir / "out.png", 10, 10), 0x0000FFu) << "the element without its picture";
  EXPECT_EQ(pixelOf(dir / "out.png", 50, 30), 0x00FF00u);
}

TEST(RenderTool, APageThatCannotBeShownIsAnErrorNamingTheCause) {
  TempDir dir;
  dir.write("bad.png", "no picture at all");
  // Gives start page "p" a picture that decodes, so the failure can only come from page "q", which
  // is asked for by name.
  writePng(dir / "good.png", 4, 4, 0xffffffff);
  std::string project = writeProject(dir, twoPages("good.png"));
  RenderRun run = render({project, dir / "out.png", "--page", "q"});
  EXPECT_EQ(run.status, 1) << run.err;
  // Other messages may come first, so just the last line is held to the prefix and the cause.
  std::string last = lastLine(run.err);
  EXPECT_EQ(last.rfind("qen_r_render: ", 0), 0u) << run.err;
  EXPECT_NE(last.find("bad.png"), std::string::npos) << run.err;
}

TEST(RenderTool, NoUsableStartPageIsAnError) {
  // A page that is no object, a page without an id, and no pages at all.
  for (const char* document : {R"({"pages": [1]})", R"({"pages": [{}]})", R"({"pages": []})"}) {
    TempDir dir;
    RenderRun run = render({writeProject(dir, document), dir / "out.png", "--width", "10", "--height", "10"});
    EXPECT_EQ(run.status, 1) << document << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << document << ": " << run.err;
    EXPECT_EQ(run.err.rfind("qen_r_render: no start page: ", 0), 0u) << document << ": " << run.err;
  }
}

TEST(RenderTool, APageIdWithBlanksIsShown) {
  TempDir dir;
  std::string project =
      writeProject(dir, R"({"global_width": 20, "global_height": 10, "pages": [{"id": " p", "background_color": "#00ff00"}]})");
  RenderRun run = render({project, dir / "out.png"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The id begins with a blank. Green at the centre proves that the page was found under that id
  // and drawn.
  EXPECT_EQ(pixelOf(dir / "out.png", 10, 5), 0x00FF00u);
}

TEST(RenderTool, PicturesLargerThanTheImageCacheTogetherRenderAndFinish) {
  TempDir dir;
  // Decoded at four bytes a pixel, each picture takes 3000 * 3000 * 4 = 36,000,000 bytes, so the
  // two need 72,000,000. A renderer that kept dropping one to load the other would run into the
  // time limit and fail the status check.
  writePng(dir / "a.png", 3000, 3000, 0xff0000ff);
  writePng(dir / "b.png", 3000, 3000, 0x0000ffff);
  std::string project = writeProject(dir, R"({"global_width": 200, "global_height": 100, "pages": [{"id": "p",
    "elements": [
      {"id": "a", "type": "button", "states": {"0": {"left": "0px", "width": "100px", "height": "100px", "image": "a.png"}}},
      {"id": "b", "type": "button", "states": {"0": {"left": "100px", "width": "100px", "height": "100px", "image": "b.png"}}}]}]})");
  RenderRun run = render({project, dir / "out.png"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The buttons lie side by side, 100 units each, so x = 50 and x = 150 are their centres. Both
  // colours must be there at once in the final image.
  EXPECT_EQ(pixelOf(dir / "out.png", 50, 50), 0xFF0000u);
  EXPECT_EQ(pixelOf(dir / "out.png", 150, 50), 0x0000FFu);
}

namespace {

// "a" follows LinkID 7 (its state is the control system's value); the page's
// show list turns "b" to state "1"; "c" shows the text of LinkID 8.
const char* kDriven = R"({"global_width": 60, "global_height": 20, "pages": [
  {"id": "p", "background_color": "#000000",
   "action1": [{"property": "State", "value": "1", "target": "b"}],
   "elements": [
    {"id": "a", "type": "button", "attributes": {"LinkID": "7", "Type Feedback": "LinkID"}, "states": {
      "0": {"left": "0px", "top": "0px", "width": "20px", "height": "20px", "background-color": "#0000ff"},
      "1": {"left": "0px", "top": "0px", "width": "20px", "height": "20px", "background-color": "#ff0000"}}},
    {"id": "b", "type": "button", "states": {
      "0": {"left": "20px", "top": "0px", "width": "20px", "height": "20px", "background-color": "#0000ff"},
      "1": {"left": "20px", "top": "0px", "width": "20px", "height": "20px", "background-color": "#00ff00"}}},
    {"id": "c", "type": "button", "attributes": {"LinkID": "8", "Type Feedback": "LinkID"}, "states": {
      "0": {"left": "40px", "top": "0px", "width": "20px", "height": "20px", "background-color": "#ffffff"}}}]}]})";

}  // namespace

TEST(RenderTool, ThePagesShowActionsRunBeforeThePictureIsTaken) {
  TempDir dir;
  RenderRun run = render({writeProject(dir, kDriven), dir / "out.png"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(pixelOf(dir / "out.png", 10, 10), 0x0000FFu) << "no value from the control system yet";
  EXPECT_EQ(pixelOf(dir / "out.png", 30, 10), 0x00FF00u) << "switched by the show list";
}

TEST(RenderTool, LinkValuesDriveWhatIsShown) {
  TempDir dir;
  std::string project = writeProject(dir, kDriven);
  // The blanks around the second id check that it is trimmed before it is matched with LinkID 8.
  RenderRun run = render({project, dir / "out.png", "--link-value", "7=1", "--link-value", " 8 =Hello"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(pixelOf(dir / "out.png", 10, 10), 0xFF0000u) << "state 1 from the control system";
  EXPECT_EQ(pixelOf(dir / "out.png", 30, 10), 0x00FF00u);

  // A word for "c" is its text: the box is no longer plain white.
  RenderRun plain = render({project, dir / "plain.png"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Compares the 20 x 20 box of "c" pixel by pixel with a run that got no text, and stops at the
  // first difference. This avoids relying on fonts or on where the glyphs fall.
  bool differs = false;
  for (int x = 40; x < 60 && !differs; ++x)
    for (int y = 0; y < 20 && !differs; ++y) differs = pixelOf(dir / "out.png", x, y) != pixelOf(dir / "plain.png", x, y);
  EXPECT_TRUE(differs) << "the text sent for LinkID 8 is drawn";
}

TEST(RenderTool, ABadLinkValueIsRefusedWithOneLine) {
  TempDir dir;
  std::string project = writeProject(dir, kDriven);
  // No equals sign, no id before it, and an id of blanks alone.
  for (const char* bad : {"7", "=1", " =1"}) {
    RenderRun run = render({project, dir / "out.png", "--link-value", bad});
    EXPECT_EQ(run.status, 1) << bad;
    EXPECT_EQ(run.err.rfind("qen_r_render: bad --link-value", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// A picture of the project replaced while the page is being drawn (the page's
// show list still waits): the picture taken cannot be trusted to hold it, so
// the render fails, naming the file, and writes nothing.
TEST(RenderTool, AProjectFileReplacedDuringTheRenderFailsIt) {
  TempDir dir;
  writePng(dir / "a.png", 4, 4, 0xff0000ff);
  // The DELAY in the show list holds the render open, which leaves time to swap the picture below.
  std::string project = writeProject(dir, R"({"global_width": 20, "global_height": 20, "pages": [{"id": "p",
    "action1": [{"property": "DELAY", "value": "3000"}],
    "elements": [{"id": "a", "type": "button", "states": {"0": {"width": "20px", "height": "20px", "image": "a.png"}}}]}]})");
  // Told when the renderer opens the picture: by then it has loaded the project.
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch must exist before the renderer starts, or the opening of a.png could be missed.
  // Watching the directory makes each event carry the file's name.
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
  RenderRun run;
  // The thread writes `run`, so this thread must not read it before the join.
  std::thread renderer([&] { run = render({project, dir / "out.png"}); });
  bool replaced = false;
  char buffer[4096];
  while (!replaced) {
    struct pollfd ready {watch, POLLIN, 0};
    if (::poll(&ready, 1, 60000) <= 0) break;  // never opened: the assertions below say so
    ssize_t got = ::read(watch, buffer, sizeof buffer);
    // One read can return several events of different lengths. Each is a fixed header followed by
    // `len` bytes of name, and `len` is 0 for an event on the directory itself.
    for (ssize_t at = 0; got > 0 && at < got;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + at);
      if (event->len && std::string(event->name) == "a.png" && !replaced) {
        // The new picture is written under another name and then renamed over a.png. The swap is a
        // single step, so the renderer can't meet a half-written file. Opening b.png raises events
        // too, which the name test skips.
        writePng(dir / "b.png", 4, 4, 0x0000ffff);
        replaced = ::rename((dir / "b.png").c_str(), (dir / "a.png").c_str()) == 0;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // Joined before the next assertion, which may return early: destroying a std::thread that is
  // still joinable ends the program.
  renderer.join();
  ::close(watch);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(lastLine(run.err).find("replaced or removed while the page was drawn"), std::string::npos) << run.err;
  EXPECT_NE(lastLine(run.err).find(dir / "a.png"), std::string::npos) << run.err;
  // A failed render must not leave an image behind that looks like a result.
  EXPECT_FALSE(g_file_test((dir / "out.png").c_str(), G_FILE_TEST_EXISTS));
}
