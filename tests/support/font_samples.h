/*
 * Builds small sfnt files byte by byte, patches names into real fonts, and checks which files
 * fontconfig and Pango end up using for a family. Fonts are compared as digests of file contents,
 * so a copy under another path counts as the same font: expected bytes go through one helper,
 * while registered and drawn files are read back from disk and digested likewise. A fixture resets
 * the project fonts before each test and can replay the opening of a project. A separate guard
 * object redirects the font cache through environment variables and undoes this when it is
 * destroyed.
 */
#pragma once

// Font bytes for tests (hand-made sfnt files, real fonts under new names) and
// probes of what fontconfig registered and what Pango draws with.

#include <gtest/gtest.h>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-font.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_paths.h"
#include "core/document.h"
#include "core/glib_ptr.h"
#include "core/paths.h"
#include "services/fonts/font_registration.h"
#include "services/fonts/project_fonts.h"
#include "support/main_loop.h"

namespace qen::font_samples {

using Bytes = ProjectFonts::Bytes;
using qen::testing::runTask;

// ---------------------------------------------------------------- sfnt bytes

inline void put16(Bytes& b, uint32_t v) {
  // Numbers in sfnt files are big-endian: 0x0409 becomes the bytes 04 09. Bits above the low
  // sixteen are dropped.
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
inline void set32(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<unsigned char>(v >> 24);
  b[at + 1] = static_cast<unsigned char>(v >> 16);
  b[at + 2] = static_cast<unsigned char>(v >> 8);
  b[at + 3] = static_cast<unsigned char>(v);
}
inline uint32_t get16(const Bytes& b, size_t at) { return (uint32_t(b[at]) << 8) | b[at + 1]; }

// Works on code units, so a character outside the basic plane comes out as its two surrogates,
// four bytes in all.
inline Bytes utf16be(std::u16string_view s) {
  Bytes out;
  for (char16_t c : s) put16(out, c);
  return out;
}
inline Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct NameRecord {
  uint16_t platform;
  uint16_t nameId;
  Bytes text;
  // With platform 3 these defaults mean Unicode BMP text in US English. Records for another
  // platform usually need both set explicitly.
  uint16_t encoding = 1;
  uint16_t language = 0x409;
};

inline NameRecord win(uint16_t nameId, std::u16string_view s) { return {3, nameId, utf16be(s)}; }

// A "name" table of format 0, strings stored in record order.
inline Bytes nameTable(const std::vector<NameRecord>& records) {
  Bytes table, strings;
  put16(table, 0);
  put16(table, static_cast<uint32_t>(records.size()));
  // Where the strings begin: a header of 6 bytes plus 12 for each record. Four records give 54.
  put16(table, static_cast<uint32_t>(6 + 12 * records.size()));
  for (const auto& r : records) {
    put16(table, r.platform);
    put16(table, r.encoding);
    put16(table, r.language);
    put16(table, r.nameId);
    put16(table, static_cast<uint32_t>(r.text.size()));
    // Offsets count from the start of the string area, so this must be taken before the text is
    // appended; the first record gets 0.
    put16(table, static_cast<uint32_t>(strings.size()));
    strings.insert(strings.end(), r.text.begin(), r.text.end());
  }
  table.insert(table.end(), strings.begin(), strings.end());
  return table;
}

// An sfnt file holding `tables` (tag, contents), records in the order given.
inline Bytes sfnt(const std::vector<std::pair<std::string, Bytes>>& tables) {
  Bytes out;
  // The version number of a font with TrueType outlines. The three search fields after the table
  // count are left at zero.
  put32(out, 0x00010000);
  put16(out, static_cast<uint32_t>(tables.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  // Contents start after the 12-byte header and 16 bytes for each record, which is 44 for two
  // tables. All offsets are worked out here before any contents are written.
  uint32_t offset = static_cast<uint32_t>(12 + 16 * tables.size());
  std::vector<uint32_t> offsets;
  for (const auto& [tag, data] : tables) {
    // Exactly four characters are taken, so a tag must have at least four. The zero after it is
    // the checksum.
    out.insert(out.end(), tag.begin(), tag.begin() + 4);
    put32(out, 0);
    put32(out, offset);
    put32(out, static_cast<uint32_t>(data.size()));
    offsets.push_back(offset);
    // Rounds up to a multiple of four, as the padding in the second loop does; the two must agree
    // or later offsets point to the wrong place. A 54-byte table at 44 puts the next one at 100,
    // while its record still says 54.
    offset += static_cast<uint32_t>((data.size() + 3) & ~size_t(3));
  }
  for (const auto& [tag, data] : tables) {
    out.insert(out.end(), data.begin(), data.end());
    while (out.size() % 4) out.push_back(0);
  }
  return out;
}

// The "head" table is 54 zero bytes, its regular size without any real values, so these files
// serve name reading and not drawing.
inline Bytes fontWithNames(const std::vector<NameRecord>& records) {
  return sfnt({{"head", Bytes(54, 0)}, {"name", nameTable(records)}});
}

// ---------------------------------------------------------------- real fonts

inline Bytes readFile(const std::string& path) {
  gchar* data = nullptr;
  gsize size = 0;
  // An unreadable file and an empty one both give an empty result; callers that care test for
  // that.
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) return {};
  GCharPtr owned(data);
  return Bytes(reinterpret_cast<unsigned char*>(data), reinterpret_cast<unsigned char*>(data) + size);
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  g_mkdir_with_parents(paths::dirname(path).c_str(), 0700);
  // A failed assertion leaves only this function; the calling test goes on unless it checks for
  // fatal failures itself.
  ASSERT_TRUE(g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(bytes.data()),
                                  static_cast<gssize>(bytes.size()), nullptr))
      << path;
}

inline const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/";

inline Bytes systemFont(const std::string& name) {
  Bytes b = readFile(kDejaVu + name);
  // Records a failure without stopping the test, and the caller receives empty bytes.
  if (b.empty()) ADD_FAILURE() << "missing system font " << kDejaVu + name;
  return b;
}

inline Bytes asset(const std::string& name) {
  Bytes b = readFile(app_paths::assetPath("assets/fonts/" + name));
  if (b.empty()) ADD_FAILURE() << "missing asset " << name << " (QEN_R_DATA_DIR = " << app_paths::dataDir() << ")";
  return b;
}

// A real font given new names: a fresh "name" table appended to the file and
// the table record pointed at it (FreeType does not check table checksums).
inline Bytes renamed(Bytes font, const std::u16string& family, const std::u16string& style = u"Regular",
              std::vector<NameRecord> extra = {}) {
  std::u16string postscript;
  for (char16_t c : family)
    if (c != u' ') postscript += c;
  // Name ids 1, 2, 4 and 6 are family, style, full name and PostScript name. Spaces are removed
  // from the family part of the last one only: "Test Sans" gives "TestSans-Regular".
  std::vector<NameRecord> records = {win(1, family), win(2, style), win(4, family + u" " + style),
                                     win(6, postscript + u"-" + style)};
  // Extra records follow the four standard ones; one with the same id is added beside the standard
  // record and does not replace it.
  records.insert(records.end(), extra.begin(), extra.end());
  Bytes table = nameTable(records);
  const uint32_t numTables = get16(font, 4);
  for (uint32_t i = 0; i < numTables; ++i) {
    size_t record = 12 + 16 * i;
    if (std::string(font.begin() + record, font.begin() + record + 4) != "name") continue;
    while (font.size() % 4) font.push_back(0);
    // A table record holds tag, checksum, offset and length, four bytes each, hence +8 and +12.
    // The offset is the file size after padding and before the insertion, exactly where the new
    // table will start. The old names remain in the file, but no record leads to them.
    set32(font, record + 8, static_cast<uint32_t>(font.size()));
    set32(font, record + 12, static_cast<uint32_t>(table.size()));
    font.insert(font.end(), table.begin(), table.end());
    return font;
  }
  ADD_FAILURE() << "font without a name table";
  return font;
}

// The same font with its "name" table hidden under another tag.
inline Bytes withoutNameTable(Bytes font) {
  // Overwriting a tag with another of four bytes moves nothing, so all the offsets in the file
  // stay valid. A font without the table comes back unchanged.
  const uint32_t numTables = get16(font, 4);
  for (uint32_t i = 0; i < numTables; ++i) {
    size_t record = 12 + 16 * i;
    if (std::string(font.begin() + record, font.begin() + record + 4) == "name")
      std::copy_n("zzzz", 4, font.begin() + record);
  }
  return font;
}

// ---------------------------------------------------------------- fontconfig and Pango

inline FcConfig* activeConfig() {
  // Pango may use a configuration of its own instead of the process-wide one; asking its font map
  // first makes the probes look where drawing looks.
  auto* map = PANGO_FC_FONT_MAP(pango_cairo_font_map_get_default());
  FcConfig* config = pango_fc_font_map_get_config(map);
  return config ? config : FcConfigGetCurrent();
}

// Files of the application faces registered under exactly `family`.
inline std::vector<std::string> registeredFiles(const std::string& family) {
  std::vector<std::string> files;
  // The set can be null when no application fonts were added, which the loop condition covers.
  FcFontSet* set = FcConfigGetFonts(activeConfig(), FcSetApplication);
  for (int i = 0; set && i < set->nfont; ++i) {
    FcChar8* name = nullptr;
    bool match = false;
    // A face may carry several family names, for example one for each language, and a match on any
    // of them counts. The comparison is case-sensitive. A file with several matching faces is
    // listed once for each.
    for (int k = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, k, &name) == FcResultMatch; ++k)
      match = match || family == reinterpret_cast<const char*>(name);
    FcChar8* file = nullptr;
    if (match && FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
      files.emplace_back(reinterpret_cast<const char*>(file));
  }
  return files;
}

// Font contents are compared by digest, so that a failure prints briefly.
using Digests = std::vector<std::string>;

inline std::string digest(const Bytes& b) {
  // An empty vector may have a null data pointer, so an empty literal takes its place.
  const auto* data = b.empty() ? reinterpret_cast<const guchar*>("") : b.data();
  return takeString(g_compute_checksum_for_data(G_CHECKSUM_MD5, data, b.size())) + " (" + std::to_string(b.size()) +
         " bytes)";
}

template <class... B>
Digests digestsOf(const B&... blocks) {
  // Keeps the order of the arguments, which matters when the list is compared with the ones below.
  return {digest(blocks)...};
}

inline Digests registeredDigests(const std::string& family) {
  Digests out;
  // Reads the files now, so one deleted since its registration shows up as the digest of empty
  // contents, with "(0 bytes)".
  for (const auto& f : registeredFiles(family)) out.push_back(digest(readFile(f)));
  return out;
}

// One line of text laid out over a white picture of 640 by 96 pixels. Construction only prepares
// the layout; asking for the files needs no painting, and the text is drawn when the pixels are
// requested.
struct Drawing {
  cairo_surface_t* surface;
  cairo_t* cr;
  PangoLayout* layout;

  Drawing(const std::string& family, const std::string& text, PangoWeight weight) {
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 640, 96);
    cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    layout = pango_cairo_create_layout(cr);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, family.c_str());
    pango_font_description_set_weight(desc, weight);
    // An absolute size is in device units, so the text is 40 pixels high whatever the font
    // resolution of the machine.
    pango_font_description_set_absolute_size(desc, 40 * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout, text.c_str(), -1);
  }
  ~Drawing() {
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }

  // The font file of every run of the laid-out text.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    do {
      PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
      // A null run marks the end of a line and has no font. Text that needs a fallback font yields
      // several runs, so the list can hold different files, or the same file more than once.
      if (!run) continue;
      FcPattern* pattern = pango_fc_font_get_pattern(PANGO_FC_FONT(run->item->analysis.font));
      FcChar8* file = nullptr;
      if (pattern && FcPatternGetString(pattern, FC_FILE, 0, &file) == FcResultMatch)
        out.emplace_back(reinterpret_cast<const char*>(file));
    } while (pango_layout_iter_next_run(it));
    pango_layout_iter_free(it);
    return out;
  }

  std::vector<unsigned char> pixels() {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 4, 4);
    pango_cairo_show_layout(cr, layout);
    // Cairo may hold back drawing, so the surface is flushed before its memory is read.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // The stride is the length of a row in bytes, padding included; 96 is the height given in the
    // constructor.
    size_t size = static_cast<size_t>(cairo_image_surface_get_stride(surface)) * 96;
    return std::vector<unsigned char>(data, data + size);
  }
};

// The contents of the files that text in `family` is drawn with.
inline Digests drawnWith(const std::string& family, const std::string& text = "Hamburgefonstiv",
                  PangoWeight weight = PANGO_WEIGHT_NORMAL) {
  // There is one digest for each run, so a single expected digest matches only text drawn as one
  // run from that file.
  Drawing drawing(family, text, weight);
  Digests out;
  for (const auto& f : drawing.files()) out.push_back(digest(readFile(f)));
  return out;
}

// Relies on the white background of the drawing: a byte other than 0xFF means that something was
// painted over it.
inline bool hasInk(const std::vector<unsigned char>& pixels) {
  for (unsigned char c : pixels)
    if (c != 0xFF) return true;
  return false;
}

// A family that cannot be resolved becomes visible text, so a failed comparison prints something
// readable.
inline std::string resolved(const std::string& name) { return ProjectFonts::resolveFamily(name).value_or("<none>"); }

// ---------------------------------------------------------------- fixture

// Every test starts as a freshly opened project would: built-in fonts only.
class FontProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Preparing and finishing with no load in between drops what an earlier test left in the
    // shared font state.
    runTask(ProjectFonts::prepareForProjectLoad());
    runTask(ProjectFonts::finishLoading());
    GError* error = nullptr;
    folder = takeString(g_dir_make_tmp("qen-fonts-XXXXXX", &error));
    ASSERT_EQ(error, nullptr);
  }
  void TearDown() override {
    std::error_code ignored;
    // With an error code the removal does not throw, so a folder already gone does not fail the
    // test.
    std::filesystem::remove_all(folder, ignored);
  }

  // Opens the project in `project` the way the application does.
  void openProject(const std::string& project, const Json& fonts = Json()) {
    // The order matters: reset first, then the workspace folder, then the fonts listed in the
    // document, and finishing last. A null `fonts` leaves the key out of the document altogether,
    // which differs from passing an empty list.
    runTask(ProjectFonts::prepareForProjectLoad());
    Json document = {{"_project_path", project}};
    if (!fonts.is_null()) document["fonts"] = fonts;
    runTask(ProjectFonts::loadWorkspace(project));
    runTask(ProjectFonts::loadProjectFonts(document));
    runTask(ProjectFonts::finishLoading());
  }

  std::string folder;
};

// ---------------------------------------------------------------- a cache of the test's own

// Points the font cache at a fresh folder (and the settings given at values
// of the test's) for the life of the object. Fonts registered from that
// folder are taken out of fontconfig again before it is deleted.
class PrivateFontCache {
 public:
  // Environment variables of settings and their values.
  using Settings = std::vector<std::pair<std::string, std::string>>;

  explicit PrivateFontCache(Settings settings = {})
      : _settings(std::move(settings)) {
    gchar* made = g_dir_make_tmp("qen-font-cache-XXXXXX", nullptr);
    _folder = made ? made : "";
    g_free(made);
    // Added after the caller's settings, so the fresh folder wins even if they name the same
    // variable. Create this object before the code under test reads the variables.
    _settings.emplace_back("QEN_R_FONT_CACHE_DIR", _folder);
    for (const auto& [name, value] : _settings) g_setenv(name.c_str(), value.c_str(), TRUE);
  }
  ~PrivateFontCache() {
    // The variables are removed, not set back to what they held before.
    for (const auto& [name, value] : _settings) g_unsetenv(name.c_str());
    // The list comes from reading the folder, so this must run while the files are still there.
    font_registration::forgetFiles(files());
    std::error_code ignored;
    std::filesystem::remove_all(_folder, ignored);
  }
  PrivateFontCache(const PrivateFontCache&) = delete;
  PrivateFontCache& operator=(const PrivateFontCache&) = delete;

  const std::string& folder() const { return _folder; }

  // The cached font files (the lock file aside), sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ignored;
    // A folder that cannot be read gives an empty list. Names starting with a dot are skipped, and
    // sorting is needed because directory order is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(_folder, ignored))
      if (entry.path().filename().string()[0] != '.') out.push_back(entry.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  uint64_t totalBytes() const {
    uint64_t total = 0;
    // Counts what files() lists, so dot files add nothing. A file that vanishes after the listing
    // makes file_size throw.
    for (const auto& f : files()) total += std::filesystem::file_size(f);
    return total;
  }

  bool holds(const std::string& file) const {
    // Compares whole paths as files() returns them; a bare file name does not match.
    auto all = files();
    return std::find(all.begin(), all.end(), file) != all.end();
  }

 private:
  std::string _folder;
  Settings _settings;
};

}  // namespace qen::font_samples
