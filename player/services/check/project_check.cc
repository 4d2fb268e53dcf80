/*
 * Turns a project path into a report: it validates the path, loads the document through the
 * player's own loading steps, then runs the checks in turn over one shared list of findings. A
 * plain project file is loaded where it lies, a zip bundle through a symbolic link in a scratch
 * folder. Failures before the checks begin reach the caller as Unreadable.
 */
#include "services/check/project_check.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "core/paths.h"
#include "core/run_to_end.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/text.h"
#include "services/check/action_check.h"
#include "services/check/check_scratch_folder.h"
#include "services/check/checked_project.h"
#include "services/check/element_check.h"
#include "services/check/font_check.h"
#include "services/check/link_id_check.h"
#include "services/check/picture_check.h"
#include "services/check/reference_check.h"
#include "services/check/stream_check.h"
#include "services/fonts/project_fonts.h"
#include "services/project/project_loader.h"
#include "services/project/project_opening.h"

namespace qen {

namespace {

// The path is taken by value so that the coroutine keeps its own copy across suspensions. The
// bundled fonts are awaited before the project load is started.
Task<ProjectDocument> loadAsThePlayerDoes(std::string path) {
  auto bundled = ProjectFonts::ensureBundled();
  co_await std::move(bundled);
  auto load = ProjectOpening::loadWithFonts(std::move(path), nullptr);
  co_return co_await std::move(load);
}

// The lower bound of 1 meets the probe's need for at least one worker.
unsigned workers() { return static_cast<unsigned>(settings::integer("check_workers", 2, 1, 16)); }

}  // namespace

CheckReport ProjectCheck::run(const std::string& path) {
  // The path must be absolute for the link made below: a relative link target would be resolved
  // against the scratch folder, not the working directory.
  const std::string file = paths::absoluteNormalized(path);
  if (!ProjectLoader::isPlayerProjectFile(file))
    throw Unreadable("not a project file (.vesk, .oxel or .lumoproj): " + path);
  if (!paths::isRegularFile(file)) throw Unreadable("no project file at " + path);
  if (!ProjectLoader::isZipBundle(file)) return checkLoaded(_load(file), path);

  // The bundle is opened through a link in the scratch folder, so that its
  // workspace is made there and goes with it.
  CheckScratchFolder scratch;
  // The link keeps the bundle's file name, ending included, so the loader sees the same name as
  // for the original.
  const std::string link = paths::join(scratch.path(), paths::basename(file));
  if (::symlink(file.c_str(), link.c_str()) != 0)
    throw Unreadable("cannot link the bundle into " + scratch.path() + ": " + std::strerror(errno));
  try {
    // The checks run inside this scope because they read files unpacked in the scratch folder. The
    // report is complete before `scratch` is destroyed on return.
    return checkLoaded(_load(link), path);
  } catch (const Unreadable& e) {
    // A message naming the link would point into a folder that is gone by the time it is read.
    throw Unreadable(text::replaceAll(e.what(), link, file));
  }
}

Json ProjectCheck::_load(const std::string& file) {
  try {
    return runToEnd(loadAsThePlayerDoes(file));
  } catch (const std::exception& e) {
    // Gives load errors the one type that run() catches to put the real path back.
    throw Unreadable(e.what());
  }
}

CheckReport ProjectCheck::checkLoaded(const Json& document, const std::string& shownPath) {
  CheckedProject project(document);
  CheckFindings findings;
  ReferenceCheck::run(project, findings);
  // This check and the LinkID check also return figures, which are kept for the summary.
  PictureCheck::Totals pictures = PictureCheck::run(project, findings, workers());
  FontCheck::run(project, findings);
  ActionCheck::run(project, findings);
  ElementCheck::run(project, findings);
  StreamCheck::run(project, findings);
  LinkIdCheck::Result links = LinkIdCheck::run(project, findings);

  CheckSummary summary;
  summary.pages = project.pages().size();
  summary.elements = project.elements().size();
  summary.pictures = pictures.pictures;
  summary.pictureBytesDecoded = pictures.decodedBytes;
  summary.linkIds = std::move(links.elements);
  summary.pageLinkIds = std::move(links.pages);
  return CheckReport(shownPath, std::move(findings), std::move(summary));
}

}  // namespace qen
