// Placeholder until the loader lands.
#include "services/project_loader.h"
#include "core/text.h"

namespace qen {
bool ProjectLoader::isZipBundle(const std::string& path) {
  return text::endsWithIgnoreCase(path, ".vesk") || text::endsWithIgnoreCase(path, ".oxel");
}
bool ProjectLoader::isPlayerProjectFile(const std::string& path) {
  return isZipBundle(path) || text::endsWithIgnoreCase(path, ".lumoproj");
}
Task<ProjectDocument> ProjectLoader::loadForEmulator(std::string, Progress) { co_return ProjectDocument::object(); }
}  // namespace qen
