#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "core/glib_ptr.h"
#include "core/paths.h"

namespace qen::testing {

// The folder a workspace path links to: the version loaded last, which is
// the "_project_path" of that load. "" when the path is no such link.
inline std::string currentVersionOf(const std::string& workspace) {
  gchar* target = g_file_read_link(workspace.c_str(), nullptr);
  if (!target) return "";
  std::string text = qen::takeString(target);
  return paths::normalize(paths::join(paths::dirname(workspace), text));
}

// What loads must never leave in `dir`: hidden entries other than lock files
// and versions folders, and hidden entries inside versions folders (unpacks
// and deletions that did not end), the latter as "<folder>/<name>".
inline std::vector<std::string> leftoverEntries(const std::string& dir) {
  auto names = [](const std::string& folder) {
    std::vector<std::string> out;
    if (GDir* d = g_dir_open(folder.c_str(), 0, nullptr)) {
      while (const char* name = g_dir_read_name(d)) out.emplace_back(name);
      g_dir_close(d);
    }
    return out;
  };
  std::vector<std::string> out;
  for (const auto& name : names(dir)) {
    if (name[0] != '.' || g_str_has_suffix(name.c_str(), ".lock")) continue;
    if (g_str_has_suffix(name.c_str(), "_workspace.v") && paths::isDirectory(paths::join(dir, name))) {
      for (const auto& inner : names(paths::join(dir, name)))
        if (inner[0] == '.') out.push_back(name + "/" + inner);
      continue;
    }
    out.push_back(name);
  }
  return out;
}

}  // namespace qen::testing
