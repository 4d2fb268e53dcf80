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
#include "emulator/layer_cache.h"

typedef struct _GtkWidget GtkWidget;

namespace qen {

class EmulatorCustomSlider;

// Draws the shown project (the current page, and the shown sub-pages over it)
// onto the scaled design canvas, and turns touches on elements into their
// press and release action lists.
//
// Every frame is built anew from the document, but only what changed is
// painted again: each element keeps its painted picture (keyed by its
// identity and everything the picture is painted from), changed pictures
// mark their area as damaged, and the damaged area of the backing picture is
// repainted from the pictures. The backing picture is presented with one blit.
class EmulatorCanvas {
 public:
  using RegisterCallback = std::function<void(const std::string& pageId, const std::string& elementId,
                                              std::function<void()> refresh, Json* element)>;
  enum class PointerKind { touch, mouse };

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
  bool loadingImages() const { return !_loadingImages.empty(); }

 private:
  struct Picture;
  struct Derived;
  struct PointerState {
    Json* element = nullptr;
    bool pressed = false;
  };

  // Frame building.
  std::vector<SceneNode> _buildScene();
  void _buildPageLayer(const Json& page, bool isSubpage, std::vector<SceneNode>& out);
  bool _buildElement(Json& element, const std::string& pageId, const std::string& indexPath, double parentX,
                     double parentY, bool parentTakesTouch, SceneNode& out);
  void _registerElement(const std::string& pageId, Json& element);
  CairoImage _imageFor(const std::string& path);

  // Pictures and painting.
  void _collectOps(const SceneNode& node, std::vector<DrawOp>& ops);
  const Picture* _pictureFor(const SceneNode& node);
  CairoSurfacePtr _paintPicture(const SceneNode& node, int& originX, int& originY);
  void _ensureBacking();
  CairoSurfacePtr _surface(int width, int height);
  void _recycle(CairoSurfacePtr surface);

  // Touch.
  const SceneNode* _hitTest(double canvasX, double canvasY) const;
  void _press(Json* element);
  void _release(Json* element);
  Task<void> _pressHandling(Json* element);
  Task<void> _releaseHandling(Json* element);
  Task<void> _runElementList(Json* element, const char* listKey);

  // Navigation.
  Task<void> _changePage(std::string reference, bool pushHistory);
  Task<void> _runPageActions(std::string pageId, const char* listKey);

  Json& _document;
  CanvasRunner& _runner;
  RegisterCallback _onRegister;
  std::function<void()> _onPageChanged;
  std::function<void()> _invalidate;
  GtkWidget* _frameWidget = nullptr;

  std::optional<std::string> _currentPage;
  std::vector<std::string> _shownSubpages;
  bool _firstFrameDone = false;

  int _viewportWidth = 0;
  int _viewportHeight = 0;
  CairoSurfacePtr _backing;
  bool _needsFullRepaint = true;
  std::vector<DrawOp> _previousOps;
  std::vector<cairo_rectangle_int_t> _lastDamage;
  std::vector<SceneNode> _scene;
  std::vector<const SceneNode*> _hitOrder;  // paint order

  std::unordered_map<std::string, std::vector<Picture>> _pictures;  // by identity, newest first
  std::unordered_map<std::string, Derived> _derived;                // by identity
  std::unordered_map<std::string, CairoImage> _shownBackgrounds;    // by identity
  std::unordered_map<std::string, std::unique_ptr<EmulatorCustomSlider>> _sliders;
  LayerCache _layerCache;
  // Surfaces of replaced pictures, reused by size: allocating fresh pixel
  // memory is far dearer than clearing old.
  std::unordered_map<unsigned long long, std::vector<CairoSurfacePtr>> _spareSurfaces;
  size_t _spareBytes = 0;
  std::set<std::string> _loadingImages;
  std::set<std::string> _failedImages;

  std::map<long, PointerState> _pointers;
  TaskScope _tasks;
  LifeGuard _life;
};

}  // namespace qen
