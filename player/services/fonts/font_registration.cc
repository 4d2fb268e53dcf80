#include "services/fonts/font_registration.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fcfreetype.h>
#include <glib.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <utility>

#include "core/app_paths.h"
#include "core/awaitables.h"
#include "core/error.h"
#include "core/font_ptr.h"
#include "core/glib_ptr.h"
#include "core/paths.h"
#include "services/fonts/font_cache.h"

namespace qen::font_registration {

namespace {

PangoFcFontMap* defaultFontMap() {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  return PANGO_IS_FC_FONT_MAP(map) ? PANGO_FC_FONT_MAP(map) : nullptr;
}

// The configuration that Pango's default font map matches against.
FcConfig* activeConfig(PangoFcFontMap* map) {
  FcConfig* config = map ? pango_fc_font_map_get_config(map) : nullptr;  // waits for Pango's fontconfig start
  return config ? config : FcConfigGetCurrent();
}

FcFontSet* applicationFontSet(FcConfig* config) {
  FcFontSet* set = FcConfigGetFonts(config, FcSetApplication);
  if (set) return set;
  // fontconfig only creates the application set when the first application
  // font arrives; an empty folder makes it exist without adding a font.
  std::string root = paths::join(app_paths::cacheDir(), "fontconfig-app-root");
  g_mkdir_with_parents(root.c_str(), 0700);
  FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(root.c_str()));
  set = FcConfigGetFonts(config, FcSetApplication);
  if (!set) throw Error("fontconfig has no application font set");
  return set;
}

// fontconfig compares family names without blanks and letter case.
std::string familyKey(const char* name) {
  std::string noBlanks;
  for (const char* c = name; *c; ++c)
    if (*c != ' ') noBlanks += *c;
  return takeString(g_utf8_casefold(noBlanks.c_str(), -1));
}

// Takes `family` away from every face of `set` that has it: faces with no
// other family leave the set, the others keep their remaining names. Faces
// of the set may be shared with fontconfig's cache, hence copies.
void shadowFamily(FcFontSet* set, const std::string& family) {
  if (!set) return;
  const std::string key = familyKey(family.c_str());
  int kept = 0;
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* face = set->fonts[i];
    std::vector<int> matching;
    int total = 0;
    FcChar8* name = nullptr;
    while (FcPatternGetString(face, FC_FAMILY, total, &name) == FcResultMatch) {
      if (familyKey(reinterpret_cast<const char*>(name)) == key) matching.push_back(total);
      ++total;
    }
    if (matching.empty()) {
      set->fonts[kept++] = face;
      continue;
    }
    if (static_cast<int>(matching.size()) == total) {
      FcPatternDestroy(face);
      continue;
    }
    FcPattern* copy = FcPatternDuplicate(face);
    int langs = 0;
    while (FcPatternGetString(copy, FC_FAMILYLANG, langs, &name) == FcResultMatch) ++langs;
    for (auto it = matching.rbegin(); it != matching.rend(); ++it) {
      FcPatternRemove(copy, FC_FAMILY, *it);
      if (langs == total) FcPatternRemove(copy, FC_FAMILYLANG, *it);  // kept parallel to the names
    }
    FcPatternDestroy(face);
    set->fonts[kept++] = copy;
  }
  set->nfont = kept;
}

}  // namespace

std::string cacheFolder() { return font_cache::folder(); }

bool isFont(const Bytes& bytes) {
  if (bytes.empty()) return false;
  FT_Library rawLibrary = nullptr;
  if (FT_Init_FreeType(&rawLibrary) != 0) throw Error("FreeType could not start");
  FtLibraryPtr library(rawLibrary);
  FT_Face rawFace = nullptr;
  if (FT_New_Memory_Face(rawLibrary, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &rawFace) != 0)
    return false;
  FtFacePtr face(rawFace);
  // The same query that registration makes of the stored file.
  FcPatternPtr pattern(FcFreeTypeQueryFace(rawFace, reinterpret_cast<const FcChar8*>("font"), 0, nullptr));
  return pattern != nullptr;
}

void registerFiles(const std::string& family, const std::vector<std::string>& files) {
  // Every file is read before anything is registered: a family arrives whole or not at all.
  std::vector<FcPatternPtr> faces;
  for (const auto& file : files) {
    int count = 0;
    FcPatternPtr face(FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0, nullptr, &count));
    if (!face) throw FileSystemError("not a font that can be read", file);
    FcPatternDel(face.get(), FC_FAMILY);
    FcPatternDel(face.get(), FC_FAMILYLANG);
    FcPatternDel(face.get(), FC_FULLNAME);
    FcPatternDel(face.get(), FC_FULLNAMELANG);
    FcPatternAddString(face.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    faces.push_back(std::move(face));
  }
  if (faces.empty()) return;

  PangoFcFontMap* map = defaultFontMap();
  FcConfig* config = activeConfig(map);
  FcFontSet* appSet = applicationFontSet(config);
  shadowFamily(FcConfigGetFonts(config, FcSetSystem), family);
  shadowFamily(appSet, family);
  for (auto& face : faces) {
    if (!FcFontSetAdd(appSet, face.get())) {
      if (map) pango_fc_font_map_config_changed(map);
      throw Error("fontconfig could not add a face of " + family);
    }
    face.release();  // the set owns the faces it took
  }
  // Without this a font map that has already matched fonts ignores the new faces.
  if (map) pango_fc_font_map_config_changed(map);
}

void forgetFiles(const std::vector<std::string>& files) {
  if (files.empty()) return;
  PangoFcFontMap* map = defaultFontMap();
  FcFontSet* set = FcConfigGetFonts(activeConfig(map), FcSetApplication);
  if (!set) return;
  int kept = 0;
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* face = set->fonts[i];
    FcChar8* file = nullptr;
    bool gone = FcPatternGetString(face, FC_FILE, 0, &file) == FcResultMatch &&
                std::find(files.begin(), files.end(), reinterpret_cast<const char*>(file)) != files.end();
    if (gone) {
      FcPatternDestroy(face);
    } else {
      set->fonts[kept++] = face;
    }
  }
  if (kept == set->nfont) return;
  set->nfont = kept;
  if (map) pango_fc_font_map_config_changed(map);
}

std::vector<FamilyRegistration> storeFamilies(const std::string& folder, const std::vector<FamilyBlocks>& families) {
  std::vector<FamilyRegistration> results;
  results.reserve(families.size());
  for (const auto& [family, blocks] : families) {
    FamilyRegistration& result = results.emplace_back(FamilyRegistration{family, {}, nullptr});
    try {
      // Checked before anything is stored: the cache holds fonts only.
      for (const auto& block : blocks)
        if (!isFont(block)) throw Error("not a font that can be read (" + std::to_string(block.size()) + " bytes)");
      for (const auto& block : blocks) result.files.push_back(font_cache::store(folder, block));
    } catch (...) {
      result.files.clear();
      result.error = std::current_exception();
    }
  }
  return results;
}

void registerStored(std::vector<FamilyRegistration>& stored) {
  for (auto& result : stored) {
    if (result.error) continue;
    try {
      registerFiles(result.family, result.files);
    } catch (...) {
      result.error = std::current_exception();
    }
  }
}

}  // namespace qen::font_registration
