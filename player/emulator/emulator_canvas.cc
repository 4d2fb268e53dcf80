/*
 * Draws a JSON project document onto a cairo backing surface and turns pointer events into element
 * presses and page changes. renderFrame builds a tree of SceneNodes from the current page and
 * shown subpages, flattens it into draw ops and repaints what differs from the ops before.
 * Pictures, parsed styles and sliders are kept under node identities and dropped once a frame no
 * longer uses them. Touches are tested against the last built scene, so a frame has to be rendered
 * before an element can be hit. Presses, releases and page changes run as coroutines that call the
 * CanvasRunner.
 */
#include "emulator/emulator_canvas.h"

#include <glib.h>

#include <algorithm>
#include <unordered_set>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/awaitables.h"
#include "core/log.h"
#include "emulator/box_painter.h"
#include "emulator/element_picture_painter.h"
#include "emulator/element_style.h"
#include "emulator/emulator_custom_slider.h"
#include "emulator/emulator_image_cache.h"
#include "emulator/frame_compositor.h"
#include "emulator/page_refs.h"
#include "emulator/slider_helpers.h"
#include "emulator/state_helpers.h"
#include "emulator/texture_layout.h"

namespace qen {

namespace {

// Canvas units by which a slider's touch overlay reaches past the slider on each of its four
// sides.
constexpr double kOverlayMargin = 32;
// Pictures kept per node identity; at 1, a node whose content or subpixel position changes gives
// up its former picture.
constexpr size_t kVariantsPerElement = 1;
// Limit on the pixel memory held for reuse, 33,554,432 bytes: three spare 1920 by 1200 surfaces of
// 9,216,000 bytes fit, and a fourth is let go.
constexpr size_t kMaxSpareBytes = 32u << 20;

// Folds a value into a running hash. The shifted seed makes the order count, so mixing width then
// height differs from height then width.
size_t mix(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }
size_t hashDouble(double v) { return std::hash<double>()(v); }
size_t hashJson(const Json* v) { return v ? std::hash<Json>()(*v) : 0; }

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fill of a page layer: absent gives white, "transparent" none, and text
// that is no colour white.
std::optional<Colour> pageFill(const Json* page) {
  const Json* colour = doc::member(page, "background_color");
  if (!colour) return Colour{255, 255, 255, 1};
  if (auto c = doc::colour(colour)) return c;
  if (doc::trimmedText(colour) == "transparent") return std::nullopt;
  return Colour{255, 255, 255, 1};
}

// Where a picture of `extent` (canvas units, relative to the node at x, y)
// lands in whole device pixels, with a pixel of room for anti-aliasing.
cairo_rectangle_int_t deviceBounds(const CanvasTransform& t, double x, double y, const Extent& e) {
  // At scale 0.5 with no offset, a node at x 10 with an extent from 0 to 101 covers 5 to 55.5
  // device pixels; floor less one and ceiling plus one give 4 to 57, a width of 53.
  double x0 = t.toDeviceX(x + e.left), y0 = t.toDeviceY(y + e.top);
  double x1 = t.toDeviceX(x + e.right), y1 = t.toDeviceY(y + e.bottom);
  int ix0 = static_cast<int>(std::floor(x0)) - 1, iy0 = static_cast<int>(std::floor(y0)) - 1;
  int ix1 = static_cast<int>(std::ceil(x1)) + 1, iy1 = static_cast<int>(std::ceil(y1)) + 1;
  return {ix0, iy0, std::max(0, ix1 - ix0), std::max(0, iy1 - iy0)};
}


}  // namespace

// A painted picture of one node at the current scale, at a whole-pixel
// device position.
struct EmulatorCanvas::Picture {
  // Hash of the content and the subpixel start; while it stays equal the surface can be drawn
  // again as it is.
  size_t key = 0;
  CairoSurfacePtr surface;
  int relX = 0, relY = 0;  // surface origin minus the node's whole-pixel device origin
  int width = 0, height = 0;
};

// What a node's style gives, kept while the style stays the same so that a
// frame does not parse numbers or look for files again.
struct EmulatorCanvas::Derived {
  size_t styleHash = 0;
  // Tells a new entry from a parsed one. An absent style hashes to 0, which is also the initial
  // styleHash, so the hash alone would take such an entry as already filled.
  bool valid = false;
  double left = 0, top = 0, width = 100, height = 100, opacity = 1;
  std::optional<std::string> imagePath;
  std::optional<std::string> iconPath;
  std::shared_ptr<const ElementStyle> style;  // what the picture is painted from
};

// The runner is held by reference and has to outlive the canvas.
EmulatorCanvas::EmulatorCanvas(Json& document, CanvasRunner& runner, RegisterCallback onRegister,
                               std::function<void()> onPageChanged)
    : _document(document),
      _runner(runner),
      _onRegister(std::move(onRegister)),
      _onPageChanged(std::move(onPageChanged)) {}

// Defined here because Picture and Derived are complete types in this source, which destroying the
// containers of them needs.
EmulatorCanvas::~EmulatorCanvas() = default;

double EmulatorCanvas::canvasWidth() const { return doc::number(doc::member(_document, "global_width"), 1920); }
double EmulatorCanvas::canvasHeight() const { return doc::number(doc::member(_document, "global_height"), 1200); }

CanvasTransform EmulatorCanvas::transform() const {
  return CanvasTransform::fit(_viewportWidth, _viewportHeight, canvasWidth(), canvasHeight());
}

void EmulatorCanvas::requestRedraw() {
  if (_invalidate) _invalidate();
}

void EmulatorCanvas::setViewport(int width, int height) {
  // A repeated call with the same size must not cost the caches, which are expensive to paint
  // again.
  if (width == _viewportWidth && height == _viewportHeight) return;
  _viewportWidth = std::max(0, width);
  _viewportHeight = std::max(0, height);
  // _ensureBacking makes a surface when there is none, so dropping the old one is what leads to
  // one of the new size in the next frame.
  _backing.reset();
  _pictures.clear();  // painted at another scale
  _layerCache.clear();
  _spareSurfaces.clear();
  // Counts the bytes in _spareSurfaces, so it is reset together with it; otherwise _recycle would
  // reach its limit too early.
  _spareBytes = 0;
  _needsFullRepaint = true;
}

// List order is stacking order, and an id without a page is skipped when the scene is built. The
// runner gets the same list; no page actions run here.
void EmulatorCanvas::setShownSubpages(std::vector<std::string> ids) {
  _shownSubpages = std::move(ids);
  _runner.openSubpageIds = _shownSubpages;
  requestRedraw();
}

// ---------------------------------------------------------------- frame building

std::vector<SceneNode> EmulatorCanvas::_buildScene() {
  _runner.scrollingSubpageIds.clear();
  std::vector<SceneNode> layers;
  if (_currentPage) {
    if (const Json* page = PageRefs::findPage(_document, *_currentPage)) _buildPageLayer(*page, false, layers);
  }
  // Subpages follow the page because later nodes are drawn on top and are tested first for
  // touches.
  for (const auto& id : _shownSubpages)
    if (const Json* page = PageRefs::findPage(_document, id)) _buildPageLayer(*page, true, layers);
  return layers;
}

void EmulatorCanvas::_buildPageLayer(const Json& page, bool isSubpage, std::vector<SceneNode>& out) {
  const std::string pageId = doc::text(doc::member(page, "id"));
  const std::string projectFolder = doc::text(doc::member(_document, "_project_path"));
  double gw = canvasWidth(), gh = canvasHeight();

  SceneNode background;
  background.kind = SceneNode::Kind::pageBackground;
  // The suffix keeps the background of a page shown as a subpage apart from that of the same page
  // shown as the main one, as their sizes can differ.
  background.identity = "page-" + pageId + (isSubpage ? "-sub" : "");
  background.pageId = pageId;
  background.page = &page;
  if (isSubpage) {
    background.x = doc::number(doc::member(page, "x"), 0);
    background.y = doc::number(doc::member(page, "y"), 0);
    background.width = doc::number(doc::member(page, "width"), gw);
    background.height = doc::number(doc::member(page, "height"), gh);
  } else {
    background.width = gw;
    background.height = gh;
  }
  if (auto path = TextureLayout::resolvePath(doc::member(page, "background_image"), projectFolder)) {
    background.backgroundImage = _imageFor(*path);
    // While a changed picture decodes again, the one shown before stays.
    auto& shown = _shownBackgrounds[background.identity];
    // A null image means that it is still decoding or has failed. The former picture stands in
    // just for the first case, so a failed file falls back to the plain page colour.
    if (background.backgroundImage)
      shown = background.backgroundImage;
    else if (_loadingImages.contains(*path))
      background.backgroundImage = shown;
  }
  // The image is hashed by address, so the key changes once a finished decode turns null into a
  // surface. The position stays out, which lets a moved page reuse its picture.
  size_t h = mix(hashJson(doc::member(page, "background_color")), std::hash<const void*>()(background.backgroundImage.get()));
  background.contentHash = mix(mix(h, hashDouble(background.width)), hashDouble(background.height));
  const double layerX = background.x, layerY = background.y;
  out.push_back(std::move(background));

  // Elements in ascending z-index; equal ones keep document order.
  Json* elements = doc::member(const_cast<Json&>(page), "elements");
  // Pointers are sorted, so the document keeps its own order. Elements with z-indexes 5, 1 and 5
  // come out as the second, the first and the third.
  std::vector<std::pair<long long, Json*>> ordered;
  if (elements && elements->is_array())
    for (auto& e : *elements)
      if (e.is_object()) ordered.emplace_back(StateHelpers::zIndex(e), &e);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // The index is the place in z order and counts hidden elements too, so hiding one leaves the
  // identities and cached pictures of the others alone.
  for (size_t i = 0; i < ordered.size(); ++i) {
    SceneNode node;
    if (_buildElement(*ordered[i].second, pageId, std::to_string(i), layerX, layerY, true, node)) {
      out.push_back(std::move(node));
    }
  }
  // Touch overlays of the visible, touchable sliders lie above every element of the layer.
  for (size_t i = 0; i < ordered.size(); ++i) {
    Json& element = *ordered[i].second;
    if (doc::text(doc::member(element, "type")) != "slider") continue;
    const Json& attributes = doc::objectOrEmpty(doc::member(element, "attributes"));
    if (!doc::flag(doc::member(attributes, "Visible")) || !doc::flag(doc::member(attributes, "Touch"))) continue;
    const Json& states = doc::objectOrEmpty(doc::member(element, "states"));
    std::string key = doc::member(element, "current_state") ? doc::text(doc::member(element, "current_state"))
                                                             : StateHelpers::firstStyleStateKey(states);
    const Json& style = doc::objectOrEmpty(doc::member(states, key));
    SceneNode overlay;
    overlay.kind = SceneNode::Kind::sliderOverlay;
    overlay.identity = "emu-touch-" + pageId + "-" + std::to_string(i);
    overlay.pageId = pageId;
    overlay.element = &element;
    // On a layer at 0, left 100 and width 300 give an overlay that starts at 68 and is 364 wide.
    overlay.x = layerX + StateHelpers::parsePx(doc::member(style, "left"), 0) - kOverlayMargin;
    overlay.y = layerY + StateHelpers::parsePx(doc::member(style, "top"), 0) - kOverlayMargin;
    overlay.width = StateHelpers::parsePx(doc::member(style, "width"), 100) + 2 * kOverlayMargin;
    overlay.height = StateHelpers::parsePx(doc::member(style, "height"), 100) + 2 * kOverlayMargin;
    // The slider's own node refuses touches in _buildElement, so this overlay is what the hit test
    // finds in its place.
    overlay.takesTouch = true;
    overlay.enabled = doc::flag(doc::member(attributes, "Enable"));
    if (doc::member(element, "id")) _registerElement(pageId, element);
    out.push_back(std::move(overlay));
  }
}

// Fills node and its subtree with positions in canvas units and writes the chosen current_state
// back to the document. On false the element is left out with its children, and what was cached
// under their identities goes at the end of the frame.
bool EmulatorCanvas::_buildElement(Json& element, const std::string& pageId, const std::string& indexPath,
                                   double parentX, double parentY, bool parentTakesTouch, SceneNode& node) {
  if (!doc::flag(doc::member(doc::member(element, "attributes"), "Visible"))) return false;

  // Writes first: adding a key to the element moves its members, so
  // references into it are taken only afterwards.
  const Json* current = doc::member(element, "current_state");
  // Without a current_state the first style state is taken. A value that is not a string is stored
  // back as its text, so that later readers find a string to look up in states.
  std::string stateKey =
      current ? doc::text(*current) : StateHelpers::firstStyleStateKey(doc::objectOrEmpty(doc::member(element, "states")));
  if (!current || !current->is_string() || current->get_ref<const std::string&>() != stateKey)
    doc::set(element, "current_state", stateKey);
  if (doc::member(element, "id")) _registerElement(pageId, element);

  const Json& attributes = doc::objectOrEmpty(doc::member(element, "attributes"));
  const Json& states = doc::objectOrEmpty(doc::member(element, "states"));
  const Json* style = doc::member(states, stateKey);
  // A state that is not an object counts as no style, and the element gets what an empty style
  // yields.
  if (style && !style->is_object()) style = nullptr;

  const bool enabled = doc::flag(doc::member(attributes, "Enable"));
  const bool touchable = doc::flag(doc::member(attributes, "Touch"));
  const std::string kind = doc::member(element, "type") ? doc::text(doc::member(element, "type")) : "motion";

  // The path makes nested nodes unique: on page 7, "emu-7-2.0" is the first child of the third
  // element in z order.
  node.identity = "emu-" + pageId + "-" + indexPath;
  node.pageId = pageId;
  node.element = &element;
  node.style = style;
  node.enabled = enabled;
  node.kind = kind == "slider"      ? SceneNode::Kind::slider
              : kind == "stream"    ? SceneNode::Kind::stream
              : kind == "scrolling" ? SceneNode::Kind::scrolling
                                    : SceneNode::Kind::pressable;

  // Values read from the style, kept while the style stays the same.
  size_t styleHash = hashJson(style);
  Derived& d = _derived[node.identity];
  if (!d.valid || d.styleHash != styleHash) {
    const Json& s = style ? *style : doc::objectOrEmpty(nullptr);
    auto es = std::make_shared<const ElementStyle>(s, doc::text(doc::member(_document, "_project_path")));
    d = Derived{styleHash, true, es->left(), es->top(), es->width(), es->height(), es->opacity(), es->imagePath(),
                es->iconPath(), es};
  }
  node.x = parentX + d.left;
  node.y = parentY + d.top;
  node.width = d.width;
  node.height = d.height;

  double opacity = d.opacity;
  // A disabled element is dimmed to at most 0.2, and whatever is below 1 is raised to at least
  // 0.01: disabled 0.6 becomes 0.2, disabled 0.1 stays, and 0 becomes 0.01. Opacity is applied
  // when the ops are drawn, so switching Enable does not need a new picture.
  if (!enabled && opacity >= 0.01) opacity = std::min(opacity, 0.2);
  if (opacity < 1) opacity = std::max(opacity, 0.01);
  node.opacity = opacity;

  // An element that refuses touches refuses them for its whole subtree. Sliders refuse here
  // because their overlay takes them.
  node.takesTouch = parentTakesTouch && touchable && node.kind != SceneNode::Kind::slider;

  // From here on the hash gathers what the picture shows. Whatever alters the painted pixels has
  // to be mixed in, or _pictureFor keeps returning the old picture.
  size_t content = mix(styleHash, static_cast<size_t>(node.kind));
  content = mix(mix(content, hashDouble(node.width)), hashDouble(node.height));
  if (node.kind == SceneNode::Kind::pressable) {
    // _imageFor also starts decoding a picture that is not loaded yet. When it arrives, its
    // address replaces null in the hash and the element is painted again.
    CairoImage image = d.imagePath ? _imageFor(*d.imagePath) : nullptr;
    CairoImage icon = d.iconPath ? _imageFor(*d.iconPath) : nullptr;
    content = mix(mix(content, std::hash<const void*>()(image.get())), std::hash<const void*>()(icon.get()));
  } else if (node.kind == SceneNode::Kind::slider) {
    // The whole states object goes in, so an edit to a state that is not current repaints the
    // slider as well.
    content = mix(content, hashJson(doc::member(element, "states")));
    content = mix(content, hashJson(doc::member(attributes, "Value")));
    auto& slider = _sliders[node.identity];
    if (!slider) {
      // The slider may call back after the canvas is gone, so the callback tests the token before
      // it touches this.
      Alive alive = _life.watch();
      slider = std::make_unique<EmulatorCustomSlider>(doc::text(doc::member(_document, "_project_path")),
                                                      [alive, this] {
                                                        if (alive) requestRedraw();
                                                      });
    }
    slider->update(element);
    // A picture painted before its textures were there is replaced once this count changes.
    content = mix(content, slider->loadedTextureCount());
  }
  node.contentHash = content;

  // Children are placed relative to this node and keep their array order: with the parent at x
  // 100, a child with left 10 lands at 110. They are fetched after the writes above, since those
  // can move members.
  Json* children = doc::member(element, "children");
  if (children && children->is_array()) {
    for (size_t i = 0; i < children->size(); ++i) {
      Json& child = (*children)[i];
      if (!child.is_object()) continue;
      SceneNode childNode;
      if (_buildElement(child, pageId, indexPath + "." + std::to_string(i), node.x, node.y, node.takesTouch,
                        childNode))
        node.children.push_back(std::move(childNode));
    }
  }
  return true;
}

// Runs on each build of an element with an id, which hands over the element's present address. The
// redraw callback can outlive the canvas and is guarded by the token.
void EmulatorCanvas::_registerElement(const std::string& pageId, Json& element) {
  if (!_onRegister) return;
  Alive alive = _life.watch();
  _onRegister(pageId, doc::text(doc::member(element, "id")),
              [alive, this] {
                if (alive) requestRedraw();
              },
              &element);
}

// Returns the picture if the cache holds it, else null, and starts one load per path however many
// frames ask meanwhile. A path listed as failed is not loaded again, which keeps a broken file
// from being tried on each frame.
CairoImage EmulatorCanvas::_imageFor(const std::string& path) {
  auto& cache = EmulatorImageCache::instance();
  if (CairoImage image = cache.imageForPathSync(path)) return image;
  if (_loadingImages.contains(path) || _failedImages.contains(path)) return nullptr;
  _loadingImages.insert(path);
  // The lambda has no captures on purpose: parameters are copied into the coroutine frame, while
  // captures would die with the lambda object when this method returns.
  auto load = [](EmulatorCanvas* self, Alive alive, std::string path) -> Task<void> {
    bool failed = false;
    try {
      auto loading = EmulatorImageCache::instance().imageForPath(path);
      co_await std::move(loading);
    } catch (const std::exception&) {
      failed = true;  // the layer stays empty
    }
    // The canvas may have been destroyed during the wait, so self must not be used before this
    // test.
    if (!alive) co_return;
    self->_loadingImages.erase(path);
    if (failed) self->_failedImages.insert(path);
    // Also needed after a failure: a background held over while decoding disappears in the next
    // frame.
    self->requestRedraw();
  };
  _tasks.spawn(load(this, _life.watch(), path), "[qen-r] image load: ");
  return nullptr;
}

// ---------------------------------------------------------------- pictures

CairoSurfacePtr EmulatorCanvas::_paintPicture(const SceneNode& node, int& originX, int& originY) {
  const CanvasTransform t = transform();
  const std::string projectFolder = doc::text(doc::member(_document, "_project_path"));
  const Json& style = node.style ? *node.style : doc::objectOrEmpty(nullptr);
  auto derived = _derived.find(node.identity);
  // Holding the shared pointer keeps the parsed style alive while painting, even if the cache
  // entry is replaced. Page backgrounds have no entry and use a local style.
  std::shared_ptr<const ElementStyle> kept =
      derived != _derived.end() && derived->second.style ? derived->second.style : nullptr;
  std::optional<ElementStyle> own;
  if (!kept) own.emplace(style, projectFolder);
  const ElementStyle& es = kept ? *kept : *own;
  ElementPicturePainter::Layers layers;
  // Starts as the node's own box. Parts that reach outside, such as a slider's knob, have to be
  // added before the surface is sized or they would be cut off.
  Extent extent{0, 0, node.width, node.height};

  switch (node.kind) {
    case SceneNode::Kind::pageBackground:
      break;
    case SceneNode::Kind::pressable: {
      const Derived& d = _derived[node.identity];
      // Looks in the cache without starting a load, because _buildElement has already asked for
      // the picture.
      if (d.imagePath) layers.image = EmulatorImageCache::instance().imageForPathSync(*d.imagePath);
      if (d.iconPath) layers.icon = EmulatorImageCache::instance().imageForPathSync(*d.iconPath);
      extent = ElementPicturePainter::extent(es, node.width, node.height, layers);
      break;
    }
    case SceneNode::Kind::slider: {
      auto& slider = _sliders[node.identity];
      if (slider) {
        auto knob = slider->knobRect(*node.element, node.width, node.height);
        extent.add(knob.left, knob.top, knob.right, knob.bottom);
      }
      break;
    }
    default:
      break;
  }

  cairo_rectangle_int_t b = deviceBounds(t, node.x, node.y, extent);
  originX = b.x;
  originY = b.y;
  if (b.width <= 0 || b.height <= 0) return nullptr;
  CairoSurfacePtr surface = _surface(b.width, b.height);
  CairoPtr cr(cairo_create(surface.get()));
  // Shifted before scaling, so the offset is in device pixels and keeps the fraction: a node
  // starting at 5.25 on a surface at 4 begins at 1.25. Drawing then uses canvas units.
  cairo_translate(cr.get(), t.toDeviceX(node.x) - b.x, t.toDeviceY(node.y) - b.y);
  cairo_scale(cr.get(), t.scale, t.scale);

  switch (node.kind) {
    case SceneNode::Kind::pageBackground: {
      if (auto fill = pageFill(node.page)) {
        BoxPainter::setColour(cr.get(), *fill);
        cairo_rectangle(cr.get(), 0, 0, node.width, node.height);
        cairo_fill(cr.get());
      }
      if (node.backgroundImage) {
        int iw = cairo_image_surface_get_width(node.backgroundImage.get());
        int ih = cairo_image_surface_get_height(node.backgroundImage.get());
        if (iw > 0 && ih > 0) {
          cairo_rectangle(cr.get(), 0, 0, node.width, node.height);
          cairo_clip(cr.get());
          // Each axis is scaled on its own, so the picture fills the page without keeping its
          // proportions: 960 by 1200 on a page of 1920 by 1200 is scaled by 2 and 1. The clip was
          // set before this and stays in canvas units.
          cairo_scale(cr.get(), node.width / iw, node.height / ih);
          cairo_set_source_surface(cr.get(), node.backgroundImage.get(), 0, 0);
          cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
          // Repeats the edge pixels outwards, so smoothing at the border does not blend with
          // transparency.
          cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
          cairo_paint(cr.get());
        }
      }
      break;
    }
    case SceneNode::Kind::pressable:
      ElementPicturePainter::paint(cr.get(), es, node.width, node.height, layers, &_layerCache);
      break;
    case SceneNode::Kind::slider:
      if (auto& slider = _sliders[node.identity]) slider->paint(cr.get(), node.width, node.height, *node.element);
      break;
    case SceneNode::Kind::stream:
    case SceneNode::Kind::scrolling:
      BoxPainter::paint(cr.get(), es.toDecoration(), node.width, node.height);
      break;
    case SceneNode::Kind::sliderOverlay:
      break;
  }
  cairo_surface_flush(surface.get());
  return surface;
}

// Returns the cached picture when content and subpixel start match, else paints a new one. The
// pointer leads into _pictures and holds until the next call for the same identity.
const EmulatorCanvas::Picture* EmulatorCanvas::_pictureFor(const SceneNode& node) {
  const CanvasTransform t = transform();
  // The fraction of a device pixel at which the node starts changes how it is
  // rasterised, so it is part of the key.
  double fx = t.toDeviceX(node.x), fy = t.toDeviceY(node.y);
  // The fraction is rounded to 64ths: starts at 10.25 and 42.25 both give 16 and share a picture,
  // while 10.5 gives 32 and is painted anew.
  size_t key = mix(node.contentHash, static_cast<size_t>(std::lround((fx - std::floor(fx)) * 64)));
  key = mix(key, static_cast<size_t>(std::lround((fy - std::floor(fy)) * 64)));
  auto& variants = _pictures[node.identity];
  auto found = std::find_if(variants.begin(), variants.end(), [key](const Picture& p) { return p.key == key; });
  if (found != variants.end()) {
    std::rotate(variants.begin(), found, found + 1);  // most recently used first
    return &variants.front();
  }
  Picture fresh;
  fresh.key = key;
  int ox = 0, oy = 0;
  fresh.surface = _paintPicture(node, ox, oy);
  // Kept relative to the node's floored start so that the picture can move: painted at 9 for a
  // node at 10.25 it stores -1, and with the node at 42.25 it is drawn at 41.
  fresh.relX = ox - static_cast<int>(std::floor(fx));
  fresh.relY = oy - static_cast<int>(std::floor(fy));
  if (fresh.surface) {
    fresh.width = cairo_image_surface_get_width(fresh.surface.get());
    fresh.height = cairo_image_surface_get_height(fresh.surface.get());
  }
  // A picture without a surface is stored too, so a node with empty bounds is not tried again on
  // each frame.
  variants.insert(variants.begin(), std::move(fresh));
  while (variants.size() > kVariantsPerElement) {
    _recycle(std::move(variants.back().surface));
    variants.pop_back();
  }
  return &variants.front();
}

// Emits the node's op before those of its children, which puts children on top. The ops borrow
// their surfaces from _pictures.
void EmulatorCanvas::_collectOps(const SceneNode& node, std::vector<DrawOp>& ops) {
  if (node.kind == SceneNode::Kind::sliderOverlay) return;  // takes touches, draws nothing
  // A translucent node with children is drawn as a group, so that overlapping parts fade as one
  // instead of showing through each other. A node without children carries the opacity on its own
  // op.
  const bool group = node.opacity < 1 && !node.children.empty();
  if (group) ops.push_back({DrawOp::Kind::pushGroup, node.identity, 0, nullptr, {}, node.opacity});
  if (node.kind == SceneNode::Kind::pageBackground && !node.backgroundImage) {
    // A plain opaque page colour is filled straight into the frame: no
    // picture as large as the screen to blend.
    auto fill = pageFill(node.page);
    if (fill && fill->alpha >= 1) {
      const CanvasTransform t = transform();
      // Both edges are rounded and the width is their difference, so areas that share an edge meet
      // without a gap: 10.4 to 20.6 becomes 10 to 21, a width of 11.
      int x0 = static_cast<int>(std::lround(t.toDeviceX(node.x))), y0 = static_cast<int>(std::lround(t.toDeviceY(node.y)));
      int x1 = static_cast<int>(std::lround(t.toDeviceX(node.x + node.width)));
      int y1 = static_cast<int>(std::lround(t.toDeviceY(node.y + node.height)));
      DrawOp op{DrawOp::Kind::solid, node.identity, 0, nullptr, {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)}, 1};
      // Packs the colour into the key, white giving 16777215, so that a change of colour alone
      // makes the op differ.
      op.key = (static_cast<size_t>(fill->red) << 16) | (static_cast<size_t>(fill->green) << 8) |
               static_cast<size_t>(fill->blue);
      ops.push_back(op);
      for (const auto& child : node.children) _collectOps(child, ops);
      return;
    }
  }
  const Picture* picture = _pictureFor(node);
  if (picture && picture->surface) {
    const CanvasTransform t = transform();
    cairo_rectangle_int_t bounds{static_cast<int>(std::floor(t.toDeviceX(node.x))) + picture->relX,
                                 static_cast<int>(std::floor(t.toDeviceY(node.y))) + picture->relY, picture->width,
                                 picture->height};
    ops.push_back({DrawOp::Kind::picture, node.identity, picture->key, picture->surface.get(), bounds,
                   group ? 1.0 : node.opacity});
  }
  for (const auto& child : node.children) _collectOps(child, ops);
  if (group) ops.push_back({DrawOp::Kind::popGroup, node.identity, 0, nullptr, {}, node.opacity});
}

// ---------------------------------------------------------------- frames

CairoSurfacePtr EmulatorCanvas::_surface(int width, int height) {
  // Spares are found by exact size, with the width in the upper 32 bits and the height in the
  // lower; 2 by 3 gives 8589934595.
  auto it = _spareSurfaces.find((static_cast<unsigned long long>(width) << 32) | static_cast<unsigned>(height));
  if (it == _spareSurfaces.end() || it->second.empty())
    return CairoSurfacePtr(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  CairoSurfacePtr surface = std::move(it->second.back());
  it->second.pop_back();
  size_t bytes = static_cast<size_t>(cairo_image_surface_get_stride(surface.get())) * static_cast<size_t>(height);
  _spareBytes -= bytes;
  // A reused surface still holds old pixels and must be cleared, since pictures are painted over
  // transparency. Cairo requires a flush before direct access to the pixels and mark_dirty after
  // it.
  cairo_surface_flush(surface.get());
  std::memset(cairo_image_surface_get_data(surface.get()), 0, bytes);
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

void EmulatorCanvas::_recycle(CairoSurfacePtr surface) {
  if (!surface) return;
  int w = cairo_image_surface_get_width(surface.get()), h = cairo_image_surface_get_height(surface.get());
  size_t bytes = static_cast<size_t>(cairo_image_surface_get_stride(surface.get())) * static_cast<size_t>(h);
  // Beyond the limit the surface is not kept, and its owner releases it on return.
  if (_spareBytes + bytes > kMaxSpareBytes) return;
  _spareBytes += bytes;
  _spareSurfaces[(static_cast<unsigned long long>(w) << 32) | static_cast<unsigned>(h)].push_back(std::move(surface));
}

void EmulatorCanvas::_ensureBacking() {
  // With an empty viewport there is no backing, and renderFrame then does nothing.
  if (_backing || _viewportWidth <= 0 || _viewportHeight <= 0) return;
  _backing.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, _viewportWidth, _viewportHeight));
  _needsFullRepaint = true;
}

// Builds the scene, compares its ops with those of the previous frame, repaints the damage and
// then prunes the caches. The first frame that has a backing also schedules the start page.
void EmulatorCanvas::renderFrame() {
  _ensureBacking();
  if (!_backing) return;
  // Nodes point into the document, so after its pages or elements have been moved or removed a new
  // frame is needed before the scene is used again.
  _scene = _buildScene();
  std::vector<DrawOp> ops;
  for (const auto& node : _scene) _collectOps(node, ops);

  // After a resize the new backing holds nothing of the previous ops, so the flag asks for the
  // whole viewport.
  _lastDamage = FrameCompositor::damageBetween(_previousOps, ops, _needsFullRepaint, _viewportWidth, _viewportHeight);
  if (!_lastDamage.empty()) FrameCompositor::repaint(_backing.get(), ops, _lastDamage);
  _previousOps = std::move(ops);
  _needsFullRepaint = false;

  // Keep only what this frame used.
  std::unordered_set<std::string> used;
  // Holds pointers into _scene and is therefore rebuilt whenever that is replaced. Parents precede
  // children, as in drawing.
  _hitOrder.clear();
  std::function<void(const SceneNode&)> visit = [&](const SceneNode& n) {
    used.insert(n.identity);
    _hitOrder.push_back(&n);
    for (const auto& c : n.children) visit(c);
  };
  for (const auto& n : _scene) visit(n);
  for (auto it = _pictures.begin(); it != _pictures.end();) {
    if (used.contains(it->first)) {
      ++it;
      continue;
    }
    // Surfaces of nodes that left the scene go to the spares, where nodes of the same size can
    // take them up.
    for (auto& picture : it->second) _recycle(std::move(picture.surface));
    it = _pictures.erase(it);
  }
  std::erase_if(_derived, [&](const auto& kv) { return !used.contains(kv.first); });
  std::erase_if(_shownBackgrounds, [&](const auto& kv) { return !used.contains(kv.first); });
  std::erase_if(_sliders, [&](const auto& kv) { return !used.contains(kv.first); });

  if (!_firstFrameDone) {
    // Set before the task is spawned, so later frames do not load the start page again.
    _firstFrameDone = true;
    auto showFirstPage = [](EmulatorCanvas* self, Alive alive) -> Task<void> {
      co_await afterNextFrame(self->_frameWidget);
      if (alive) self->renderProject();
    };
    _tasks.spawn(showFirstPage(this, _life.watch()), "[qen-r] first page: ");
  }
}

// ---------------------------------------------------------------- touch

const SceneNode* EmulatorCanvas::_hitTest(double x, double y) const {
  // Walks backwards through the drawing order, so children come before their parent and overlays
  // before the elements of their layer. Backgrounds are skipped, which lets a touch on a bare part
  // of a subpage reach the page below.
  for (auto it = _hitOrder.rbegin(); it != _hitOrder.rend(); ++it) {
    const SceneNode* n = *it;
    if (!n->takesTouch || n->kind == SceneNode::Kind::pageBackground) continue;
    // Left and top edges belong to the node, right and bottom do not, so a point on the edge
    // shared by two neighbours hits one of them.
    if (x >= n->x && x < n->x + n->width && y >= n->y && y < n->y + n->height) return n;
  }
  return nullptr;
}

Json* EmulatorCanvas::elementAt(double x, double y) const {
  // With an empty viewport or canvas the transform stays at scale 1, so mapping back does not
  // divide by zero.
  CanvasTransform t = transform();
  const SceneNode* n = _hitTest(t.toCanvasX(x), t.toCanvasY(y));
  return n ? n->element : nullptr;
}

// Returns whether a node took the pointer. False means that nothing touchable lies there and no
// state is stored.
bool EmulatorCanvas::pointerDown(long pointerId, double x, double y, PointerKind kind, int button) {
  CanvasTransform t = transform();
  const SceneNode* n = _hitTest(t.toCanvasX(x), t.toCanvasY(y));
  if (!n) return false;
  // A disabled element takes the touch and does nothing with it; slider
  // overlays handle their own drags.
  if (n->kind != SceneNode::Kind::pressable || !n->enabled) {
    // The null element makes the matching pointerUp end without a release.
    _pointers[pointerId] = PointerState{nullptr, false};
    return true;
  }
  bool accepted = kind == PointerKind::touch || button == 1;
  _pointers[pointerId] = PointerState{n->element, accepted};
  if (accepted) _press(n->element);
  return true;
}

void EmulatorCanvas::pointerUp(long pointerId) {
  auto it = _pointers.find(pointerId);
  if (it == _pointers.end()) return;
  // The release goes to the element that was hit on the way down, wherever the pointer is now. The
  // entry is erased first, so a second up for the same id does nothing.
  Json* element = it->second.element;
  _pointers.erase(it);
  if (element) _release(element);
}

// A cancelled pointer counts as lifted, so the element does not stay pressed and its release
// actions still run.
void EmulatorCanvas::pointerCancel(long pointerId) { pointerUp(pointerId); }

void EmulatorCanvas::_press(Json* element) {
  doc::set(*element, "_is_pressed", true);
  doc::set(*element, "_press_time", nowMs());
  _tasks.spawn(_pressHandling(element), "[qen-r] press actions: ");
}

void EmulatorCanvas::_release(Json* element) {
  doc::set(*element, "_is_pressed", false);
  // Looked up after the write above, because adding a key can move the members of the element.
  const Json* pressTime = doc::member(*element, "_press_time");
  long long now = nowMs();
  // Milliseconds held, stored as text before the release actions start: pressed at 1000 and
  // released at 1350 gives "350". Without a press time it is "0".
  long long held = pressTime && pressTime->is_number() ? now - pressTime->get<long long>() : 0;
  Json* attributes = doc::member(*element, "attributes");
  if (!attributes || !attributes->is_object()) attributes = &doc::set(*element, "attributes", Json::object());
  doc::set(*attributes, "Time", std::to_string(held));
  _tasks.spawn(_releaseHandling(element), "[qen-r] release actions: ");
}

Task<void> EmulatorCanvas::_runElementList(Json* element, const char* listKey) {
  Json* list = doc::member(*element, listKey);
  // Stands in for a missing list, so the runner is called in that case too. It lives in the
  // coroutine frame and lasts until the run has ended.
  Json empty = Json::array();
  if (!list) list = &empty;
  // Flags from the previous press are reset before the run. The pointers into the document are
  // held across the wait, so the element has to stay in place meanwhile.
  _runner.clearActionFlags(list);
  auto run = _runner.runActions(list, element, false);
  co_await std::move(run);
}

// Feedback comes before the actions, so the pressed state shows without waiting for them to
// finish.
Task<void> EmulatorCanvas::_pressHandling(Json* element) {
  if (_runner.isLocalFeedback(*element)) {
    auto feedback = _runner.applyLocalFeedbackState(element, "1");
    co_await std::move(feedback);
  }
  auto actions = _runElementList(element, "action1");
  co_await std::move(actions);
}

// The reverse of the press: state "0" is applied after the release actions have finished, so the
// pressed look lasts as long as they run.
Task<void> EmulatorCanvas::_releaseHandling(Json* element) {
  auto actions = _runElementList(element, "action0");
  co_await std::move(actions);
  if (_runner.isLocalFeedback(*element)) {
    auto feedback = _runner.applyLocalFeedbackState(element, "0");
    co_await std::move(feedback);
  }
}

// ---------------------------------------------------------------- navigation

void EmulatorCanvas::renderProject() {
  Json* pages = doc::member(_document, "pages");
  if (!pages || !pages->is_array() || pages->empty()) return;
  // The start page: a page whose id, else whose name, is the very text of
  // "start_page" (a numeric id never matches); else the first page.
  Json* start = nullptr;
  const Json* startPage = doc::member(_document, "start_page");
  std::string wanted = startPage ? doc::text(*startPage) : "";
  if (!wanted.empty()) {
    for (auto& page : *pages) {
      const Json* id = doc::member(page, "id");
      const Json* name = doc::member(page, "name");
      if ((id && id->is_string() && id->get_ref<const std::string&>() == wanted) ||
          (name && name->is_string() && name->get_ref<const std::string&>() == wanted)) {
        start = &page;
        break;
      }
    }
  }
  // Reached when start_page is absent, empty or matches no page.
  if (!start) start = &(*pages)[0];
  if (!start->is_object()) return;
  StateHelpers::resetLocalFeedbackStatesOnPage(*start);
  auto id = PageRefs::canonicalId(*start);
  if (!id) return;
  // At startup there is no current page, so nothing goes into the history despite the flag; a
  // later call from another page does add that page.
  _tasks.spawn(_changePage(*id, true), "[qen-r] start page: ");
}

Task<void> EmulatorCanvas::loadPage(std::string reference, bool pushHistory) {
  auto change = _changePage(std::move(reference), pushHistory);
  co_await std::move(change);
}

// Takes the id by value, since the coroutine can outlast the caller's string, and looks the page
// up afresh. Unlike _runElementList it skips the runner when the list is missing or empty, and it
// asks for a UI refresh.
Task<void> EmulatorCanvas::_runPageActions(std::string pageId, const char* listKey) {
  Json* page = PageRefs::findPage(_document, pageId);
  if (!page) co_return;
  Json* list = doc::member(*page, listKey);
  if (!list || !list->is_array() || list->empty()) co_return;
  _runner.clearActionFlags(list);
  auto run = _runner.runActions(list, page, true);
  co_await std::move(run);
}

// Runs the hide actions of the old page and its subpages, decodes the new page's pictures,
// switches over, and runs the show actions after a frame. The old page stays current until the
// decoding is done.
Task<void> EmulatorCanvas::_changePage(std::string reference, bool pushHistory) {
  Alive alive = _life.watch();
  Json* page = PageRefs::findPage(_document, reference);
  if (!page) co_return;
  auto newId = PageRefs::canonicalId(*page);
  if (!newId) co_return;
  StateHelpers::resetLocalFeedbackStatesOnPage(*page);

  std::optional<std::string> previous;
  if (_currentPage) previous = PageRefs::resolve(_document, *_currentPage).value_or(*_currentPage);
  if (pushHistory && previous && *previous != *newId) _runner.pageHistory.push_back(*previous);
  // Loading the current page again skips its hide actions and the history, but still closes its
  // subpages and runs the show actions.
  if (previous && *previous != *newId) {
    auto hide = _runPageActions(*previous, "action0");
    co_await std::move(hide);
    if (!alive) co_return;
  }
  // Iterates over a copy, because hide actions can change the shown subpages while this loop
  // waits.
  for (const auto& sub : std::vector<std::string>(_shownSubpages)) {
    auto hide = _runPageActions(sub, "action0");
    co_await std::move(hide);
    if (!alive) co_return;
  }

  // Every picture of the page is decoded before it is shown.
  page = PageRefs::findPage(_document, *newId);
  // The page was looked up again because the hide actions may have changed the document and left
  // the earlier pointer stale.
  if (!page) co_return;
  auto preload = EmulatorImageCache::instance().preload(
      EmulatorImageCache::pathsOnPage(*page, doc::text(doc::member(_document, "_project_path"))));
  co_await std::move(preload);
  if (!alive) co_return;

  // From here there is no wait until the redraw request, so page, subpages and the runner's copies
  // change together and no frame shows a mixture.
  _currentPage = *newId;
  _shownSubpages.clear();
  _runner.currentPageId = *newId;
  _runner.openSubpageIds.clear();
  _runner.scrollingSubpageIds.clear();
  if (_onPageChanged) _onPageChanged();
  requestRedraw();

  // Lets the new page reach the screen before feedback is replayed and its show actions begin.
  co_await afterNextFrame(_frameWidget);
  if (!alive) co_return;
  // The page is already shown, so an error in this part is logged and leaves it in place. Errors
  // from the hide actions or the preload are not caught here.
  try {
    auto replay = _runner.replayCachedLinkIdFeedback();
    co_await std::move(replay);
    if (!alive) co_return;
    _runner.requestPageStatesForPage(*newId);
    auto show = _runPageActions(*newId, "action1");
    co_await std::move(show);
    if (!alive) co_return;
    requestRedraw();
  } catch (const std::exception& e) {
    log::error("[qen-r] page show actions: ", e);
  }
}

}  // namespace qen
