#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cairo_ptr.h"
#include "emulator/scene/frame_compositor.h"

namespace qen {

// The painted pictures of a canvas's shown nodes (elements, page
// backgrounds), one per slot, within a byte budget.
//
// A picture saves painting a node again whenever something near it changes,
// at the price of its pixels. Within the budget the store keeps the pictures
// that pay off most: measured (or estimated) painting time times how often
// the node had to be drawn, per byte, so small, often redrawn and costly
// nodes win. A node without a picture is painted when needed into scratch
// space covering only the needed area, which lands in the frame exactly as
// its picture would (whole-pixel offsets paint the same pixels).
class PictureStore {
 public:
  struct Slot;
  using SlotRef = Slot*;
  // Paints a node onto `cr`, whose target's top-left pixel lies at device
  // position (x, y).
  using Paint = std::function<void(cairo_t* cr, int x, int y)>;
  using SurfaceFactory = std::function<cairo_surface_t*(int width, int height)>;

  // 64 MiB for a 1920 x 1200 screen, in proportion to other screen areas,
  // never below 16 MiB.
  static size_t defaultBudget(int viewportWidth, int viewportHeight);

  explicit PictureStore(size_t budgetBytes);
  PictureStore(const PictureStore&) = delete;
  PictureStore& operator=(const PictureStore&) = delete;

  void setBudget(size_t bytes);
  size_t budget() const { return _budget; }

  // Frame protocol: every shown node says once per frame which picture it
  // shows (`key` names what it is painted from; `placement` is its device
  // rectangle relative to the node's whole-pixel origin). A kept picture of
  // another key or placement is painted again when needed.
  void beginFrame();
  SlotRef shown(const std::string& slotId, size_t key, const cairo_rectangle_int_t& placement);
  // Pixels of a shown slot covering `needed` (inside `bounds`, the slot's
  // device rectangle whose origin-relative form was given to `shown`): its
  // picture, a new picture when it pays off, or `needed` painted into scratch
  // space that stays valid until the next call. No surface: the node could
  // not be painted at all (logged).
  FramePixels pixels(SlotRef slot, const cairo_rectangle_int_t& bounds, const cairo_rectangle_int_t& needed,
                     const Paint& paint);
  // Forgets the slots not shown since beginFrame.
  void endFrame();
  void clear();

  // Pixels held by kept pictures (current and earlier looks) and spare surfaces.
  size_t bytes() const { return _keptBytes + _earlierBytes + _spareBytes; }
  size_t earlierLookCount() const { return _earlierCount; }
  size_t pictureCount() const { return _pictureCount; }
  size_t slotCount() const { return _slots.size(); }
  // Surfaces come from here (tests make it fail).
  void setSurfaceFactoryForTesting(SurfaceFactory factory) { _factory = std::move(factory); }

  // A picture of a look the node showed before (a button's other state),
  // kept so that flipping back is a copy instead of a paint.
  struct EarlierLook {
    size_t key = 0;
    cairo_rectangle_int_t placement{};
    CairoSurfacePtr picture;
    size_t bytes = 0;
  };

  struct Slot {
    size_t key = 0;
    cairo_rectangle_int_t placement{};
    CairoSurfacePtr picture;  // kept pixels, reserved for this slot
    bool valid = false;       // the picture shows the current key and placement
    size_t pictureBytes = 0;
    double paintMicros = -1;  // measured for a whole picture; below 0: not yet
    unsigned paints = 0;
    double needs = 0;         // frames in which the node had to be drawn (decays)
    uint64_t shownFrame = 0;
    uint64_t neededFrame = 0;
    std::vector<EarlierLook> earlier;  // oldest first
  };

 private:
  double _score(const Slot& slot, size_t bytes) const;
  bool _makeRoom(Slot& candidate, size_t bytes);
  void _drop(Slot& slot);
  void _changeLook(Slot& slot, size_t key, const cairo_rectangle_int_t& placement);
  void _dropEarlier(Slot& slot);
  void _dropEarlierLooks(size_t wanted);
  CairoSurfacePtr _surface(int width, int height, const char* otherwise);
  void _recycle(CairoSurfacePtr surface);
  void _dropSpares(size_t wanted);
  void _paintTimed(Slot& slot, cairo_surface_t* target, const cairo_rectangle_int_t& area, const Paint& paint,
                   bool whole);
  FramePixels _paintScratch(const cairo_rectangle_int_t& needed, const Paint& paint, Slot& slot, bool whole);
  void _reportFailure(int width, int height, cairo_status_t status, const char* otherwise);

  size_t _budget;
  size_t _keptBytes = 0;
  size_t _pictureCount = 0;
  uint64_t _frame = 0;
  std::unordered_map<std::string, Slot> _slots;
  // Surfaces of replaced pictures, reused by size: allocating fresh pixel
  // memory is far dearer than clearing old. They count against the budget.
  std::unordered_map<uint64_t, std::vector<CairoSurfacePtr>> _spares;
  size_t _spareBytes = 0;
  size_t _earlierBytes = 0;
  size_t _earlierCount = 0;
  CairoSurfacePtr _scratch;      // grows to the largest area painted straight
  CairoSurfacePtr _scratchView;  // the part handed out last
  Slot* _cheapest = nullptr;     // lowest-scoring kept picture, while known
  SurfaceFactory _factory;
  std::set<std::string> _failuresReported;
};

}  // namespace qen
