#pragma once

// What the screen shows, as a compositor sees it: a connection of its own to
// the X server that watches the root window with the DAMAGE extension. On
// every batch of damage it reads a few full-width rows of the screen and
// compares them with pictures taken before (grab()); the time of the first
// damage after which the screen equals a picture is when that picture was
// first seen. Times are monotonic microseconds (g_get_monotonic_time), the
// clock the benchmarks start processes by.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <glib-unix.h>
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qen::bench {

class ScreenWatch {
 public:
  // Rows of the screen, top to bottom, 0x00RRGGBB.
  using Picture = std::vector<std::vector<uint32_t>>;
  static constexpr int rows = 24;

  ScreenWatch() {
    _display = XOpenDisplay(nullptr);
    if (!_display) return;
    int errorBase = 0;
    if (!XDamageQueryExtension(_display, &_damageEvent, &errorBase)) {
      XCloseDisplay(_display);
      _display = nullptr;
      return;
    }
    _root = DefaultRootWindow(_display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(_display, _root, &attributes);
    _width = attributes.width;
    _height = attributes.height;
    _damage = XDamageCreate(_display, _root, XDamageReportNonEmpty);
    XSync(_display, False);
    _source = g_unix_fd_add(ConnectionNumber(_display), G_IO_IN, &ScreenWatch::_onReadable, this);
  }
  ~ScreenWatch() {
    if (!_display) return;
    g_source_remove(_source);
    XDamageDestroy(_display, _damage);
    XCloseDisplay(_display);
  }
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  bool ok() const { return _display != nullptr; }

  Picture grab() const {
    Picture picture;
    for (int i = 0; i < rows; ++i) {
      const int y = static_cast<int>((static_cast<long>(i) * 2 + 1) * _height / (2 * rows));
      XImage* image = XGetImage(_display, _root, 0, y, static_cast<unsigned>(_width), 1, AllPlanes, ZPixmap);
      std::vector<uint32_t> row(static_cast<size_t>(_width));
      for (int x = 0; x < _width && image; ++x) row[static_cast<size_t>(x)] = XGetPixel(image, x, 0) & 0xffffff;
      if (image) XDestroyImage(image);
      picture.push_back(std::move(row));
    }
    return picture;
  }

  // Share of the sampled pixels where two pictures differ (a channel by more than 24).
  static double difference(const Picture& a, const Picture& b) {
    size_t differing = 0, all = 0;
    for (size_t r = 0; r < a.size() && r < b.size(); ++r) {
      for (size_t x = 0; x < a[r].size() && x < b[r].size(); ++x, ++all) {
        const uint32_t p = a[r][x], q = b[r][x];
        for (int shift : {0, 8, 16}) {
          if (std::abs(static_cast<int>((p >> shift) & 0xff) - static_cast<int>((q >> shift) & 0xff)) > 24) {
            ++differing;
            break;
          }
        }
      }
    }
    return all ? static_cast<double>(differing) / static_cast<double>(all) : 1.0;
  }

  // Pictures to look for from now on, by name; a small moving part (a
  // spinner, a clock) is allowed to differ.
  void expect(std::map<std::string, Picture> pictures, double tolerance = 0.01) {
    _expected = std::move(pictures);
    _tolerance = tolerance;
    _seenAt.clear();
    // Damage already queued or pending counts from now on: with none cleared,
    // the server would report nothing new.
    XSync(_display, False);
    while (XPending(_display)) {
      XEvent event;
      XNextEvent(_display, &event);
    }
    XDamageSubtract(_display, _damage, None, None);
    XFlush(_display);
    _damaged = false;
  }
  // When a picture was first on screen since expect(); none if not yet.
  std::optional<long long> seenAt(const std::string& name) const {
    auto it = _seenAt.find(name);
    return it == _seenAt.end() ? std::nullopt : std::optional<long long>(it->second);
  }
  // Whether anything was drawn since expect().
  bool damaged() const { return _damaged; }

 private:
  static gboolean _onReadable(gint, GIOCondition, gpointer data) {
    static_cast<ScreenWatch*>(data)->_readEvents();
    return G_SOURCE_CONTINUE;
  }

  void _readEvents() {
    // Reading the screen may queue more events without the socket waking us again.
    do {
      const long long now = g_get_monotonic_time();
      bool damage = false;
      while (XPending(_display)) {
        XEvent event;
        XNextEvent(_display, &event);
        if (event.type == _damageEvent + XDamageNotify) damage = true;
      }
      if (damage) _onDamage(now);
    } while (XEventsQueued(_display, QueuedAlready) > 0);
  }

  void _onDamage(long long at) {
    // Cleared before reading, so that drawing meanwhile reports again.
    XDamageSubtract(_display, _damage, None, None);
    _damaged = true;
    bool pending = false;
    for (const auto& [name, picture] : _expected) pending = pending || !_seenAt.count(name);
    if (!pending) return;
    const Picture shown = grab();
    for (const auto& [name, picture] : _expected)
      if (!_seenAt.count(name) && difference(shown, picture) <= _tolerance) _seenAt[name] = at;
  }

  Display* _display = nullptr;
  Window _root = 0;
  Damage _damage = 0;
  int _damageEvent = 0;
  int _width = 0, _height = 0;
  guint _source = 0;
  std::map<std::string, Picture> _expected;
  double _tolerance = 0.01;
  std::map<std::string, long long> _seenAt;
  bool _damaged = false;
};

}  // namespace qen::bench
