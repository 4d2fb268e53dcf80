#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/task.h"
#include "services/fonts/font_registration.h"

namespace qen {

// Makes the fonts named by a project's texts and icon glyphs available to
// Pango under their canonical family names, and maps the family names an
// editor writes onto the registered families (the table itself is
// FontFamilyResolver's, which the emulator reads). Only files that hold fonts
// are registered. Process-wide, main thread only.
class ProjectFonts {
 public:
  using Bytes = std::vector<unsigned char>;

  // The registered family for a family name written in a project (trimmed;
  // none for a blank name).
  static std::optional<std::string> resolveFamily(const std::string& name);

  static Task<void> ensureBundled();
  static Task<void> finishLoading();
  static Task<void> prepareForProjectLoad();
  static Task<void> loadWorkspace(std::string projectFolder);
  static Task<void> loadProjectFonts(const ProjectDocument& document);

  // The one entry every font file passes through.
  static Task<void> _ingestBytes(Bytes bytes, std::optional<std::string> hintCanonical = std::nullopt,
                                 bool fromBundledAssets = false);
  static std::vector<std::string> _readFamilyNames(const Bytes& bytes);
  static std::optional<std::string> _decodeUtf16(const unsigned char* data, size_t size);
  static bool _isBundledFamily(const std::string& name);
  static void _registerAlias(const std::string& alias, const std::string& family);
  static Task<void> _flushAllPending();
  // Stores and registers the families of `batch` and trims the font cache
  // (one trip to a worker).
  static Task<void> _registerBatch(std::vector<font_registration::FamilyBlocks> batch);
  // Trims the font cache, leaving the files of the built-in and current fonts.
  static Task<void> _pruneCache();

 private:
  struct State;
  // The one process-wide state of the fonts (main thread only).
  static State& _state();
};

}  // namespace qen
