#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qen {

// Finds where a JSON object that starts with "{" ends, from text that may
// arrive in pieces: braces inside strings (and escaped quotes) do not count.
// It only counts braces; whether the object is valid JSON is for the decoder.
class ProjectServerJsonScanner {
 public:
  // Scans `text`, which continues what was fed before (the first piece starts
  // with the opening brace). Returns the index in `text` of the brace that
  // closes the object, or none when the object is still open at its end.
  std::optional<std::size_t> feed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (_inString) {
        if (_escaped)
          _escaped = false;
        else if (c == '\\')
          _escaped = true;
        else if (c == '"')
          _inString = false;
      } else if (c == '"') {
        _inString = true;
      } else if (c == '{') {
        ++_depth;
      } else if (c == '}') {
        if (_depth == 1) return i;
        --_depth;
      }
    }
    return std::nullopt;
  }

 private:
  long long _depth = 0;
  bool _inString = false;
  bool _escaped = false;
};

}  // namespace qen
