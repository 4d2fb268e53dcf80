/*
 * Turns the path of a project into a JSON document ready to show. ProjectLoader::loadForEmulator
 * takes the workspace's lock when the file is a bundle, then runs loadBlocking on a worker thread
 * and passes its progress back through a main-thread queue. loadBlocking unpacks a bundle into its
 * workspace, or takes a plain project file where it stands, then decodes the JSON and edits the
 * tree in place: resource paths first, then old state layouts, sliders and local feedback states.
 * A failure at any step leaves as an exception to whoever awaits the load.
 */
#include "services/project_loader.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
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
#include "core/text.h"
#include "emulator/slider_helpers.h"
#include "emulator/state_helpers.h"
#include "services/bundle_unpacker.h"

namespace qen {

namespace {

// Tried in this order by _normalizeOne; the first folder that really has the file wins.
constexpr const char* kResourceFolders[] = {"images", "fonts", "resources", "icons"};

// Loads of one workspace wait for each other; different workspaces run side by side.
std::shared_ptr<AsyncMutex> workspaceLock(const std::string& workspace) {
  // Weak pointers, so that a mutex lives only as long as a load holds or awaits it. The map has no
  // lock of its own: call this from one thread only, as loadForEmulator does before it starts its
  // worker.
  static std::map<std::string, std::weak_ptr<AsyncMutex>> locks;
  // Entries of finished loads are dropped here, or the map would grow with every workspace ever
  // opened.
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
  // {"a":[1]} gives 2: the brace raises depth to 1, the bracket to 2. The count is exact only for
  // well-formed text; the parser judges the rest.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // not counted.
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

ProjectDocument decodeDocument(const std::string& projectFile) {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(projectFile.c_str(), &contents, &length, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw FileSystemError("Cannot read project file: " + message, projectFile);
  }
  GCharPtr owned(contents);
  std::string_view textView(contents, length);
  // The limit also bounds the recursion of the passes that walk the tree afterwards, such as
  // ResourcePathPass and _migrateElementChildren.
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

// Resource-path rewriting of a whole tree. The same text is rewritten the same
// way everywhere, so results are remembered per load (documents repeat values
// such as "0" or "center center" thousands of times).
class ResourcePathPass {
 public:
  explicit ResourcePathPass(const std::string& projectFolder) : _projectFolder(projectFolder) {}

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
      // _normalizeOne looks at the disk, so remembering its answer also saves the file checks for
      // repeated text.
      if (it == _seen.end()) it = _seen.emplace(s, ProjectLoader::_normalizeOne(s, _projectFolder)).first;
      // s refers to the string inside value and must not be used after this assignment.
      if (it->second != s) value = it->second;
    } else {
      walk(value);
    }
  }

  // Only a reference: the folder must outlive the pass.
  const std::string& _projectFolder;
  std::unordered_map<std::string, std::string> _seen;
};

// Progress as the loader reports it, from whatever thread the step runs on.
using ProgressSink = std::function<void(double)>;

// Runs on a worker thread. For a bundle the caller must hold the workspace's lock, since the
// workspace is replaced here.
ProjectDocument loadBlocking(const std::string& file, const ProgressSink& progress) {
  const std::string dir = paths::dirname(file);
  std::string projectFile;
  std::string projectFolder;

  if (ProjectLoader::isZipBundle(file)) {
    progress(0.02);
    const std::string workspace = ProjectLoader::workspaceFor(file);
    // Unpack beside the workspace and swap it in only when every entry made it:
    // a corrupt or interrupted bundle never destroys a workspace still shown.
    const std::string stagingTemplate = paths::join(dir, "." + paths::basename(workspace) + ".partial-XXXXXX");
    // g_mkdtemp writes the final name over the X's of this copy. The folder lies beside the
    // workspace because a rename cannot cross file systems.
    std::string staging = stagingTemplate;
    if (!g_mkdtemp(staging.data()))
      throw FileSystemError(std::string("Cannot create folder: ") + g_strerror(errno), stagingTemplate);
    try {
      progress(0.05);
      size_t total = 0;
      // Entries fill the range from 0.15 to 0.80: with 5 of 10 done the value is 0.15 + 0.65 * 0.5
      // = 0.475.
      BundleUnpacker::unpack(
          file, staging,
          [&](size_t n) {
            total = n;
            progress(0.12);
            progress(0.15);
          },
          [&](size_t k, size_t n) { progress(0.15 + 0.65 * static_cast<double>(k) / static_cast<double>(n)); });
      (void)total;
      if (paths::exists(workspace) || g_file_test(workspace.c_str(), G_FILE_TEST_IS_SYMLINK)) {
        std::string old = paths::join(dir, "." + paths::basename(workspace) + ".old-XXXXXX");
        if (!g_mkdtemp(old.data())) throw FileSystemError(std::string("Cannot create folder: ") + g_strerror(errno), old);
        // rename() replaces the empty folder just made.
        if (g_rename(workspace.c_str(), old.c_str()) != 0) {
          // Saved first, as the clean-up call may overwrite errno before the message is made.
          int err = errno;
          g_rmdir(old.c_str());
          throw FileSystemError(std::string("Cannot replace workspace: ") + g_strerror(err), workspace);
        }
        if (g_rename(staging.c_str(), workspace.c_str()) != 0) {
          int err = errno;
          // Puts the previous workspace back, so that a failed swap does not leave the path empty.
          g_rename(old.c_str(), workspace.c_str());
          throw FileSystemError(std::string("Cannot replace workspace: ") + g_strerror(err), workspace);
        }
        // The old files go only once the new workspace stands in their place.
        paths::removeTree(old);
      } else if (g_rename(staging.c_str(), workspace.c_str()) != 0) {
        throw FileSystemError(std::string("Cannot create workspace: ") + g_strerror(errno), workspace);
      }
    } catch (...) {
      // An error while cleaning up is swallowed, so that the caller gets the one that stopped the
      // unpacking.
      try {
        paths::removeTree(staging);
      } catch (...) {
      }
      throw;
    }
    projectFile = paths::join(workspace, "project.json");
    projectFolder = workspace;
    progress(0.82);
  } else {
    progress(0.4);
    projectFile = file;
    projectFolder = dir;
  }

  if (!paths::isRegularFile(projectFile)) throw FileSystemError("Project file not found", projectFile);
  progress(0.88);
  ProjectDocument document = decodeDocument(projectFile);
  progress(0.92);

  ProjectLoader::_normalizeResourcePaths(document, projectFolder);
  ProjectLoader::_migrateLegacyElementStates(document);
  SliderHelpers::normalizeSlidersInProject(document);
  StateHelpers::resetLocalFeedbackStatesInProject(document);
  progress(1.0);

  // Set after the path rewriting, so neither value goes through it, and whatever the file held
  // under these keys is replaced. ProjectFonts::loadProjectFonts resolves relative font entries
  // against _project_path.
  document["_project_path"] = projectFolder;
  document["_bundle_path"] = file;
  return document;
}

}  // namespace

bool ProjectLoader::isZipBundle(const std::string& path) {
  return text::endsWithIgnoreCase(path, ".vesk") || text::endsWithIgnoreCase(path, ".oxel");
}

bool ProjectLoader::isPlayerProjectFile(const std::string& path) {
  return isZipBundle(path) || text::endsWithIgnoreCase(path, ".lumoproj");
}

// Gives both the folder to unpack into and the key of its lock, so the path is made absolute and
// normalized first: two spellings of one path must not get two locks. "/a/show.vesk" gives
// "/a/show_workspace".
std::string ProjectLoader::workspaceFor(const std::string& bundlePath) {
  std::string file = paths::absoluteNormalized(bundlePath);
  return paths::join(paths::dirname(file), paths::stem(file) + "_workspace");
}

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
  // A plain project file is only read, so it needs no lock.
  if (isZipBundle(file)) {
    auto lock = workspaceLock(workspaceFor(file));
    auto held = co_await lock->lock();
    // Shared, so that the worker's function and this coroutine can both keep the hold. The deleter
    // captures the mutex because the map refers to it only weakly, and it has to outlive its hold.
    hold = std::shared_ptr<AsyncMutex::Hold>(new AsyncMutex::Hold(std::move(held)),
                                             [lock](AsyncMutex::Hold* h) { delete h; });
  }
  // Weak, so that the worker does not keep the queue alive; steps reported after the load was
  // abandoned go nowhere.
  std::weak_ptr<MainThreadQueue<double>> weakRelay = relay;
  auto unpackAndDecode = runOnWorker([file, weakRelay, hold] {
    return loadBlocking(file, [weakRelay](double v) {
      if (auto r = weakRelay.lock()) r->post(v);
    });
  });
  ProjectDocument document = co_await unpackAndDecode;
  relay->drain();  // every step's value before the caller sees the result
  co_return document;
}

void ProjectLoader::_normalizeResourcePaths(Json& node, const std::string& projectFolder) {
  ResourcePathPass(projectFolder).walk(node);
}

// With project folder "/w", "C:\proj\Images\bg.png" becomes "C:/proj/Images/bg.png"; "images/" is
// found at 8, the rest from 15 is "bg.png", and the result is "/w/images/bg.png" if that file
// exists.
std::string ProjectLoader::_normalizeOne(const std::string& value, const std::string& projectFolder) {
  if (value.empty()) return value;
  const std::string s = text::replaceAll(value, "\\", "/");
  const std::string lower = text::toLower(s);
  for (const char* folder : kResourceFolders) {
    const std::string needle = std::string(folder) + "/";
    // Matches anywhere, even inside a longer folder name; the file check below decides. The
    // position is used on s, so lowering the case must not shift bytes.
    size_t at = lower.find(needle);
    if (at == std::string::npos) continue;
    std::string candidate = paths::join(paths::join(projectFolder, folder), s.substr(at + needle.size()));
    if (paths::isRegularFile(candidate)) return paths::normalizeAny(candidate);
  }
  // An absolute path is returned normalized even when no file is there.
  if (paths::isAbsolute(s)) return paths::normalize(s);
  std::string candidate = paths::join(projectFolder, s);
  if (paths::isRegularFile(candidate)) return paths::normalizeAny(candidate);
  // A relative path is tried here against the working directory of the process.
  if (paths::isRegularFile(s)) return paths::normalizeAny(s);
  // Ordinary text ends here and keeps its backslashes, as value is returned and not s.
  return value;
}

void ProjectLoader::_migrateLegacyElementStates(Json& node) {
  if (!node.is_object()) return;
  if (auto* states = doc::member(node, "states"); states && states->is_object()) {
    const Json* current = doc::member(node, "current_state");
    // A missing or null current state counts as state "0".
    std::string currentText = (current && !current->is_null()) ? doc::text(*current) : "0";
    auto [newCurrent, newStates] = StateHelpers::migrateLegacyStates(*states, currentText);
    // This may add a key to node and move its members, so states, which points into node, is not
    // used from here on.
    node["current_state"] = newCurrent;
    node["states"] = std::move(newStates);
  }
  if (auto* pages = doc::member(node, "pages"); pages && pages->is_array()) {
    for (auto& page : *pages) {
      _migrateLegacyElementStates(page);
      if (auto* elements = doc::member(page, "elements"); elements && elements->is_array()) {
        for (auto& element : *elements) {
          // This call does not look into "children"; the next one does, at every depth.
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
