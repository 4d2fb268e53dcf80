/*
 * Keeps one media stream open for an element and paints what there is to show. update() starts an
 * opening; _openWhenNeeded() closes the old player, opens a new one and hands it to _keep(), whose
 * watch restarts the stream when pictures stop. A failed opening goes to _openingFailed(), which
 * schedules another through _retryLater(). `_generation` ties these coroutines together: an
 * opening, a restart, disabling and the destructor raise it, and a coroutine that finds another
 * number after a wait gives up. Painting reads the resulting state through shown(), and
 * placeOnDevice() tells the player the size to render at.
 */
#include "emulator/media/emulator_stream_view.h"

#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "core/awaitables.h"
#include "core/log.h"
#include "core/settings.h"
#include "emulator/scene/box_painter.h"
#include "emulator/scene/element_style.h"
#include "emulator/media/media_release_chain.h"
#include "emulator/scene/text_painter.h"

namespace qen {

namespace {

constexpr unsigned kProgressStepMs = 100;
constexpr int kProgressSteps = 12;
constexpr double kErrorTextSize = 11;
constexpr int kErrorTextLines = 4;
constexpr double kErrorTextPadding = 4;

size_t mix(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// A device position a hair from a whole pixel is that pixel.
double snapped(double v) {
  // 99.9999999 becomes 100, while 99.99 stays: tiny errors of the transform's arithmetic would
  // otherwise fail the whole-pixel test in placeOnDevice().
  const double whole = std::round(v);
  return std::fabs(v - whole) < 1e-6 ? whole : v;
}

// Taken from the clock alone, so the content key and the painting need no shared counter. At
// 1,750,000 microseconds: 1750 ms, step 17, phase 5.
int progressPhase() { return static_cast<int>((g_get_monotonic_time() / 1000 / kProgressStepMs) % kProgressSteps); }

}  // namespace

// Serves twice: as the time without a picture after which a stream is opened again, and as the
// steady pause between attempts to recover one.
unsigned EmulatorStreamView::stallMs() {
  return static_cast<unsigned>(settings::integer("stream_stall_ms", 5000, 500, 3600000));
}

unsigned EmulatorStreamView::openTimeoutMs() {
  return static_cast<unsigned>(settings::integer("stream_open_timeout_ms", 15000, 500, 600000));
}

// The pause doubles with the failures up to the longest. With 5000 and 60000 the pauses are 5000,
// 10000, 20000, 40000, then 60000. The loop stops once the limit is reached, so a long run of
// failures cannot overflow, and a longest value below the first is raised to it.
unsigned EmulatorStreamView::retryPauseMs(int failures) {
  const long long first = settings::integer("stream_retry_ms", 5000, 50, 3600000);
  const long long longest = std::max(first, settings::integer("stream_retry_max_ms", 60000, 50, 3600000));
  long long pause = first;
  for (int i = 1; i < failures && pause < longest; ++i) pause *= 2;
  return static_cast<unsigned>(std::min(pause, longest));
}

EmulatorStreamView::EmulatorStreamView(std::function<void()> redraw) : _redraw(std::move(redraw)) {}

EmulatorStreamView::~EmulatorStreamView() {
  _disposed = true;
  ++_generation;
  // Released through the chain without waiting; openings still under way
  // drop theirs when the task scope ends them.
  _player.reset();
}

// After the first call, the same values again do nothing. Switching off wins over a new address,
// which is kept for the next switching on; switching on with a new address causes one opening. A
// new address while disabled restarts too, but that opening returns at its first check.
void EmulatorStreamView::update(const std::string& address, bool enabled) {
  if (!_started) {
    _started = true;
    _address = address;
    _enabled = enabled;
    _tasks.spawn(_openWhenNeeded(Opening::asked), "[qen-r] stream open: ");
    return;
  }
  const bool wasEnabled = _enabled;
  const std::string former = _address;
  _address = address;
  _enabled = enabled;
  if (!enabled && wasEnabled) {
    // Also drops an opening still under way, which would otherwise keep its
    // player on a disabled element.
    ++_generation;
    _tasks.spawn(_closeCurrent(), "[qen-r] stream close: ");
    _redrawNow();
  } else if (enabled && !wasEnabled) {
    _tasks.spawn(_openWhenNeeded(Opening::asked), "[qen-r] stream open: ");
  } else if (address != former) {
    _tasks.spawn(_restart(Opening::asked), "[qen-r] stream restart: ");
  }
}

// Takes a new generation number, so older openings, watches and retries stop at their next check.
// Example: opening 4 waits for its player, the address changes and the number moves on; when 4
// resumes, it drops its player and leaves the state alone.
Task<void> EmulatorStreamView::_openWhenNeeded(Opening why) {
  if (_disposed || _address.empty() || !_enabled) co_return;
  const uint64_t generation = ++_generation;
  auto closing = _closeCurrent();
  co_await std::move(closing);
  if (_disposed || _generation != generation) co_return;
  // A request from outside starts the pauses afresh; a retry must keep the count, or its pause
  // would not grow.
  if (why == Opening::asked) _failedAttempts = 0;
  // Trying again keeps the error text up: the element says why nothing
  // plays instead of flashing the progress indicator at every attempt.
  if (why != Opening::retrying) {
    _error.reset();
    _startProgress();
    _redrawNow();
  }

  // Copied, as `_address` may change during the waits below and the log lines have to name the
  // stream that was tried.
  const std::string address = _address;
  std::unique_ptr<MediaPlayer> player;
  std::optional<std::string> failure;
  try {
    auto creating = MediaPlayer::create();
    player = co_await std::move(creating);
    player->createVideoOutput();
    player->setLowLatencyProperties(address);
    auto opening = player->open(address, openTimeoutMs());
    co_await std::move(opening);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    player.reset();  // through the release chain
    // An overtaken failure is not counted, shown or retried: whatever raised the number decides
    // what happens next.
    if (_generation != generation) co_return;
    _openingFailed(address, *failure, why, generation);
    co_return;
  }
  if (_generation != generation) co_return;  // overtaken: the player goes through the chain
  if (why == Opening::recovering) log::line("[qen-r] stream " + log::outside(address) + " open again");
  // The count holds failures only, so three failures and this success read "open after 4
  // attempts".
  if (why == Opening::retrying)
    log::line("[qen-r] stream " + log::outside(address) + " open after " + std::to_string(_failedAttempts + 1) +
              " attempts");
  _failedAttempts = 0;
  _error.reset();
  _keep(std::move(player));
}

// Every failed opening is tried again later; the outage is logged once,
// not at every attempt for hours.
void EmulatorStreamView::_openingFailed(const std::string& address, const std::string& failure, Opening why,
                                        uint64_t generation) {
  // A recovering stream keeps its steady pause and the progress ring; other failures show their
  // text and wait longer up to the limit, going on as `retrying`. The generation is passed along
  // so that a newer opening voids the waiting retry.
  const int failures = ++_failedAttempts;
  if (why == Opening::recovering) {
    // A camera that went away: the progress indicator stays.
    if (failures == 1)
      log::line("[qen-r] stream " + log::outside(address) + " could not be opened again: " + failure +
                "; trying every " + std::to_string(stallMs()) + " ms");
    _tasks.spawn(_retryLater(generation, Opening::recovering, stallMs()), "[qen-r] stream retry: ");
    return;
  }
  const unsigned pause = retryPauseMs(failures);
  if (failures == 1)
    log::line("[qen-r] stream " + log::outside(address) + " could not be opened: " + failure + "; trying again in " +
              std::to_string(pause) + " ms, then less often");
  if (_error != failure) {
    _error = failure;
    _redrawNow();
  }
  _tasks.spawn(_retryLater(generation, Opening::retrying, pause), "[qen-r] stream retry: ");
}

void EmulatorStreamView::_keep(std::unique_ptr<MediaPlayer> player) {
  _player = std::move(player);
  // The stall time runs from the opening, not from the first picture, so a stream that opens but
  // brings none is opened again as well.
  _lastPictureAt = g_get_monotonic_time();
  Alive alive = _life.watch();
  // The handlers test `alive` before they touch `this`, so a call after the view has gone does
  // nothing.
  _player->setPictureHandler([alive, this] {
    if (!alive) return;
    _lastPictureAt = g_get_monotonic_time();
    _redrawNow();
  });
  _player->setRerenderHandler([alive, this] {
    if (alive) _redrawNow();
  });
  // A size set while there was no player was only remembered; the new player gets it here.
  _player->setRenderSize(_deviceWidth, _deviceHeight);
  _player->setEndedHandler([alive, this](const std::string& why) {
    if (!alive) return;
    log::line("[qen-r] stream " + log::outside(_address) + " ended: " + why);
    _lastPictureAt = 0;  // no picture is coming: the watch opens it again at its next look
  });
  _tasks.spawn(_watchPictures(_generation), "[qen-r] stream watch: ");
  _redrawNow();
}

// The player leaves `_player` before the wait, so shown() no longer sees it and a second call
// returns at once. Its native part goes to the release chain, and the coroutine ends when that
// release has completed.
Task<void> EmulatorStreamView::_closeCurrent() {
  std::unique_ptr<MediaPlayer> player = std::move(_player);
  if (!player) co_return;
  auto released = MediaReleaseChain::instance().release(player->takeNative());
  player.reset();
  _redrawNow();
  RunCompletionAwaiter waiting(released);
  co_await waiting;
}

Task<void> EmulatorStreamView::_restart(Opening why) {
  // Raised before closing, so the old watch and an opening under way give up even while the
  // release is still being waited for.
  ++_generation;
  auto closing = _closeCurrent();
  co_await std::move(closing);
  auto opening = _openWhenNeeded(why);
  co_await std::move(opening);
}

// While the player of this generation is kept: pictures that stop for the
// stall time make the stream open again.
Task<void> EmulatorStreamView::_watchPictures(uint64_t generation) {
  const unsigned stall = stallMs();
  // Four looks per stall time, held between 50 and 1000 ms: a stall of 500 gives 125, one of 5000
  // gives 1250 and so 1000. A stall is noticed about one step late.
  const unsigned step = std::clamp(stall / 4, 50u, 1000u);
  while (true) {
    co_await sleepMs(step);
    if (_generation != generation || !_player) co_return;
    if (_lastPictureAt != 0 && (g_get_monotonic_time() - _lastPictureAt) / 1000 < stall) continue;
    log::line("[qen-r] stream " + log::outside(_address) + ": " +
              (_lastPictureAt == 0 ? std::string("ended") : "no picture for " + std::to_string(stall) + " ms") +
              "; opening it again");
    ++_recoveries;
    // The restart runs as a task of its own and this watch ends; _keep() starts a new watch with
    // the next player.
    _tasks.spawn(_restart(Opening::recovering), "[qen-r] stream restart: ");
    co_return;
  }
}

Task<void> EmulatorStreamView::_retryLater(uint64_t generation, Opening why, unsigned pauseMs) {
  co_await sleepMs(pauseMs);
  if (_generation != generation || _disposed) co_return;
  auto again = _openWhenNeeded(why);
  co_await std::move(again);
}

void EmulatorStreamView::_startProgress() {
  // The flag keeps a second animation from running beside the first; the loop clears it once
  // something other than progress is shown.
  if (_progressRunning) return;
  _progressRunning = true;
  _tasks.spawn(_animateProgress(), "[qen-r] stream progress: ");
}

Task<void> EmulatorStreamView::_animateProgress() {
  while (shown() == Shown::progress) {
    co_await sleepMs(kProgressStepMs);
    _redrawNow();
  }
  _progressRunning = false;
}

void EmulatorStreamView::_redrawNow() {
  if (_redraw) _redraw();
}

// The order decides: an error hides a player, and a player without a picture still counts as
// progress. The error is cleared before _keep(), so a new player is not hidden.
EmulatorStreamView::Shown EmulatorStreamView::shown() const {
  if (_address.empty() || !_enabled) return Shown::nothing;
  if (_error) return Shown::error;
  if (_player && _player->picture()) return Shown::picture;
  return Shown::progress;
}

// A hash of what is shown, for noticing that it changed. The picture case takes in the player's
// address as well, since a new player may repeat a former one's render count. Size and style are
// not part of it.
size_t EmulatorStreamView::contentKey() const {
  const Shown what = shown();
  size_t key = mix(static_cast<size_t>(what), std::hash<std::string>()(_address));
  switch (what) {
    case Shown::picture:
      key = mix(mix(key, reinterpret_cast<size_t>(_player.get())), _player->renderCount());
      break;
    case Shown::error:
      key = mix(key, std::hash<std::string>()(*_error));
      break;
    case Shown::progress:
      key = mix(key, static_cast<size_t>(progressPhase()));
      break;
    case Shown::nothing:
      break;
  }
  return key;
}

// ---------------------------------------------------------------- painting

EmulatorStreamView::ContentBox EmulatorStreamView::contentBox(const BoxDecoration& decoration, double width,
                                                           double height) {
  // Without a border colour the border's width does not count. A 100 by 60 box with border 2 and
  // radius 8 gives 2, 2, 96, 56 and radius 6; a border over 30 is cut to 30 there, which leaves no
  // height.
  const double border =
      decoration.borderColour ? std::clamp(decoration.borderWidth, 0.0, std::min(width, height) / 2) : 0;
  return {border, border, width - 2 * border, height - 2 * border, std::max(0.0, decoration.radius - border)};
}

void EmulatorStreamView::setDeviceSize(int width, int height) {
  if (width <= 0 || height <= 0) width = height = 0;
  _deviceWidth = width;
  _deviceHeight = height;
  if (_player) _player->setRenderSize(width, height);
}

// Hands out the player's picture and its device position when it can be shown unscaled with no
// border or rounding; an empty result leaves the content to paint().
FramePixels EmulatorStreamView::placeOnDevice(const ElementStyle& style, const CanvasTransform& t, double x, double y,
                                              double width, double height) {
  const BoxDecoration decoration = style.toDecoration();
  const ContentBox box = contentBox(decoration, width, height);
  const double x0 = snapped(t.toDeviceX(x + box.x)), y0 = snapped(t.toDeviceY(y + box.y));
  const double x1 = snapped(t.toDeviceX(x + box.x + box.width)), y1 = snapped(t.toDeviceY(y + box.y + box.height));
  // Written as a negated test so that NaN fails it too. It comes before the conversion to int,
  // which huge values would overflow.
  if (!(std::fabs(x0) <= geometry::kMaxDevicePixels && std::fabs(y0) <= geometry::kMaxDevicePixels &&
        std::fabs(x1) <= geometry::kMaxDevicePixels && std::fabs(y1) <= geometry::kMaxDevicePixels))
    return {};
  const int left = static_cast<int>(std::lround(x0)), top = static_cast<int>(std::lround(y0));
  // Edges are rounded, then subtracted: 10.4 and 20.6 give 10 and 21, so 11 pixels, where rounding
  // the width 10.2 would give 10. _paintPicture() rounds its edges in the same manner, which lets
  // the sizes match.
  const int w = static_cast<int>(std::lround(x1)) - left, h = static_cast<int>(std::lround(y1)) - top;
  // Done before the tests that follow: the player learns the size even if this call returns
  // nothing, and a later picture can fit.
  setDeviceSize(w, h);
  if (x0 != left || y0 != top || x1 != left + w || y1 != top + h) return {};
  if (shown() != Shown::picture || w <= 0 || h <= 0) return {};
  if ((decoration.borderColour && decoration.borderWidth > 0) || decoration.radius > 0) return {};
  cairo_surface_t* picture = _player->picture();
  // After a resize the picture may still have the old size.
  if (cairo_image_surface_get_width(picture) != w || cairo_image_surface_get_height(picture) != h) return {};
  return {picture, left, top};
}

void EmulatorStreamView::paint(cairo_t* cr, const ElementStyle& style, double width, double height) const {
  if (!(width > 0) || !(height > 0)) return;
  const BoxDecoration decoration = style.toDecoration();
  BoxPainter::paint(cr, decoration, width, height);
  if (shown() == Shown::nothing) return;
  const ContentBox box = contentBox(decoration, width, height);
  if (!(box.width > 0) || !(box.height > 0)) return;
  cairo_save(cr);
  // The clip keeps the content off the border and inside the inner rounded corners.
  BoxPainter::roundedRectangle(cr, box.x, box.y, box.width, box.height, box.radius);
  cairo_clip(cr);
  _paintContent(cr, style, box.x, box.y, box.width, box.height, decoration.radius);
  cairo_restore(cr);
}

void EmulatorStreamView::_paintContent(cairo_t* cr, const ElementStyle& style, double x, double y, double width,
                                       double height, double) const {
  switch (shown()) {
    case Shown::picture:
      _paintPicture(cr, x, y, width, height);
      break;
    case Shown::error:
      _paintError(cr, style, x, y, width, height);
      break;
    case Shown::progress:
      _paintProgress(cr, x, y, width, height);
      break;
    case Shown::nothing:
      break;
  }
}

// The picture fitted inside the box with its proportions kept, centred, on
// black. A picture rendered at the size it is shown at (letterboxed by the
// player) is copied pixel for pixel instead of scaled.
void EmulatorStreamView::_paintPicture(cairo_t* cr, double x, double y, double width, double height) const {
  cairo_surface_t* picture = _player->picture();
  const int pw = cairo_image_surface_get_width(picture), ph = cairo_image_surface_get_height(picture);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
  if (pw <= 0 || ph <= 0) return;
  double x0 = x, y0 = y, x1 = x + width, y1 = y + height;
  cairo_user_to_device(cr, &x0, &y0);
  cairo_user_to_device(cr, &x1, &y1);
  // Sizes are compared in device pixels with rounded edges: a box from 10.3 to 650.3 is 640 wide
  // and takes a 640 pixel picture at 10.
  if (std::lround(x1) - std::lround(x0) == pw && std::lround(y1) - std::lround(y0) == ph) {
    cairo_save(cr);
    // The clip from paint() survives the identity matrix, as Cairo keeps it in device space.
    cairo_identity_matrix(cr);
    const double left = static_cast<double>(std::lround(x0)), top = static_cast<double>(std::lround(y0));
    cairo_set_source_surface(cr, picture, left, top);
    cairo_rectangle(cr, left, top, pw, ph);
    cairo_fill(cr);
    cairo_restore(cr);
    return;
  }
  // 1280 by 720 in 640 by 480: the factors are 0.5 and 0.67, and the smaller gives 640 by 360,
  // with 60 of black above and below.
  const double scale = std::min(width / pw, height / ph);
  const double dw = pw * scale, dh = ph * scale;
  cairo_save(cr);
  cairo_translate(cr, x + (width - dw) / 2, y + (height - dh) / 2);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, picture, 0, 0);
  // Bilinear: smooth enough for video, and many times cheaper than Cairo's default.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  // Repeats the edge pixels outward; otherwise the filter would mix transparent surroundings into
  // the picture's rim.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_rectangle(cr, 0, 0, pw, ph);
  cairo_fill(cr);
  cairo_restore(cr);
}

void EmulatorStreamView::_paintError(cairo_t* cr, const ElementStyle& style, double x, double y, double width,
                                     double height) const {
  TextStyle text;
  text.colour = style.textColor();
  text.size = kErrorTextSize;
  // Kept at 1 or more: a box narrower than its padding would give a negative width, which Pango
  // takes as no limit.
  const double boxWidth = std::max(1.0, width - 2 * kErrorTextPadding);
  GObjectPtr<PangoLayout> layout(pango_layout_new(TextPainter::context()));
  PangoFontDescription* font = TextPainter::newFontDescription(text);
  pango_layout_set_font_description(layout.get(), font);
  pango_font_description_free(font);
  const std::string_view visible = TextPainter::visiblePart(*_error, text, boxWidth, height);
  pango_layout_set_text(layout.get(), visible.data(), static_cast<int>(visible.size()));
  pango_layout_set_width(layout.get(), static_cast<int>(boxWidth * PANGO_SCALE));
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  pango_layout_set_height(layout.get(), -kErrorTextLines);  // at most four lines
  pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER);
  auto [lw, lh] = TextPainter::logicalSize(layout.get());
  // Centred by height; text taller than the box starts above it and is cut by the clip of paint().
  TextPainter::paint(cr, layout.get(), text.colour, x + kErrorTextPadding, y + (height - lh) / 2);
}

// A ring of short strokes, the brightest one turning.
void EmulatorStreamView::_paintProgress(cairo_t* cr, double x, double y, double width, double height) const {
  const double radius = std::min({12.0, width / 4, height / 4});
  // A side of 4 or less leaves a radius of 1 or less, too small for strokes, so nothing is drawn.
  if (!(radius > 1)) return;
  const double cx = x + width / 2, cy = y + height / 2;
  const int phase = progressPhase();
  cairo_save(cr);
  cairo_set_line_width(cr, std::max(1.0, radius / 4));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int i = 0; i < kProgressSteps; ++i) {
    const double angle = 2 * M_PI * i / kProgressSteps;
    // Steps since stroke i was the brightest; adding 12 keeps it from going negative. At phase 2,
    // stroke 2 has age 0 and alpha 1, stroke 1 has 0.93, and stroke 3 has age 11 and 0.23.
    const int age = (phase - i + kProgressSteps) % kProgressSteps;
    cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 1.0 - 0.07 * age);
    cairo_move_to(cr, cx + std::cos(angle) * radius * 0.5, cy + std::sin(angle) * radius * 0.5);
    cairo_line_to(cr, cx + std::cos(angle) * radius, cy + std::sin(angle) * radius);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

}  // namespace qen
