#include "services/project_fonts.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/app_paths.h"
#include "core/awaitables.h"
#include "core/gio_error.h"
#include "core/glib_ptr.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "services/font_registration.h"

namespace qen {

namespace {

struct BundledFont {
  const char* asset;
  const char* family;
};

// The fonts shipped with the player; both Tahoma files are faces of one family.
constexpr BundledFont kBundledFonts[] = {
    {"assets/fonts/TAHOMA.TTF", "Tahoma"},
    {"assets/fonts/TAHOMABD.TTF", "Tahoma"},
    {"assets/fonts/CRESTRON AV.TTF", "Crestron AV"},
    {"assets/fonts/fontawesome.ttf", "FontAwesome"},
    {"assets/fonts/pictonic.ttf", "pictonic"},
    {"assets/fonts/themify.ttf", "themify"},
    {"assets/fonts/dripicons-v2.ttf", "dripicons-v2"},
};

struct BundledAlias {
  const char* alias;
  const char* family;
};

// Spellings of the built-in families that editors write.
constexpr BundledAlias kBundledAliases[] = {
    {"font awesome", "FontAwesome"},
    {"fontawesome 5", "FontAwesome"},
    {"fontawesome5", "FontAwesome"},
    {"fontawesome regular", "FontAwesome"},
    {"fa", "FontAwesome"},
    {"pictonic icons", "pictonic"},
    {"themify icons", "themify"},
    {"dripicons", "dripicons-v2"},
    {"crestron", "Crestron AV"},
    {"crestronav", "Crestron AV"},
    {"tahoma bold", "Tahoma"},
    {"tahomabd", "Tahoma"},
};

// ---------------------------------------------------------------- text

// White space as family names may carry it, Unicode spaces and the BOM included.
bool isWhite(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

void appendUtf8(std::string& out, char32_t c) {
  char buf[6];
  int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
  out.append(buf, static_cast<size_t>(n));
}

std::string utf8Of(const std::u32string& codes, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) appendUtf8(out, codes[i]);
  return out;
}

// Code points trimmed of white space, as UTF-8.
std::string trimmedUtf8(const std::u32string& codes) {
  size_t from = 0, to = codes.size();
  while (from < to && isWhite(codes[from])) ++from;
  while (to > from && isWhite(codes[to - 1])) --to;
  return utf8Of(codes, from, to);
}

// UTF-8 decoded into code points; none when it is not valid UTF-8.
std::optional<std::u32string> codePoints(std::string_view s) {
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::nullopt;
  std::u32string out;
  for (const char* p = s.data(); p < s.data() + s.size(); p = g_utf8_next_char(p)) out += g_utf8_get_char(p);
  return out;
}

std::string trimText(std::string_view s) {
  if (auto codes = codePoints(s)) return trimmedUtf8(*codes);
  return text::trim(s);
}

// Lower case independent of the user's locale, so that keys always match.
std::string lowerKey(std::string_view s) {
  auto codes = codePoints(s);
  if (!codes) return text::toLower(s);
  std::string out;
  for (char32_t c : *codes) appendUtf8(out, g_unichar_tolower(c));
  return out;
}

std::string latin1Text(const unsigned char* data, size_t size) {
  std::u32string codes(data, data + size);
  return trimmedUtf8(codes);
}

// ---------------------------------------------------------------- files

using Bytes = ProjectFonts::Bytes;

Bytes readBytes(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  g_file_get_contents(path.c_str(), &contents, &length, &error);
  throwIfError(error);
  GCharPtr owned(contents);
  auto* begin = reinterpret_cast<const unsigned char*>(contents);
  return Bytes(begin, begin + length);
}

// Reads a file on a worker thread, so that big fonts never stall the UI.
// (What is awaited is a named local throughout this file: g++ 12 destroys
// some temporaries of a co_await expression twice.)
Task<Bytes> readFileBytes(std::string path) {
  auto read = runOnWorker([path]() { return readBytes(path); });
  Bytes bytes = co_await read;
  co_return bytes;
}

// The extension as the last dot of the file name gives it ("" for ".ttf" alone).
std::string lowerExtension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return text::toLower(name.substr(dot));
}

// Regular font files directly in `folder`, in listing order (worker thread).
std::vector<std::string> listFontFiles(const std::string& folder) {
  std::vector<std::string> files;
  if (!paths::isDirectory(folder)) return files;
  GError* error = nullptr;
  GDir* dir = g_dir_open(folder.c_str(), 0, &error);
  throwIfError(error);
  while (const gchar* name = g_dir_read_name(dir)) {
    std::string ext = lowerExtension(name);
    if (ext != ".ttf" && ext != ".otf") continue;
    std::string path = paths::join(folder, name);
    if (paths::isRegularFile(path)) files.push_back(std::move(path));
  }
  g_dir_close(dir);
  return files;
}

// Where a "fonts" entry of the document points; none when no file is there
// (worker thread). A path from another machine falls back to the file of the
// same name directly in the project folder.
std::optional<std::string> locateFontEntry(std::string p, const std::string& projectFolder) {
  if (!projectFolder.empty() && p.find(':') == std::string::npos && !paths::isAbsolute(p)) {
    p = paths::join(projectFolder, p);
  } else if (!projectFolder.empty() && !paths::isRegularFile(p)) {
    auto slash = p.rfind('/');
    p = paths::join(projectFolder, slash == std::string::npos ? p : p.substr(slash + 1));
  }
  if (!paths::isRegularFile(p)) return std::nullopt;
  return p;
}

// ---------------------------------------------------------------- sfnt

uint32_t u16At(const Bytes& b, uint64_t at) { return (uint32_t(b[at]) << 8) | b[at + 1]; }
uint64_t u32At(const Bytes& b, uint64_t at) {
  return (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) | (uint64_t(b[at + 2]) << 8) | b[at + 3];
}

}  // namespace

// ---------------------------------------------------------------- state

struct ProjectFonts::State {
  // Every known spelling (lower case) -> the family it is registered under.
  std::map<std::string, std::string> aliasToCanonical;
  // The built-in families, in table order.
  std::vector<std::string> bundledCanonicals;
  // Fonts read but not yet registered, by family, families in arrival order.
  std::vector<std::pair<std::string, std::vector<Bytes>>> pendingBytes;
  // Families registered with fontconfig and Pango.
  std::set<std::string> flushed;
  bool bundledLoaded = false;

  State() {
    for (const auto& font : kBundledFonts) {
      if (!isBundled(font.family)) bundledCanonicals.emplace_back(font.family);
    }
  }

  bool isBundled(const std::string& family) const {
    return std::find(bundledCanonicals.begin(), bundledCanonicals.end(), family) != bundledCanonicals.end();
  }

  std::vector<Bytes>& pendingFor(const std::string& family) {
    for (auto& [name, blocks] : pendingBytes)
      if (name == family) return blocks;
    return pendingBytes.emplace_back(family, std::vector<Bytes>{}).second;
  }

  std::optional<std::vector<Bytes>> takePending(const std::string& family) {
    for (auto it = pendingBytes.begin(); it != pendingBytes.end(); ++it) {
      if (it->first != family) continue;
      auto blocks = std::move(it->second);
      pendingBytes.erase(it);
      return blocks;
    }
    return std::nullopt;
  }

  void installBundledAliases() {
    for (const auto& row : kBundledAliases) _registerAlias(row.alias, row.family);
    for (const auto& family : bundledCanonicals) _registerAlias(family, family);
  }
};

ProjectFonts::State& ProjectFonts::_state() {
  static State state;
  return state;
}

// ---------------------------------------------------------------- names

std::optional<std::string> ProjectFonts::resolveFamily(const std::string& name) {
  std::string trimmed = trimText(name);
  if (trimmed.empty()) return std::nullopt;
  const auto& aliases = _state().aliasToCanonical;
  auto it = aliases.find(lowerKey(trimmed));
  return it != aliases.end() ? it->second : trimmed;
}

bool ProjectFonts::_isBundledFamily(const std::string& name) {
  std::string key = lowerKey(trimText(name));
  if (key.empty()) return false;
  for (const auto& family : _state().bundledCanonicals)
    if (lowerKey(family) == key) return true;
  return false;
}

void ProjectFonts::_registerAlias(const std::string& alias, const std::string& family) {
  std::string trimmed = trimText(alias);
  if (trimmed.empty()) return;
  _state().aliasToCanonical[lowerKey(trimmed)] = family;
}

std::optional<std::string> ProjectFonts::_decodeUtf16(const unsigned char* data, size_t size) {
  if (size < 2) return std::nullopt;
  std::u32string codes;
  codes.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2) {
    char32_t unit = (char32_t(data[i]) << 8) | data[i + 1];
    if (unit == 0) continue;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < size) {
      char32_t next = (char32_t(data[i + 2]) << 8) | data[i + 3];
      if (next >= 0xDC00 && next <= 0xDFFF) {
        codes += 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner cannot be written as UTF-8.
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    codes += unit;
  }
  return trimmedUtf8(codes);
}

// Family names from the font's "name" table (sfnt layout, big-endian). Any
// offset that leads outside the file ends the search with what was found.
std::vector<std::string> ProjectFonts::_readFamilyNames(const Bytes& bytes) {
  std::vector<std::string> names;
  const uint64_t size = bytes.size();
  if (size < 12) return names;

  const uint32_t numTables = u16At(bytes, 4);
  std::optional<std::pair<uint64_t, uint64_t>> nameTable;  // offset, length
  for (uint32_t i = 0; i < numTables; ++i) {
    const uint64_t record = 12 + 16 * uint64_t(i);
    if (record + 16 > size) break;
    if (std::memcmp(bytes.data() + record, "name", 4) == 0) {
      nameTable.emplace(u32At(bytes, record + 8), u32At(bytes, record + 12));
      break;
    }
  }
  if (!nameTable) return names;
  const auto [offset, length] = *nameTable;
  if (offset + length > size || offset + 6 > size) return names;

  const uint32_t count = u16At(bytes, offset + 2);
  const uint64_t stringStart = offset + u16At(bytes, offset + 4);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t record = offset + 6 + 12 * uint64_t(i);
    if (record + 12 > size) break;
    const uint32_t platformId = u16At(bytes, record);
    const uint32_t nameId = u16At(bytes, record + 6);
    const uint32_t byteLength = u16At(bytes, record + 8);
    const uint32_t stringOffset = u16At(bytes, record + 10);
    // Family, full name, PostScript name, typographic family.
    if (nameId != 1 && nameId != 4 && nameId != 6 && nameId != 16) continue;
    const uint64_t start = stringStart + stringOffset;
    if (start + byteLength > size) continue;
    const unsigned char* data = bytes.data() + start;

    std::optional<std::string> decoded;
    if (platformId == 3 && byteLength % 2 == 0) {
      decoded = _decodeUtf16(data, byteLength);
    } else if (platformId == 1) {
      decoded = latin1Text(data, byteLength);
    } else {
      continue;  // Unicode platform, odd UTF-16 lengths and unknown platforms
    }
    if (!decoded) continue;
    std::string name = trimText(*decoded);
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// ---------------------------------------------------------------- loading

Task<void> ProjectFonts::ensureBundled() {
  State& s = _state();
  if (s.bundledLoaded) co_return;
  s.bundledLoaded = true;  // first, so that a second call while this one runs returns at once
  for (const auto& font : kBundledFonts) {
    const std::string asset = font.asset;
    try {
      Task<Bytes> read = readFileBytes(app_paths::assetPath(asset));
      Bytes bytes = co_await std::move(read);
      Task<void> ingest = _ingestBytes(std::move(bytes), std::string(font.family), true);
      co_await std::move(ingest);
    } catch (const std::exception& e) {
      log::error("[qen-r] bundled font " + asset + ": ", e);
    }
  }
}

Task<void> ProjectFonts::_ingestBytes(Bytes bytes, std::optional<std::string> hintCanonical,
                                      bool fromBundledAssets) {
  State& s = _state();
  std::vector<std::string> names = _readFamilyNames(bytes);
  std::string family = hintCanonical       ? *hintCanonical
                       : !names.empty()    ? names.front()
                                           : "qen_font_" + std::to_string(bytes.size());
  // A project never replaces a built-in family, whatever it calls itself.
  if (!fromBundledAssets &&
      (_isBundledFamily(family) || std::any_of(names.begin(), names.end(), &ProjectFonts::_isBundledFamily)))
    co_return;

  s.pendingFor(family).push_back(std::move(bytes));
  _registerAlias(family, family);
  for (const auto& name : names) _registerAlias(name, family);
  co_return;
}

Task<void> ProjectFonts::prepareForProjectLoad() {
  State& s = _state();
  std::erase_if(s.pendingBytes, [&](const auto& entry) { return !s.isBundled(entry.first); });
  std::erase_if(s.flushed, [&](const std::string& family) { return !s.isBundled(family); });
  std::erase_if(s.aliasToCanonical, [&](const auto& entry) { return !s.isBundled(entry.second); });
  s.installBundledAliases();
  Task<void> bundled = ensureBundled();
  co_await std::move(bundled);
}

Task<void> ProjectFonts::loadWorkspace(std::string projectFolder) {
  if (projectFolder.empty()) co_return;
  const std::string folder = paths::join(projectFolder, "fonts");
  std::vector<std::string> files;
  try {
    auto list = runOnWorker([folder]() { return listFontFiles(folder); });
    files = co_await list;
  } catch (const std::exception& e) {
    log::error("[qen-r] font load failed " + folder + ": ", e);
    co_return;
  }
  for (const auto& path : files) {
    try {
      Task<Bytes> read = readFileBytes(path);
      Bytes bytes = co_await std::move(read);
      Task<void> ingest = _ingestBytes(std::move(bytes));
      co_await std::move(ingest);
    } catch (const std::exception& e) {
      log::error("[qen-r] font load failed " + path + ": ", e);
    }
  }
}

Task<void> ProjectFonts::loadProjectFonts(const ProjectDocument& document) {
  // Everything needed is copied before the first wait.
  const std::string projectFolder = doc::text(doc::member(document, "_project_path"));
  std::vector<std::string> entries;
  for (const auto& entry : doc::arrayOrEmpty(doc::member(document, "fonts"))) {
    std::string p = trimText(doc::text(entry));
    if (!p.empty()) entries.push_back(std::move(p));
  }

  for (const auto& entry : entries) {
    std::string p = entry;
    try {
      auto locate = runOnWorker([entry, projectFolder]() { return locateFontEntry(entry, projectFolder); });
      auto located = co_await locate;
      if (!located) continue;  // a font the project no longer has is nothing to report
      p = *located;
      Task<Bytes> read = readFileBytes(p);
      Bytes bytes = co_await std::move(read);
      Task<void> ingest = _ingestBytes(std::move(bytes));
      co_await std::move(ingest);
    } catch (const std::exception& e) {
      log::error("[qen-r] project font " + p + ": ", e);
    }
  }
}

Task<void> ProjectFonts::finishLoading() {
  Task<void> flush = _flushAllPending();
  co_await std::move(flush);
}

Task<void> ProjectFonts::_flushAllPending() {
  State& s = _state();
  std::vector<std::string> families;
  for (const auto& entry : s.pendingBytes) families.push_back(entry.first);
  for (const auto& family : families) {
    Task<void> flush = _flushFamily(family);
    co_await std::move(flush);
  }
  // Last, so that a built-in spelling always wins over one from a project font.
  s.installBundledAliases();
}

Task<void> ProjectFonts::_flushFamily(std::string family) {
  State& s = _state();
  if (s.flushed.contains(family)) co_return;
  auto blocks = s.takePending(family);
  if (!blocks || blocks->empty()) co_return;
  try {
    Task<std::vector<std::string>> registration = font_registration::registerFamily(family, std::move(*blocks));
    co_await std::move(registration);
    s.flushed.insert(family);
  } catch (const std::exception& e) {
    log::error("[qen-r] FontLoader(" + family + "): ", e);
  }
}

}  // namespace qen
