#pragma once

// Clients for tests of the FTP server: Python's ftplib driven by a list of
// actions (support/ftp_actions.py).

#include <gio/gio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/child_process.h"
#include "support/main_loop.h"
#include "support/raw_connection.h"

namespace qen::testing {

// The tests' source folder, from the data folder the build names (__FILE__
// may be relative under the compiler cache).
inline std::string testsSourceDir() {
  std::string data = QEN_TEST_DATA_DIR;
  return data.substr(0, data.rfind('/'));
}

inline std::string ftpActionsScript() { return testsSourceDir() + "/support/ftp_actions.py"; }

// Deterministic content, the same bytes as ftp_actions.py's payload().
inline std::string ftpPayload(size_t size, int seed) {
  std::string block(4096, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) % 251);
  std::string out;
  while (out.size() < size) out += block;
  out.resize(size);
  return out;
}

// Runs the actions with ftplib; element 0 of the result is the greeting.
inline nlohmann::json runFtpActions(int port, const nlohmann::json& actions, int timeoutMs = 60000) {
  auto result = runProcess({"/usr/bin/python3", ftpActionsScript(), "127.0.0.1", std::to_string(port)}, timeoutMs,
                           actions.dump());
  auto parsed = nlohmann::json::parse(result.out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array())
    throw std::runtime_error("ftp client failed: " + result.out + "\n" + result.err);
  return parsed;
}

// Descriptors of this process open on files below `folder`.
inline int openFilesBelow(const std::string& folder) {
  int count = 0;
  GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr);
  if (!dir) return -1;
  while (const char* name = g_dir_read_name(dir)) {
    std::string link = std::string("/proc/self/fd/") + name;
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, static_cast<size_t>(n));
    if (t.rfind(folder + "/", 0) == 0) ++count;
  }
  g_dir_close(dir);
  return count;
}

}  // namespace qen::testing
