// The stream element's inner state against a real RTSP server
// (tools/test-stream on loopback): opening, pictures, errors, disabling,
// address changes, the low-latency properties, the release chain and the
// recovery of a stream whose pictures stop.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator/media/emulator_stream_view.h"
#include "emulator/media/media_player.h"
#include "emulator/media/media_release_chain.h"
#include "emulator/media/media_start_gate.h"
#include "emulator/media/mpv_library.h"
#include "support/free_port.h"
#include "support/main_loop.h"
#include "support/scoped_env.h"
#include "support/stderr_log.h"
#include "support/test_stream_server.h"

namespace qen {
namespace {

using testing::freeLoopbackPort;
using testing::runUntil;
using testing::ScopedEnv;
using testing::StderrLog;
using testing::TestStreamServer;

// Longest wait for a condition that should come true, used by most waits in these tests. Waits
// with a predicate that stays false pass shorter times of their own and just let the main loop run
// that long.
constexpr int kDeadlineMs = 20000;

bool chainIdle() { return MediaReleaseChain::instance().idle(); }

// A copy of the pixels of the picture the view shows now.
std::vector<unsigned char> pictureBytes(const EmulatorStreamView& view) {
  // The view must already show a picture: neither the player nor its surface is checked for null
  // here. The flush completes pending cairo drawing before the memory is read directly.
  cairo_surface_t* s = view.player()->picture();
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  // The two pointers select the vector's range constructor, so stride times height bytes are
  // copied, row padding included. At 640 by 360 with four bytes a pixel that is at least 2560 *
  // 360 = 921600 bytes.
  return {data, data + static_cast<size_t>(cairo_image_surface_get_stride(s)) * cairo_image_surface_get_height(s)};
}

// One server serves the whole suite, so a test that freezes it must resume it before it ends, or
// the tests after it get no pictures. The redraw counter starts at 0 for each test, as gtest makes
// a new fixture object every time.
class StreamViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new TestStreamServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Runs after the test body's local views are destroyed, so their players have already been
  // handed to the release chain and just the waiting is left.
  void TearDown() override {
    // Every player is torn down before the next test (and before the leak check).
    EXPECT_TRUE(runUntil(chainIdle, kDeadlineMs));
  }

  // The redraw callback holds a pointer to the fixture, so a view must not outlive the test that
  // made it.
  std::unique_ptr<EmulatorStreamView> makeView() {
    return std::make_unique<EmulatorStreamView>([this] { ++redraws; });
  }
  // Asking for several pictures, three by default, tells a running stream from one that showed a
  // single picture and then stopped.
  static bool playing(const EmulatorStreamView& view, uint64_t pictures = 3) {
    return view.shown() == EmulatorStreamView::Shown::picture && view.pictureCount() >= pictures;
  }

  static TestStreamServer* server;
  int redraws = 0;
};

TestStreamServer* StreamViewTest::server = nullptr;

TEST_F(StreamViewTest, PlaysMovingPicturesFromTheServer) {
  auto view = makeView();
  view->update(server->address(), true);
  // Checked before the main loop runs again, so update() itself must switch to the progress
  // indicator.
  EXPECT_EQ(view->shown(), EmulatorStreamView::Shown::progress);
  ASSERT_TRUE(runUntil([&] { return playing(*view); }, kDeadlineMs));
  EXPECT_EQ(cairo_image_surface_get_width(view->player()->picture()), 640);
  EXPECT_EQ(cairo_image_surface_get_height(view->player()->picture()), 360);
  // Kept as a copy of the bytes, so that the comparison below does not depend on what the player
  // does with its surface in the meantime.
  const auto first = pictureBytes(*view);
  const uint64_t count = view->pictureCount();
  ASSERT_TRUE(runUntil([&] { return view->pictureCount() >= count + 10; }, kDeadlineMs));
  EXPECT_NE(pictureBytes(*view), first);
  EXPECT_FALSE(view->error());
  // At least 3 pictures were there at the first wait and 10 more came after it, so 13 or more
  // redraws are expected here.
  EXPECT_GT(redraws, 10);  // every picture asks for a frame
}

// Whether every pixel of rows [from, to) of the view's picture is black.
bool blackRows(const EmulatorStreamView& view, int from, int to) {
  cairo_surface_t* s = view.player()->picture();
  cairo_surface_flush(s);
  for (int y = from; y < to; ++y) {
    // The stride counts bytes, so the row offset is added to the byte pointer before the cast to
    // 32-bit pixels.
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                        static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s));
    // The mask drops the top byte, which holds alpha or is unused: 0xFF000000 and 0x00000000 both
    // count as black. The first pixel of another colour ends the search.
    for (int x = 0; x < cairo_image_surface_get_width(s); ++x)
      if ((row[x] & 0xFFFFFF) != 0) return false;
  }
  // Also the result for an empty range of rows.
  return true;
}

// False while there is no player or no picture yet, so it can be polled at any time during an
// opening or a change of size.
bool pictureSize(const EmulatorStreamView& view, int width, int height) {
  cairo_surface_t* s = view.player() ? view.player()->picture() : nullptr;
  return s && cairo_image_surface_get_width(s) == width && cairo_image_surface_get_height(s) == height;
}

TEST_F(StreamViewTest, PicturesAreRenderedAtTheShownSizeFittedAndCentredOnBlack) {
  auto view = makeView();
  view->update(server->address(), true);
  ASSERT_TRUE(runUntil([&] { return playing(*view); }, kDeadlineMs));
  ASSERT_TRUE(pictureSize(*view, 640, 360));

  // A 16:9 picture in a 3:2 area of 300 by 200: 300 by 169 in the middle,
  // black bands of about 16 rows above and below.
  // While no pictures come, the last one is rendered again at once.
  ASSERT_EQ(server->command("freeze"), "frozen");
  // Without this pause, a picture sent before the freeze could still raise the count after it is
  // noted below and look like a new one.
  runUntil([] { return false; }, 500);  // pictures under way arrive
  const uint64_t pictures = view->pictureCount();
  // Fitting 640 by 360 to a width of 300 gives 300 * 360 / 640 = 168.75, so 169 rows. The other 31
  // are split into 15 or 16 above and below, which is why the checks keep a row or so away from
  // the picture's edges.
  view->setDeviceSize(300, 200);
  ASSERT_TRUE(runUntil([&] { return pictureSize(*view, 300, 200); }, kDeadlineMs));
  EXPECT_EQ(view->pictureCount(), pictures);  // no new picture: the same one again
  EXPECT_TRUE(blackRows(*view, 0, 15));
  EXPECT_TRUE(blackRows(*view, 186, 200));
  // Asks for just one pixel that is not black between the bands, as the test picture may have
  // black parts of its own.
  EXPECT_FALSE(blackRows(*view, 17, 183));
  ASSERT_EQ(server->command("resume"), "resumed");

  // Without a size: the video's own.
  view->setDeviceSize(0, 0);
  ASSERT_TRUE(runUntil([&] { return pictureSize(*view, 640, 360); }, kDeadlineMs));
}

TEST_F(StreamViewTest, WhileTheStartGateIsClosedTheStreamWaitsWithItsProgressIndicator) {
  // The gate is shared by the whole process. No ASSERT stands between closing and opening it, so a
  // failed check cannot leave it closed for the tests that follow.
  MediaStartGate::instance().close();
  auto view = makeView();
  view->update(server->address(), true);
  runUntil([] { return false; }, 1500);  // long enough for an opening that was not held back
  EXPECT_EQ(view->shown(), EmulatorStreamView::Shown::progress);
  // The gate holds back the making of the player itself, not just its pictures.
  EXPECT_EQ(view->player(), nullptr);
  MediaStartGate::instance().open();
  ASSERT_TRUE(runUntil([&] { return playing(*view); }, kDeadlineMs));
  EXPECT_TRUE(MpvLibrary::loaded());
}

TEST_F(StreamViewTest, UnreachableAddressShowsThePlayersErrorText) {
  auto view = makeView();
  // Relies on nothing listening on port 1 of the loopback address.
  view->update("rtsp://127.0.0.1:1/test", true);
  ASSERT_TRUE(runUntil([&] { return view->shown() == EmulatorStreamView::Shown::error; }, kDeadlineMs));
  ASSERT_TRUE(view->error());
  EXPECT_FALSE(view->error()->empty());
  EXPECT_EQ(view->player(), nullptr);
  // Until the next attempt (5 s later by default) nothing else happens.
  const uint64_t generation = view->generation();
  // 1.5 s is well inside the default pause of 5 s, so an unchanged generation shows that no second
  // attempt has begun.
  runUntil([] { return false; }, 1500);
  EXPECT_EQ(view->generation(), generation);
  EXPECT_EQ(view->shown(), EmulatorStreamView::Shown::error);
}

TEST_F(StreamViewTest, AddressThatNeverAnswersFailsAfterTheOpeningTime) {
  // Set before the view exists, so that its first opening already uses the shorter time. The same
  // 1000 ms appear as "1 s" in the error text expected below.
  ScopedEnv env("QEN_R_STREAM_OPEN_TIMEOUT_MS", "1000");
  // A listening socket that is never served: the connection is made, no answer comes.
  GError* error = nullptr;
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  ASSERT_TRUE(socket);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the kernel choose a free port, which is read back from the bound socket below.
  GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
  ASSERT_TRUE(g_socket_bind(socket, any, TRUE, nullptr));
  // The kernel completes TCP connections to a listening socket by itself, without an accept call,
  // so the player connects and then waits for a reply.
  ASSERT_TRUE(g_socket_listen(socket, nullptr));
  GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(loopback);

  auto view = makeView();
  view->update("rtsp://127.0.0.1:" + std::to_string(port) + "/test", true);
  ASSERT_TRUE(runUntil([&] { return view->shown() == EmulatorStreamView::Shown::error; }, kDeadlineMs));
  EXPECT_EQ(*view->error(), "no answer within 1 s");
  // The view goes and the chain runs empty while the socket is still open, so the player is torn
  // down against a peer that is connected but silent.
  view.reset();
  EXPECT_TRUE(runUntil(chainIdle, kDeadlineMs));
  g_object_unref(socket);
}

TEST_F(StreamViewTest, EmptyAddressShowsNothingAndOpensNoPlayer) {
  // The chain's counter runs on across tests, so it is compared with its value at the start and
  // not with zero.
  const size_t released = MediaReleaseChain::instance().finished();
  auto view = makeView();
  view->update("", true);
  runUntil([] { return false; }, 300);
  EXPECT_EQ(view->shown(), EmulatorStreamView::Shown::nothing);
  EXPECT_EQ(view->player(), nullptr);
  // Generation 0 means that no opening was ever begun, which a missing player alone would not
  // prove.
  EXPECT_EQ(view->generation(), 0u);
  view.reset();
  EXPECT_EQ(MediaReleaseChain::instance().finished(), released);
}

TEST_F(StreamViewTest, DisablingReleasesThePlayerAndEnablingOpensItAgain) {
  auto view = makeView();
  view->update(server->address(), true);
  ASSERT_TRUE(runUntil([&] { return playing(*view); }, kDeadlineMs));

  const size_t released = MediaReleaseChain::instance().finished();
  view->update(server->address(), false);
  // The view gives up its player within update(), while the teardown itself finishes later on the
  // release chain, hence the wait below.
  EXPECT_EQ(view->player(), nullptr);
  EXPECT_EQ(view->shown(), EmulatorStreamView::Shown::nothing);
  ASSERT_TRUE(runUntil([&] { return MediaReleaseChain::instance().finished() == released + 1; }, kDeadlineMs));

  // Redrawn while disabled: nothing opens.
  view->update(server->address(), false);
  runUntil([] { return false; }, 300);
  EXPECT_EQ(view->player(), nullptr);

  view->update(server->address(), true);
  ASSERT_TRUE(runUntil([&] { return playing(*view); }, kDeadlineMs));
}

TEST_F(StreamViewTest, DisablingWhileOpeningKeepsNoPlayer) {
  auto view = makeView();
  view->update(server->address(), true);
  // Follows the first update() with no turn of the main loop between them. The wait after it gives
  // an opening that was not cancelled time to bring up a player.
  view->update(server->address(), false);
  runUntil([] { return false; }, 1500);
  EXPECT_EQ(view->player(), nullptr);
  EXPECT_TRUE(runUntil(chainIdle, kDeadlineMs));
  EXPECT_EQ(view->player(), nullptr);
}

TEST_F(StreamViewTest, AddressChangedWhileOpeningPlaysOnlyTheNewAddress) {
  // The picture size differs from the shared server's 640 by 360, so the width alone tells which
  // stream is shown.
  TestStreamServer other(TestStreamServer::Config{0, 320, 240, 25, "smpte"});
  // Every frame that shows a picture must show the new address's.
  bool showedOld = false;
  // Declared before it is assigned because the callback refers to it. The null check in the
  // callback covers a redraw requested while the view is still being constructed.
  std::unique_ptr<EmulatorStreamView> view;
  view = std::make_unique<EmulatorStreamView>([&] {
    ++redraws;
    if (view && view->shown() == EmulatorStreamView::Shown::picture &&
        view->player()->property("path").value_or("") != other.address())
      showedOld = true;
  });
  view->update(server->address(), true);
  runUntil([] { return false; }, 50);  // the first opening is under way
  view->update(other.address(), true);
  ASSERT_TRUE(runUntil([&] { return playing(*view); }, kDeadlineMs));
  EXPECT_EQ(view->player()->property("path"), other.address());
  EXPECT_EQ(cairo_image_surface_get_width(view->player()->picture()), 320);
  // Leaves time for a late picture from the first address, which the callback would record.
  runUntil([] { return false; }, 500);
  EXPECT_FALSE(showedOld);
  EXPECT_EQ(view->player()->property("path"), other.address());
}

struct AddressCase {
  std::string address;
  bool tcpOptions;
};

class LowLatencyProperties : public ::testing::TestWithParam<AddressCase> {};

TEST_P(LowLatencyProperties, InOrderWithTcpOptionsForRtspAddresses) {
  // Comparing vectors checks the order as well as the values. The profile comes first, so the
  // single options after it win over whatever it sets.
  auto properties = MediaPlayer::lowLatencyProperties(GetParam().address);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"profile", "low-latency"}, {"cache", "no"}, {"demuxer-readahead-secs", "0.5"}};
  if (GetParam().tcpOptions) {
    expected.emplace_back("rtsp-transport", "tcp");
    expected.emplace_back("demuxer-lavf-o", "rtsp_transport=tcp");
  }
  EXPECT_EQ(properties, expected);
}

INSTANTIATE_TEST_SUITE_P(Addresses, LowLatencyProperties,
                         ::testing::Values(AddressCase{"rtsp://10.0.0.5/live", true},
                                           AddressCase{"RTSP://10.0.0.5/live", true},
                                           AddressCase{"Rtsp://cam/1", true},
                                           AddressCase{"rtsps://cam/1", false},
                                           AddressCase{"http://cam/stream.mjpg", false},
                                           AddressCase{"/media/clip.mp4", false},
                                           AddressCase{"my rtsp://cam", false}));

TEST_F(StreamViewTest, CapitalRtspAddressGetsTheTcpOptionsOnThePlayer) {
  std::string address = server->address();
  // Replaces the first four characters, which relies on the server's address beginning with
  // "rtsp"; host, port and path stay as they are.
  address.replace(0, std::strlen("rtsp"), "RTSP");
  auto view = makeView();
  view->update(address, true);
  ASSERT_TRUE(runUntil([&] { return playing(*view); }, kDeadlineMs));
  EXPECT_EQ(view->player()->property("rtsp-transport"), "tcp");
  EXPECT_EQ(view->player()->property("demuxer-lavf-o"), "rtsp_transport=tcp");
  EXPECT_EQ(view->player()->property("cache"), "no");
  // libmpv gives a floating-point option back as text with six decimals, so the 0.5 that was set
  // reads "0.500000".
  EXPECT_EQ(view->player()->property("demuxer-readahead-secs"), "0.500000");
  // Opened with the scheme in lower case, which libmpv needs.
  EXPECT_EQ(view->player()->property("path"), server->address());
}

TEST_F(StreamViewTest, PlayersAreReleasedStrictlyOneAfterAnother) {
  std::vector<std::unique_ptr<EmulatorStreamView>> views;
  for (int i = 0; i < 4; ++i) {
    views.push_back(makeView());
    views.back()->update(server->address(), true);
  }
  // One picture from each view is enough here: the point is that all four have a live player to
  // release.
  ASSERT_TRUE(runUntil(
      [&] {
        for (auto& v : views)
          if (!playing(*v, 1)) return false;
        return true;
      },
      kDeadlineMs));
  const size_t released = MediaReleaseChain::instance().finished();
  views.clear();  // all four go away in the same turn of the loop
  // Read before the loop turns again, so all four players must still be waiting on the chain.
  EXPECT_EQ(MediaReleaseChain::instance().pending(), 4u);
  ASSERT_TRUE(runUntil(chainIdle, kDeadlineMs));
  EXPECT_EQ(MediaReleaseChain::instance().finished(), released + 4);
  // A peak of 1 means that no two teardowns overlapped.
  EXPECT_EQ(MediaReleaseChain::instance().mostAtOnce(), 1);
}

// The server drops every client and refuses the address ("stop"), or keeps
// the connections and sends nothing ("freeze"), for 10 s.
class StreamStall : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override { EXPECT_TRUE(runUntil(chainIdle, kDeadlineMs)); }
};

TEST_P(StreamStall, StreamPlaysAgainByItselfAfterTheServerComesBack) {
  // Shortens the time without pictures after which the stream counts as stalled, so that recovery
  // starts soon after the server goes quiet.
  ScopedEnv env("QEN_R_STREAM_STALL_MS", "2000");
  // A server of its own, since the test stops or freezes it for a long time. Declared before the
  // view, so the view is destroyed first.
  TestStreamServer server;
  auto view = std::make_unique<EmulatorStreamView>([] {});
  view->update(server.address(), true);
  ASSERT_TRUE(runUntil([&] { return view->shown() == EmulatorStreamView::Shown::picture; }, kDeadlineMs));

  // The server's reply depends on the command: "stop" is answered with "stopped", "freeze" with
  // "frozen".
  ASSERT_EQ(server.command(GetParam()), GetParam() == "stop" ? "stopped" : "frozen");
  ASSERT_TRUE(runUntil([&] { return view->recoveries() >= 1; }, kDeadlineMs));
  // Meanwhile it shows the progress indicator, not an error.
  runUntil([] { return false; }, 10000);
  EXPECT_NE(view->shown(), EmulatorStreamView::Shown::error);
  EXPECT_NE(view->shown(), EmulatorStreamView::Shown::picture);

  ASSERT_EQ(server.command("resume"), "resumed");
  ASSERT_TRUE(runUntil([&] { return view->shown() == EmulatorStreamView::Shown::picture && view->pictureCount() >= 5; },
                       30000));
  EXPECT_FALSE(view->error());
}

INSTANTIATE_TEST_SUITE_P(ServerGoesAway, StreamStall, ::testing::Values("stop", "freeze"));

// ---------------------------------------------------------------- a camera that starts later

TEST(StreamRetryPause, StartsAtFiveSecondsAndDoublesUpToAMinute) {
  ScopedEnv env;
  // Removes both settings, so that the built-in pauses are tested whatever the caller's
  // environment holds.
  env.unset("QEN_R_STREAM_RETRY_MS").unset("QEN_R_STREAM_RETRY_MAX_MS");
  const std::vector<unsigned> expected{5000, 10000, 20000, 40000, 60000, 60000, 60000};
  std::vector<unsigned> pauses;
  // The pause is 5000 ms doubled for each failure after the first: the fourth gives 40000, and the
  // fifth would give 80000 but is held at 60000.
  for (int failures = 1; failures <= 7; ++failures) pauses.push_back(EmulatorStreamView::retryPauseMs(failures));
  EXPECT_EQ(pauses, expected);
  // Doubling 999 times would overflow any integer type, so the limit has to hold for very long
  // outages too.
  EXPECT_EQ(EmulatorStreamView::retryPauseMs(1000), 60000u);
}

// The page is shown before its camera is up: the address is refused, or
// accepted and never answered; once the camera serves, the element plays by
// itself, showing the error text of the last attempt until then.
class StreamFirstOpening : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override { EXPECT_TRUE(runUntil(chainIdle, kDeadlineMs)); }
};

TEST_P(StreamFirstOpening, ACameraThatComesUpLaterPlaysByItself) {
  // The pauses become 200, 400, 800 and then stay at 800 ms. Three failures take 600 ms of pauses,
  // plus about 1 s for each attempt when the socket is silent, which is far below the deadline.
  ScopedEnv env("QEN_R_STREAM_RETRY_MS", "200");
  env.set("QEN_R_STREAM_RETRY_MAX_MS", "800").set("QEN_R_STREAM_OPEN_TIMEOUT_MS", "1000");
  // The number is needed before the camera exists, because the view gets the address now and the
  // server takes the port later.
  const int port = freeLoopbackPort();
  const std::string address = "rtsp://127.0.0.1:" + std::to_string(port) + "/test";
  // "silent": a socket that takes connections on the camera's port and never answers.
  GSocket* silent = nullptr;
  if (GetParam() == "silent") {
    silent = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    ASSERT_TRUE(silent);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* where = g_inet_socket_address_new(loopback, static_cast<guint16>(port));
    ASSERT_TRUE(g_socket_bind(silent, where, TRUE, nullptr));
    ASSERT_TRUE(g_socket_listen(silent, nullptr));
    g_object_unref(where);
    g_object_unref(loopback);
  }

  // Starts before the view does, so that the message about the first failure is counted as well.
  StderrLog log;
  bool progressWhileFailing = false;
  std::unique_ptr<EmulatorStreamView> view;
  view = std::make_unique<EmulatorStreamView>([&] {
    // After a failure the error text must stay while new attempts run. Seeing the progress
    // indicator again before a success would make the element flicker between the two.
    if (view && view->failedAttempts() > 0 && view->shown() == EmulatorStreamView::Shown::progress)
      progressWhileFailing = true;
  });
  view->update(address, true);
  ASSERT_TRUE(runUntil([&] { return view->shown() == EmulatorStreamView::Shown::error; }, kDeadlineMs));
  const std::string firstError = *view->error();
  ASSERT_TRUE(runUntil([&] { return view->failedAttempts() >= 3; }, kDeadlineMs));
  EXPECT_EQ(view->shown(), EmulatorStreamView::Shown::error);
  EXPECT_EQ(*view->error(), firstError);
  EXPECT_EQ(view->player(), nullptr);

  // The silent socket must be closed before the camera starts, as both use the same port.
  if (silent) {
    g_socket_close(silent, nullptr);
    g_object_unref(silent);
  }
  TestStreamServer camera(TestStreamServer::Config{port});
  ASSERT_TRUE(runUntil(
      [&] { return view->shown() == EmulatorStreamView::Shown::picture && view->pictureCount() >= 3; }, 30000));
  EXPECT_FALSE(view->error());
  // A successful opening clears the count, so a later outage starts again from the shortest pause.
  EXPECT_EQ(view->failedAttempts(), 0);
  EXPECT_FALSE(progressWhileFailing);
  // One line for the whole outage, one when it ends.
  EXPECT_EQ(log.count("could not be opened"), 1u) << log.text();
  EXPECT_EQ(log.count(" open after "), 1u) << log.text();
  // The camera was declared after the view and would otherwise be destroyed first. Resetting here
  // lets the view go while its server is still running.
  view.reset();
}

// "refused" leaves the port without a listener, so attempts fail at once; "silent" accepts
// connections, so each attempt runs into the opening time limit.
INSTANTIATE_TEST_SUITE_P(CameraNotUpYet, StreamFirstOpening, ::testing::Values("refused", "silent"));

}  // namespace
}  // namespace qen
