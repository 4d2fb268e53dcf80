#include "services/fonts/project_fonts.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/app_paths.h"
#include "core/async_mutex.h"
#include "core/awaitables.h"
#include "core/error.h"
#include "core/gio_error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/scope_exit.h"
#include "core/settings.h"
#include "core/text.h"
#include "emulator/scene/font_family_resolver.h"
#include "services/fonts/font_cache.h"
#include "services/fonts/font_registration.h"

namespace qen {

namespace {

constexpr long long kDefaultMaxFontFileBytes = 64LL << 20;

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

void appendUtf8(std::string& out, char32_t c) {
  char buf[6];
  int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
  out.append(buf, static_cast<size_t>(n));
}

std::string trimText(std::string_view s) { return FontFamilyResolver::trimmed(s); }

// Latin-1 bytes trimmed of the white space that Latin-1 can hold, as UTF-8.
std::string latin1Text(const unsigned char* data, size_t size) {
  auto white = [](unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; };
  size_t from = 0, to = size;
  while (from < to && white(data[from])) ++from;
  while (to > from && white(data[to - 1])) --to;
  std::string out;
  for (size_t i = from; i < to; ++i) appendUtf8(out, data[i]);
  return out;
}

// ---------------------------------------------------------------- files

using Bytes = ProjectFonts::Bytes;

// The most a font file may hold; a bigger one is refused before it is read.
uint64_t maxFontFileBytes() {
  return static_cast<uint64_t>(settings::integer("max_font_file_bytes", kDefaultMaxFontFileBytes, 1024, 1LL << 30));
}

// The bytes of a regular file of at most `limit` bytes (worker thread).
Bytes readBytes(const std::string& path, uint64_t limit) {
  // Non-blocking, so that a named pipe is turned down instead of waited on.
  int fd = g_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  if (fd < 0) throw FileSystemError(std::string("cannot open: ") + g_strerror(errno), path);
  ScopeExit closeFile([fd] { close(fd); });
  struct stat st;
  if (fstat(fd, &st) != 0) throw FileSystemError(std::string("cannot read: ") + g_strerror(errno), path);
  if (!S_ISREG(st.st_mode)) throw FileSystemError("not a regular file", path);
  const std::string tooBig = "larger than " + std::to_string(limit) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > limit) throw FileSystemError(tooBig, path);

  Bytes bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  unsigned char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileSystemError(std::string("cannot read: ") + g_strerror(errno), path);
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<uint64_t>(n) > limit) throw FileSystemError(tooBig, path);  // it grew
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

// (What is awaited is a named local throughout this file: g++ 12 destroys
// some temporaries of a co_await expression twice.)

// A project's font file, or none when the file holds no font: a project may
// name any file, and only fonts go on to the cache and to fontconfig.
Task<std::optional<Bytes>> readProjectFont(std::string path) {
  auto read = runOnWorker([path, limit = maxFontFileBytes()]() -> std::optional<Bytes> {
    Bytes bytes = readBytes(path, limit);
    if (!font_registration::isFont(bytes)) return std::nullopt;
    return bytes;
  });
  std::optional<Bytes> font = co_await read;
  co_return font;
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

void logNotAFont(const std::string& path) { log::line("[qen-r] not a font, skipped: " + log::outside(path)); }

// ---------------------------------------------------------------- sfnt

uint32_t u16At(const Bytes& b, uint64_t at) { return (uint32_t(b[at]) << 8) | b[at + 1]; }
uint64_t u32At(const Bytes& b, uint64_t at) {
  return (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) | (uint64_t(b[at + 2]) << 8) | b[at + 3];
}

}  // namespace

// ---------------------------------------------------------------- state

// (The spellings of the families are kept by FontFamilyResolver, where the
// emulator reads them.)
struct ProjectFonts::State {
  // The built-in families, in table order.
  std::vector<std::string> bundledCanonicals;
  // Fonts read but not yet registered, by family, families in arrival order.
  std::vector<std::pair<std::string, std::vector<Bytes>>> pendingBytes;
  // Families registered with fontconfig and Pango.
  std::set<std::string> flushed;
  bool bundledLoaded = false;
  // Cache files registered for the built-in families and for the current
  // project: pruning the cache leaves them alone.
  std::set<std::string> bundledFiles;
  std::set<std::string> projectFiles;
  // One registration round at a time, so that a prune never meets a font
  // being stored.
  AsyncMutex flushing;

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
  return FontFamilyResolver::resolve(name);
}

bool ProjectFonts::_isBundledFamily(const std::string& name) {
  std::string key = FontFamilyResolver::key(name);
  if (key.empty()) return false;
  for (const auto& family : _state().bundledCanonicals)
    if (FontFamilyResolver::key(family) == key) return true;
  return false;
}

void ProjectFonts::_registerAlias(const std::string& alias, const std::string& family) {
  FontFamilyResolver::setAlias(alias, family);
}

std::optional<std::string> ProjectFonts::_decodeUtf16(const unsigned char* data, size_t size) {
  if (size < 2) return std::nullopt;
  std::string text;
  text.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2) {
    char32_t unit = (char32_t(data[i]) << 8) | data[i + 1];
    if (unit == 0) continue;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < size) {
      char32_t next = (char32_t(data[i + 2]) << 8) | data[i + 3];
      if (next >= 0xDC00 && next <= 0xDFFF) {
        appendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner cannot be written as UTF-8.
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    appendUtf8(text, unit);
  }
  return trimText(text);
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
  // All files in one trip to a worker: at start-up the main loop is busy
  // with the first frames, and every trip back waits for it.
  std::vector<std::string> paths;
  for (const auto& font : kBundledFonts) paths.push_back(app_paths::assetPath(font.asset));
  auto read = runOnWorker([paths, limit = maxFontFileBytes()]() {
    std::vector<std::pair<Bytes, std::string>> files;  // bytes, or why there are none
    for (const auto& path : paths) {
      try {
        files.emplace_back(readBytes(path, limit), "");
      } catch (const std::exception& e) {
        files.emplace_back(Bytes{}, e.what());
      }
    }
    return files;
  });
  std::vector<std::pair<Bytes, std::string>> files = co_await read;
  for (size_t i = 0; i < files.size() && i < std::size(kBundledFonts); ++i) {
    const BundledFont& font = kBundledFonts[i];
    if (!files[i].second.empty()) {
      log::line(std::string("[qen-r] bundled font ") + font.asset + ": " + files[i].second);
      continue;
    }
    try {
      Task<void> ingest = _ingestBytes(std::move(files[i].first), std::string(font.family), true);
      co_await std::move(ingest);
    } catch (const std::exception& e) {
      log::error(std::string("[qen-r] bundled font ") + font.asset + ": ", e);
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
  FontFamilyResolver::keepOnly([&](const std::string& family) { return s.isBundled(family); });
  s.projectFiles.clear();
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
      Task<std::optional<Bytes>> read = readProjectFont(path);
      std::optional<Bytes> font = co_await std::move(read);
      if (!font) {
        logNotAFont(path);
        continue;
      }
      Task<void> ingest = _ingestBytes(std::move(*font));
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
      Task<std::optional<Bytes>> read = readProjectFont(p);
      std::optional<Bytes> font = co_await std::move(read);
      if (!font) {
        logNotAFont(p);
        continue;
      }
      Task<void> ingest = _ingestBytes(std::move(*font));
      co_await std::move(ingest);
    } catch (const std::exception& e) {
      log::error("[qen-r] project font " + log::outside(p) + ": ", e);
    }
  }
}

Task<void> ProjectFonts::finishLoading() {
  Task<void> flush = _flushAllPending();
  co_await std::move(flush);
}

Task<void> ProjectFonts::_flushAllPending() {
  State& s = _state();
  auto lock = s.flushing.lock();
  AsyncMutex::Hold hold = co_await lock;
  std::vector<font_registration::FamilyBlocks> batch;
  std::vector<std::string> families;
  for (const auto& entry : s.pendingBytes) families.push_back(entry.first);
  for (const auto& family : families) {
    if (s.flushed.contains(family)) continue;
    auto blocks = s.takePending(family);
    if (blocks && !blocks->empty()) batch.push_back({family, std::move(*blocks)});
  }
  if (batch.empty()) {
    s.installBundledAliases();
    Task<void> prune = _pruneCache();
    co_await std::move(prune);
    co_return;
  }
  Task<void> registering = _registerBatch(std::move(batch));
  co_await std::move(registering);
  // Last, so that a built-in spelling always wins over one from a project font.
  s.installBundledAliases();
}

namespace {

// What one trip to a worker did with a batch of families.
struct StoredBatch {
  std::vector<font_registration::FamilyRegistration> families;
  std::vector<std::string> pruned;  // cache files removed
  std::exception_ptr pruneError;
};

}  // namespace

Task<void> ProjectFonts::_registerBatch(std::vector<font_registration::FamilyBlocks> batch) {
  State& s = _state();
  const std::string folder = font_registration::cacheFolder();
  std::vector<std::string> names;
  for (const auto& entry : batch) names.push_back(entry.family);
  std::set<std::string> keep = s.bundledFiles;
  keep.insert(s.projectFiles.begin(), s.projectFiles.end());
  // Stored and the cache trimmed in one trip: at start-up every trip back
  // waits for a busy main loop.
  auto work = runOnWorker([folder, batch = std::move(batch), keep = std::move(keep), limit = font_cache::maxBytes()]() {
    StoredBatch done;
    done.families = font_registration::storeFamilies(folder, batch);
    std::set<std::string> kept = keep;
    for (const auto& family : done.families) kept.insert(family.files.begin(), family.files.end());
    try {
      done.pruned = font_cache::prune(folder, kept, limit);
    } catch (...) {
      done.pruneError = std::current_exception();
    }
    return done;
  });
  StoredBatch done;
  try {
    done = co_await work;
  } catch (const std::exception& e) {
    for (const auto& family : names) log::error("[qen-r] FontLoader(" + log::outside(family) + "): ", e);
    co_return;
  }
  font_registration::registerStored(done.families);
  for (const auto& result : done.families) {
    if (result.error) {
      try {
        std::rethrow_exception(result.error);
      } catch (const std::exception& e) {
        log::error("[qen-r] FontLoader(" + log::outside(result.family) + "): ", e);
      }
      continue;
    }
    s.flushed.insert(result.family);
    (s.isBundled(result.family) ? s.bundledFiles : s.projectFiles).insert(result.files.begin(), result.files.end());
  }
  if (done.pruneError) {
    try {
      std::rethrow_exception(done.pruneError);
    } catch (const std::exception& e) {
      log::error("[qen-r] font cache " + folder + ": ", e);
    }
  }
  // Families of earlier projects may still name these files.
  font_registration::forgetFiles(done.pruned);
}

Task<void> ProjectFonts::_pruneCache() {
  State& s = _state();
  const std::string folder = font_registration::cacheFolder();
  std::set<std::string> keep = s.bundledFiles;
  keep.insert(s.projectFiles.begin(), s.projectFiles.end());
  try {
    auto prune = runOnWorker(
        [folder, keep, limit = font_cache::maxBytes()]() { return font_cache::prune(folder, keep, limit); });
    std::vector<std::string> removed = co_await prune;
    // Families of earlier projects may still name these files.
    font_registration::forgetFiles(removed);
  } catch (const std::exception& e) {
    log::error("[qen-r] font cache " + folder + ": ", e);
  }
}

}  // namespace qen
