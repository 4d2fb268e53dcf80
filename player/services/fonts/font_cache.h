#pragma once

// The player's private cache of font files. fontconfig reads fonts only from
// files, so font bytes are kept there under names made of their content; the
// folder is pruned to a size, least recently used files first.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qen::font_cache {

using Bytes = std::vector<unsigned char>;

// The cache folder: setting "font_cache_dir", else "fonts" in the player's
// cache folder.
std::string folder();

// What the folder is pruned to: setting "font_cache_max_bytes".
uint64_t maxBytes();

// Worker thread. The file holding `bytes` in `folder`, written when it is not
// there yet, and marked as used now. Equal bytes share one file, and a file
// once written never changes under a font that uses it.
std::string store(const std::string& folder, const Bytes& bytes);

// Worker thread. Deletes the least recently used files of `folder` until the
// rest totals at most `maxBytes`; files in `keep` stay whatever their size.
// While another process uses the folder nothing is deleted (its fonts may be
// opened at any later time). Returns the deleted files.
std::vector<std::string> prune(const std::string& folder, const std::set<std::string>& keep, uint64_t maxBytes);

}  // namespace qen::font_cache
