#include "services/project/project_loader.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <forward_list>
#include <future>
#include <unordered_set>
#include <map>
#include <memory>
#include <unordered_map>

#include "core/async_mutex.h"
#include "core/awaitables.h"
#include "core/error.h"
#include "core/glib_ptr.h"
#include "core/main_thread_queue.h"
#include "core/paths.h"
#include "core/scope_exit.h"
#include "core/settings.h"
#include "core/text.h"
#include "emulator/input/slider_helpers.h"
#include "emulator/scene/state_helpers.h"
#include "services/project/bundle_unpacker.h"
#include "services/project/bundle_workspace.h"
#include "services/project/workspace_janitor.h"
#include "services/project/workspace_site.h"

namespace qen {

namespace {

constexpr const char* kResourceFolders[] = {"images", "fonts", "resources", "icons"};

// Loads of one workspace wait for each other; different workspaces run side by side.
std::shared_ptr<AsyncMutex> workspaceLock(const std::string& workspace) {
  static std::map<std::string, std::weak_ptr<AsyncMutex>> locks;
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[workspace];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<AsyncMutex>();
    slot = lock;
  }
  return lock;
}

// Deepest nesting of arrays/objects in a JSON text, strings skipped. Checked
// before decoding so that a hostile document cannot exhaust the stack.
int nestingDepth(std::string_view json) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    else if (c == '}' || c == ']') --depth;
  }
  return deepest;
}

// With a plain space: the message is read in logs and dialogs alike.
std::string readableBytes(uint64_t bytes) {
  return text::replaceAll(takeString(g_format_size_full(bytes, G_FORMAT_SIZE_IEC_UNITS)), "\u00a0", " ");
}

[[noreturn]] void refuseLargeDocument(uint64_t size, uint64_t limit, const std::string& projectFile) {
  throw FormatError("Project document is " + readableBytes(size) + ", larger than the limit of " +
                    readableBytes(limit) + " (max_document_bytes): " + projectFile);
}

// The whole document, refused by its size before a byte of it is read: a
// document is held in memory several times over while it is decoded.
std::string readDocument(const std::string& projectFile, uint64_t limit) {
  paths::UniqueFd fd(::open(projectFile.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0)
    throw FileSystemError(std::string("Cannot read project file: ") + std::strerror(errno), projectFile);
  if (!S_ISREG(st.st_mode)) throw FileSystemError("Cannot read project file: not a regular file", projectFile);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit) refuseLargeDocument(size, limit, projectFile);
  std::string contents;
  contents.resize(static_cast<size_t>(size));
  size_t at = 0;
  while (true) {
    if (at == contents.size()) {
      // A file that grows while it is read is still held to the limit.
      if (contents.size() >= limit + 1) refuseLargeDocument(contents.size(), limit, projectFile);
      contents.resize(std::min<uint64_t>(limit + 1, contents.size() + 65536));
    }
    ssize_t got = ::read(fd.get(), contents.data() + at, contents.size() - at);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError(std::string("Cannot read project file: ") + std::strerror(errno), projectFile);
    }
    if (got == 0) break;
    at += static_cast<size_t>(got);
  }
  if (at > limit) refuseLargeDocument(at, limit, projectFile);
  contents.resize(at);
  return contents;
}

ProjectDocument decodeDocument(const std::string& projectFile) {
  const std::string contents = readDocument(projectFile, ProjectLoader::maxDocumentBytes());
  std::string_view textView(contents);
  if (nestingDepth(textView) > ProjectLoader::maxDocumentDepth)
    throw FormatError("Project document is nested more than " + std::to_string(ProjectLoader::maxDocumentDepth) +
                      " levels deep");
  ProjectDocument document;
  try {
    document = ProjectDocument::parse(textView);
  } catch (const nlohmann::json::exception& e) {
    throw FormatError(std::string("Project document is not valid JSON: ") + e.what());
  }
  if (!document.is_object()) throw TypeError("Project document is not a JSON object");
  return document;
}

// "Is there a regular file at this path?" answered from one listing per
// folder: a document holds tens of thousands of texts and every one of them is
// looked up at least twice.
class RegularFileCache {
 public:
  RegularFileCache() = default;
  // Answers for everything below `folder` from `files` (normalised absolute
  // paths) instead of the disk: the folder is still being written.
  RegularFileCache(std::string folder, std::shared_ptr<const std::unordered_set<std::string>> files)
      : _plannedFolder(std::move(folder)), _plannedFiles(std::move(files)) {}

  bool operator()(const std::string& path) {
    std::string absolute = paths::isAbsolute(path) ? path : paths::join(_cwd, path);
    if (_plannedFiles) {
      std::string normalized = paths::normalize(absolute);
      if (normalized == _plannedFolder || paths::isInside(normalized, _plannedFolder))
        return _plannedFiles->contains(normalized);
    }
    // ".." through a symbolic link means something else to the kernel.
    if (text::contains(absolute, "/../") || text::endsWith(absolute, "/..")) return paths::isRegularFile(path);
    absolute = paths::normalize(absolute);
    auto slash = absolute.rfind('/');
    const auto& names = _listing(absolute.substr(0, slash == 0 ? 1 : slash));
    if (!names.contains(absolute.substr(slash + 1))) return false;
    return paths::isRegularFile(absolute);  // listed: confirm the kind (links, races)
  }

 private:
  const std::unordered_set<std::string>& _listing(const std::string& dir) {
    auto it = _folders.find(dir);
    if (it != _folders.end()) return it->second;
    std::unordered_set<std::string> names;
    if (GDir* d = g_dir_open(dir.c_str(), 0, nullptr)) {
      while (const char* name = g_dir_read_name(d)) names.emplace(name);
      g_dir_close(d);
    }
    return _folders.emplace(dir, std::move(names)).first->second;
  }

  std::string _cwd = takeString(g_get_current_dir());
  std::unordered_map<std::string, std::unordered_set<std::string>> _folders;
  std::string _plannedFolder;
  std::shared_ptr<const std::unordered_set<std::string>> _plannedFiles;
};

// Resource-path rewriting of a whole tree. The same text is rewritten the same
// way everywhere, so results are remembered per load (documents repeat values
// such as "0" or "center center" thousands of times). A text that stays as it
// is, by far the most, is remembered by a view of its own bytes in the
// document (left untouched by the walk) rather than by a copy: a document of
// many small elements would otherwise hold nearly as much again while it is
// walked.
class ResourcePathPass {
 public:
  ResourcePathPass(const std::string& projectFolder, RegularFileCache cache)
      : _projectFolder(projectFolder), _cache(std::move(cache)) {}

  void walk(Json& node) {
    if (node.is_object()) {
      for (auto& [key, value] : node.items()) visit(value);
    } else if (node.is_array()) {
      for (auto& value : node) visit(value);
    }
  }

 private:
  void visit(Json& value) {
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      auto it = _seen.find(s);
      if (it == _seen.end()) {
        std::string rewritten = ProjectLoader::_normalizeOne(s, _projectFolder, _isFile);
        if (rewritten == s) {
          it = _seen.emplace(std::string_view(s), nullptr).first;
        } else {
          // `s` itself goes when the value is replaced: the key is a copy.
          const std::string& key = _rewrites.emplace_front(s);
          const std::string& result = _rewrites.emplace_front(std::move(rewritten));
          it = _seen.emplace(std::string_view(key), &result).first;
        }
      }
      if (it->second) value = *it->second;
    } else {
      walk(value);
    }
  }

  const std::string& _projectFolder;
  // Text -> its rewritten form, or null when it stays as it is.
  std::unordered_map<std::string_view, const std::string*> _seen;
  std::forward_list<std::string> _rewrites;
  RegularFileCache _cache;
  std::function<bool(const std::string&)> _isFile = [this](const std::string& p) { return _cache(p); };
};

// Decodes the document and runs the four passes over it.
ProjectDocument decodeAndNormalize(const std::string& projectFile, const std::string& projectFolder,
                                   RegularFileCache files) {
  ProjectDocument document = decodeDocument(projectFile);
  ResourcePathPass(projectFolder, std::move(files)).walk(document);
  ProjectLoader::_migrateLegacyElementStates(document);
  SliderHelpers::normalizeSlidersInProject(document);
  StateHelpers::resetLocalFeedbackStatesInProject(document);
  return document;
}

// Progress as the loader reports it, from whatever thread the step runs on.
using ProgressSink = std::function<void(double)>;

// The same steps as an unpack of `fileEntries` entries, for a load that
// found its version already made.
void reportUnpackSteps(const ProgressSink& progress, size_t fileEntries) {
  progress(0.12);
  progress(0.15);
  for (size_t k = 1; k <= fileEntries; ++k)
    progress(0.15 + 0.65 * static_cast<double>(k) / static_cast<double>(fileEntries));
}

ProjectDocument finishBundleLoad(ProjectDocument document, const std::string& folder, const std::string& file,
                                 const ProgressSink& progress) {
  progress(0.82);
  progress(0.88);
  progress(0.92);
  progress(1.0);
  doc::set(document, "_project_path", folder);
  doc::set(document, "_bundle_path", file);
  return document;
}

// Unpacks a bundle into a staging folder while its project.json is decoded
// and normalised beside the unpack; the staged folder becomes a new version
// of the workspace only when every entry unpacked and the document passed.
// Any failure leaves the workspace as it was. A bundle unchanged since one
// of its versions was made uses that version instead, without writing a file.
ProjectDocument loadBundle(const std::string& file, const ProgressSink& progress) {
  progress(0.02);
  BundleWorkspace workspace(file);
  progress(0.05);
  if (auto reused = workspace.reuse()) {
    reportUnpackSteps(progress, reused->fileEntries());
    const std::string& folder = workspace.folder();
    ProjectDocument document = decodeAndNormalize(paths::join(folder, "project.json"), folder, RegularFileCache());
    return finishBundleLoad(std::move(document), folder, file, progress);
  }
  workspace.beginUnpack();
  const std::string& folder = workspace.folder();
  const std::string& staging = workspace.staging();

  // project.json is unpacked first, then decoded and normalised while the rest
  // unpacks; its file tests are answered from the archive's directory,
  // translated to where the files will be once the version is made.
  const std::string stagedDocument = paths::join(staging, "project.json");
  auto plannedFiles = std::make_shared<std::unordered_set<std::string>>();
  std::future<ProjectDocument> decoding;
  BundleStamp stamp;
  BundleUnpacker::Options options;
  options.onDirectory = [&](size_t, const std::vector<std::string>& targets) {
    for (const auto& target : targets) plannedFiles->insert(folder + target.substr(staging.size()));
    progress(0.12);
    progress(0.15);
  };
  options.onEntry = [&](size_t k, size_t n) {
    progress(0.15 + 0.65 * static_cast<double>(k) / static_cast<double>(n));
  };
  options.firstTarget = stagedDocument;
  options.checkFirstTarget = [&file](uint64_t declaredSize) {
    const uint64_t limit = ProjectLoader::maxDocumentBytes();
    if (declaredSize > limit) refuseLargeDocument(declaredSize, limit, file + " (project.json)");
  };
  options.onFirstWritten = [&] {
    RegularFileCache files(folder, plannedFiles);
    decoding = std::async(std::launch::async, [stagedDocument, folder, files]() mutable {
      return decodeAndNormalize(stagedDocument, folder, std::move(files));
    });
  };
  options.limits = BundleUnpacker::Limits::fromSettings();
  options.stamp = &stamp;
  BundleUnpacker::unpack(file, staging, options);

  if (!decoding.valid()) throw FileSystemError("Project file not found", paths::join(folder, "project.json"));
  ProjectDocument document = decoding.get();
  workspace.commit(stamp);
  return finishBundleLoad(std::move(document), folder, file, progress);
}

ProjectDocument loadPlainFile(const std::string& file, const ProgressSink& progress) {
  progress(0.4);
  const std::string dir = paths::dirname(file);
  if (!paths::isRegularFile(file)) throw FileSystemError("Project file not found", file);
  progress(0.88);
  ProjectDocument document = decodeAndNormalize(file, dir, RegularFileCache());
  progress(0.92);
  progress(1.0);
  doc::set(document, "_project_path", dir);
  doc::set(document, "_bundle_path", file);
  return document;
}

ProjectDocument loadBlocking(const std::string& file, const ProgressSink& progress) {
  ProjectDocument document =
      ProjectLoader::isZipBundle(file) ? loadBundle(file, progress) : loadPlainFile(file, progress);
  // The document is kept for as long as the project is shown: without the
  // room its objects grew into while they were read and normalised.
  doc::compact(document);
  return document;
}

}  // namespace

bool ProjectLoader::isZipBundle(const std::string& path) {
  return text::endsWithIgnoreCase(path, ".vesk") || text::endsWithIgnoreCase(path, ".oxel");
}

bool ProjectLoader::isPlayerProjectFile(const std::string& path) {
  return isZipBundle(path) || text::endsWithIgnoreCase(path, ".lumoproj");
}

std::string ProjectLoader::workspaceFor(const std::string& bundlePath) {
  return WorkspaceSite::besideBundle(bundlePath);
}

uint64_t ProjectLoader::maxDocumentBytes() {
  return static_cast<uint64_t>(settings::integer("max_document_bytes", 64ll << 20, 1, 1ll << 40));
}

void ProjectLoader::waitForCleanup() { WorkspaceJanitor::instance().waitForAll(); }

Task<ProjectDocument> ProjectLoader::loadForEmulator(std::string path, Progress onProgress) {
  const std::string file = paths::absoluteNormalized(path);
  auto relay = MainThreadQueue<double>::create([onProgress](const double& v) {
    if (onProgress) onProgress(std::clamp(v, 0.0, 1.0));
  });
  // Progress stops as soon as this load is over or abandoned.
  ScopeExit stopRelay([relay] { relay->close(); });

  // The workspace stays locked until the worker is really done, even when this
  // load is abandoned meanwhile: the worker's captures die on the main loop
  // only after it has finished.
  std::shared_ptr<AsyncMutex::Hold> hold;
  if (isZipBundle(file)) {
    auto lock = workspaceLock(workspaceFor(file));
    auto held = co_await lock->lock();
    hold = std::shared_ptr<AsyncMutex::Hold>(new AsyncMutex::Hold(std::move(held)),
                                             [lock](AsyncMutex::Hold* h) { delete h; });
  }
  std::weak_ptr<MainThreadQueue<double>> weakRelay = relay;
  auto unpackAndDecode = runOnWorker([file, weakRelay, hold] {
    return loadBlocking(file, [weakRelay](double v) {
      if (auto r = weakRelay.lock()) r->post(v);
    });
  });
  ProjectDocument document = co_await unpackAndDecode;
  relay->drain();  // every step's value before the caller sees the result
  co_return std::move(document);
}

void ProjectLoader::_normalizeResourcePaths(Json& node, const std::string& projectFolder) {
  ResourcePathPass(projectFolder, RegularFileCache()).walk(node);
}

std::string ProjectLoader::_normalizeOne(const std::string& value, const std::string& projectFolder) {
  return _normalizeOne(value, projectFolder, [](const std::string& p) { return paths::isRegularFile(p); });
}

std::string ProjectLoader::_normalizeOne(const std::string& value, const std::string& projectFolder,
                                         const std::function<bool(const std::string&)>& isRegularFile) {
  if (value.empty()) return value;
  const std::string s = text::replaceAll(value, "\\", "/");
  const std::string lower = text::toLower(s);
  for (const char* folder : kResourceFolders) {
    const std::string needle = std::string(folder) + "/";
    size_t at = lower.find(needle);
    if (at == std::string::npos) continue;
    std::string candidate = paths::join(paths::join(projectFolder, folder), s.substr(at + needle.size()));
    if (isRegularFile(candidate)) return paths::normalizeAny(candidate);
  }
  if (paths::isAbsolute(s)) return paths::normalize(s);
  std::string candidate = paths::join(projectFolder, s);
  if (isRegularFile(candidate)) return paths::normalizeAny(candidate);
  if (isRegularFile(s)) return paths::normalizeAny(s);
  return value;
}

void ProjectLoader::_migrateLegacyElementStates(Json& node) {
  if (!node.is_object()) return;
  if (auto* states = doc::member(node, "states"); states && states->is_object()) {
    const Json* current = doc::member(node, "current_state");
    const bool hasCurrent = current && !current->is_null();
    // Without a current state the element shows its first style state, which
    // is only known once the states are renumbered.
    std::string currentText = hasCurrent ? doc::text(*current) : "0";
    if (StateHelpers::hasLegacyStateNumbering(*states)) {
      auto [newCurrent, newStates] = StateHelpers::migrateLegacyStates(std::move(*states), currentText);
      if (!hasCurrent) newCurrent = StateHelpers::firstStyleStateKey(newStates);
      doc::set(node, "current_state", newCurrent);
      doc::set(node, "states", std::move(newStates));
    } else {
      // Unchanged states need no copy; the current state is written all the same.
      if (!hasCurrent) currentText = StateHelpers::firstStyleStateKey(*states);
      doc::set(node, "current_state", currentText);
    }
  }
  if (auto* pages = doc::member(node, "pages"); pages && pages->is_array()) {
    for (auto& page : *pages) {
      _migrateLegacyElementStates(page);
      if (auto* elements = doc::member(page, "elements"); elements && elements->is_array()) {
        for (auto& element : *elements) {
          _migrateLegacyElementStates(element);
          _migrateElementChildren(element);
        }
      }
    }
  }
}

void ProjectLoader::_migrateElementChildren(Json& element) {
  if (!element.is_object()) return;
  if (auto* children = doc::member(element, "children"); children && children->is_array()) {
    for (auto& child : *children) {
      _migrateLegacyElementStates(child);
      _migrateElementChildren(child);
    }
  }
}

}  // namespace qen
