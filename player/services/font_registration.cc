#include "services/font_registration.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/app_paths.h"
#include "core/awaitables.h"
#include "core/error.h"
#include "core/gio_error.h"
#include "core/glib_ptr.h"
#include "core/paths.h"

namespace qen::font_registration {

namespace {

// The file type only helps someone looking at the cache; fontconfig reads
// the content whatever the name.
const char* extensionFor(const Bytes& b) {
  if (b.size() >= 4) {
    std::string tag(reinterpret_cast<const char*>(b.data()), 4);
    if (tag == "OTTO") return ".otf";
    if (tag == "ttcf") return ".ttc";
    if (tag == "wOFF") return ".woff";
    if (tag == "wOF2") return ".woff2";
  }
  return ".ttf";
}

// Content-addressed, so equal bytes share one file and a file once written
// never changes under a font that uses it.
std::string writeCacheFile(const std::string& folder, const Bytes& bytes) {
  const auto* data = bytes.empty() ? reinterpret_cast<const guchar*>("") : bytes.data();
  std::string digest = takeString(g_compute_checksum_for_data(G_CHECKSUM_MD5, data, bytes.size()));
  std::string path = paths::join(folder, digest + "-" + std::to_string(bytes.size()) + extensionFor(bytes));

  GStatBuf st;
  if (g_stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == bytes.size())
    return path;
  GError* error = nullptr;
  // Written to a temporary file and renamed, so a reader never sees half a font.
  g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(data), static_cast<gssize>(bytes.size()), &error);
  throwIfError(error);
  return path;
}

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

std::string cacheFolder() { return paths::join(app_paths::cacheDir(), "fonts"); }

void registerFiles(const std::string& family, const std::vector<std::string>& files) {
  std::vector<FcPattern*> faces;
  auto dropFaces = [&faces] {
    for (FcPattern* p : faces) FcPatternDestroy(p);
    faces.clear();
  };
  // Every file is read before anything is registered: a family arrives whole or not at all.
  for (const auto& file : files) {
    int count = 0;
    FcPattern* face = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0, nullptr, &count);
    if (!face) {
      dropFaces();
      throw FileSystemError("not a font that can be read", file);
    }
    FcPatternDel(face, FC_FAMILY);
    FcPatternDel(face, FC_FAMILYLANG);
    FcPatternDel(face, FC_FULLNAME);
    FcPatternDel(face, FC_FULLNAMELANG);
    FcPatternAddString(face, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    faces.push_back(face);
  }
  if (faces.empty()) return;

  PangoFcFontMap* map = defaultFontMap();
  FcConfig* config = activeConfig(map);
  FcFontSet* appSet;
  try {
    appSet = applicationFontSet(config);
  } catch (...) {
    dropFaces();
    throw;
  }
  shadowFamily(FcConfigGetFonts(config, FcSetSystem), family);
  shadowFamily(appSet, family);
  for (size_t i = 0; i < faces.size(); ++i) {
    if (!FcFontSetAdd(appSet, faces[i])) {  // the set owns the faces it took
      for (size_t j = i; j < faces.size(); ++j) FcPatternDestroy(faces[j]);
      faces.clear();
      if (map) pango_fc_font_map_config_changed(map);
      throw Error("fontconfig could not add a face of " + family);
    }
  }
  faces.clear();
  // Without this a font map that has already matched fonts ignores the new faces.
  if (map) pango_fc_font_map_config_changed(map);
}

Task<std::vector<std::string>> registerFamily(std::string family, std::vector<Bytes> blocks) {
  std::string folder = cacheFolder();
  // A named awaiter: g++ 12 destroys lambda temporaries of a co_await expression twice.
  auto write = runOnWorker([folder, blocks = std::move(blocks)]() {
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
      throw FileSystemError(std::string("cannot create the font cache: ") + g_strerror(errno), folder);
    std::vector<std::string> written;
    written.reserve(blocks.size());
    for (const auto& block : blocks) written.push_back(writeCacheFile(folder, block));
    return written;
  });
  std::vector<std::string> files = co_await write;
  registerFiles(family, files);
  co_return files;
}

}  // namespace qen::font_registration
