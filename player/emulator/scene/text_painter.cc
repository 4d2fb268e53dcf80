#include "emulator/scene/text_painter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace qen {

namespace {

constexpr const char* kDefaultFamily = "Sans";
// Resolution pinned on the context: absolute sizes ignore it, but nothing
// that reads it (a stray point size, a shape attribute) may pick up the
// screen's DPI or the desktop's text scaling.
constexpr double kFixedResolution = 96;

int pangoUnits(double canvasUnits) { return static_cast<int>(std::lround(canvasUnits * PANGO_SCALE)); }

PangoWeight pangoWeight(int weight) {
  if (weight >= 700) return PANGO_WEIGHT_BOLD;
  if (weight >= 600) return PANGO_WEIGHT_SEMIBOLD;
  if (weight >= 500) return PANGO_WEIGHT_MEDIUM;
  if (weight > 0 && weight <= 300) return PANGO_WEIGHT_LIGHT;
  return PANGO_WEIGHT_NORMAL;
}

// Bounds of what is laid out (see visiblePart).
constexpr double kSmallestSize = 1;            // canvas units; smaller text counts as this size
constexpr double kNarrowestAdvance = 0.25;     // of the font size
constexpr size_t kFewestCharacters = 256;      // whatever the box
constexpr size_t kMostCharacters = 1 << 18;    // whatever the box, or without one
constexpr size_t kMostSingleLineCharacters = 4096;
// Breaking a word of n characters inside costs about n * n / (characters per
// line) steps; this many keeps it to a fraction of a second.
constexpr double kLongWordBudget = 400000;
constexpr size_t kNearbyBytes = 128;           // looked at around a cut for grapheme boundaries

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The start of the character that holds byte `at`.
size_t characterStart(std::string_view text, size_t at) {
  at = std::min(at, text.size());
  while (at > 0 && at < text.size() && isContinuationByte(text[at])) --at;
  return at;
}

// The byte offset of character number `count`, or the text's size when it
// has no more characters.
size_t byteOfCharacter(std::string_view text, size_t count) {
  if (text.size() <= count) return text.size();
  for (size_t at = 0; at < text.size(); ++at)
    if (!isContinuationByte(text[at]) && count-- == 0) return at;
  return text.size();
}

// The byte offset of the separator that ends paragraph number `count` (as
// the layout engine splits them: "\n", "\r", "\r\n"), or the text's size.
size_t byteOfParagraphEnd(std::string_view text, size_t count) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\n' && text[at] != '\r') continue;
    if (count-- <= 1) return at;
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
  }
  return text.size();
}

// How many cells of `cell` units fit `length` units, plus the one cut off.
size_t cellsIn(double length, double cell) {
  return static_cast<size_t>(std::min(length / cell, static_cast<double>(kMostCharacters))) + 1;
}

std::vector<PangoLogAttr> logAttributes(std::string_view text, int characters) {
  std::vector<PangoLogAttr> attributes(static_cast<size_t>(characters) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_get_default(), attributes.data(),
                      characters + 1);
  return attributes;
}

// The last grapheme boundary at or before byte `cut`, judged on the text
// around it; a character boundary when the text there is no valid UTF-8 or
// holds no boundary.
size_t graphemeStartAtOrBefore(std::string_view text, size_t cut) {
  cut = characterStart(text, cut);
  if (cut == 0 || cut >= text.size()) return cut;
  size_t from = characterStart(text, cut > kNearbyBytes ? cut - kNearbyBytes : 0);
  size_t to = characterStart(text, std::min(text.size(), cut + kNearbyBytes / 4));
  std::string_view window = text.substr(from, to - from);
  if (!g_utf8_validate(window.data(), static_cast<gssize>(window.size()), nullptr)) return cut;
  int characters = static_cast<int>(g_utf8_strlen(window.data(), static_cast<gssize>(window.size())));
  auto attributes = logAttributes(window, characters);
  std::optional<size_t> best;
  const char* p = window.data();
  for (int i = 0; i <= characters; ++i, p = g_utf8_next_char(p)) {
    size_t at = from + static_cast<size_t>(p - window.data());
    if (at > cut) break;
    // The window's first character may sit inside a cluster: not a boundary to trust.
    if (i > 0 && attributes[static_cast<size_t>(i)].is_cursor_position) best = at;
    if (i == characters) break;
  }
  return best.value_or(cut);
}

// Where to cut `text` so that no run of characters without a line-break
// opportunity is longer than `longest`; the text's size when none is.
size_t byteOfLongWordCut(std::string_view text, size_t longest) {
  if (text.size() <= longest || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return text.size();
  int characters = static_cast<int>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
  if (static_cast<size_t>(characters) <= longest) return text.size();
  auto attributes = logAttributes(text, characters);
  size_t run = 0, lastCursor = 0;
  const char* p = text.data();
  for (int i = 0; i < characters; ++i, p = g_utf8_next_char(p)) {
    const PangoLogAttr& a = attributes[static_cast<size_t>(i)];
    size_t at = static_cast<size_t>(p - text.data());
    if (a.is_cursor_position) lastCursor = at;
    run = a.is_line_break ? 1 : run + 1;
    if (run > longest) return lastCursor > 0 ? lastCursor : at;
  }
  return text.size();
}

void insertAttribute(PangoAttrList* list, PangoAttribute* attribute) {
  attribute->start_index = 0;
  attribute->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
  pango_attr_list_insert(list, attribute);
}

}  // namespace

PangoContext* TextPainter::context() {
  static PangoContext* shared = [] {
    PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinted metrics snap advances to device pixels, which would make a text
    // wider or narrower depending on the scale it is painted at.
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(ctx, options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(ctx, kFixedResolution);
    pango_context_set_round_glyph_positions(ctx, FALSE);
    pango_context_set_base_dir(ctx, PANGO_DIRECTION_LTR);
    return ctx;
  }();
  return shared;
}

PangoFontDescription* TextPainter::newFontDescription(const TextStyle& style) {
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, style.family.empty() ? kDefaultFamily : style.family.c_str());
  // A size of 0 would make Pango fall back to its default size; the smallest
  // unit it knows keeps such a text (next to) invisible instead.
  pango_font_description_set_absolute_size(font, std::max(1, pangoUnits(style.size)));
  pango_font_description_set_weight(font, pangoWeight(style.weight));
  pango_font_description_set_style(font, style.italic.value_or(false) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return font;
}

void TextPainter::_applyStyle(PangoLayout* layout, const TextStyle& style) {
  PangoFontDescription* font = newFontDescription(style);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);

  PangoAttrList* attributes = pango_attr_list_new();
  if (style.underline) insertAttribute(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  if (style.strikeThrough) insertAttribute(attributes, pango_attr_strikethrough_new(TRUE));
  // The line height is a multiple of the font size (as editors mean it), not
  // of the font's own ascent plus descent, hence the absolute height.
  if (style.lineHeight && *style.lineHeight > 0 && style.size > 0)
    insertAttribute(attributes, pango_attr_line_height_new_absolute(pangoUnits(*style.lineHeight * style.size)));
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);
}

std::string_view TextPainter::visiblePart(std::string_view text, const TextStyle& style, std::optional<double> width,
                                          std::optional<double> height) {
  if (text.size() <= kFewestCharacters) return text;
  const double size = std::max(style.size, kSmallestSize);
  const double lineHeight = style.lineHeight && *style.lineHeight > 0 ? std::min(1.0, *style.lineHeight) : 1.0;
  std::optional<size_t> columns, rows;
  if (width && *width > 0) columns = cellsIn(*width, size * kNarrowestAdvance);
  if (height && *height > 0) rows = cellsIn(*height, size * lineHeight);

  size_t most = kMostCharacters;
  if (columns && rows) most = std::clamp(*columns * *rows, kFewestCharacters, kMostCharacters);
  size_t cut = byteOfCharacter(text, most);
  if (rows) cut = byteOfParagraphEnd(text.substr(0, cut), *rows);
  if (cut < text.size()) text = text.substr(0, graphemeStartAtOrBefore(text, cut));

  if (columns) {
    const double longest = std::max(2.0 * static_cast<double>(*columns),
                                    std::sqrt(kLongWordBudget * static_cast<double>(*columns)));
    text = text.substr(0, byteOfLongWordCut(text, static_cast<size_t>(longest)));
  }
  return text;
}

GObjectPtr<PangoLayout> TextPainter::createLayout(const std::string& text, const TextStyle& style,
                                                  std::optional<double> wrapWidth, TextAlign align,
                                                  std::optional<double> boxHeight) {
  GObjectPtr<PangoLayout> layout(pango_layout_new(context()));
  PangoLayout* l = layout.get();
  // Alignment is physical (left is left) whatever the script of the text.
  pango_layout_set_auto_dir(l, FALSE);
  std::string_view shown = visiblePart(text, style, wrapWidth, boxHeight);
  pango_layout_set_text(l, shown.data(), static_cast<int>(shown.size()));
  _applyStyle(l, style);

  switch (align) {
    case TextAlign::left:
      pango_layout_set_alignment(l, PANGO_ALIGN_LEFT);
      break;
    case TextAlign::right:
    case TextAlign::end:
      pango_layout_set_alignment(l, PANGO_ALIGN_RIGHT);
      break;
    case TextAlign::center:
      pango_layout_set_alignment(l, PANGO_ALIGN_CENTER);
      break;
    case TextAlign::justify:
      pango_layout_set_alignment(l, PANGO_ALIGN_LEFT);
      pango_layout_set_justify(l, TRUE);
      break;
  }

  if (wrapWidth && *wrapWidth > 0) {
    // The block is as wide as the text's longest paragraph when that fits,
    // otherwise the whole wrap width; lines align within the block.
    PangoRectangle unwrapped;
    pango_layout_get_extents(l, nullptr, &unwrapped);
    pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_width(l, std::max(1, std::min(unwrapped.width, pangoUnits(*wrapWidth))));
  }
  return layout;
}

GObjectPtr<PangoLayout> TextPainter::createSingleLineLayout(const std::string& text, const TextStyle& style) {
  GObjectPtr<PangoLayout> layout(pango_layout_new(context()));
  PangoLayout* l = layout.get();
  pango_layout_set_auto_dir(l, FALSE);
  pango_layout_set_single_paragraph_mode(l, TRUE);
  pango_layout_set_alignment(l, PANGO_ALIGN_CENTER);
  // A glyph is a character or a ligature name; beyond that it is no glyph.
  std::string_view shown(text);
  if (shown.size() > kMostSingleLineCharacters)
    shown = shown.substr(0, graphemeStartAtOrBefore(shown, byteOfCharacter(shown, kMostSingleLineCharacters)));
  pango_layout_set_text(l, shown.data(), static_cast<int>(shown.size()));
  _applyStyle(l, style);
  return layout;
}

TextPainter::Extents TextPainter::logicalExtents(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {static_cast<double>(logical.x) / PANGO_SCALE, static_cast<double>(logical.y) / PANGO_SCALE,
          static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

std::pair<double, double> TextPainter::logicalSize(PangoLayout* layout) {
  Extents e = logicalExtents(layout);
  return {e.width, e.height};
}

std::pair<double, double> TextPainter::blockSize(PangoLayout* layout) {
  Extents e = logicalExtents(layout);
  int width = pango_layout_get_width(layout);
  return {width >= 0 ? static_cast<double>(width) / PANGO_SCALE : e.left + e.width, e.top + e.height};
}

void TextPainter::setSourceColour(cairo_t* cr, const Colour& colour) {
  cairo_set_source_rgba(cr, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                        std::clamp(colour.alpha, 0.0, 1.0));
}

void TextPainter::paint(cairo_t* cr, PangoLayout* layout, const Colour& colour, double x, double y) {
  // Takes the target's font options but keeps the context at canvas units:
  // laid out for the target's scale, advances drift by a few thousandths of a
  // unit at scales like 1/3, enough to move a line break. Glyphs are still
  // rasterised for the real scale when they are shown.
  cairo_matrix_t userToDevice;
  cairo_get_matrix(cr, &userToDevice);
  cairo_identity_matrix(cr);
  pango_cairo_update_context(cr, pango_layout_get_context(layout));
  cairo_set_matrix(cr, &userToDevice);
  cairo_save(cr);
  setSourceColour(cr, colour);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

void TextPainter::paintGlyphFitted(cairo_t* cr, const std::string& glyph, const TextStyle& style, double x, double y,
                                   double width, double height) {
  if (!(width > 0) || !(height > 0) || glyph.empty()) return;
  auto layout = createSingleLineLayout(glyph, style);
  Extents e = logicalExtents(layout.get());
  double laidOutWidth = e.width, laidOutHeight = e.height;
  double fx = laidOutWidth > 0 ? width / laidOutWidth : 1;
  double fy = laidOutHeight > 0 ? height / laidOutHeight : 1;
  double f = std::min(fx, fy);
  if (!(f > 0) || !std::isfinite(f)) return;
  cairo_save(cr);
  cairo_translate(cr, x + (width - laidOutWidth * f) / 2, y + (height - laidOutHeight * f) / 2);
  cairo_scale(cr, f, f);
  paint(cr, layout.get(), style.colour, -e.left, -e.top);
  cairo_restore(cr);
}

}  // namespace qen
