#include "emulator/emulator_image_cache.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "core/awaitables.h"
#include "core/error.h"
#include "core/gio_error.h"
#include "core/glib_ptr.h"
#include "emulator/texture_layout.h"

namespace qen {

namespace {

// The file's last-modified time in nanoseconds; none when no regular file is
// there (or it cannot be looked at, which counts the same).
std::optional<long long> modifiedNs(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// round(c * a / 255) without a division.
inline uint32_t premultiply(uint32_t c, uint32_t a) {
  uint32_t t = c * a + 0x80;
  return ((t >> 8) + t) >> 8;
}

// Copies an 8-bit RGB(A) pixbuf into a new ARGB32 premultiplied image surface.
// Done once per decode, on the worker: drawing then blits the surface as it is.
CairoImage toCairoImage(GdkPixbuf* pixbuf, const std::string& path) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const bool hasAlpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      channels != (hasAlpha ? 4 : 3))
    throw FileSystemError("unsupported pixel layout of decoded image", path);

  CairoImage image = adoptCairoImage(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  cairo_status_t status = cairo_surface_status(image.get());
  if (status != CAIRO_STATUS_SUCCESS)
    throw FileSystemError(std::string("cannot create image surface: ") + cairo_status_to_string(status), path);

  cairo_surface_flush(image.get());
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  const int srcStride = gdk_pixbuf_get_rowstride(pixbuf);
  unsigned char* dst = cairo_image_surface_get_data(image.get());
  const int dstStride = cairo_image_surface_get_stride(image.get());
  for (int y = 0; y < height; ++y) {
    const guchar* in = src + static_cast<size_t>(y) * srcStride;
    auto* out = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * dstStride);
    for (int x = 0; x < width; ++x, in += channels) {
      const uint32_t a = hasAlpha ? in[3] : 255;
      if (a == 255) {
        out[x] = 0xFF000000u | (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | uint32_t(in[2]);
      } else if (a == 0) {
        out[x] = 0;
      } else {
        out[x] = (a << 24) | (premultiply(in[0], a) << 16) | (premultiply(in[1], a) << 8) | premultiply(in[2], a);
      }
    }
  }
  cairo_surface_mark_dirty(image.get());
  return image;
}

// Worker thread: reads and decodes the file (the first frame of an animation),
// turns it upright by its EXIF orientation and converts it for Cairo.
CairoImage decodeFile(const std::string& path) {
  GError* error = nullptr;
  GObjectPtr<GdkPixbuf> decoded(gdk_pixbuf_new_from_file(path.c_str(), &error));
  throwIfError(error);
  if (!decoded) throw FileSystemError("image could not be decoded", path);
  GObjectPtr<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(decoded.get()));
  if (!upright) throw FileSystemError("image could not be oriented", path);
  return toCairoImage(upright.get(), path);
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

Task<CairoImage> EmulatorImageCache::imageForPath(std::string path) {
  std::optional<long long> modified = modifiedNs(path);
  if (!modified) co_return nullptr;

  if (auto it = _entries.find(path); it != _entries.end()) {
    if (it->second.modifiedNs == *modified) {
      _touch(path);
      co_return it->second.image;
    }
    _evict(path);
  }

  ++_decodes;
  auto work = runOnWorker([path] { return decodeFile(path); });
  CairoImage image = co_await work;

  _Entry entry;
  entry.image = image;
  entry.modifiedNs = *modified;  // the time seen before reading: a rewrite during the read is noticed next time
  entry.width = cairo_image_surface_get_width(image.get());
  entry.height = cairo_image_surface_get_height(image.get());
  _put(path, std::move(entry));
  co_return image;
}

CairoImage EmulatorImageCache::imageForPathSync(const std::string& path) {
  auto it = _entries.find(path);
  if (it == _entries.end()) return nullptr;
  std::optional<long long> modified = modifiedNs(path);
  if (!modified || *modified != it->second.modifiedNs) return nullptr;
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
