#pragma once

#include <cairo.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/cairo_ptr.h"
#include "core/document.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "emulator/live/canvas_runner.h"
#include "emulator/scene/canvas_scene.h"
#include "emulator/input/canvas_touch_router.h"
#include "emulator/scene/canvas_transform.h"
#include "emulator/scene/frame_compositor.h"
#include "emulator/live/page_navigator.h"
#include "emulator/scene/pending_picture_copy.h"
#include "emulator/scene/picture_store.h"
#include "emulator/scene/scene_builder.h"
#include "emulator/scene/scene_painter.h"
#include "emulator/input/slider_touch_overlay.h"

typedef struct _GtkWidget GtkWidget;

namespace qen {

// Draws the shown project (the current page, and the shown sub-pages over it)
// onto the scaled design canvas. Touches on what it drew are its
// CanvasTouchRouter's; which pages are shown, and how that changes, is its
// PageNavigator's.
//
// Every frame is built anew from the document, but only what changed is
// painted again: each node of the frame has a slot (its layer's position and
// its identity) in the picture store, which keeps painted pictures within a
// byte budget; changed nodes mark their area as damaged, and the damaged area
// of the backing picture is repainted from the pictures (or straight from the
// document where no picture is kept). The backing picture is presented with
// one blit.
class EmulatorCanvas : private PageNavigator::Surface {
 public:
  using RegisterCallback = std::function<void(const std::string& pageId, const std::string& elementId,
                                              std::function<void()> refresh, Json* element)>;
  using PointerKind = CanvasTouchRouter::PointerKind;
  // Whether the first page could be shown.
  using StartPage = PageNavigator::StartPage;

  // Design canvas sizes that are no finite number of at least 1 unit give
  // the default size; larger ones are capped here.
  static constexpr double kDefaultCanvasWidth = 1920;
  static constexpr double kDefaultCanvasHeight = 1200;
  static constexpr double kMaxCanvasSize = 32768;

  EmulatorCanvas(Json& document, CanvasRunner& runner, RegisterCallback onRegister,
                 std::function<void()> onPageChanged);
  ~EmulatorCanvas() override;
  EmulatorCanvas(const EmulatorCanvas&) = delete;
  EmulatorCanvas& operator=(const EmulatorCanvas&) = delete;

  // ------------------------------------------------------------ drawing
  // Called whenever something asks for a redraw (the widget queues a frame).
  void setInvalidateHandler(std::function<void()> handler) { _invalidate = std::move(handler); }
  // Called instead when only one element's area asks to be drawn again (a
  // new video picture); device pixels. Without it the whole view is.
  void setInvalidateAreaHandler(std::function<void(const cairo_rectangle_int_t&)> handler) {
    _invalidateArea = std::move(handler);
  }
  // The widget whose frames "after the next frame" waits for (may be null).
  void setFrameWidget(GtkWidget* widget) { _frameWidget = widget; }
  // Makes the backing picture (RGB24, width x height); none, or a failed
  // one, gives a plain image surface.
  using BackingFactory = std::function<CairoSurfacePtr(int width, int height)>;
  void setBackingFactory(BackingFactory factory) { _backingFactory = std::move(factory); }
  // Asks for a frame built anew from the document. While the runner says
  // that control-link values changed only some elements, only theirs.
  void requestRedraw() override;
  // Asks for a frame in which only the node in `slot` changed.
  void requestRedrawOf(const std::string& slot);
  // Asks for a frame in which only this element (its own object) changed.
  void requestRedrawOfElement(const Json* element);

  // Size of the area the canvas is shown in, in device pixels.
  void setViewport(int width, int height);
  // Brings the backing picture up to date with the document. `shownArea`
  // (device pixels) is the part of the view the frame is shown in: when it
  // lies within the areas of nodes that alone asked for it (new video
  // pictures) and nothing else asked for a frame, the scene of the last
  // frame is kept and only those nodes are drawn again.
  void renderFrame(const cairo_region_t* shownArea = nullptr);
  // Whether the last renderFrame kept the scene of the frame before.
  bool lastFrameKeptScene() const { return _keptScene; }
  // Whether the last renderFrame built only the nodes of changed elements
  // again and kept the rest of the scene.
  bool lastFrameBuiltInPart() const { return _builtInPart; }
  // Whether a frame has been drawn yet.
  bool firstFrameDrawn() const { return _firstFrameDone; }
  // The backing picture (viewport size, RGB24), complete.
  cairo_surface_t* backing() const;
  // Shows the frame on `cr` (device pixels, within its clip): the backing
  // picture, where a video picture alone changed straight from that picture.
  void present(cairo_t* cr) const;
  // Whether present() would take part of the frame straight from a video picture.
  bool presentsPictureDirectly() const { return _pendingCopy.pending(); }
  // Device area repainted by the last renderFrame (x, y, w, h rectangles).
  const std::vector<cairo_rectangle_int_t>& lastDamage() const { return _lastDamage; }

  double canvasWidth() const;
  double canvasHeight() const;
  CanvasTransform transform() const;

  // ------------------------------------------------------------ touch
  // Handed on to the touch router, which hit-tests the last scene drawn;
  // CanvasTouchRouter says what each call does.
  bool pointerDown(long pointerId, double x, double y, PointerKind kind, int button);
  void pointerMove(long pointerId, double x, double y);
  void pointerUp(long pointerId);
  void pointerCancel(long pointerId);
  bool scrollBy(double x, double y, double dx, double dy);
  Json* elementAt(double x, double y) const;
  std::optional<std::pair<double, double>> scrollPosition(const std::string& identity) const;
  unsigned scrollPressDelayMs() const { return _touch.scrollPressDelayMs(); }
  const SliderTouchOverlay* sliderOverlay(const std::string& identity) const;

  // ------------------------------------------------------------ navigation
  PageNavigator& navigator() { return _navigator; }
  // Shows the start page; runs once, right after the first frame.
  void renderProject() { _navigator.renderProject(); }
  // Changes page; completes after the new page's show actions.
  Task<void> loadPage(std::string reference, bool pushHistory = true) {
    return _navigator.loadPage(std::move(reference), pushHistory);
  }
  Task<void> showSubpage(std::string reference) { return _navigator.showSubpage(std::move(reference)); }
  Task<void> hideSubpage(std::string reference) { return _navigator.hideSubpage(std::move(reference)); }
  // Draws these sub-pages over the current page (previews and tools).
  void setShownSubpages(std::vector<std::string> ids) { _navigator.setShownSubpages(std::move(ids)); }

  const std::optional<std::string>& currentPage() const { return _navigator.currentPage(); }
  const std::vector<std::string>& shownSubpages() const { return _navigator.shownSubpages(); }
  // True while pictures that the current frame needs are still loading.
  bool loadingImages() const { return _builder.loadingImages(); }
  // Pictures each stream element has shown so far (diagnostics, benchmarks).
  std::vector<uint64_t> streamPictureCounts() const { return _builder.streamPictureCounts(); }

  // The first page: pending until it is shown, or unavailable (no pages, the
  // start page is no page object or has neither id nor name). The handler is
  // called once when it turns out unavailable, with the reason (without a
  // handler the reason is logged), so that the application can treat the
  // project as one that failed to load.
  StartPage startPage() const { return _navigator.startPage(); }
  const std::string& startPageProblem() const { return _navigator.startPageProblem(); }
  void setStartPageFailedHandler(std::function<void(const std::string& reason)> handler) {
    _navigator.setStartPageFailedHandler(std::move(handler));
  }

  // Painted pictures: the budget comes from the setting
  // "picture_store_max_bytes" (default: PictureStore::defaultBudget of the
  // viewport) unless set here.
  void setPictureBudget(size_t bytes);
  const PictureStore& pictures() const { return _store; }
  PictureStore& picturesForTesting() { return _store; }

 private:
  // A node of the current frame that draws a picture step.
  struct FrameItem {
    const SceneNode* node = nullptr;
    int originX = 0, originY = 0;  // the node's whole-pixel device origin
    PictureStore::SlotRef slot = nullptr;
    FramePixels plain;  // pixels taken as they are, instead of painting the node
  };

  // Frames.
  void _registerElement(const std::string& pageId, Json& element);
  void _buildScene();
  void _sceneShown(bool whole);
  void _collectOps(const SceneNode& node, std::vector<DrawOp>& ops);
  FramePixels _streamStep(const SceneNode& node, const CanvasTransform& t, const cairo_rectangle_int_t& screen,
                          cairo_rectangle_int_t& bounds, size_t& key);
  bool _onlyAskedNodesChanged(const cairo_region_t* shownArea) const;
  FramePixels _pixelsFor(const DrawOp& op, const cairo_rectangle_int_t& needed);
  void _ensureBacking();
  void _applyBudget();
  void _updatePins();

  // What navigation asks of the canvas.
  GtkWidget* frameWidget() const override { return _frameWidget; }
  Task<void> preloadPictures(const Json& page, bool isStart) override;

  Json& _document;
  CanvasRunner& _runner;
  RegisterCallback _onRegister;
  std::function<void()> _invalidate;
  std::function<void(const cairo_rectangle_int_t&)> _invalidateArea;
  GtkWidget* _frameWidget = nullptr;
  bool _firstFrameDone = false;

  int _viewportWidth = 0;
  int _viewportHeight = 0;
  CairoSurfacePtr _backing;
  BackingFactory _backingFactory;
  bool _needsFullRepaint = true;
  // Something other than a node's own redraw asked for a frame since the
  // scene was built; the device areas of nodes that asked for their own.
  bool _sceneStale = true;
  CairoRegionPtr _askedArea;
  bool _keptScene = false;
  // Elements that alone changed since the scene was built; the scene is
  // built whole when that cannot stand for it.
  std::vector<const Json*> _changedElements;
  bool _builtInPart = false;
  bool _frameAskedForElements = false;  // since the last frame
  std::unordered_set<std::string> _shownSlots;  // of the scene
  // Read through backing(), which completes it first.
  mutable PendingPictureCopy _pendingCopy;
  std::vector<DrawOp> _previousOps;
  std::vector<cairo_rectangle_int_t> _lastDamage;
  std::vector<SceneNode> _scene;
  std::vector<FrameItem> _items;

  SceneBuilder _builder;
  ScenePainter _painter;
  PictureStore _store;
  std::optional<size_t> _budgetOverride;
  std::set<std::string> _reported;  // problems logged once
  // Picture files kept in the image cache for this canvas: those of the last
  // frame and those of pages being preloaded.
  std::map<int, std::vector<std::string>> _preloading;
  std::vector<std::string> _justPreloaded;  // until the next frame shows them
  int _preloadCount = 0;
  std::vector<std::string> _pinned;

  CanvasTouchRouter _touch;
  TaskScope _tasks;
  LifeGuard _life;
  // Last: destroyed first, so no navigation outlives the canvas's members.
  PageNavigator _navigator;
};

}  // namespace qen
