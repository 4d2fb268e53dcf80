#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/document.h"
#include "core/task.h"

namespace qen {

// Turns a project file on disk (a ".vesk"/".oxel" bundle or a plain
// ".lumoproj" document) into the loaded ProjectDocument, with absolute
// resource paths, current state numbering and consistent slider and state
// values, plus "_project_path" and "_bundle_path".
class ProjectLoader {
 public:
  using Progress = std::function<void(double)>;

  // Progress values (clamped to 0..1) are delivered on the main loop, in order.
  static Task<ProjectDocument> loadForEmulator(std::string path, Progress onProgress);

  static bool isZipBundle(const std::string& path);
  static bool isPlayerProjectFile(const std::string& path);

  // The workspace of a bundle: <dir>/<stem>_workspace, a link to the version
  // (".<stem>_workspace.v/<id>") that was loaded last. Each load's files stay
  // in their version, unchanged, for as long as a process holds it; a bundle
  // whose folder cannot be written goes into the player's cache instead. The
  // loaded document's "_project_path" always names the version itself.
  static std::string workspaceFor(const std::string& bundlePath);

  // Blocks until replaced workspaces have been deleted (they go in the
  // background after a load). Not for the main loop of a running player.
  static void waitForCleanup();

  // Passes run over every loaded document (exposed for tests).
  static void _normalizeResourcePaths(Json& node, const std::string& projectFolder);
  static std::string _normalizeOne(const std::string& value, const std::string& projectFolder);
  static std::string _normalizeOne(const std::string& value, const std::string& projectFolder,
                                   const std::function<bool(const std::string&)>& isRegularFile);
  static void _migrateLegacyElementStates(Json& node);
  static void _migrateElementChildren(Json& element);

  // Largest project document that is read (the setting "max_document_bytes",
  // 64 MiB by default): a larger one is refused before it is read.
  static uint64_t maxDocumentBytes();

  // Deepest nesting of arrays and objects a document may have.
  static constexpr int maxDocumentDepth = 256;
};

}  // namespace qen
