#pragma once

#include <glib.h>

#include <string>
#include <string_view>

#include "core/glib_ptr.h"

namespace qen {

// A text as a label can show it: bytes that are not UTF-8 (a file name in a
// Windows code page, say) become the replacement character instead of
// leaving the label empty.
inline std::string displayText(std::string_view text) {
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::string(text);
  return takeString(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

}  // namespace qen
