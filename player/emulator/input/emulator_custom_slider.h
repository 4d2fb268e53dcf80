#pragma once

#include <cairo.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cairo_ptr.h"
#include "core/document.h"
#include "core/task.h"
#include "emulator/input/slider_helpers.h"

namespace qen {

// Paints a slider's track: the track state's decoration over the whole track,
// the fill state's over the part that shows the value, and the textures
// (images, icon glyphs) of each state only in its own part. Made for one
// paint: it refers to the styles, path and images it is given.
class SliderTrackPainter {
 public:
  using Images = std::map<std::string, CairoImage>;

  SliderTrackPainter(const Json& trackStyle, const Json& fillStyle, std::string orientation, double ratio,
                     const std::string& projectPath, const Images& images);

  void paint(cairo_t* cr, double width, double height) const;

  // The part of the track that shows the value: left of the value's position
  // (horizontal) or above it (vertical), and the rest.
  RectLTRB fillPart(double width, double height) const;
  RectLTRB restPart(double width, double height) const;

 private:
  void _drawState(cairo_t* cr, const Json& style, double width, double height) const;
  void _paintTextures(cairo_t* cr, const Json& style, const RectLTRB& part, double width, double height) const;
  void _paintIconGlyph(cairo_t* cr, const Json& style, const std::string& glyph, const RectLTRB& part,
                       double width, double height) const;

  const Json& _trackStyle;
  const Json& _fillStyle;
  std::string _orientation;
  double _ratio;
  const std::string& _projectPath;
  const Images& _images;
};

// The drawing of a slider element. The element object is read afresh at every
// paint, so a value written by a touch, an action or the control link shows at
// the next redraw. Texture files are decoded once through the image cache and
// kept for the slider's lifetime; destroying the slider cancels its loads.
class EmulatorCustomSlider {
 public:
  EmulatorCustomSlider(std::string projectPath, std::function<void()> redraw);
  EmulatorCustomSlider(const EmulatorCustomSlider&) = delete;
  EmulatorCustomSlider& operator=(const EmulatorCustomSlider&) = delete;

  // Called whenever the element is drawn: starts loading the texture files of
  // both states that were not asked for yet, one after another, and asks for a
  // redraw once they are in.
  void update(const Json& element);

  // Draws the slider in its own coordinates (origin at its top-left corner,
  // canvas units). Nothing is clipped to the element's box: the knob may
  // stick out of it.
  void paint(cairo_t* cr, double width, double height, const Json& element) const;

  // The texture files a slider shows: for the track state, then the fill
  // state, its "image" and its "icon" when they name existing files.
  static std::vector<std::string> texturePaths(const Json& element, const std::string& projectPath);

  // The knob rectangle for a slider of this size, in its own coordinates.
  static RectLTRB knobRect(const Json& element, double width, double height);

  const SliderTrackPainter::Images& images() const { return _images; }
  // Grows as textures arrive; lets a cached picture of the slider notice them.
  size_t loadedTextureCount() const { return _images.size(); }
  // Lets tests hand in decoded pictures without the image cache.
  void setImageForTesting(const std::string& path, CairoImage image) { _images[path] = std::move(image); }

 private:
  Task<void> _loadQueued();

  std::string _projectPath;
  std::function<void()> _redraw;
  SliderTrackPainter::Images _images;
  std::set<std::string> _asked;  // every path ever queued, loaded or not
  std::deque<std::string> _queue;
  bool _loading = false;
  bool _inUpdate = false;
  TaskScope _tasks;  // last: its loads end before the members they use
};

}  // namespace qen
