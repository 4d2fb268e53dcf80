#pragma once

#include <string_view>

namespace qen {

// Whether JSON text nests arrays and objects no deeper than `maxDepth`,
// counted before decoding (tearing down a decoded tree recurses, so outside
// input is checked first). Brackets inside strings do not count.
inline bool jsonNestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace qen
