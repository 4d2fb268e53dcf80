/*
 * Turns a scrolling element's attributes into settings and places and paints its scroll bars. The
 * range of a view along an axis decides everything else: without a range bar() gives no place for
 * that axis. bar() answers in canvas units with a strip wide enough for a finger, and paintBar()
 * draws a thinner thumb along the outer edge of a strip of that size. No state is kept here; the
 * present position is read through the view's ScrollState.
 */
#include "emulator/input/scrolling_element.h"

#include <algorithm>

#include "core/text.h"
#include "emulator/scene/box_painter.h"
#include "emulator/scene/canvas_transform.h"

namespace qen {

// Content smaller than the box gives 0, not a negative range, and so does an axis that the
// settings leave off.
double ScrollView::rangeX() const { return horizontal ? std::max(0.0, contentWidth - width) : 0; }
double ScrollView::rangeY() const { return vertical ? std::max(0.0, contentHeight - height) : 0; }

ScrollingSettings ScrollingElement::settingsOf(const Json& element) {
  const Json& attributes = doc::objectOrEmpty(doc::member(element, "attributes"));
  ScrollingSettings settings;
  settings.reference = doc::trimmedText(doc::member(attributes, "SubPage Show"));
  const Json* type = doc::member(attributes, "Type Scrolling");
  // A missing attribute means vertical, the same result as an unknown word.
  const std::string direction = type ? text::toLower(doc::trimmedText(type)) : "vertical";
  const bool both = direction == "all" || direction == "both";
  settings.horizontal = both || direction == "horizontal";
  // Any other word scrolls vertically.
  settings.vertical = !settings.horizontal || both;
  settings.bars = doc::flag(doc::member(attributes, "Scrollbar Visible"));
  return settings;
}

double ScrollingElement::contentWidth(const Json& page) {
  return geometry::extent(doc::number(doc::member(page, "width"), 100));
}

double ScrollingElement::contentHeight(const Json& page) {
  return geometry::extent(doc::number(doc::member(page, "height"), 100));
}

std::optional<ScrollBarPlace> ScrollingElement::bar(const ScrollView& view, char axis) {
  const double range = view.range(axis);
  if (!view.bars || !(range > 0)) return std::nullopt;
  // With both bars shown, each leaves the corner to the other.
  const bool other = view.bars && view.range(axis == 'x' ? 'y' : 'x') > 0;
  const double corner = other ? kBarThickness + kBarInset : 0;
  const double length = axis == 'x' ? view.width : view.height;
  const double content = axis == 'x' ? view.contentWidth : view.contentHeight;
  const double track = std::max(0.0, length - 2 * kBarInset - corner);
  // The thumb takes the share of the track that the box takes of the content. A box of 200 over
  // content of 800 with one bar has a track of 194 and a thumb of 48.5. The minimum is applied
  // first and the track last, so a very short track still holds its thumb.
  const double thumb = std::min(track, std::max(kMinThumb, track * length / content));
  // The stored position may lie outside the present range, and the clamp keeps the thumb on its
  // track then.
  const double offset = std::clamp(axis == 'x' ? view.state->x : view.state->y, 0.0, range);
  ScrollBarPlace place;
  place.travel = track - thumb;
  const double along = kBarInset + place.travel * offset / range;
  // The strip is never wider than the box itself.
  const double grab = std::min(kBarGrab, axis == 'x' ? view.height : view.width);
  if (axis == 'x') {
    place.x = view.x + along;
    place.y = view.y + view.height - grab;
    place.width = thumb;
    place.height = grab;
  } else {
    place.x = view.x + view.width - grab;
    place.y = view.y + along;
    place.width = grab;
    place.height = thumb;
  }
  return place;
}

void ScrollingElement::paintBar(cairo_t* cr, char axis, double width, double height) {
  double x = 0, y = 0, w = width, h = height;
  if (axis == 'x') {
    y = height - kBarInset - kBarThickness;
    h = kBarThickness;
  } else {
    x = width - kBarInset - kBarThickness;
    w = kBarThickness;
  }
  if (!(w > 0) || !(h > 0)) return;
  // Dark with a light rim: seen on light and on dark content alike.
  BoxPainter::roundedRectangle(cr, x, y, w, h, kBarThickness / 2);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
  // Keeps the path, which the stroke below needs for the rim.
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

}  // namespace qen
