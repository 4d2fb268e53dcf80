#pragma once

#include <cairo.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cairo_ptr.h"
#include "core/document.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "emulator/canvas_runner.h"
#include "emulator/canvas_scene.h"
#include "emulator/canvas_transform.h"
#include "emulator/frame_compositor.h"
#include "emulator/picture_store.h"
#include "emulator/scene_builder.h"
#include "emulator/scene_painter.h"

typedef struct _GtkWidget GtkWidget;

namespace qen {

// Draws the shown project (the current page, and the shown sub-pages over it)
// onto the scaled design canvas, and turns touches on elements into their
// press and release action lists.
//
// Every frame is built anew from the document, but only what changed is
// painted again: each node of the frame has a slot (its layer's position and
// its identity) in the picture store, which keeps painted pictures within a
// byte budget; changed nodes mark their area as damaged, and the damaged area
// of the backing picture is repainted from the pictures (or straight from the
// document where no picture is kept). The backing picture is presented with
// one blit.
class EmulatorCanvas {
 public:
  using RegisterCallback = std::function<void(const std::string& pageId, const std::string& elementId,
                                              std::function<void()> refresh, Json* element)>;
  enum class PointerKind { touch, mouse };
  // Whether the first page could be shown.
  enum class StartPage { pending, shown, unavailable };

  // Design canvas sizes that are no finite number of at least 1 unit give
  // the default size; larger ones are capped here.
  static constexpr double kDefaultCanvasWidth = 1920;
  static constexpr double kDefaultCanvasHeight = 1200;
  static constexpr double kMaxCanvasSize = 32768;

  EmulatorCanvas(Json& document, CanvasRunner& runner, RegisterCallback onRegister,
                 std::function<void()> onPageChanged);
  ~EmulatorCanvas();
  EmulatorCanvas(const EmulatorCanvas&) = delete;
  EmulatorCanvas& operator=(const EmulatorCanvas&) = delete;

  // ------------------------------------------------------------ drawing
  // Called whenever something asks for a redraw (the widget queues a frame).
  void setInvalidateHandler(std::function<void()> handler) { _invalidate = std::move(handler); }
  // The widget whose frames "after the next frame" waits for (may be null).
  void setFrameWidget(GtkWidget* widget) { _frameWidget = widget; }
  void requestRedraw();

  // Size of the area the canvas is shown in, in device pixels.
  void setViewport(int width, int height);
  // Brings the backing picture up to date with the document.
  void renderFrame();
  // The backing picture (viewport size, RGB24).
  cairo_surface_t* backing() const { return _backing.get(); }
  // Device area repainted by the last renderFrame (x, y, w, h rectangles).
  const std::vector<cairo_rectangle_int_t>& lastDamage() const { return _lastDamage; }

  double canvasWidth() const;
  double canvasHeight() const;
  CanvasTransform transform() const;

  // ------------------------------------------------------------ touch
  // Device coordinates. Returns whether an element took the pointer.
  bool pointerDown(long pointerId, double x, double y, PointerKind kind, int button);
  void pointerUp(long pointerId);
  void pointerCancel(long pointerId);
  // The element that would take a touch at a device position (for tests).
  Json* elementAt(double x, double y) const;

  // ------------------------------------------------------------ navigation
  // Shows the start page; runs once, right after the first frame.
  void renderProject();
  // Changes page; completes after the new page's show actions.
  Task<void> loadPage(std::string reference, bool pushHistory = true);
  // Draws these sub-pages over the current page (previews and tools).
  void setShownSubpages(std::vector<std::string> ids);

  const std::optional<std::string>& currentPage() const { return _currentPage; }
  const std::vector<std::string>& shownSubpages() const { return _shownSubpages; }
  // True while pictures that the current frame needs are still loading.
  bool loadingImages() const { return _builder.loadingImages(); }

  // The first page: pending until it is shown, or unavailable (no pages, the
  // start page is no page object or has neither id nor name). The handler is
  // called once when it turns out unavailable, with the reason (without a
  // handler the reason is logged), so that the application can treat the
  // project as one that failed to load.
  StartPage startPage() const { return _startPage; }
  const std::string& startPageProblem() const { return _startPageProblem; }
  void setStartPageFailedHandler(std::function<void(const std::string& reason)> handler) {
    _onStartPageFailed = std::move(handler);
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
  };
  struct PointerState {
    Json* element = nullptr;
    bool pressed = false;
  };

  // Frames.
  void _registerElement(const std::string& pageId, Json& element);
  void _collectOps(const SceneNode& node, std::vector<DrawOp>& ops);
  FramePixels _pixelsFor(const DrawOp& op, const cairo_rectangle_int_t& needed);
  void _ensureBacking();
  void _applyBudget();
  void _updatePins();

  // Touch.
  const SceneNode* _hitTest(double canvasX, double canvasY) const;
  void _press(Json* element);
  void _release(Json* element);
  Task<void> _pressHandling(Json* element);
  Task<void> _releaseHandling(Json* element);
  Task<void> _runElementList(Json* element, const char* listKey);

  // Navigation.
  Task<void> _changePage(std::string reference, bool pushHistory, bool isStart = false);
  Task<void> _preloadPictures(const Json& page, bool isStart);
  Task<void> _runPageActions(std::string pageId, const char* listKey);
  void _startPageUnavailable(std::string reason);

  Json& _document;
  CanvasRunner& _runner;
  RegisterCallback _onRegister;
  std::function<void()> _onPageChanged;
  std::function<void()> _invalidate;
  GtkWidget* _frameWidget = nullptr;

  std::optional<std::string> _currentPage;
  std::vector<std::string> _shownSubpages;
  bool _firstFrameDone = false;
  StartPage _startPage = StartPage::pending;
  std::string _startPageProblem;
  std::function<void(const std::string&)> _onStartPageFailed;

  int _viewportWidth = 0;
  int _viewportHeight = 0;
  CairoSurfacePtr _backing;
  bool _needsFullRepaint = true;
  std::vector<DrawOp> _previousOps;
  std::vector<cairo_rectangle_int_t> _lastDamage;
  std::vector<SceneNode> _scene;
  std::vector<const SceneNode*> _hitOrder;  // paint order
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

  std::map<long, PointerState> _pointers;
  TaskScope _tasks;
  LifeGuard _life;
};

}  // namespace qen
