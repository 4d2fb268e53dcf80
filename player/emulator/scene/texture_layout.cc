/*
 * Turns the style keys of an element into numbers for drawing: where a picture lands in its box,
 * how text lines are aligned, and which file a style names. A placement takes its size from the
 * mode text first, since the right, bottom and centred positions depend on that size; pixel
 * offsets are added next and the limits applied last. Nothing is kept between calls, and only the
 * path lookup touches the file system.
 */
#include "emulator/scene/texture_layout.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "emulator/scene/canvas_transform.h"

namespace qen {

namespace {

// With the error code overload, a path that cannot be examined counts as no file instead of
// throwing.
bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The value's text as written; `fallback` when the key is absent or null.
std::string textOr(const Json& style, std::string_view key, const char* fallback) {
  return doc::textIfPresent(doc::member(style, key)).value_or(fallback);
}

// Runs of blanks give no empty parts, so "120  80" yields two. The cast to unsigned char is needed
// because std::isspace is undefined for negative values.
std::vector<std::string> splitAtBlanks(std::string_view s) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) parts.emplace_back(s.substr(start, i - start));
  }
  return parts;
}

}  // namespace

std::optional<std::string> TextureLayout::resolvePath(const Json* value, const std::string& projectFolder) {
  std::string path = doc::text(value);
  if (path.empty()) return std::nullopt;
  // A colon anywhere makes the text count as absolute, which keeps drive letters and URI-like
  // texts from being joined to the folder. A relative path without a project folder is looked up
  // from the working directory.
  bool relative = !text::contains(path, ":") && path.front() != '/' && !std::filesystem::path(path).is_absolute();
  if (!projectFolder.empty() && relative) path = projectFolder + "/" + path;
  if (!isRegularFile(path)) return std::nullopt;
  return path;
}

// Width comes first: "120px 80px" becomes "120 80" and gives {120, 80}. With two parts, one that
// is no number falls back to the picture's own side; parts after the second are ignored.
std::pair<double, double> TextureLayout::_sizeFromPxText(const std::string& mode, int pictureHeight,
                                                         int pictureWidth) {
  auto parts = splitAtBlanks(text::trim(text::replaceAll(mode, "px", "")));
  if (parts.size() <= 1) {
    // One length sizes both sides; a bare "px" or a word draws nothing.
    double side = parts.empty() ? 0 : text::parseReal(parts[0]).value_or(0);
    return {side, side};
  }
  return {text::parseReal(parts[0]).value_or(pictureWidth), text::parseReal(parts[1]).value_or(pictureHeight)};
}

std::pair<double, double> TextureLayout::_size(const std::string& mode, int pictureHeight, int pictureWidth,
                                               const std::string& prefix, const Json& style, double boxHeight,
                                               double boxWidth) {
  // Must be tested before the general "px" case, which would reduce this mode to the word "custom"
  // and give a size of 0.
  if (mode == "custom px")
    return {doc::pxNumber(doc::member(style, prefix + "-custom-w"), 100),
            doc::pxNumber(doc::member(style, prefix + "-custom-h"), 100)};
  if (mode == "stretch") return {boxWidth, boxHeight};
  if (mode == "proportional") {
    // The smaller ratio keeps the whole picture inside the box: 400 by 200 in a box of 100 by 100
    // scales by min(0.25, 0.5) to 100 by 50. Small pictures are enlarged too. The check prevents a
    // division by zero.
    if (boxWidth > 0 && boxHeight > 0 && pictureWidth > 0 && pictureHeight > 0) {
      double scale = std::min(boxWidth / pictureWidth, boxHeight / pictureHeight);
      return {pictureWidth * scale, pictureHeight * scale};
    }
    return {pictureWidth, pictureHeight};
  }
  if (text::contains(mode, "px")) return _sizeFromPxText(mode, pictureHeight, pictureWidth);
  return {pictureWidth, pictureHeight};
}

TextureLayout::Placement TextureLayout::computePlacement(int pictureHeight, int pictureWidth, const std::string& prefix,
                                                         const Json& style, double boxHeight, double boxWidth) {
  // Both texts are matched as written: "Center Center" is not centred.
  std::string mode = textOr(style, prefix + "-size", "stretch");
  std::string position = textOr(style, prefix + "-position", "center center");
  auto [w, h] = _size(mode, pictureHeight, pictureWidth, prefix, style, boxHeight, boxWidth);

  double x = 0;
  // "center" is tested last because it may belong to the other axis: "left center" gives x = 0 and
  // a centred y. A picture wider than the box gets a negative x when centred or right-aligned.
  if (text::contains(position, "left")) x = 0;
  else if (text::contains(position, "right")) x = boxWidth - w;
  else if (text::contains(position, "center")) x = (boxWidth - w) / 2;

  double y = 0;
  if (text::contains(position, "top")) y = 0;
  else if (text::contains(position, "bottom")) y = boxHeight - h;
  else if (text::contains(position, "center")) y = (boxHeight - h) / 2;

  if (position == "center center") {
    x = (boxWidth - w) / 2;
    y = (boxHeight - h) / 2;
  }
  x += doc::pxNumber(doc::member(style, prefix + "-x"), 0);
  y += doc::pxNumber(doc::member(style, prefix + "-y"), 0);
  // Document numbers may be anything up to 1e308: the placement is held to
  // what can be drawn.
  return Placement{geometry::extent(w), geometry::extent(h), geometry::units(x), geometry::units(y)};
}

TextAlign TextureLayout::textAlignFromStyles(const Json& style) {
  std::string align = text::toLower(doc::trimmedText(doc::member(style, "text-align")));
  if (align == "right") return TextAlign::right;
  if (align == "center") return TextAlign::center;
  if (align == "justify") return TextAlign::justify;
  if (align == "end") return TextAlign::end;
  // Any other text, such as "start", means left and keeps "text-position" from being consulted.
  if (!align.empty()) return TextAlign::left;

  std::string position = text::toLower(textOr(style, "text-position", "center center"));
  if (text::contains(position, "right")) return TextAlign::right;
  if (text::contains(position, "left")) return TextAlign::left;
  return TextAlign::center;
}

std::pair<int, int> TextureLayout::geometryToAlignment(std::optional<std::string> geometry) {
  std::string g = text::toLower(text::trim(geometry.value_or("center center")));
  if (g == "center" || g == "center center") return {0, 0};
  // Each axis is searched separately and stays 0 without a matching word: "top left" gives {-1,
  // -1}, "center right" gives {1, 0}.
  int x = text::contains(g, "left") ? -1 : text::contains(g, "right") ? 1 : 0;
  int y = text::contains(g, "top") ? -1 : text::contains(g, "bottom") ? 1 : 0;
  return {x, y};
}

}  // namespace qen
