/*
 * Finds font families that would be drawn with another font. run() gathers the families written in
 * the elements' states, resolves them through ProjectFonts, and has substituteFor() compare each
 * with what Fontconfig would pick. The project's fonts must be registered before this runs, or
 * they would count as missing.
 */
#include "services/check/font_check.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <map>

#include "core/font_ptr.h"
#include "emulator/scene/font_family_resolver.h"
#include "emulator/scene/icon_symbol.h"
#include "services/fonts/project_fonts.h"

namespace qen {

namespace {

// The configuration Pango's default font map matches against: the one the
// project's fonts were registered with.
FcConfig* activeConfig() {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  // The cast holds only for a Fontconfig-based map, hence the type test; otherwise the current
  // Fontconfig configuration serves.
  FcConfig* config = PANGO_IS_FC_FONT_MAP(map) ? pango_fc_font_map_get_config(PANGO_FC_FONT_MAP(map)) : nullptr;
  return config ? config : FcConfigGetCurrent();
}

// The first non-empty of the glyph family keys, as written.
std::string writtenIconFamily(const Json& style) {
  // The order is the precedence: font-family counts only when both icon keys are blank.
  for (const char* key : {"icon-font-family", "icon-family", "font-family"}) {
    std::string name = FontFamilyResolver::trimmed(doc::text(doc::member(style, key)));
    if (!name.empty()) return name;
  }
  return "";
}

struct Use {
  CheckPlace first;
  size_t count = 0;
  bool glyphs = false;  // an icon glyph is drawn in it
  std::string family;   // the family it resolves to
};

}  // namespace

std::optional<std::string> FontCheck::substituteFor(const std::string& family) {
  FcPatternPtr pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfig* config = activeConfig();
  // Fontconfig expects both substitutions before a match: first the configured rules, then
  // defaults for what the pattern leaves open.
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  FcPatternPtr match(FcFontMatch(config, pattern.get(), &result));
  // FcFontMatch gives the nearest font, not just an exact one, so a match alone does not show that
  // the family exists; the names are compared below.
  if (!match) return std::string("no font at all");
  const std::string wanted = FontFamilyResolver::key(family);
  FcChar8* name = nullptr;
  std::optional<std::string> first;
  // A font may carry several family names, and one equal name is enough. If none is equal, the
  // first one names the substitute.
  for (int k = 0; FcPatternGetString(match.get(), FC_FAMILY, k, &name) == FcResultMatch; ++k) {
    std::string got = reinterpret_cast<const char*>(name);
    if (FontFamilyResolver::key(got) == wanted) return std::nullopt;
    if (!first) first = got;
  }
  return first.value_or("an unnamed font");
}

void FontCheck::run(const CheckedProject& project, CheckFindings& findings) {
  std::map<std::string, Use> uses;  // by the name as written
  auto note = [&](const std::string& written, const CheckedProject::Element& element, bool glyph) {
    auto family = ProjectFonts::resolveFamily(written);
    if (!family) return;
    // Only the first element that uses a name gives the finding its place; later ones just raise
    // the count. A style with a glyph and no family but font-family is noted twice, as label and
    // as glyph, so its count is 2.
    auto [it, added] = uses.try_emplace(written);
    if (added) {
      it->second.first = project.placeOf(element);
      it->second.family = *family;
    }
    ++it->second.count;
    it->second.glyphs = it->second.glyphs || glyph;
  };
  for (const auto& element : project.elements()) {
    for (const auto& [key, style] : doc::objectOrEmpty(doc::member(*element.object, "states")).items()) {
      if (!style.is_object()) continue;
      std::string label = FontFamilyResolver::trimmed(doc::text(doc::member(style, "font-family")));
      if (!label.empty()) note(label, element, false);
      if (IconSymbol::glyph(style, project.projectFolder())) {
        std::string icon = writtenIconFamily(style);
        if (!icon.empty()) note(icon, element, true);
      }
    }
  }
  // The map is ordered by written name, so findings come in that order and not in the order of the
  // elements.
  for (const auto& [written, use] : uses) {
    auto instead = FontCheck::substituteFor(use.family);
    if (!instead) continue;
    std::string message = "no font \"" + written + "\"";
    if (use.family != written) message += " (\"" + use.family + "\")";
    message += ": drawn with " + *instead + " instead";
    if (use.count > 1) message += " (used " + std::to_string(use.count) + " times)";
    // One glyph use makes the whole entry an error, even if its other uses are plain text.
    if (use.glyphs) {
      findings.error("font-missing", use.first, message + "; icon glyphs in it show as other characters");
    } else {
      findings.warning("font-missing", use.first, message);
    }
  }
}

}  // namespace qen
