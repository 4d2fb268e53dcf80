/*
 * Draws a slider's track, fill, textures and knob with cairo, and loads the texture files they
 * need. The element's JSON is read again on each call: two of its states give the styles, a
 * short-lived SliderTrackPainter draws the track from them, and the knob goes on top. update()
 * comes before paint(): it puts pictures the image cache already holds straight into _images and
 * queues the rest for _loadQueued(), a coroutine that fills the same map. paint() only reads that
 * map and leaves out what has not arrived, so a load that ends later asks for a redraw.
 */
#include "emulator/input/emulator_custom_slider.h"

#include "emulator/scene/box_painter.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "emulator/scene/canvas_transform.h"
#include "emulator/scene/emulator_image_cache.h"
#include "emulator/scene/icon_symbol.h"
#include "emulator/input/slider_colors.h"
#include "emulator/scene/state_helpers.h"
#include "emulator/scene/text_painter.h"
#include "emulator/scene/texture_layout.h"

namespace qen {

namespace {

constexpr const char* kHorizontal = "Horizontal";
constexpr const char* kImageKind = "image";
constexpr const char* kIconKind = "icon";
constexpr const Colour kWhite{255, 255, 255, 1};
// Bounds of a measured glyph's box, in whole units.
constexpr double kMinGlyphExtent = 1;
constexpr double kMaxGlyphExtent = 4096;

// Holds references, not copies: the element's JSON must stay alive and unchanged while these are
// in use.
struct SliderStyles {
  const Json& track;
  const Json& fill;
};

SliderStyles stylesOf(const Json& element) {
  const Json& states = doc::objectOrEmpty(doc::member(element, "states"));
  auto [trackKey, fillKey] = StateHelpers::sliderTrackSplitStateKeys(states);
  return {doc::objectOrEmpty(doc::member(states, trackKey)), doc::objectOrEmpty(doc::member(states, fillKey))};
}

// A missing type counts as horizontal. The track painter compares the text exactly, so any other
// wording is laid out as vertical.
std::string orientationOf(const Json& trackStyle) {
  return doc::textIfPresent(doc::member(trackStyle, "slider-type")).value_or(kHorizontal);
}

// Position of the value along the track. A value that does not read counts as
// 0, not as the down limit: with limits 20..100 such a slider shows empty.
double ratioOf(const Json& element) {
  auto [up, down] = SliderHelpers::sliderLimitsFromElement(element);
  const Json* value = doc::member(doc::member(element, "attributes"), "Value");
  double ratio = SliderHelpers::sliderRatio(down, up, text::parseReal(doc::text(value)).value_or(0));
  // Limits far apart (1e308 and -1e308) make no number of their span.
  return std::isnan(ratio) ? 0 : std::clamp(ratio, 0.0, 1.0);
}

// A rectangle whose every side is a finite number within reach.
RectLTRB bounded(const RectLTRB& r) {
  return {geometry::units(r.left), geometry::units(r.top), geometry::units(r.right), geometry::units(r.bottom)};
}

// A side that is not a number fails the comparison too, so such a rectangle counts as empty.
bool hasArea(const RectLTRB& r) { return r.width() > 0 && r.height() > 0; }

// Cairo can only narrow a clip, not widen it, so callers save the context first and restore it
// afterwards.
void clipTo(cairo_t* cr, const RectLTRB& r) {
  cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
  cairo_clip(cr);
}

std::optional<Colour> colourOf(const Json& style, std::string_view key) {
  return SliderColors::parse(doc::text(doc::member(style, key)));
}

// The kind is a plain C string; wrapping it in a string_view compares the text rather than the
// pointers.
std::optional<std::string> texturePath(const Json& style, const char* kind, const std::string& projectPath) {
  if (std::string_view(kind) == kImageKind) return TextureLayout::resolvePath(doc::member(style, "image"), projectPath);
  return IconSymbol::imagePath(style, projectPath);
}

}  // namespace

// ---- track ----

SliderTrackPainter::SliderTrackPainter(const Json& trackStyle, const Json& fillStyle, std::string orientation,
                                       double ratio, const std::string& projectPath, const Images& images)
    : _trackStyle(trackStyle),
      _fillStyle(fillStyle),
      _orientation(std::move(orientation)),
      _ratio(ratio),
      _projectPath(projectPath),
      _images(images) {}

// A horizontal track 200 wide at ratio 0.25 gives a fill from 0 to 50 and a rest from 50 to 200.
// The two parts share that edge, so their textures meet without a gap or an overlap.
RectLTRB SliderTrackPainter::fillPart(double width, double height) const {
  if (_orientation == kHorizontal) return {0, 0, width * _ratio, height};
  // Vertical sliders grow upwards: the part above the knob shows the value.
  return {0, 0, width, height * (1 - _ratio)};
}

RectLTRB SliderTrackPainter::restPart(double width, double height) const {
  if (_orientation == kHorizontal) return {width * _ratio, 0, width, height};
  return {0, height * (1 - _ratio), width, height};
}

void SliderTrackPainter::paint(cairo_t* cr, double width, double height) const {
  _drawState(cr, _trackStyle, width, height);
  RectLTRB fill = fillPart(width, height);
  if (hasArea(fill)) {
    // The fill state is drawn whole and cut to its part, so its rounded
    // corners and border line up with the track's.
    cairo_save(cr);
    clipTo(cr, fill);
    _drawState(cr, _fillStyle, width, height);
    cairo_restore(cr);
  }
  // Textures come after both backgrounds, because the fill's background would otherwise cover the
  // fill's own pictures.
  _paintTextures(cr, _trackStyle, restPart(width, height), width, height);
  _paintTextures(cr, _fillStyle, fill, width, height);
}

void SliderTrackPainter::_drawState(cairo_t* cr, const Json& style, double width, double height) const {
  auto fill = colourOf(style, "background-color");
  double radius = geometry::extent(StateHelpers::parsePx(doc::member(style, "border-radius"), 0));
  double border = geometry::extent(StateHelpers::parsePx(doc::member(style, "border-width"), 0));
  auto borderColour = colourOf(style, "border-color");

  // A state without a readable background colour paints none, so what was drawn before shows
  // through.
  if (fill) {
    BoxPainter::roundedRectangle(cr, 0, 0, width, height, radius);
    TextPainter::setSourceColour(cr, *fill);
    cairo_fill(cr);
  }
  // With a border of 4, the square path runs 2 inside each edge and its stroke covers 0 to 4; the
  // rounded path runs on the edge itself and covers -2 to 2.
  if (border > 0 && borderColour) {
    // A rounded border follows the track's outline and straddles it; a square
    // one stays inside.
    if (radius > 0)
      BoxPainter::roundedRectangle(cr, 0, 0, width, height, radius);
    else
      cairo_rectangle(cr, border / 2, border / 2, width - border, height - border);
    cairo_set_line_width(cr, border);
    TextPainter::setSourceColour(cr, *borderColour);
    cairo_stroke(cr);
  }
}

void SliderTrackPainter::_paintTextures(cairo_t* cr, const Json& style, const RectLTRB& part, double width,
                                        double height) const {
  // At ratio 0 the fill has no area and at ratio 1 the rest has none, so that state's textures are
  // skipped.
  if (!hasArea(part)) return;
  for (const char* kind : {kImageKind, kIconKind}) {
    if (std::string_view(kind) == kIconKind) {
      auto raw = IconSymbol::rawValue(style);
      // An icon that resolves to a file is drawn as a picture below. Otherwise its value is tried
      // as a glyph, and if that fails too, texturePath() finds nothing and the icon is left out.
      if (raw && !IconSymbol::imagePath(style, _projectPath)) {
        if (auto glyph = IconSymbol::parseGlyph(*raw)) {
          _paintIconGlyph(cr, style, *glyph, part, width, height);
          continue;
        }
      }
    }
    auto path = texturePath(style, kind, _projectPath);
    if (!path) continue;
    auto found = _images.find(*path);
    // A texture still loading, or one that failed to decode, has no picture here and is left out
    // of this frame.
    if (found == _images.end() || !found->second) continue;
    cairo_surface_t* image = found->second.get();
    int imageWidth = cairo_image_surface_get_width(image);
    int imageHeight = cairo_image_surface_get_height(image);
    if (imageWidth <= 0 || imageHeight <= 0) continue;

    // Placed over the whole track: both states' pictures lie over each other
    // and the value decides which one shows where.
    auto p = TextureLayout::computePlacement(imageHeight, imageWidth, kind, style, height, width);
    // Written as a negated test so that NaN is refused too. A zero scale would put the cairo
    // context into an error state and stop all later drawing on it.
    if (!(p.width > 0) || !(p.height > 0)) continue;
    cairo_save(cr);
    clipTo(cr, part);
    // This second clip is needed because of the padding set below: without it the picture's edge
    // pixels would be smeared over the whole part.
    cairo_rectangle(cr, p.left, p.top, p.width, p.height);
    cairo_clip(cr);
    cairo_translate(cr, p.left, p.top);
    // From here on, one unit is one picture pixel: a picture 64 wide placed 32 wide is scaled by
    // 0.5.
    cairo_scale(cr, p.width / imageWidth, p.height / imageHeight);
    cairo_set_source_surface(cr, image, 0, 0);
    // The filter and extend mode belong to the source pattern, so they must be set after the
    // source. The context owns the pattern, so it is not destroyed here.
    cairo_pattern_t* pattern = cairo_get_source(cr);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    // Padding keeps the picture's edges crisp instead of fading them out.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
  }
}

void SliderTrackPainter::_paintIconGlyph(cairo_t* cr, const Json& style, const std::string& glyph,
                                         const RectLTRB& part, double width, double height) const {
  TextStyle textStyle = IconSymbol::textStyle(style);
  // std::clamp hands NaN back unchanged, so it is turned into 0 separately.
  textStyle.size = std::isnan(textStyle.size) ? 0 : std::clamp(textStyle.size, 0.0, geometry::kMaxFontSize);
  auto [measuredWidth, measuredHeight] = IconSymbol::measureGlyph(glyph, textStyle);
  // Rounded up so the box does not cut the glyph, and limited before the cast, since a double
  // outside int's range has no defined conversion. A width of 12.3 becomes 13, and 0 becomes 1.
  int glyphWidth = static_cast<int>(std::clamp(std::ceil(measuredWidth), kMinGlyphExtent, kMaxGlyphExtent));
  int glyphHeight = static_cast<int>(std::clamp(std::ceil(measuredHeight), kMinGlyphExtent, kMaxGlyphExtent));
  // Placed against the whole track, as pictures are, so moving the value uncovers the glyph
  // instead of shifting it.
  auto p = TextureLayout::computePlacement(glyphHeight, glyphWidth, kIconKind, style, height, width);
  if (!(p.width > 0) || !(p.height > 0) || !geometry::glyphSizeDrawable(cr, std::min(p.width, p.height))) return;
  cairo_save(cr);
  clipTo(cr, part);
  TextPainter::paintGlyphFitted(cr, glyph, textStyle, p.left, p.top, p.width, p.height);
  cairo_restore(cr);
}

// ---- slider ----

EmulatorCustomSlider::EmulatorCustomSlider(std::string projectPath, std::function<void()> redraw)
    : _projectPath(std::move(projectPath)), _redraw(std::move(redraw)) {}

// Two states with two kinds each give at most four paths, so a linear search is enough to drop
// duplicates while keeping the order.
std::vector<std::string> EmulatorCustomSlider::texturePaths(const Json& element, const std::string& projectPath) {
  SliderStyles styles = stylesOf(element);
  std::vector<std::string> paths;
  for (const Json* style : {&styles.track, &styles.fill})
    for (const char* kind : {kImageKind, kIconKind})
      if (auto path = texturePath(*style, kind, projectPath))
        if (std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(*path);
  return paths;
}

// Uses the same calculation as paint(), so callers get the rectangle that is drawn. Change both
// together.
RectLTRB EmulatorCustomSlider::knobRect(const Json& element, double width, double height) {
  const Json& track = stylesOf(element).track;
  return bounded(sliderKnobRectInTrack(orientationOf(track), width, height, track, ratioOf(element)));
}

void EmulatorCustomSlider::update(const Json& element) {
  for (const std::string& path : texturePaths(element, _projectPath)) {
    // A path is asked for once in the slider's lifetime, so a file that failed to load is not
    // tried again at every frame.
    if (!_asked.insert(path).second) continue;
    // Already decoded for another element: shown in the frame about to be drawn.
    if (auto cached = EmulatorImageCache::instance().imageForPathSync(path)) {
      _images[path] = std::move(cached);
      continue;
    }
    _queue.push_back(path);
  }
  // A loader already under way checks the queue again after each file, so it picks up the new
  // paths and no second one is needed.
  if (_queue.empty() || _loading) return;
  // Both flags are set before the spawn because the coroutine can run to its end inside that call,
  // and it reads _inUpdate and clears _loading itself.
  _loading = true;
  _inUpdate = true;
  _tasks.spawn(_loadQueued(), "[qen-r] slider textures: ");
  _inUpdate = false;
}

Task<void> EmulatorCustomSlider::_loadQueued() {
  bool stored = false;
  while (!_queue.empty()) {
    // The path is taken off the queue before the wait, as update() may add more paths while this
    // coroutine is suspended.
    std::string path = std::move(_queue.front());
    _queue.pop_front();
    if (_images.count(path)) continue;
    CairoImage image;
    try {
      auto load = EmulatorImageCache::instance().imageForPath(path);
      image = co_await std::move(load);
    } catch (...) {
      // A file that does not decode leaves its texture out; nothing to show.
    }
    if (image) {
      _images[path] = std::move(image);
      stored = true;
    }
  }
  // Cleared before the redraw, so that an update() it triggers can start a new loader for newly
  // named textures.
  _loading = false;
  // Finished before update() returned: the paint that follows shows it all.
  if (!stored || _inUpdate) co_return;
  auto redraw = _redraw;  // the callback may destroy this slider
  if (redraw) redraw();
}

void EmulatorCustomSlider::paint(cairo_t* cr, double width, double height, const Json& element) const {
  SliderStyles styles = stylesOf(element);
  std::string orientation = orientationOf(styles.track);
  double ratio = ratioOf(element);

  cairo_save(cr);
  SliderTrackPainter(styles.track, styles.fill, orientation, ratio, _projectPath, _images).paint(cr, width, height);

  RectLTRB knob = bounded(sliderKnobRectInTrack(orientation, width, height, styles.track, ratio));
  if (hasArea(knob)) {
    std::string colourText = doc::textIfPresent(doc::member(styles.track, "slider-touch-color")).value_or("#ffffff");
    // Missing and unreadable colours both end up white.
    Colour colour = SliderColors::parse(colourText).value_or(kWhite);
    std::string shape = doc::textIfPresent(doc::member(styles.track, "slider-touch-style")).value_or("Circle");
    // Half the shorter side: a knob 20 by 30 gets radius 10 and so fully round ends. Any style
    // other than "Circle" gives square corners.
    double radius = shape == "Circle" ? std::min(knob.width(), knob.height()) / 2 : 0;
    BoxPainter::roundedRectangle(cr, knob.left, knob.top, knob.width(), knob.height(), radius);
    TextPainter::setSourceColour(cr, colour);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

}  // namespace qen
