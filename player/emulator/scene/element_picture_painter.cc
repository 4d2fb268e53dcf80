/*
 * Paints one element in layers: decoration, image, icon picture or else glyph, then label.
 * extent() uses the same placement helpers as the painting methods, so both agree on where a layer
 * lies. Given a layer cache, the decoration and the label go through it under a hash of what they
 * are painted from, while images and icons are painted directly each time. Coordinates are
 * relative to the element's top left corner.
 */
#include "emulator/scene/element_picture_painter.h"

#include <algorithm>
#include <cmath>

#include <pango/pangocairo.h>

#include "emulator/scene/box_painter.h"
#include "emulator/scene/canvas_transform.h"
#include "emulator/scene/icon_symbol.h"
#include "emulator/scene/text_painter.h"
#include "emulator/scene/texture_layout.h"

namespace qen {

namespace {

// A font size that Pango can lay out (its sizes are integers in 1/1024ths).
TextStyle bounded(TextStyle style) {
  // std::clamp would let a NaN through, so it becomes 0 first.
  style.size = std::isnan(style.size) ? 0 : std::clamp(style.size, 0.0, geometry::kMaxFontSize);
  return style;
}

TextStyle labelStyle(const ElementStyle& style) { return bounded(style.toTextStyle()); }
TextStyle glyphStyle(const Json& style) { return bounded(IconSymbol::textStyle(style)); }
// The offsets are bounded here, NaN becoming 0, so that extent() and the label painting work with
// the same finite numbers.
double textX(const ElementStyle& style) { return geometry::units(style.textOffsetX()); }
double textY(const ElementStyle& style) { return geometry::units(style.textOffsetY()); }

TextureLayout::Placement imagePlacement(const CairoImage& image, const char* prefix, const Json& style, double width,
                                        double height) {
  int w = cairo_image_surface_get_width(image.get());
  int h = cairo_image_surface_get_height(image.get());
  // computePlacement takes heights before widths, for the picture and the box alike.
  return TextureLayout::computePlacement(h, w, prefix, style, height, width);
}

// A glyph's measured size, up to whole pixels and within sane limits.
std::pair<int, int> glyphPixels(const std::string& glyph, const TextStyle& textStyle) {
  auto [w, h] = IconSymbol::measureGlyph(glyph, textStyle);
  // A glyph that measures as nothing gets the font size instead, or 24 when that is 0, so it still
  // has proportions to place.
  double fallback = textStyle.size > 0 ? textStyle.size : 24;
  if (w <= 0) w = fallback;
  if (h <= 0) h = fallback;
  // Sizes are rounded up, 18.2 by 24 giving 19 by 24, and each side stays within 1 to 4096.
  return {std::clamp(static_cast<int>(std::ceil(w)), 1, 4096), std::clamp(static_cast<int>(std::ceil(h)), 1, 4096)};
}

TextureLayout::Placement glyphPlacement(const std::string& glyph, const Json& style, double width, double height) {
  auto [gw, gh] = glyphPixels(glyph, glyphStyle(style));
  return TextureLayout::computePlacement(gh, gw, "icon", style, height, width);
}

}  // namespace

// Grows the box to cover another rectangle and never shrinks it, so extent() includes at least the
// element's own box.
void Extent::add(double l, double t, double r, double b) {
  left = std::min(left, l);
  top = std::min(top, t);
  right = std::max(right, r);
  bottom = std::max(bottom, b);
}

Extent ElementPicturePainter::extent(const ElementStyle& style, double width, double height, const Layers& layers) {
  Extent e{0, 0, width, height};
  const Json& s = style.style();
  if (layers.image) {
    auto p = imagePlacement(layers.image, "image", s, width, height);
    // Empty placements are skipped, as they are in painting; adding one could still stretch the
    // extent to its corner.
    if (p.width > 0 && p.height > 0) e.add(p.left, p.top, p.left + p.width, p.top + p.height);
  }
  // A glyph counts only when there is no icon picture, the same choice paint() makes.
  if (layers.icon) {
    auto p = imagePlacement(layers.icon, "icon", s, width, height);
    if (p.width > 0 && p.height > 0) e.add(p.left, p.top, p.left + p.width, p.top + p.height);
  } else if (auto glyph = style.iconGlyph()) {
    auto p = glyphPlacement(*glyph, s, width, height);
    if (p.width > 0 && p.height > 0) e.add(p.left, p.top, p.left + p.width, p.top + p.height);
  }
  if (style.text()) {
    double tx = textX(style), ty = textY(style);
    // The whole label box is counted, not the text's own size; that is enough because
    // _paintLabel() clips to this box. A text offset of 10 in a box 100 wide extends the right
    // edge to 110.
    e.add(tx, ty, tx + width, ty + height);
  }
  return e;
}

void ElementPicturePainter::paint(cairo_t* cr, const ElementStyle& style, double width, double height,
                                  const Layers& layers, LayerCache* layerCache) {
  if (layerCache)
    _paintCachedDecoration(cr, style.toDecoration(), width, height, *layerCache);
  else
    BoxPainter::paint(cr, style.toDecoration(), width, height);
  const Json& s = style.style();
  if (layers.image) _paintImage(cr, layers.image, "image", s, width, height);
  if (layers.icon)
    _paintImage(cr, layers.icon, "icon", s, width, height);
  else if (auto glyph = style.iconGlyph())
    _paintGlyph(cr, *glyph, s, width, height);
  if (style.text()) {
    if (layerCache)
      _paintCachedLabel(cr, style, width, height, *layerCache);
    else
      _paintLabel(cr, style, width, height);
  }
}

void ElementPicturePainter::_paintImage(cairo_t* cr, const CairoImage& image, const char* prefix, const Json& style,
                                        double width, double height) {
  auto p = imagePlacement(image, prefix, style, width, height);
  if (p.width <= 0 || p.height <= 0) return;
  int iw = cairo_image_surface_get_width(image.get());
  int ih = cairo_image_surface_get_height(image.get());
  // The scale below divides by both sides.
  if (iw <= 0 || ih <= 0) return;
  cairo_save(cr);
  // The clip bounds cairo_paint(), which would otherwise spread the padded edge pixels over the
  // whole target.
  cairo_rectangle(cr, p.left, p.top, p.width, p.height);
  cairo_clip(cr);
  cairo_translate(cr, p.left, p.top);
  // Each axis has its own factor: a 50 by 50 picture placed at 100 by 25 is scaled by 2 and 0.5.
  cairo_scale(cr, p.width / iw, p.height / ih);
  cairo_set_source_surface(cr, image.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Repeating the edge pixels keeps the filter from blending the picture's border with
  // transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
}

void ElementPicturePainter::_paintGlyph(cairo_t* cr, const std::string& glyph, const Json& style, double width,
                                        double height) {
  auto p = glyphPlacement(glyph, style, width, height);
  if (p.width <= 0 || p.height <= 0) return;
  // The glyph is scaled to fit: its size is about the smaller side.
  if (!geometry::glyphSizeDrawable(cr, std::min(p.width, p.height))) return;
  TextPainter::paintGlyphFitted(cr, glyph, glyphStyle(style), p.left, p.top, p.width, p.height);
}

void ElementPicturePainter::_paintLabel(cairo_t* cr, const ElementStyle& style, double width, double height) {
  const Json& s = style.style();
  TextStyle textStyle = labelStyle(style);
  // The limit is in device pixels, so it depends on the scale of cr: size 100 at scale 50 comes to
  // 5000, above 4096, and the label is left out.
  if (!geometry::glyphSizeDrawable(cr, textStyle.size)) return;
  auto layout =
      TextPainter::createLayout(*style.text(), textStyle, width, TextureLayout::textAlignFromStyles(s), height);
  // The label is a block (as wide as the box once it wraps, else as wide as
  // its text) placed inside the box; its lines are aligned inside the block.
  auto [bw, bh] = TextPainter::blockSize(layout.get());
  auto [ax, ay] = TextureLayout::geometryToAlignment(doc::textIfPresent(doc::member(s, "text-position")));
  double boxX = textX(style), boxY = textY(style);
  // An alignment of -1 puts the block at the start of the box, 0 in the middle and 1 at the end: a
  // block 40 wide in a box of 100 with ax 0 starts at boxX + 30.
  double x = boxX + (width - bw) * (ax + 1) / 2.0;
  double y = boxY + (height - bh) * (ay + 1) / 2.0;
  cairo_save(cr);
  cairo_rectangle(cr, boxX, boxY, width, height);  // the label is cut at its box
  cairo_clip(cr);
  TextPainter::paint(cr, layout.get(), textStyle.colour, x, y);
  cairo_restore(cr);
}

}  // namespace qen

namespace qen {

namespace {
// The seed enters shifted as well as plain, so the order of mixing matters and swapped values,
// such as red and green, do not simply cancel out.
size_t mixHash(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }
size_t colourHash(const std::optional<Colour>& c) {
  // A missing colour gets a fixed hash, so its absence counts in the key too.
  if (!c) return 0x51;
  return mixHash(mixHash(mixHash(std::hash<int>()(c->red), std::hash<int>()(c->green)), std::hash<int>()(c->blue)),
                 std::hash<double>()(c->alpha));
}
}  // namespace

void ElementPicturePainter::_paintCachedDecoration(cairo_t* cr, const BoxDecoration& d, double width, double height,
                                                   LayerCache& layers) {
  // The same conditions as in BoxPainter::paint(): with neither fill nor border there is nothing
  // to draw, and the cache is not touched.
  if (!d.fill && !(d.borderWidth > 0 && d.borderColour)) return;
  // The key covers the fill, border colour, border width and radius, which is what
  // BoxPainter::paint() reads. A field added there must be mixed in here, or differing boxes would
  // share a key. The size goes to blend() separately.
  size_t key = mixHash(colourHash(d.fill), colourHash(d.borderColour));
  key = mixHash(mixHash(key, std::hash<double>()(d.borderWidth)), std::hash<double>()(d.radius));
  // Mixed only into decoration keys, to set them apart from label keys in the same cache.
  key = mixHash(key, 0xdec0);
  layers.blend(cr, key, 0, 0, width, height, [&](cairo_t* lc) { BoxPainter::paint(lc, d, width, height); });
}

void ElementPicturePainter::_paintCachedLabel(cairo_t* cr, const ElementStyle& style, double width, double height,
                                              LayerCache& layers) {
  const Json& s = style.style();
  const TextStyle t = labelStyle(style);
  std::hash<std::string> hs;
  std::hash<double> hd;
  // Whatever in the style changes the label's look has to be mixed into this key, or two different
  // labels would share one.
  size_t key = hs(*style.text());
  // An unset line height is hashed as -1.
  for (double v : {t.size, t.colour.alpha, t.lineHeight.value_or(-1)}) key = mixHash(key, hd(v));
  // Italic has three cases, kept apart as 0 for unset, 1 for false and 2 for true.
  for (int v : {t.colour.red, t.colour.green, t.colour.blue, t.weight, t.italic ? (*t.italic ? 2 : 1) : 0,
                t.underline ? 1 : 0, t.strikeThrough ? 1 : 0, static_cast<int>(TextureLayout::textAlignFromStyles(s))})
    key = mixHash(key, static_cast<size_t>(v));
  key = mixHash(key, hs(t.family));
  key = mixHash(key, hs(doc::text(doc::member(s, "text-position"))));
  double bx = textX(style), by = textY(style);
  // The label is painted relative to its own box, so it is the same layer
  // wherever "text-x" and "text-y" put that box.
  layers.blend(cr, key, bx, by, width, height, [&](cairo_t* lc) { _paintLabel(lc, style, width, height); });
}

}  // namespace qen
