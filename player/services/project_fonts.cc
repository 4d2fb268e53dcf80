// Placeholder until font registration lands.
#include "services/project_fonts.h"

namespace qen {
std::optional<std::string> ProjectFonts::resolveFamily(const std::string& name) { return name; }
Task<void> ProjectFonts::ensureBundled() { co_return; }
Task<void> ProjectFonts::finishLoading() { co_return; }
Task<void> ProjectFonts::prepareForProjectLoad() { co_return; }
Task<void> ProjectFonts::loadWorkspace(std::string) { co_return; }
Task<void> ProjectFonts::loadProjectFonts(const ProjectDocument&) { co_return; }
}  // namespace qen
