#pragma once

// What the process writes to its standard error while this object lives,
// readable at any time (the log goes there).

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"

namespace qen::testing {

class StderrLog {
 public:
  StderrLog() {
    qen::log::flush();
    gchar* name = nullptr;
    _fd = g_file_open_tmp("qen-stderr-XXXXXX", &name, nullptr);
    if (name) _path = name;
    g_free(name);
    std::fflush(stderr);
    _saved = ::dup(2);
    if (_fd >= 0) ::dup2(_fd, 2);
  }
  ~StderrLog() {
    qen::log::flush();
    std::fflush(stderr);
    if (_saved >= 0) ::dup2(_saved, 2);
    if (_saved >= 0) ::close(_saved);
    if (_fd >= 0) ::close(_fd);
    if (!_path.empty()) ::unlink(_path.c_str());
  }
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;

  std::string text() const {
    qen::log::flush();
    return written();
  }
  // What reached standard error so far, leaving the log's waiting lines waiting.
  std::string written() const {
    std::fflush(stderr);
    gchar* contents = nullptr;
    gsize length = 0;
    if (_path.empty() || !g_file_get_contents(_path.c_str(), &contents, &length, nullptr)) return {};
    std::string out(contents, length);
    g_free(contents);
    return out;
  }
  // How often `part` occurs so far.
  size_t count(const std::string& part) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) ++n;
    return n;
  }

 private:
  std::string _path;
  int _fd = -1;
  int _saved = -1;
};

// GoogleTest's capture of standard error, with the log's waiting lines
// written where they belong: before the capture starts, and into it.
inline void captureStderr() {
  qen::log::flush();
  ::testing::internal::CaptureStderr();
}
inline std::string capturedStderr() {
  qen::log::flush();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace qen::testing
