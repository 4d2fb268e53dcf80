#pragma once

// Owning handles for GLib/GObject C objects.

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace qen {

struct GObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference (for borrowed pointers).
template <class T>
GObjectPtr<T> refObject(T* p) {
  return GObjectPtr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

struct GFreeDeleter {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const noexcept {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesUnref {
  void operator()(GBytes* b) const noexcept {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GUriUnref {
  void operator()(GUri* u) const noexcept {
    if (u) g_uri_unref(u);
  }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

// Takes ownership of a g_malloc'ed string and returns it as std::string ("" for null).
inline std::string takeString(gchar* s) {
  GCharPtr owned(s);
  return s ? std::string(s) : std::string();
}

}  // namespace qen

namespace qen {

// A main-loop source (timer or idle) that is removed when its holder goes, so a
// callback given a raw pointer to the holder can never run after it. A callback
// that ends its own source (returns G_SOURCE_REMOVE) calls `release()` first.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : _id(id) {}
  SourceId(SourceId&& other) noexcept : _id(other._id) { other._id = 0; }
  SourceId& operator=(SourceId&& other) noexcept {
    if (this != &other) {
      reset();
      _id = other._id;
      other._id = 0;
    }
    return *this;
  }
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;
  ~SourceId() { reset(); }

  void reset() {
    if (_id) g_source_remove(_id);
    _id = 0;
  }
  void release() { _id = 0; }
  explicit operator bool() const { return _id != 0; }

 private:
  guint _id = 0;
};

}  // namespace qen
