/*
 * Keeps the painted pictures of nodes from frame to frame within a byte budget, so that an
 * unchanged node is handed out again instead of painted. A frame runs beginFrame, then shown for a
 * node and pixels when its picture is needed, then endFrame, which forgets nodes that were not
 * shown. Surfaces are counted in three groups, current pictures, earlier looks and spares, and the
 * counters must follow each move between them. A node that gets no room is painted into one shared
 * scratch surface, whose contents last only until the next such painting.
 */
#include "emulator/scene/picture_store.h"

#include <algorithm>
#include <ctime>
#include <cstring>
#include <string>

#include "core/log.h"
#include "emulator/scene/canvas_transform.h"

namespace qen {

namespace {

constexpr size_t kBytesPerPixel = 4;
constexpr size_t kReferenceBudget = 64u << 20;
constexpr double kReferenceArea = 1920.0 * 1200.0;
constexpr size_t kMinBudget = 16u << 20;
// Spare surfaces may take this share of the budget at most.
constexpr size_t kSpareShare = 4;
// Pictures of earlier looks: how many per node, and this share of the budget
// at most. They are the first to go when room is needed.
constexpr size_t kEarlierLooksPerSlot = 2;
constexpr size_t kEarlierShare = 2;
// Painting time of a node not measured yet: a fixed part and a part per
// pixel (a fill and a blend on this class of machine).
constexpr double kEstimatedFixedMicros = 20;
constexpr double kEstimatedMicrosPerPixel = 0.004;
// Every how many paints a node's painting time is measured again.
constexpr unsigned kTimedEvery = 16;
// How often drawing counts are halved, in frames: old habits fade.
constexpr uint64_t kDecayFrames = 128;

// Width fills the upper half and height the lower, so 1x2 and 2x1 get different keys.
uint64_t sizeKey(int width, int height) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) | static_cast<uint32_t>(height);
}

size_t bytesOf(cairo_surface_t* surface) {
  return static_cast<size_t>(cairo_image_surface_get_stride(surface)) *
         static_cast<size_t>(cairo_image_surface_get_height(surface));
}

bool sameRect(const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Time this thread has run, in microseconds: what painting costs, whatever
// else the machine is busy with.
double threadMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

}  // namespace

// The budget grows with the viewport's area: 1920x1200 gets 64 MiB, 3840x2400 gets 256 MiB, and
// 960x600 or less stays at the 16 MiB floor. The cap of 1e12 keeps the conversion to size_t in
// range.
size_t PictureStore::defaultBudget(int viewportWidth, int viewportHeight) {
  double area = static_cast<double>(std::max(0, viewportWidth)) * static_cast<double>(std::max(0, viewportHeight));
  double scaled = static_cast<double>(kReferenceBudget) * area / kReferenceArea;
  return std::max(kMinBudget, static_cast<size_t>(std::min(scaled, 1e12)));
}

PictureStore::PictureStore(size_t budgetBytes) : _budget(budgetBytes) {}

// Spares and earlier looks go entirely, even when the budget grows; current pictures go only as
// far as needed.
void PictureStore::setBudget(size_t bytes) {
  _budget = bytes;
  _cheapest = nullptr;
  _dropSpares(0);
  _dropEarlierLooks(0);
  // Over the new budget: the lowest-scoring pictures go first.
  while (_keptBytes > _budget) {
    Slot* lowest = nullptr;
    double lowestScore = 0;
    for (auto& [id, slot] : _slots) {
      if (!slot.picture) continue;
      double s = _score(slot, slot.pictureBytes);
      if (!lowest || s < lowestScore) lowest = &slot, lowestScore = s;
    }
    if (!lowest) break;
    _drop(*lowest);
  }
}

void PictureStore::beginFrame() {
  ++_frame;
  // The remembered slot was chosen by scores that change as needs are counted and halved, so it is
  // looked for anew each frame.
  _cheapest = nullptr;
  if (_frame % kDecayFrames == 0)
    for (auto& [id, slot] : _slots) slot.needs /= 2;
}

// The returned reference points at the entry in _slots and ends with it: endFrame erases entries
// not shown in the frame, and clear erases them all.
PictureStore::SlotRef PictureStore::shown(const std::string& slotId, size_t key,
                                          const cairo_rectangle_int_t& placement) {
  Slot& slot = _slots[slotId];
  slot.shownFrame = _frame;
  if (slot.key != key || !sameRect(slot.placement, placement)) _changeLook(slot, key, placement);
  return &slot;
}

// At an unchanged size, a valid picture is set aside as an earlier look if that share of the
// budget allows. Otherwise it stays in the slot, marked invalid, and pixels paints over it.
void PictureStore::_changeLook(Slot& slot, size_t key, const cairo_rectangle_int_t& placement) {
  const bool sameSize = slot.placement.width == placement.width && slot.placement.height == placement.height;
  if (!sameSize) {
    // This also drops the earlier looks, so all looks kept by a slot have its present size.
    // Reusing the oldest one's surface further down depends on that.
    _drop(slot);
    // A painting time measured at another size says little.
    slot.paintMicros = -1;
  } else if (slot.picture && slot.valid && _earlierBytes + slot.pictureBytes <= _budget / kEarlierShare) {
    // The look it leaves may well come back (a state flipping to and fro).
    _keptBytes -= slot.pictureBytes;
    --_pictureCount;
    // Bytes only change groups here, so the total held against the budget stays the same.
    _earlierBytes += slot.pictureBytes;
    ++_earlierCount;
    slot.earlier.push_back({slot.key, slot.placement, std::move(slot.picture), slot.pictureBytes});
    slot.pictureBytes = 0;
    if (_cheapest == &slot) _cheapest = nullptr;
  }
  // The drawing count stays: the node is as busy as before.
  slot.valid = false;
  // Key and placement change only now, because the look set aside above had to be stored under the
  // old ones.
  slot.key = key;
  slot.placement = placement;

  auto match = std::find_if(slot.earlier.begin(), slot.earlier.end(), [&](const EarlierLook& look) {
    return look.key == key && sameRect(look.placement, placement);
  });
  if (match != slot.earlier.end() && !slot.picture) {
    slot.picture = std::move(match->picture);
    slot.pictureBytes = match->bytes;
    slot.valid = true;
    _earlierBytes -= match->bytes;
    --_earlierCount;
    _keptBytes += slot.pictureBytes;
    ++_pictureCount;
    slot.earlier.erase(match);
    _cheapest = nullptr;
  }
  // A node that changes its look usually keeps its size: the oldest earlier
  // picture's pixels are painted over rather than new ones taken.
  if (!slot.picture && slot.earlier.size() > kEarlierLooksPerSlot) {
    // Looks are appended, so the front is the oldest. Going through looks A, B, C and D, the
    // change to D leaves A, B and C set aside, and A's surface becomes the one D is painted on;
    // `valid` is still false, so A's content is never handed out as D.
    EarlierLook& oldest = slot.earlier.front();
    slot.picture = std::move(oldest.picture);
    slot.pictureBytes = oldest.bytes;
    _earlierBytes -= oldest.bytes;
    --_earlierCount;
    _keptBytes += slot.pictureBytes;
    ++_pictureCount;
    slot.earlier.erase(slot.earlier.begin());
    _cheapest = nullptr;
  }
}

// Tries in turn the finished picture, the slot's own surface painted over, a new surface, and the
// scratch surface. `bounds` must have the size last given to shown, as the first two ways use the
// kept surface without comparing sizes.
FramePixels PictureStore::pixels(SlotRef slot, const cairo_rectangle_int_t& bounds,
                                 const cairo_rectangle_int_t& needed, const Paint& paint) {
  // Counted once a frame, however often the picture is asked for within it.
  if (slot->neededFrame != _frame) {
    slot->neededFrame = _frame;
    slot->needs += 1;
  }
  if (slot->picture && slot->valid) return {slot->picture.get(), bounds.x, bounds.y};
  if (geometry::isEmpty(bounds)) return {};

  if (slot->picture) {
    // Its own pixels, painted over.
    cairo_surface_t* surface = slot->picture.get();
    cairo_surface_flush(surface);
    // The painting is drawn onto what is there, so the old look would show through wherever the
    // new one is transparent.
    std::memset(cairo_image_surface_get_data(surface), 0, bytesOf(surface));
    cairo_surface_mark_dirty(surface);
    _paintTimed(*slot, surface, bounds, paint, true);
    slot->valid = true;
    return {surface, bounds.x, bounds.y};
  }
  const size_t bytes = static_cast<size_t>(bounds.width) * static_cast<size_t>(bounds.height) * kBytesPerPixel;
  if (_makeRoom(*slot, bytes)) {
    CairoSurfacePtr surface = _surface(bounds.width, bounds.height, "painted straight into the frame instead");
    if (surface) {
      // Painting comes before any bookkeeping: if `paint` throws, the slot and the counters are
      // still as they were.
      _paintTimed(*slot, surface.get(), bounds, paint, true);
      slot->pictureBytes = bytesOf(surface.get());
      slot->picture = std::move(surface);
      slot->valid = true;
      _keptBytes += slot->pictureBytes;
      ++_pictureCount;
      _cheapest = nullptr;
      return {slot->picture.get(), bounds.x, bounds.y};
    }
  }
  // Only a painting of the full bounds may be timed, since the time for a part would make the node
  // look cheaper than it is.
  return _paintScratch(needed, paint, *slot, sameRect(needed, bounds));
}

void PictureStore::endFrame() {
  for (auto it = _slots.begin(); it != _slots.end();) {
    if (it->second.shownFrame == _frame) {
      ++it;
      continue;
    }
    // Dropping before erasing takes the bytes out of the counters and gives the surface a chance
    // to become a spare.
    _drop(it->second);
    it = _slots.erase(it);
  }
  _cheapest = nullptr;
}

void PictureStore::clear() {
  _slots.clear();
  _spares.clear();
  _keptBytes = 0;
  _spareBytes = 0;
  _earlierBytes = 0;
  _earlierCount = 0;
  _pictureCount = 0;
  _cheapest = nullptr;
  _scratch.reset();
  _scratchView.reset();
  // A failure after this is logged again.
  _failuresReported.clear();
}

// Painting time saved per byte held, weighted by how often the node is needed. An unmeasured
// 100x100 picture of 40000 bytes is estimated at 20 + 10000 * 0.004 = 60 microseconds; with 3
// needs it scores 60 * 4 / 40000 = 0.006. The + 1 lets cost still rank pictures that have no needs
// yet.
double PictureStore::_score(const Slot& slot, size_t bytes) const {
  double pixels = static_cast<double>(bytes) / kBytesPerPixel;
  double cost = slot.paintMicros >= 0 ? slot.paintMicros
                                      : kEstimatedFixedMicros + pixels * kEstimatedMicrosPerPixel;
  return cost * (slot.needs + 1) / static_cast<double>(std::max<size_t>(bytes, 1));
}

// Gives up spares first, then earlier looks, then current pictures that score lower than the
// candidate. A false result can come after some of these have already gone.
bool PictureStore::_makeRoom(Slot& candidate, size_t bytes) {
  if (bytes > _budget) return false;
  // The spares may keep what the rest leaves free. With a budget of 100, 60 in use and 20 wanted,
  // that is 20; the inner min stops the unsigned subtraction from wrapping when the rest alone
  // exceeds the budget.
  if (_keptBytes + _earlierBytes + _spareBytes + bytes > _budget)
    _dropSpares(_budget - std::min(_budget, _keptBytes + _earlierBytes + bytes));
  if (_keptBytes + _earlierBytes + _spareBytes + bytes > _budget)
    _dropEarlierLooks(_budget - std::min(_budget, _keptBytes + _spareBytes + bytes));
  if (_keptBytes + _earlierBytes + _spareBytes + bytes <= _budget) return true;
  // Full: only pictures that pay off less make way.
  const double wanted = _score(candidate, bytes);
  while (_keptBytes + _earlierBytes + _spareBytes + bytes > _budget) {
    // Null means not known. The scan visits every slot, so its result is remembered across calls
    // until pictures come or go.
    if (!_cheapest) {
      double lowestScore = 0;
      for (auto& [id, slot] : _slots) {
        if (!slot.picture || &slot == &candidate) continue;
        double s = _score(slot, slot.pictureBytes);
        if (!_cheapest || s < lowestScore) _cheapest = &slot, lowestScore = s;
      }
    }
    // On equal scores the kept picture stays, so that two equal nodes do not push each other out
    // in turn.
    if (!_cheapest || _score(*_cheapest, _cheapest->pictureBytes) >= wanted) return false;
    _drop(*_cheapest);
    _cheapest = nullptr;
  }
  return true;
}

void PictureStore::_drop(Slot& slot) {
  _dropEarlier(slot);
  slot.valid = false;
  if (!slot.picture) return;
  // The bytes must leave _keptBytes before _recycle runs, because it adds up all groups to see
  // whether a spare still fits.
  _keptBytes -= slot.pictureBytes;
  --_pictureCount;
  slot.pictureBytes = 0;
  if (_cheapest == &slot) _cheapest = nullptr;
  _recycle(std::move(slot.picture));
}

// These surfaces are freed outright and do not become spares.
void PictureStore::_dropEarlier(Slot& slot) {
  for (EarlierLook& look : slot.earlier) {
    _earlierBytes -= look.bytes;
    --_earlierCount;
  }
  slot.earlier.clear();
}

// Works through whole nodes, so it may free more than `wanted` asks for.
void PictureStore::_dropEarlierLooks(size_t wanted) {
  for (auto it = _slots.begin(); it != _slots.end() && _earlierBytes > wanted; ++it) _dropEarlier(it->second);
}

// Hands out a blank surface, a spare of exactly this size if there is one. Its bytes are in no
// group afterwards; the caller counts them if it keeps the surface. `otherwise` is the log's
// wording for what happens on failure, which returns null.
CairoSurfacePtr PictureStore::_surface(int width, int height, const char* otherwise) {
  auto it = _spares.find(sizeKey(width, height));
  if (it != _spares.end() && !it->second.empty()) {
    CairoSurfacePtr surface = std::move(it->second.back());
    it->second.pop_back();
    size_t bytes = bytesOf(surface.get());
    _spareBytes -= bytes;
    cairo_surface_flush(surface.get());
    std::memset(cairo_image_surface_get_data(surface.get()), 0, bytes);
    cairo_surface_mark_dirty(surface.get());
    return surface;
  }
  CairoSurfacePtr surface(_factory ? _factory(width, height)
                                   : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  // Cairo reports a failed creation through a surface in an error state, not through null, so the
  // status has to be asked for.
  cairo_status_t status = surface ? cairo_surface_status(surface.get()) : CAIRO_STATUS_NO_MEMORY;
  if (status != CAIRO_STATUS_SUCCESS || !cairo_image_surface_get_data(surface.get())) {
    _reportFailure(width, height, status, otherwise);
    return nullptr;
  }
  return surface;
}

void PictureStore::_recycle(CairoSurfacePtr surface) {
  if (!surface) return;
  size_t bytes = bytesOf(surface.get());
  // A surface that does not fit is freed on return. Spares may hold a quarter of the budget, so 16
  // MiB of 64 MiB.
  if (_spareBytes + bytes > _budget / kSpareShare || _keptBytes + _earlierBytes + _spareBytes + bytes > _budget) return;
  _spareBytes += bytes;
  _spares[sizeKey(cairo_image_surface_get_width(surface.get()), cairo_image_surface_get_height(surface.get()))]
      .push_back(std::move(surface));
}

void PictureStore::_dropSpares(size_t wanted) {
  for (auto it = _spares.begin(); it != _spares.end() && _spareBytes > wanted;) {
    while (!it->second.empty() && _spareBytes > wanted) {
      _spareBytes -= bytesOf(it->second.back().get());
      it->second.pop_back();
    }
    // Emptied sizes are removed, so the map does not collect every size ever used.
    it = it->second.empty() ? _spares.erase(it) : std::next(it);
  }
}

FramePixels PictureStore::_paintScratch(const cairo_rectangle_int_t& needed, const Paint& paint, Slot& slot,
                                        bool whole) {
  if (geometry::isEmpty(needed)) return {};
  // The view borrows the scratch pixels, so it goes before the scratch surface can be replaced.
  _scratchView.reset();
  int width = _scratch ? cairo_image_surface_get_width(_scratch.get()) : 0;
  int height = _scratch ? cairo_image_surface_get_height(_scratch.get()) : 0;
  if (needed.width > width || needed.height > height) {
    // The old surface is released first, so that both are not held at once. Each side only grows:
    // 100x50 followed by a need of 60x80 gives 100x80.
    _scratch.reset();
    _scratch = _surface(std::max(width, needed.width), std::max(height, needed.height), "left out");
    if (!_scratch) return {};
  }
  // A view of the scratch pixels exactly as large as the needed area.
  cairo_surface_flush(_scratch.get());
  unsigned char* data = cairo_image_surface_get_data(_scratch.get());
  const int stride = cairo_image_surface_get_stride(_scratch.get());
  // Cleared row by row because the scratch surface may be wider than the needed area; the rest
  // keeps its old pixels, outside the view.
  for (int y = 0; y < needed.height; ++y)
    std::memset(data + static_cast<size_t>(y) * static_cast<size_t>(stride), 0,
                static_cast<size_t>(needed.width) * kBytesPerPixel);
  cairo_surface_mark_dirty(_scratch.get());
  _scratchView.reset(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, needed.width, needed.height,
                                                         stride));
  if (cairo_surface_status(_scratchView.get()) != CAIRO_STATUS_SUCCESS) {
    _reportFailure(needed.width, needed.height, cairo_surface_status(_scratchView.get()), "left out");
    _scratchView.reset();
    return {};
  }
  _paintTimed(slot, _scratchView.get(), needed, paint, whole);
  return {_scratchView.get(), needed.x, needed.y};
}

// Times the first whole painting and then every sixteenth. Partial paintings neither count towards
// the sixteen nor change the time.
void PictureStore::_paintTimed(Slot& slot, cairo_surface_t* target, const cairo_rectangle_int_t& area,
                               const Paint& paint, bool whole) {
  // Timed now and then only: reading the thread's clock is a system call.
  const bool timed = whole && (slot.paintMicros < 0 || ++slot.paints % kTimedEvery == 0);
  const double start = timed ? threadMicros() : 0;
  {
    // The context ends with this block, before the flush and the second reading of the clock.
    CairoPtr cr(cairo_create(target));
    paint(cr.get(), area.x, area.y);
  }
  cairo_surface_flush(target);
  if (!timed) return;
  // Smoothed: one slow paint (a page fault, a cold glyph) is no habit.
  const double measured = threadMicros() - start;
  // A time of 40 followed by a measured 80 becomes (40 * 3 + 80) / 4 = 50.
  slot.paintMicros = slot.paintMicros < 0 ? measured : (slot.paintMicros * 3 + measured) / 4;
}

// The kind is the `otherwise` text itself, so only the first size that fails for each text is
// logged.
void PictureStore::_reportFailure(int width, int height, cairo_status_t status, const char* otherwise) {
  // Once per store and kind: a screen that cannot get memory would
  // otherwise log every frame.
  if (!_failuresReported.insert(otherwise).second) return;
  log::line("[qen-r] no picture of " + std::to_string(width) + "x" + std::to_string(height) +
            " px could be made (" + cairo_status_to_string(status) + "): " + otherwise);
}

}  // namespace qen
