#pragma once

#include <string>

namespace qen::app_paths {

// Folder of the running executable ("" when it cannot be resolved).
std::string executableDir();

// The application's data folder: $QEN_R_DATA_DIR when set, else "data" beside
// the executable. Assets live below it ("assets/fonts/...").
std::string dataDir();

// An asset by its relative path, e.g. "assets/fonts/TAHOMA.TTF".
std::string assetPath(const std::string& relative);

// Private cache folder of the player (created on demand).
std::string cacheDir();

}  // namespace qen::app_paths
