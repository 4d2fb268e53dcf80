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

// Takes ownership of a g_malloc'ed string and returns it as std::string ("" for null).
inline std::string takeString(gchar* s) {
  GCharPtr owned(s);
  return s ? std::string(s) : std::string();
}

}  // namespace qen
