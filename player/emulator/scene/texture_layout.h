#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/document.h"

namespace qen {

// Alignment of a label's lines.
enum class TextAlign { left, right, center, justify, end };

// Places an image or icon picture inside an element's box by the style's
// placement keys ("image-size", "icon-position", ...), and resolves the file
// paths that a style names.
class TextureLayout {
 public:
  // A placed rectangle in box coordinates.
  struct Placement {
    double width = 0;
    double height = 0;
    double left = 0;
    double top = 0;
    bool operator==(const Placement&) const = default;
  };

  // The path of an existing file: relative texts are joined to the project
  // folder (when known). Missing, empty or not a file: none.
  static std::optional<std::string> resolvePath(const Json* value, const std::string& projectFolder);

  // Where a picture of the given pixel size lands in a box, for the key prefix
  // "image" or "icon"; every number finite and within geometry::kMaxUnits.
  static Placement computePlacement(int pictureHeight, int pictureWidth, const std::string& prefix, const Json& style,
                                    double boxHeight, double boxWidth);

  // "text-align", else derived from "text-position".
  static TextAlign textAlignFromStyles(const Json& style);

  // Where a label sits in its box: (x, y), each -1 (start), 0 (centre) or 1 (end).
  static std::pair<int, int> geometryToAlignment(std::optional<std::string> text);

 private:
  static std::pair<double, double> _size(const std::string& mode, int pictureHeight, int pictureWidth,
                                         const std::string& prefix, const Json& style, double boxHeight,
                                         double boxWidth);
  static std::pair<double, double> _sizeFromPxText(const std::string& mode, int pictureHeight, int pictureWidth);
};

}  // namespace qen
