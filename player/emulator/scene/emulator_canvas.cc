#include "emulator/scene/emulator_canvas.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/awaitables.h"
#include "core/error.h"
#include "core/log.h"
#include "core/settings.h"
#include "emulator/scene/emulator_image_cache.h"
#include "emulator/scene/element_style.h"
#include "emulator/media/emulator_stream_view.h"
#include "emulator/scene/frame_compositor.h"
#include "emulator/scene/page_refs.h"

namespace qen {

namespace {

// Pictures reach this many device pixels beyond the screen's edges: room for
// anti-aliasing, nothing more (what lies further is never seen).
constexpr int kScreenMargin = 2;

size_t mix(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// A device position a hair from a whole pixel is that pixel: scroll
// positions are whole device pixels, and the sums that place scrolled nodes
// must not round another way from one frame to the next.
double snapped(double v) {
  const double whole = std::round(v);
  return std::fabs(v - whole) < 1e-6 ? whole : v;
}

// Where a picture of `extent` (canvas units, relative to the node at x, y)
// lands in whole device pixels, with a pixel of room for anti-aliasing; none
// when that reaches beyond what can be painted.
std::optional<cairo_rectangle_int_t> deviceBounds(const CanvasTransform& t, double x, double y, const Extent& e) {
  double x0 = std::floor(snapped(t.toDeviceX(x + e.left))) - 1, y0 = std::floor(snapped(t.toDeviceY(y + e.top))) - 1;
  double x1 = std::ceil(snapped(t.toDeviceX(x + e.right))) + 1;
  double y1 = std::ceil(snapped(t.toDeviceY(y + e.bottom))) + 1;
  for (double v : {x0, y0, x1, y1})
    if (!(std::fabs(v) <= geometry::kMaxDevicePixels)) return std::nullopt;
  int ix0 = static_cast<int>(x0), iy0 = static_cast<int>(y0);
  return cairo_rectangle_int_t{ix0, iy0, std::max(0, static_cast<int>(x1) - ix0),
                               std::max(0, static_cast<int>(y1) - iy0)};
}

// A clip in whole device pixels, kept within reach of the screen.
cairo_rectangle_int_t deviceClip(const CanvasTransform& t, const CanvasClip& clip, int width, int height) {
  auto px = [](double v, int size) { return geometry::clampToInt(std::round(v), -1, size + 1); };
  const int x0 = px(t.toDeviceX(clip.x0), width), y0 = px(t.toDeviceY(clip.y0), height);
  const int x1 = px(t.toDeviceX(clip.x1), width), y1 = px(t.toDeviceY(clip.y1), height);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// Elements noted as changed alone between two frames, at most.
constexpr size_t kMaxChangedElements = 4096;

// A design canvas side: a finite JSON number of at least 1 unit, capped;
// anything else gives the default.
double canvasSide(const Json* value, double fallback) {
  double n = doc::number(value, fallback);
  if (!(n >= 1)) return fallback;
  return std::min(n, EmulatorCanvas::kMaxCanvasSize);
}

}  // namespace

EmulatorCanvas::EmulatorCanvas(Json& document, CanvasRunner& runner, RegisterCallback onRegister,
                               std::function<void()> onPageChanged)
    : _document(document),
      _runner(runner),
      _onRegister(std::move(onRegister)),
      _builder(
          document, runner, [this](const std::string& pageId, Json& element) { _registerElement(pageId, element); },
          [this] { requestRedraw(); }),
      _store(PictureStore::defaultBudget(0, 0)),
      _touch(runner, _builder, [this] { return transform(); }, [this] { requestRedraw(); }),
      _navigator(document, runner, *this) {
  _navigator.setPageChangedHandler(std::move(onPageChanged));
  _builder.setSlotRedraw([this](const std::string& slot) { requestRedrawOf(slot); });
}

EmulatorCanvas::~EmulatorCanvas() { EmulatorImageCache::instance().releasePins(this); }

double EmulatorCanvas::canvasWidth() const {
  return canvasSide(doc::member(_document, "global_width"), kDefaultCanvasWidth);
}
double EmulatorCanvas::canvasHeight() const {
  return canvasSide(doc::member(_document, "global_height"), kDefaultCanvasHeight);
}

CanvasTransform EmulatorCanvas::transform() const {
  return CanvasTransform::fit(_viewportWidth, _viewportHeight, canvasWidth(), canvasHeight());
}

void EmulatorCanvas::requestRedraw() {
  if (const std::vector<const Json*>* changed = _runner.elementsAloneChanged()) {
    // Values that changed these elements alone: nothing else to draw.
    for (const Json* element : *changed) requestRedrawOfElement(element);
    return;
  }
  _sceneStale = true;
  _changedElements.clear();
  if (_invalidate) _invalidate();
}

void EmulatorCanvas::requestRedrawOfElement(const Json* element) {
  if (!_sceneStale) {
    if (_changedElements.size() < kMaxChangedElements) {
      _changedElements.push_back(element);
    } else {
      // So many that building the scene whole costs no more.
      _sceneStale = true;
      _changedElements.clear();
    }
  }
  // Many values come between two frames: the frame is asked for once.
  if (_frameAskedForElements) return;
  _frameAskedForElements = true;
  if (_invalidate) _invalidate();
}

void EmulatorCanvas::requestRedrawOf(const std::string& slot) {
  if (_invalidateArea && !_needsFullRepaint)
    for (const DrawOp& op : _previousOps)
      if (op.kind == DrawOp::Kind::picture && op.identity == slot) {
        if (geometry::isEmpty(op.bounds)) return;
        if (!_askedArea) _askedArea.reset(cairo_region_create());
        cairo_region_union_rectangle(_askedArea.get(), &op.bounds);
        _invalidateArea(op.bounds);
        return;
      }
  requestRedraw();
}

void EmulatorCanvas::setViewport(int width, int height) {
  // Cairo's image surfaces end at 32767 pixels a side.
  width = std::clamp(width, 0, 32767);
  height = std::clamp(height, 0, 32767);
  if (width == _viewportWidth && height == _viewportHeight) return;
  _viewportWidth = width;
  _viewportHeight = height;
  _pendingCopy.drop();
  _backing.reset();
  _store.clear();  // painted at another scale
  _painter.clear();
  _applyBudget();
  if (width > 0 && height > 0) EmulatorImageCache::instance().setVectorRasterSize({width, height});
  _needsFullRepaint = true;
}

void EmulatorCanvas::setPictureBudget(size_t bytes) {
  _budgetOverride = bytes;
  _applyBudget();
  _needsFullRepaint = true;
}

void EmulatorCanvas::_applyBudget() {
  if (_budgetOverride) {
    _store.setBudget(*_budgetOverride);
    return;
  }
  const auto fallback = static_cast<long long>(PictureStore::defaultBudget(_viewportWidth, _viewportHeight));
  _store.setBudget(static_cast<size_t>(settings::integer("picture_store_max_bytes", fallback, 0, 1LL << 40)));
}

void EmulatorCanvas::_registerElement(const std::string& pageId, Json& element) {
  if (!_onRegister) return;
  Alive alive = _life.watch();
  _onRegister(pageId, doc::text(doc::member(element, "id")),
              [alive, this, changed = &element] {
                if (alive) requestRedrawOfElement(changed);
              },
              &element);
}

// ---------------------------------------------------------------- frames

void EmulatorCanvas::_collectOps(const SceneNode& node, std::vector<DrawOp>& ops) {
  if (node.kind == SceneNode::Kind::sliderOverlay) return;  // takes touches, draws nothing
  const CanvasTransform t = transform();
  const auto clipOp = [&](DrawOp& op) {
    if (!node.clip) return;
    op.clipped = true;
    op.clip = deviceClip(t, *node.clip, _viewportWidth, _viewportHeight);
  };
  const bool group = node.opacity < 1 && !node.children.empty();
  if (group) ops.push_back({DrawOp::Kind::pushGroup, node.slot, 0, {}, node.opacity, 0});
  const auto collectChildren = [&] {
    for (const auto& child : node.children) _collectOps(child, ops);
    if (group) ops.push_back({DrawOp::Kind::popGroup, node.slot, 0, {}, node.opacity, 0});
  };
  if (node.kind == SceneNode::Kind::pageBackground && !node.backgroundImage) {
    // A plain opaque page colour is filled straight into the frame: no
    // picture as large as the screen to blend.
    auto fill = ScenePainter::pageFillOf(node.page);
    if (fill && fill->alpha >= 1) {
      auto px = [](double v, int size) { return geometry::clampToInt(std::round(v), 0, size); };
      int x0 = px(t.toDeviceX(node.x), _viewportWidth), y0 = px(t.toDeviceY(node.y), _viewportHeight);
      int x1 = px(t.toDeviceX(node.x + node.width), _viewportWidth);
      int y1 = px(t.toDeviceY(node.y + node.height), _viewportHeight);
      DrawOp op{DrawOp::Kind::solid, node.slot, 0, {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)}, 1, 0};
      op.key = (static_cast<size_t>(fill->red) << 16) | (static_cast<size_t>(fill->green) << 8) |
               static_cast<size_t>(fill->blue);
      clipOp(op);
      ops.push_back(op);
      collectChildren();
      return;
    }
  }
  const double dx = snapped(t.toDeviceX(node.x)), dy = snapped(t.toDeviceY(node.y));
  const auto full = deviceBounds(t, node.x, node.y, _painter.extent(node));
  if (!full) {
    // Nothing of it could be seen, and Cairo cannot place it.
    if (_reported.insert(node.slot).second)
      log::line("[qen-r] " + log::outside(node.identity) + " lies too far outside the screen to be drawn; left out");
    collectChildren();
    return;
  }
  // The box's origin lies inside its extent, so it is in range too.
  const int originX = static_cast<int>(std::floor(dx)), originY = static_cast<int>(std::floor(dy));
  const cairo_rectangle_int_t screen{-kScreenMargin, -kScreenMargin, _viewportWidth + 2 * kScreenMargin,
                                     _viewportHeight + 2 * kScreenMargin};
  cairo_rectangle_int_t bounds = geometry::intersect(*full, screen);
  if (geometry::isEmpty(bounds)) bounds = {0, 0, 0, 0};
  // The fraction of a device pixel at which the node starts changes how it is
  // rasterised, so it is part of the key.
  size_t key = mix(node.contentHash, static_cast<size_t>(std::lround((dx - originX) * 64)));
  key = mix(key, static_cast<size_t>(std::lround((dy - originY) * 64)));
  FramePixels plain;
  if (node.kind == SceneNode::Kind::stream) plain = _streamStep(node, t, screen, bounds, key);
  const cairo_rectangle_int_t placement{bounds.x - originX, bounds.y - originY, bounds.width, bounds.height};
  PictureStore::SlotRef slot = _store.shown(node.slot, key, placement);
  DrawOp op{DrawOp::Kind::picture, node.slot, key, bounds, group ? 1.0 : node.opacity, _items.size()};
  op.opaque = plain.surface != nullptr;
  clipOp(op);
  ops.push_back(op);
  _items.push_back({&node, originX, originY, slot, plain});
  collectChildren();
}

// A stream element's picture where the frame takes it as it is: nothing is
// painted, and the step covers exactly the picture. The live picture is part
// of the key, so that a scene kept from an earlier frame still shows a new one.
FramePixels EmulatorCanvas::_streamStep(const SceneNode& node, const CanvasTransform& t,
                                        const cairo_rectangle_int_t& screen, cairo_rectangle_int_t& bounds,
                                        size_t& key) {
  if (!node.stream || !node.elementStyle) return {};
  key = mix(key, node.stream->contentKey());
  const FramePixels plain = node.stream->placeOnDevice(*node.elementStyle, t, node.x, node.y, node.width, node.height);
  if (!plain.surface) return {};
  const cairo_rectangle_int_t area{plain.x, plain.y, cairo_image_surface_get_width(plain.surface),
                                   cairo_image_surface_get_height(plain.surface)};
  bounds = geometry::intersect(area, screen);
  if (geometry::isEmpty(bounds)) bounds = {0, 0, 0, 0};
  return plain;
}

// Nothing but nodes that asked for their own redraw changed since the scene
// was built, and the frame is shown only where they lie.
bool EmulatorCanvas::_onlyAskedNodesChanged(const cairo_region_t* shownArea) const {
  if (!shownArea || _sceneStale || _needsFullRepaint || !_askedArea || _previousOps.empty() ||
      !_changedElements.empty())
    return false;
  CairoRegionPtr outside(cairo_region_copy(shownArea));
  cairo_region_subtract(outside.get(), _askedArea.get());
  return cairo_region_is_empty(outside.get());
}

FramePixels EmulatorCanvas::_pixelsFor(const DrawOp& op, const cairo_rectangle_int_t& needed) {
  const FrameItem& item = _items[op.item];
  if (item.plain.surface) return item.plain;
  const CanvasTransform t = transform();
  return _store.pixels(item.slot, op.bounds, needed,
                       [this, &item, &t](cairo_t* cr, int x, int y) { _painter.paint(*item.node, t, cr, x, y); });
}

cairo_surface_t* EmulatorCanvas::backing() const {
  _pendingCopy.copyInto(_backing.get());
  return _backing.get();
}

void EmulatorCanvas::present(cairo_t* cr) const {
  if (_backing) _pendingCopy.present(cr, _backing.get(), _viewportWidth, _viewportHeight);
}

void EmulatorCanvas::_ensureBacking() {
  if (_backing || _viewportWidth <= 0 || _viewportHeight <= 0) return;
  CairoSurfacePtr backing;
  if (_backingFactory) backing = _backingFactory(_viewportWidth, _viewportHeight);
  if (!backing || cairo_surface_status(backing.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(backing.get()) != CAIRO_SURFACE_TYPE_IMAGE)
    backing.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, _viewportWidth, _viewportHeight));
  if (cairo_surface_status(backing.get()) != CAIRO_STATUS_SUCCESS) {
    if (_reported.insert("backing").second)
      log::line("[qen-r] no frame picture of " + std::to_string(_viewportWidth) + "x" +
                std::to_string(_viewportHeight) + " px could be made: " +
                cairo_status_to_string(cairo_surface_status(backing.get())));
    return;
  }
  _backing = std::move(backing);
  _needsFullRepaint = true;
}

void EmulatorCanvas::_updatePins() {
  std::vector<std::string> wanted = _builder.picturePaths();
  for (const auto& [ticket, paths] : _preloading) wanted.insert(wanted.end(), paths.begin(), paths.end());
  wanted.insert(wanted.end(), _justPreloaded.begin(), _justPreloaded.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted == _pinned) return;
  _pinned = std::move(wanted);
  if (_pinned.empty())
    EmulatorImageCache::instance().releasePins(this);
  else
    EmulatorImageCache::instance().setPinned(this, _pinned);
}

void EmulatorCanvas::renderFrame(const cairo_region_t* shownArea) {
  _frameAskedForElements = false;
  if (!_firstFrameDone) {
    _firstFrameDone = true;
    auto showFirstPage = [](EmulatorCanvas* self, Alive alive) -> Task<void> {
      co_await afterNextFrame(self->_frameWidget);
      if (!alive) co_return;
      self->_navigator.renderProject();
      // The frame picture is made (its memory touched, which is slow) while
      // the start page's pictures decode on the workers, not in the frame
      // that first shows the page.
      self->_ensureBacking();
    };
    _tasks.spawn(showFirstPage(this, _life.watch()), "[qen-r] first page: ");
  }
  // Until the start page is decided there is nothing to show: frames drawn
  // meanwhile (the view lies unseen below the loading view) paint nothing,
  // and the start page's frame is the first one painted.
  if (_navigator.startPage() == StartPage::pending && !_navigator.currentPage()) return;
  _ensureBacking();
  if (!_backing) return;
  _keptScene = _onlyAskedNodesChanged(shownArea);
  _askedArea.reset();
  _builtInPart = false;
  if (!_keptScene) _buildScene();
  _store.beginFrame();
  _items.clear();
  std::vector<DrawOp> ops;
  for (const auto& node : _scene) _collectOps(node, ops);

  _lastDamage = FrameCompositor::damageBetween(_previousOps, ops, _needsFullRepaint, _viewportWidth, _viewportHeight);
  // Only a plain video picture changed: shown straight from it.
  _pendingCopy.settle(_backing.get(), _lastDamage);
  const bool deferred = _keptScene && _pendingCopy.takeOver(ops, _lastDamage, [this](const DrawOp& op) {
    return _items[op.item].plain;
  });
  if (!_lastDamage.empty() && !deferred)
    FrameCompositor::repaint(_backing.get(), ops, _lastDamage,
                             [this, &ops](size_t i, const cairo_rectangle_int_t& needed) {
                               return _pixelsFor(ops[i], needed);
                             });
  _previousOps = std::move(ops);
  _needsFullRepaint = false;
  _store.endFrame();
  if (_keptScene) return;  // what follows only follows a new scene
  _sceneShown(!_builtInPart);
}

void EmulatorCanvas::_buildScene() {
  _builder.setDeviceScale(transform().scale);
  // Only some elements changed since the last build: theirs alone, when
  // that gives the scene a whole build would.
  if (!_sceneStale && !_needsFullRepaint && !_changedElements.empty())
    _builtInPart = _builder.rebuildElements(_scene, std::move(_changedElements));
  _changedElements.clear();
  if (_builtInPart) return;
  _sceneStale = false;  // before building: whatever asks while it builds asks for the next frame
  _scene = _builder.build(_navigator.currentPage(), _navigator.shownSubpages(), canvasWidth(), canvasHeight());
}

// Touches follow the new scene; a whole new one also drops what was kept for
// nodes that it no longer shows.
void EmulatorCanvas::_sceneShown(bool whole) {
  if (whole) _shownSlots.clear();
  std::vector<const SceneNode*> paintOrder;
  std::function<void(const SceneNode&)> visit = [&](const SceneNode& n) {
    if (whole) _shownSlots.insert(n.slot);
    paintOrder.push_back(&n);
    for (const auto& c : n.children) visit(c);
  };
  for (const auto& n : _scene) visit(n);
  if (whole) {
    _builder.keepOnly(_shownSlots);
    _painter.keepOnly(_shownSlots);
  }
  _touch.sceneShown(std::move(paintOrder), _shownSlots);
  if (whole) _justPreloaded.clear();
  _updatePins();
}

// ---------------------------------------------------------------- touch

bool EmulatorCanvas::pointerDown(long pointerId, double x, double y, PointerKind kind, int button) {
  return _touch.pointerDown(pointerId, x, y, kind, button);
}
void EmulatorCanvas::pointerMove(long pointerId, double x, double y) { _touch.pointerMove(pointerId, x, y); }
void EmulatorCanvas::pointerUp(long pointerId) { _touch.pointerUp(pointerId); }
void EmulatorCanvas::pointerCancel(long pointerId) { _touch.pointerCancel(pointerId); }
bool EmulatorCanvas::scrollBy(double x, double y, double dx, double dy) { return _touch.scrollBy(x, y, dx, dy); }
Json* EmulatorCanvas::elementAt(double x, double y) const { return _touch.elementAt(x, y); }
std::optional<std::pair<double, double>> EmulatorCanvas::scrollPosition(const std::string& identity) const {
  return _touch.scrollPosition(identity);
}
const SliderTouchOverlay* EmulatorCanvas::sliderOverlay(const std::string& identity) const {
  return _touch.sliderOverlay(identity);
}

// ---------------------------------------------------------------- pictures of a page

Task<void> EmulatorCanvas::preloadPictures(const Json& page, bool isStart) {
  auto& cache = EmulatorImageCache::instance();
  // `page` is not looked at after the first wait: the document may change.
  const std::string pageName = PageRefs::canonicalId(page).value_or("");
  std::vector<std::string> paths =
      EmulatorImageCache::pathsOnPage(page, doc::text(doc::member(_document, "_project_path")));
  // Pictures that failed before are not decoded again.
  std::vector<std::string> failed;
  std::erase_if(paths, [&](const std::string& path) {
    if (!_builder.hasFailed(path)) return false;
    failed.push_back(path);
    return true;
  });
  std::string why = "it cannot be decoded";
  if (failed.empty() || isStart) {
    // Kept in the image cache while they load and until a frame shows them,
    // however large they are together.
    const int ticket = ++_preloadCount;
    _preloading[ticket] = paths;
    _updatePins();
    Alive alive = _life.watch();
    std::exception_ptr error;
    try {
      auto loading = cache.preload(paths);
      co_await std::move(loading);
    } catch (...) {
      error = std::current_exception();
    }
    if (!alive) co_return;
    _preloading.erase(ticket);
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
      }
      // Those that loaded are in the cache (pinned); the others failed.
      for (const auto& path : paths)
        if (!cache.imageForPathSync(path) && g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR))
          failed.push_back(path);
      for (const auto& path : failed) _builder.markFailed(path);
    } else {
      _justPreloaded.insert(_justPreloaded.end(), paths.begin(), paths.end());
    }
    _updatePins();
    if (!error) co_return;
    if (failed.empty()) failed.push_back("of the page");
  }
  std::string files;
  for (const auto& path : failed) files += (files.empty() ? "" : ", ") + path;
  if (isStart) {
    // No page is shown yet, so there is none to keep: the start page is
    // shown without the picture.
    log::line("[qen-r] start page " + log::outside(pageName) + " shown without picture " + log::outside(files, 2048) + ": " + why);
    co_return;
  }
  log::line("[qen-r] page " + log::outside(pageName) + " not shown: picture " + log::outside(files, 2048) + ": " + why);
  throw Error("picture " + files + " cannot be shown: " + why);
}

}  // namespace qen
