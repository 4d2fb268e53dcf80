#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/task.h"

namespace qen {

// What a file-open dialog reports for the chosen file.
struct ChosenFile {
  std::string name;  // file name as shown
  std::string path;  // local path, when the platform gives one
};

// The answer of PickProjectFile::pick.
struct PickProjectResult {
  bool cancelled = false;
  std::optional<std::string> path;     // the chosen project file
  std::optional<std::string> message;  // why the choice was refused

  static PickProjectResult ok(std::string path) { return {false, std::move(path), std::nullopt}; }
  static PickProjectResult failed(std::string message) { return {false, std::nullopt, std::move(message)}; }
  static PickProjectResult cancel() { return {true, std::nullopt, std::nullopt}; }
};

// Lets the user choose a project file with the platform's file-open dialog.
class PickProjectFile {
 public:
  // Shows the dialog (filtered to .vesk, .oxel and .lumoproj) and gives the
  // chosen file, or none when it was closed without a choice.
  using Chooser = std::function<Task<std::optional<ChosenFile>>()>;

  // Never fails: an error of the dialog becomes `failed` with its text (and a
  // "[pick]" log line); a file that is no project file becomes `failed` with
  // the rejection text.
  static Task<PickProjectResult> pick(Chooser chooser);

  // The chosen file as a local project path, or none (not a project file name,
  // or no local file: the copy folder "picked_projects" is then prepared).
  static std::optional<std::string> _resolveToLocalPath(const ChosenFile& file);

  // The application's documents folder (the setting "documents_dir" overrides it).
  static std::string documentsDir();
  // The rejection text for a file that is no project file.
  static std::string unsupportedMessage();
};

}  // namespace qen
