/*
 * Collects the picture files that pages and element states name, has each existing one decoded
 * once, and reports failures at the place where the file was first met. The collector's getters
 * hold nothing until collect() has run. Its order list fixes the sequence handed to PictureProbe,
 * whose verdicts are matched back by index. The sets of preloaded files per page then tell which
 * pages a failing file blocks and how much decoded data each page needs against the cache limit.
 */
#include "services/check/picture_check.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/text.h"
#include "emulator/scene/emulator_image_cache.h"
#include "emulator/scene/icon_symbol.h"
#include "emulator/scene/texture_layout.h"
#include "services/check/picture_probe.h"

namespace qen {

namespace {

// Icon values that are meant as picture files: the player draws any other
// value that names no file as a glyph.
bool looksLikePictureFile(const std::string& value) {
  // Asked only about icons that resolved to no file: "lamp.PNG" is then reported as missing, while
  // "lamp" passes as a glyph.
  for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".svg", ".ico"})
    if (text::endsWithIgnoreCase(value, ext)) return true;
  return false;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string mebibytes(uint64_t bytes) {
  // 1572864 bytes give "1.5 MiB". The largest 64-bit count has 14 digits before the point in this
  // unit, so 32 characters are enough.
  char out[32];
  std::snprintf(out, sizeof out, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return out;
}

// Every use of a file, with the first place it was met.
struct Uses {
  CheckPlace first;
  size_t count = 0;
};

// Holds a reference to the project and must not outlive it. Existing files are keyed by resolved
// path and missing ones by the text as written, so different spellings that resolve to one path
// share an entry, while different spellings of a missing file are reported apart.
class PictureCollector {
 public:
  explicit PictureCollector(const CheckedProject& project) : _project(project) {}

  // Pictures each page loads before it is drawn: its background and the
  // pictures of its first-level elements' states (as the image cache's
  // pathsOnPage lists them), by page index.
  const std::vector<std::set<std::string>>& preloaded() const { return _preloaded; }

  // To be called once per collector: a second call would count each use again.
  void collect() {
    // One set per page entry, even where the entry is no page object, so that page.index and
    // element.page can index it directly.
    _preloaded.resize(_project.pages().size());
    for (const auto& page : _project.pages()) {
      if (!page.object) continue;
      const Json* background = doc::member(*page.object, "background_image");
      if (auto path = _reference(background, _project.placeOf(page))) _preloaded[page.index].insert(*path);
    }
    for (const auto& element : _project.elements()) {
      auto& preloaded = _preloaded[element.page];
      for (const auto& [key, style] : doc::objectOrEmpty(doc::member(*element.object, "states")).items()) {
        if (!style.is_object()) continue;
        auto image = _reference(doc::member(style, "image"), _project.placeOf(element));
        // Pictures of nested elements still count as uses, but they are not loaded ahead of the
        // page and so cannot block it.
        if (image && element.topLevel) preloaded.insert(*image);
        auto icon = IconSymbol::rawValue(style);
        if (!icon) continue;
        // Resolving comes before the look at the ending: a value that names a file is a picture
        // whatever it is called, and only an unresolved one can be missing.
        if (auto path = _iconPath(*icon, style)) {
          _use(_existing, *path, _project.placeOf(element));
          if (element.topLevel) preloaded.insert(*path);
        } else if (looksLikePictureFile(*icon)) {
          _use(_missing, *icon, _project.placeOf(element));
        }
      }
    }
  }

  const std::map<std::string, Uses>& existing() const { return _existing; }
  const std::map<std::string, Uses>& missing() const { return _missing; }
  std::vector<std::string> order() const { return _order; }

 private:
  // The file a picture value names, when it exists.
  std::optional<std::string> _reference(const Json* value, const CheckPlace& place) {
    if (!value) return std::nullopt;
    const std::string written = doc::text(*value);
    // A blank value means no picture, so it is neither an existing nor a missing file.
    if (text::trim(written).empty()) return std::nullopt;
    // Projects repeat the same values thousands of times: each is resolved once.
    auto it = _resolved.find(written);
    if (it == _resolved.end())
      it = _resolved.emplace(written, TextureLayout::resolvePath(value, _project.projectFolder())).first;
    // Uses are counted outside the lookup, so a value found in the cache still raises its count. A
    // value that resolved to nothing is cached too and goes to the missing files each time.
    if (it->second)
      _use(_existing, *it->second, place);
    else
      _use(_missing, written, place);
    return it->second;
  }

  // Records no use, unlike _reference: an unresolved icon may be a glyph, and telling the two
  // apart is left to collect().
  std::optional<std::string> _iconPath(const std::string& icon, const Json& style) {
    auto it = _icons.find(icon);
    if (it == _icons.end()) it = _icons.emplace(icon, IconSymbol::imagePath(style, _project.projectFolder())).first;
    return it->second;
  }

  // Only the first use sets the place; later ones just raise the count. The address of the map
  // tells the two tallies apart, so that missing files never enter _order and are never probed.
  void _use(std::map<std::string, Uses>& into, const std::string& key, const CheckPlace& place) {
    auto [it, added] = into.try_emplace(key);
    if (added) {
      it->second.first = place;
      if (&into == &_existing) _order.push_back(key);
    }
    ++it->second.count;
  }

  const CheckedProject& _project;
  std::map<std::string, Uses> _existing;
  std::map<std::string, Uses> _missing;
  std::vector<std::string> _order;  // existing files, in the order first met
  std::vector<std::set<std::string>> _preloaded;
  std::unordered_map<std::string, std::optional<std::string>> _resolved;
  std::unordered_map<std::string, std::optional<std::string>> _icons;
};

// Empty for a single use; three uses give " (used 3 times)".
std::string alsoUsed(const Uses& uses) {
  return uses.count > 1 ? " (used " + std::to_string(uses.count) + " times)" : "";
}

}  // namespace

PictureCheck::Totals PictureCheck::run(const CheckedProject& project, CheckFindings& findings, unsigned workers) {
  PictureCollector collector(project);
  collector.collect();

  for (const auto& [written, uses] : collector.missing()) {
    CheckPlace place = uses.first;
    place.file = written;
    findings.error("picture-missing", place, "no picture file at " + quoted(written) + alsoUsed(uses));
  }

  // Pages that cannot be shown when one of these fails: their pictures load
  // before they are drawn.
  std::unordered_map<std::string, std::vector<std::string>> pagesNeeding;
  // Turns the sets around, from page to files into file to pages. A set holds a path once, so a
  // page is listed once per file however many of its elements use it.
  for (const auto& page : project.pages())
    for (const auto& path : collector.preloaded()[page.index]) pagesNeeding[path].push_back(page.label);

  const std::vector<std::string> files = collector.order();
  const auto verdicts = PictureProbe::probe(files, PictureLimits::fromSettings(), workers);
  Totals totals;
  totals.pictures = files.size();
  std::unordered_map<std::string, size_t> cost;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& verdict = verdicts[i];
    // Paths enter _order in the same step that adds them to _existing, so at() finds each one.
    const Uses& uses = collector.existing().at(files[i]);
    if (verdict.outcome == PictureProbe::Outcome::decoded) {
      totals.decodedBytes += verdict.bytes;
      // Only decoded files get a cost; one that failed adds nothing to the page sums below.
      cost[files[i]] = verdict.bytes;
      continue;
    }
    std::string blocked;
    // Three pages needing the file give "; page A and 2 more cannot be shown". A file used only by
    // nested elements has no entry here, and its message ends without this part.
    if (auto it = pagesNeeding.find(files[i]); it != pagesNeeding.end()) {
      blocked = "; page " + it->second.front();
      if (it->second.size() > 1) blocked += " and " + std::to_string(it->second.size() - 1) + " more";
      blocked += " cannot be shown";
    }
    CheckPlace place = uses.first;
    place.file = project.shownFile(files[i]);
    if (verdict.outcome == PictureProbe::Outcome::tooLarge)
      findings.error("picture-too-large", place, "picture refused: " + verdict.message + alsoUsed(uses) + blocked);
    else
      findings.error("picture-undecodable", place,
                     "picture cannot be decoded: " + project.withShownFiles(verdict.message) + alsoUsed(uses) + blocked);
  }

  // A file used several times on a page is summed once, but a file shared by two pages weighs
  // fully on both, so the page sums can add up to more than totals.decodedBytes.
  for (const auto& page : project.pages()) {
    uint64_t bytes = 0;
    for (const auto& path : collector.preloaded()[page.index])
      if (auto it = cost.find(path); it != cost.end()) bytes += it->second;
    if (bytes > EmulatorImageCache::limitBytes)
      findings.warning("page-pictures-over-cache", project.placeOf(page),
                       "the pictures of this page take " + mebibytes(bytes) + " decoded, more than the image cache's " +
                           mebibytes(EmulatorImageCache::limitBytes) + ": they are held beyond it while it is shown");
  }
  return totals;
}

}  // namespace qen
