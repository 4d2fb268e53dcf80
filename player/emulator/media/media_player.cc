#include "emulator/media/media_player.h"

#include "emulator/media/mpv_library.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "core/awaitables.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "emulator/media/media_start_gate.h"

namespace qen {

namespace {

enum Wake : int { renderUpdate = 1, events = 2 };

void postWake(void* queue, int what) { static_cast<MainThreadQueue<int>*>(queue)->post(what); }

// libmpv reads and writes numbers with the C locale's decimal point and
// refuses to start under any other; GTK may have switched LC_NUMERIC to the
// user's locale. Main thread, before a core is made.
void useCNumbers() {
  const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
  if (!numeric || std::strcmp(numeric, "C") != 0) std::setlocale(LC_NUMERIC, "C");
}

std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Worker thread: a core with the video output settings, initialised.
NativeMediaPlayer* newNative(std::shared_ptr<MainThreadQueue<int>> wake) {
  auto native = std::make_unique<NativeMediaPlayer>();
  native->wake = std::move(wake);
  native->core = mpv().create();
  if (!native->core) throw Error("the media player could not be created");
  static const char* const kOptions[][2] = {
      {"vo", "libmpv"},        // pictures only through the render API, never a window
      {"hwdec", "no"},         // no hardware decoding
      {"audio", "no"},         // no sound: a panel without a sound device would fail every file
      {"terminal", "no"},      // nothing on the player's own standard output
      {"idle", "yes"},         // the core waits for a file instead of quitting
      {"config", "no"},        // no user configuration files
      {"load-scripts", "no"},  // no user scripts
      // Nor the built-in ones: each would start its own Lua interpreter and
      // thread in every core, for overlays and key bindings never shown.
      {"load-stats-overlay", "no"},
      {"load-osd-console", "no"},
      {"load-auto-profiles", "no"},
      {"ytdl", "no"},
      {"input-default-bindings", "no"},
      {"osc", "no"},
      // Colour conversion by libswscale's SIMD code: well over twice as
      // cheap per picture as zimg, the single largest cost of showing video.
      {"sws-allow-zimg", "no"},
      {"sws-fast", "yes"},
  };
  for (const auto& option : kOptions) {
    int result = mpv().setOptionString(native->core, option[0], option[1]);
    if (result < 0) throw Error(std::string("media player option ") + option[0] + ": " + mpv().errorString(result));
  }
  int result = mpv().initialize(native->core);
  if (result < 0) throw Error(std::string("the media player could not start: ") + mpv().errorString(result));
  mpv().setWakeupCallback(native->core, [](void* q) { postWake(q, Wake::events); }, native->wake.get());
  return native.release();
}

// Schemes are case-insensitive, but libmpv only knows them in lower case
// ("RTSP://cam" would fail to load).
std::string withLowerCaseScheme(std::string address) {
  const auto end = address.find("://");
  if (end == std::string::npos || end == 0) return address;
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(address[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return address;
  }
  std::transform(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(end), address.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return address;
}

// A Cairo RGB24 picture whose rows and start are aligned to 64 bytes, with
// a row to spare at the end: libmpv's software converters work in SIMD
// blocks and ask for that alignment (they may read and write a little past
// a row's last pixel).
CairoSurfacePtr newRenderTarget(int width, int height) {
  constexpr size_t kAlign = 64;
  const size_t stride = (static_cast<size_t>(width) * 4 + kAlign - 1) / kAlign * kAlign;
  auto* data = static_cast<unsigned char*>(std::aligned_alloc(kAlign, stride * (static_cast<size_t>(height) + 1)));
  if (!data) return nullptr;
  CairoSurfacePtr surface(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, width, height,
                                                              static_cast<int>(stride)));
  static cairo_user_data_key_t pixelsKey;
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_set_user_data(surface.get(), &pixelsKey, data, std::free) != CAIRO_STATUS_SUCCESS) {
    surface.reset();
    std::free(data);
    return nullptr;
  }
  return surface;
}

// "10 s", "2.5 s".
std::string secondsText(unsigned ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000) text += "." + std::to_string(ms % 1000 / 100);
  return text + " s";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> MediaPlayer::lowLatencyProperties(const std::string& address) {
  std::vector<std::pair<std::string, std::string>> properties = {
      {"profile", "low-latency"}, {"cache", "no"}, {"demuxer-readahead-secs", "0.5"}};
  if (lowerCase(address).rfind("rtsp://", 0) == 0) {
    // Over TCP: RTP over UDP loses pictures on busy networks and is often
    // filtered between a panel and its cameras.
    properties.emplace_back("rtsp-transport", "tcp");
    properties.emplace_back("demuxer-lavf-o", "rtsp_transport=tcp");
  }
  return properties;
}

Task<std::unique_ptr<MediaPlayer>> MediaPlayer::create() {
  auto gate = MediaStartGate::instance().wait();
  co_await std::move(gate);
  useCNumbers();
  // Wake-ups reach the player that will own the core; it is made after the
  // core, so the queue calls whatever the target holds then.
  auto target = std::make_shared<std::function<void(int)>>();
  auto wake = MainThreadQueue<int>::create([target](const int& what) {
    auto call = *target;  // a copy: the player may clear the target meanwhile
    if (call) call(what);
  });
  // Starting a core takes tens of milliseconds: not on the main loop. A
  // result that nobody waits for any more goes through the release chain.
  auto starting = runOnWorker([wake] { return NativeHandle(newNative(wake)); });
  NativeHandle native = co_await starting;
  co_return std::unique_ptr<MediaPlayer>(new MediaPlayer(std::move(native), std::move(target)));
}

MediaPlayer::MediaPlayer(NativeHandle native, std::shared_ptr<std::function<void(int)>> wakeTarget)
    : _native(std::move(native)), _wakeTarget(std::move(wakeTarget)) {
  *_wakeTarget = [this](int what) { _onWake(what); };
  // libmpv wakes once until its events are read: one that came while the
  // core started, before there was a player to call, is answered now.
  if (_native && _native->wake) _native->wake->post(Wake::events);
}

MediaPlayer::~MediaPlayer() {
  *_wakeTarget = nullptr;
  if (_native && _native->wake) _native->wake->close();
  // `_native` goes on through the release chain.
}

NativeHandle MediaPlayer::takeNative() {
  *_wakeTarget = nullptr;
  if (_native && _native->wake) _native->wake->close();
  _picture.reset();
  _rerender.reset();
  _opening.reset();
  _openFinish.reset();
  _openTimeout.reset();
  return std::move(_native);
}

void MediaPlayer::createVideoOutput() {
  if (!_native || !_native->core) throw Error("the media player is closed");
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  int result = mpv().renderContextCreate(&_native->output, _native->core, params);
  if (result < 0) {
    _native->output = nullptr;
    throw Error(std::string("the video output could not be created: ") + mpv().errorString(result));
  }
  mpv().renderContextSetUpdateCallback(
      _native->output, [](void* q) { postWake(q, Wake::renderUpdate); }, _native->wake.get());
}

bool MediaPlayer::hasVideoOutput() const { return _native && _native->output; }

void MediaPlayer::setLowLatencyProperties(const std::string& address) {
  if (!_native || !_native->core) return;
  for (const auto& [name, value] : lowLatencyProperties(address)) {
    int result = mpv().setPropertyString(_native->core, name.c_str(), value.c_str());
    if (result < 0) {
      log::line("[qen-r] stream property " + log::outside(name) + "=" + log::outside(value) + " not taken (" + mpv().errorString(result) +
                "); the remaining ones are left out");
      return;
    }
  }
}

std::optional<std::string> MediaPlayer::property(const std::string& name) const {
  if (!_native || !_native->core) return std::nullopt;
  char* value = mpv().getPropertyString(_native->core, name.c_str());
  if (!value) return std::nullopt;
  std::string out(value);
  mpv().free(value);
  return out;
}

Task<void> MediaPlayer::open(std::string address, unsigned timeoutMs) {
  if (!_native || !_native->core) throw Error("the media player is closed");
  _opening = std::make_shared<RunCompletion>();
  _openError.reset();
  _opened = false;
  address = withLowerCaseScheme(std::move(address));
  const char* command[] = {"loadfile", address.c_str(), nullptr};
  int result = mpv().commandAsync(_native->core, 0, command);
  if (result < 0) throw Error(mpv().errorString(result));
  _openTimeoutMs = timeoutMs;
  _openTimeout = SourceId(g_timeout_add_full(
      G_PRIORITY_DEFAULT, timeoutMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<MediaPlayer*>(data);
        self->_openTimeout.release();
        self->_finishOpening("no answer within " + secondsText(self->_openTimeoutMs));
        return G_SOURCE_REMOVE;
      },
      this, nullptr));
  auto completion = _opening;
  RunCompletionAwaiter waiting(completion);
  co_await waiting;
  if (_openError) throw Error(*_openError);
}

// Ends the opening being waited for, from a fresh turn of the main loop:
// the waiter may drop this player at once.
void MediaPlayer::_finishOpening(std::optional<std::string> error) {
  if (!_opening || _openFinish) return;
  _openTimeout.reset();
  _openError = std::move(error);
  _opened = !_openError;
  _openFinish = SourceId(g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<MediaPlayer*>(data);
        self->_openFinish.release();
        auto opening = std::move(self->_opening);
        opening->finish();  // last: `self` may be gone
        return G_SOURCE_REMOVE;
      },
      this, nullptr));
}

void MediaPlayer::stop() {
  if (_native) _native->stop();
}

// A new picture and new events wake the main loop each on their own: a
// picture does not look for events, nor events for a picture.
void MediaPlayer::_onWake(int what) {
  if (!_native) return;
  if (what == Wake::renderUpdate) {
    if (_native->output && (mpv().renderContextUpdate(_native->output) & MPV_RENDER_UPDATE_FRAME))
      _renderPicture(true);
  } else {
    _handleEvents();
  }
}

void MediaPlayer::setRenderSize(int width, int height) {
  if (width <= 0 || height <= 0) width = height = 0;
  if (width == _renderWidth && height == _renderHeight) return;
  _renderWidth = width;
  _renderHeight = height;
  if (!_picture || _rerender) return;
  // The shown picture may be the last one for a while (a stalled camera):
  // render it again at the new size from a fresh turn of the main loop.
  _rerender = SourceId(g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<MediaPlayer*>(data);
        self->_rerender.release();
        if (self->_native && self->_native->output && self->_picture) self->_renderPicture(false);
        return G_SOURCE_REMOVE;
      },
      this, nullptr));
}

// The size to render at: the one asked for, else the video's own, scaled
// down to the largest picture kept; none while no video is known.
std::pair<int, int> MediaPlayer::_targetSize() const {
  if (_renderWidth > 0 && _renderWidth <= kMaxPictureSide && _renderHeight <= kMaxPictureSide)
    return {_renderWidth, _renderHeight};
  int64_t width = 0, height = 0;
  mpv().getProperty(_native->core, "dwidth", MPV_FORMAT_INT64, &width);
  mpv().getProperty(_native->core, "dheight", MPV_FORMAT_INT64, &height);
  if (width <= 0 || height <= 0) return {0, 0};
  // A huge picture from the network is rendered scaled down, keeping its shape.
  if (width > kMaxPictureSide || height > kMaxPictureSide) {
    const double scale = std::min(static_cast<double>(kMaxPictureSide) / static_cast<double>(width),
                                  static_cast<double>(kMaxPictureSide) / static_cast<double>(height));
    width = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(width) * scale));
    height = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(height) * scale));
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

// `fresh`: a new picture; else the last one again at another size.
void MediaPlayer::_renderPicture(bool fresh) {
  const auto [w, h] = _targetSize();
  if (w <= 0 || h <= 0) return;
  if (!_picture || cairo_image_surface_get_width(_picture.get()) != w ||
      cairo_image_surface_get_height(_picture.get()) != h) {
    CairoSurfacePtr picture = newRenderTarget(w, h);
    if (!picture) return;
    _picture = std::move(picture);
  }
  cairo_surface_flush(_picture.get());
  int size[2] = {w, h};
  size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(_picture.get()));
  // 0: never sleep in the render call waiting for the picture's display time.
  int blockForTargetTime = 0;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_SW_SIZE, size},
      {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>("bgr0")},  // Cairo's RGB24 on little-endian machines
      {MPV_RENDER_PARAM_SW_STRIDE, &stride},
      {MPV_RENDER_PARAM_SW_POINTER, cairo_image_surface_get_data(_picture.get())},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &blockForTargetTime},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (mpv().renderContextRender(_native->output, params) < 0) return;
  cairo_surface_mark_dirty(_picture.get());
  ++_renderCount;
  if (fresh) {
    ++_pictureCount;
    if (_onPicture) _onPicture();
  } else if (_onRerender) {
    _onRerender();
  }
}

void MediaPlayer::_handleEvents() {
  Alive alive = _life.watch();
  while (alive && _native && _native->core) {
    mpv_event* event = mpv().waitEvent(_native->core, 0);
    if (!event || event->event_id == MPV_EVENT_NONE) break;
    switch (event->event_id) {
      case MPV_EVENT_COMMAND_REPLY:
        if (event->error < 0 && _opening && !_opened) _finishOpening(std::string(mpv().errorString(event->error)));
        break;
      case MPV_EVENT_FILE_LOADED:
        if (_opening && !_opened) _finishOpening(std::nullopt);
        break;
      case MPV_EVENT_END_FILE: {
        auto* end = static_cast<mpv_event_end_file*>(event->data);
        if (end->reason == MPV_END_FILE_REASON_STOP || end->reason == MPV_END_FILE_REASON_QUIT) break;
        std::string why = end->reason == MPV_END_FILE_REASON_ERROR ? mpv().errorString(end->error) : "the stream ended";
        if (_opening && !_opened) {
          _finishOpening(why);
        } else if (_onEnded) {
          _onEnded(why);
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace qen
