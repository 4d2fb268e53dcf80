#pragma once

// What every fuzz target shares: a private scratch folder that HOME and the
// XDG folders point into (so settings, preferences and caches never touch
// the user's), file helpers, main-loop helpers and a reproducible way of
// cutting an input into the pieces a socket would deliver.

#include <glib.h>
#include <glib/gstdio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/glib_ptr.h"

namespace qen::fuzz {

inline void removeTree(const std::string& path) {
  GStatBuf st;
  if (g_lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
      while (const char* name = g_dir_read_name(dir)) removeTree(path + "/" + name);
      g_dir_close(dir);
    }
    g_rmdir(path.c_str());
  } else {
    g_unlink(path.c_str());
  }
}

inline std::string& scratchPath() {
  static std::string path;
  return path;
}

// The process's scratch folder (made by isolateProcess).
inline const std::string& scratchFolder() { return scratchPath(); }

// Call first thing in LLVMFuzzerInitialize, before anything reads GLib's
// user folders (they are cached on first use).
inline void isolateProcess() {
  GError* error = nullptr;
  gchar* made = g_dir_make_tmp("qen-fuzz-XXXXXX", &error);
  if (!made) {
    std::fprintf(stderr, "cannot make a scratch folder: %s\n", error ? error->message : "?");
    std::abort();
  }
  scratchPath() = takeString(made);
  const std::string& root = scratchPath();
  for (const char* sub : {"/home", "/data", "/cache", "/config", "/documents"})
    g_mkdir_with_parents((root + sub).c_str(), 0700);
  g_setenv("HOME", (root + "/home").c_str(), TRUE);
  g_setenv("USERPROFILE", (root + "/home").c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", (root + "/data").c_str(), TRUE);
  g_setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), TRUE);
  g_setenv("QEN_R_DOCUMENTS_DIR", (root + "/documents").c_str(), TRUE);
  g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::atexit([] { removeTree(scratchPath()); });
}

// Plain write without syncing (g_file_set_contents syncs, which makes a
// fuzz run wait on the disk).
inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot write " + path);
  bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

// Runs the main loop's ready work (without waiting for timers) until none is
// left or `maxTurns` turns have passed.
inline void runReadyWork(int maxTurns = 10000) {
  for (int i = 0; i < maxTurns && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Cuts `text` into pieces of 1..64 bytes, the sizes drawn from `seed`, the
// way a socket may deliver a stream: the same input always gives the same
// pieces.
inline void forEachPiece(std::string_view text, uint8_t seed,
                         const std::function<bool(const char*, size_t)>& piece) {
  uint32_t state = 0x9E3779B9u ^ seed;
  size_t at = 0;
  while (at < text.size()) {
    state = state * 1664525u + 1013904223u;
    size_t length = seed == 0 ? text.size() - at : 1 + (state >> 24) % 64;
    length = std::min(length, text.size() - at);
    if (!piece(text.data() + at, length)) return;
    at += length;
  }
}

// Stops the process the way a sanitizer would, so that the fuzzer keeps the
// input: a property that must hold did not.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace qen::fuzz
