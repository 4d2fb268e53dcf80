#include "emulator/scene/emulator_image_cache.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "core/awaitables.h"
#include "emulator/scene/texture_layout.h"

namespace qen {

namespace {

// The file's last-modified time in nanoseconds; none when no regular file is
// there (or it cannot be looked at, which counts the same).
std::optional<long long> modifiedNs(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Counts the loads of one preload; the last one to finish wakes the waiting
// coroutine from an idle callback, outside that load's own run.
struct PreloadJoin {
  size_t pending = 0;
  std::exception_ptr firstError;
  TaskRoot* root = nullptr;
  std::coroutine_handle<> waiter;
  guint wake = 0;

  void finishOne() {
    if (--pending == 0 && waiter && !wake) wake = g_idle_add_full(G_PRIORITY_DEFAULT, &PreloadJoin::_wake, this, nullptr);
  }

  static gboolean _wake(gpointer data) {
    auto* self = static_cast<PreloadJoin*>(data);
    self->wake = 0;
    auto waiter = std::exchange(self->waiter, {});
    self->root->resume(waiter);
    return G_SOURCE_REMOVE;
  }
};

class PreloadJoinAwaiter {
 public:
  explicit PreloadJoinAwaiter(PreloadJoin& join) : _join(join) {}
  PreloadJoinAwaiter(const PreloadJoinAwaiter&) = delete;
  PreloadJoinAwaiter& operator=(const PreloadJoinAwaiter&) = delete;
  ~PreloadJoinAwaiter() {
    if (_join.wake) g_source_remove(_join.wake);
    _join.wake = 0;
    _join.waiter = {};
  }
  bool await_ready() const noexcept { return _join.pending == 0; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    _join.root = h.promise().root;
    _join.waiter = h;
  }
  void await_resume() const noexcept {}

 private:
  PreloadJoin& _join;
};

Task<void> preloadOne(EmulatorImageCache& cache, std::string path, PreloadJoin* join) {
  try {
    auto load = cache.imageForPath(std::move(path));
    co_await std::move(load);
  } catch (...) {
    if (!join->firstError) join->firstError = std::current_exception();
  }
  join->finishOne();
}

}  // namespace

EmulatorImageCache& EmulatorImageCache::instance() {
  // Never destroyed: loads may still be running while the process exits.
  static EmulatorImageCache* cache = new EmulatorImageCache();
  return *cache;
}

EmulatorImageCache::EmulatorImageCache() : _limits(PictureLimits::fromSettings()) {}

Task<CairoImage> EmulatorImageCache::imageForPath(std::string path) {
  std::optional<long long> modified = modifiedNs(path);
  if (!modified) co_return nullptr;

  if (auto it = _entries.find(path); it != _entries.end()) {
    if (_isCurrent(it->second, *modified)) {
      _touch(path);
      co_return it->second.image;
    }
    // A picture the shown page needs keeps its place until the new decode
    // replaces it; any other stale one makes room at once.
    if (!isPinned(path)) _evict(path);
  }

  ++_decodes;
  PictureLimits limits = _limits;
  DecodedPicture decoded;
  try {
    auto work = runOnWorker([path, limits] { return PictureDecoder::decode(path, limits); });
    decoded = co_await work;
  } catch (...) {
    // No older version of a picture that failed to load is kept (one that
    // another load has meanwhile stored for the file as it is now stays).
    if (auto it = _entries.find(path); it != _entries.end()) {
      std::optional<long long> now = modifiedNs(path);
      if (!now || !_isCurrent(it->second, *now)) _evict(path);
    }
    throw;
  }

  _Entry entry;
  entry.image = decoded.image;
  entry.modifiedNs = *modified;  // the time seen before reading: a rewrite during the read is noticed next time
  entry.width = cairo_image_surface_get_width(decoded.image.get());
  entry.height = cairo_image_surface_get_height(decoded.image.get());
  entry.vector = decoded.vector;
  entry.declared = decoded.declared;
  entry.rasterSize = limits.vectorBox;
  _put(path, std::move(entry));
  co_return decoded.image;
}

CairoImage EmulatorImageCache::imageForPathSync(const std::string& path) {
  auto it = _entries.find(path);
  if (it == _entries.end()) return nullptr;
  std::optional<long long> modified = modifiedNs(path);
  if (!modified || !_isCurrent(it->second, *modified)) return nullptr;
  _touch(path);
  return it->second.image;
}

std::optional<PixelSize> EmulatorImageCache::sizeForPath(const std::string& path) const {
  auto it = _entries.find(path);
  if (it == _entries.end()) return std::nullopt;
  return PixelSize{it->second.width, it->second.height};
}

Task<void> EmulatorImageCache::preload(std::vector<std::string> paths) {
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (auto& path : paths)
    if (seen.insert(path).second) distinct.push_back(std::move(path));
  if (distinct.empty()) co_return;

  PreloadJoin join;
  join.pending = distinct.size();
  {
    // Declared after `join`: destroying this frame early cancels the loads
    // before the counter they report to goes away.
    TaskScope loads;
    for (auto& path : distinct) loads.spawn(preloadOne(*this, path, &join), "[qen-r] image preload: ");
    PreloadJoinAwaiter allFinished(join);
    co_await allFinished;
  }
  if (join.firstError) std::rethrow_exception(join.firstError);
}

std::vector<std::string> EmulatorImageCache::pathsOnPage(const Json& page, const std::string& projectFolder) {
  std::vector<std::string> paths;
  auto add = [&](const Json* value) {
    if (auto path = TextureLayout::resolvePath(value, projectFolder)) paths.push_back(std::move(*path));
  };
  add(doc::member(page, "background_image"));
  for (const Json& element : doc::arrayOrEmpty(doc::member(page, "elements"))) {
    if (!element.is_object()) continue;
    for (const Json& style : doc::objectOrEmpty(doc::member(element, "states"))) {
      if (!style.is_object()) continue;
      add(doc::member(style, "image"));
      add(doc::member(style, "icon"));
    }
  }
  return paths;
}

void EmulatorImageCache::clear() {
  while (!_order.empty()) {
    std::string oldest = _order.front();
    _evict(oldest);
  }
}

void EmulatorImageCache::setPinned(const void* owner, std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  releasePins(owner);
  for (const auto& path : paths) ++_pinCount[path];
  if (!paths.empty()) _pinsByOwner[owner] = std::move(paths);
}

void EmulatorImageCache::releasePins(const void* owner) {
  auto it = _pinsByOwner.find(owner);
  if (it == _pinsByOwner.end()) return;
  for (const auto& path : it->second)
    if (auto count = _pinCount.find(path); count != _pinCount.end() && --count->second <= 0) _pinCount.erase(count);
  _pinsByOwner.erase(it);
}

bool EmulatorImageCache::isPinned(const std::string& path) const { return _pinCount.contains(path); }

bool EmulatorImageCache::_isCurrent(const _Entry& entry, long long fileModifiedNs) const {
  if (entry.modifiedNs != fileModifiedNs) return false;
  if (!entry.vector || entry.rasterSize == _limits.vectorBox) return true;
  // Made for another raster size: still good unless the current one would
  // give a sharper picture.
  PixelSize wanted = PictureDecoder::vectorTarget(entry.declared, _limits);
  return wanted.width <= entry.width && wanted.height <= entry.height;
}

void EmulatorImageCache::_touch(const std::string& path) {
  auto it = _entries.find(path);
  if (it == _entries.end()) return;
  _order.splice(_order.end(), _order, it->second.position);
}

void EmulatorImageCache::_put(const std::string& path, _Entry entry) {
  // A second load of the same path that finishes later replaces the first.
  if (_entries.count(path)) _evict(path);
  const size_t cost = entry.cost();
  // An image larger than the limit empties the cache (of what is not
  // pinned) and is kept anyway.
  for (auto it = _order.begin(); _bytes + cost > limitBytes && it != _order.end();) {
    const std::string& candidate = *it++;
    if (!isPinned(candidate)) _evict(std::string(candidate));
  }
  _order.push_back(path);
  entry.position = std::prev(_order.end());
  _bytes += cost;
  _entries.emplace(path, std::move(entry));
}

void EmulatorImageCache::_evict(const std::string& path) {
  auto it = _entries.find(path);
  if (it == _entries.end()) return;
  _bytes -= it->second.cost();
  _order.erase(it->second.position);
  _entries.erase(it);  // drops the cache's reference to the image
}

}  // namespace qen
