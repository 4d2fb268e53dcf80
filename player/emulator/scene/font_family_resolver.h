#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qen {

// Family names as projects write them, mapped onto the families that are
// really registered with the text renderer. The fonts service fills the table
// as it loads fonts; element styles and icons only read it. Main thread only.
class FontFamilyResolver {
 public:
  // The family for a name written in a project: the name trimmed, looked up
  // in any letter case, else the trimmed name itself; none for a blank name.
  static std::optional<std::string> resolve(std::string_view name);

  // Maps `spelling` (trimmed, any letter case) to `family`; a blank spelling
  // is ignored.
  static void setAlias(std::string_view spelling, const std::string& family);

  // Forgets every spelling whose family `keep` turns down.
  static void keepOnly(const std::function<bool(const std::string& family)>& keep);

  // A name trimmed of white space, Unicode spaces and the byte order mark included.
  static std::string trimmed(std::string_view name);

  // The table key of a name: trimmed and in lower case, the same in every locale.
  static std::string key(std::string_view name);
};

}  // namespace qen
