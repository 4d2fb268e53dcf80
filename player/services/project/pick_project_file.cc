/*
 * Runs the file dialog it is given and turns the outcome into one of three answers: cancelled, a
 * local path, or a refusal with a text. The choice passes through _resolveToLocalPath, and a
 * standard exception on the way is logged and becomes a refusal.
 */
#include "services/project/pick_project_file.h"

#include <glib.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "services/platform/i18n.h"
#include "services/project/project_loader.h"

namespace qen {

std::string PickProjectFile::documentsDir() {
  // The setting wins, then the desktop's documents folder, which GLib may report as null, then
  // Documents in the home folder.
  if (auto configured = settings::text("documents_dir")) return paths::absoluteNormalized(*configured);
  if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); documents && *documents)
    return documents;
  return paths::join(g_get_home_dir(), "Documents");
}

std::string PickProjectFile::unsupportedMessage() { return I18n::tr("pick.unsupported"); }

std::optional<std::string> PickProjectFile::_resolveToLocalPath(const ChosenFile& file) {
  // An empty name passes here, leaving the decision to the path.
  if (!file.name.empty() && !ProjectLoader::isPlayerProjectFile(file.name)) return std::nullopt;
  if (!file.path.empty() && paths::exists(file.path)) return file.path;
  // A platform that hands over content instead of a path would copy it here;
  // the desktop dialog always gives a path, so this ends in the rejection.
  std::string name = file.name.empty() ? "project.vesk" : paths::basename(file.name);
  std::string target = paths::join(paths::join(documentsDir(), "picked_projects"), name);
  g_mkdir_with_parents(paths::dirname(target).c_str(), 0755);
  return std::nullopt;
}

Task<PickProjectResult> PickProjectFile::pick(Chooser chooser) {
  try {
    auto choosing = chooser();
    std::optional<ChosenFile> chosen = co_await std::move(choosing);
    if (!chosen) co_return PickProjectResult::cancel();
    auto local = _resolveToLocalPath(*chosen);
    // The path is tested too, since the shown name may be empty or differ from it.
    if (!local || !ProjectLoader::isPlayerProjectFile(*local)) co_return PickProjectResult::failed(unsupportedMessage());
    co_return PickProjectResult::ok(*local);
  } catch (const std::exception& e) {
    log::error("[pick] ", e);
    co_return PickProjectResult::failed(e.what());
  }
}

}  // namespace qen
