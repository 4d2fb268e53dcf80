#pragma once

// Input as the X server sends it, through xdotool (GUI tests under Xvfb).

#include <glib.h>

#include <string>
#include <vector>

namespace qen::testing {

// Runs `xdotool ARGS…`; true when it ended with status 0.
inline bool xdotool(const std::vector<std::string>& args) {
  std::vector<const gchar*> argv{"xdotool"};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  gint status = -1;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                    nullptr, nullptr, &status, nullptr))
    return false;
  return g_spawn_check_wait_status(status, nullptr);
}

}  // namespace qen::testing
