/*
 * Looks for broken page references in three passes: the page entries and their ids, the start
 * page, and the content pages of scrolling elements. The passes hand nothing to one another, so
 * each copes by itself with null page objects and absent ids. The scrolling pass reports
 * references that do not resolve, gathers the others as a graph between canonical page ids, and
 * then searches that graph for circles.
 */
#include "services/check/reference_check.h"

#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "emulator/input/scrolling_element.h"
#include "emulator/live/page_navigator.h"
#include "emulator/scene/page_refs.h"

namespace qen {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

bool isScrolling(const Json& element) { return doc::text(doc::member(element, "type")) == "scrolling"; }

}  // namespace

void ReferenceCheck::run(const CheckedProject& project, CheckFindings& findings) {
  _checkPages(project, findings);
  _checkStartPage(project, findings);
  _checkScrolling(project, findings);
}

void ReferenceCheck::_checkPages(const CheckedProject& project, CheckFindings& findings) {
  if (project.pages().empty()) {
    findings.error("project-without-pages", {}, "the project has no pages: the panel stays black");
    return;
  }
  std::unordered_map<std::string, const CheckedProject::Page*> firstWithId;
  for (const auto& page : project.pages()) {
    if (!page.object) {
      findings.error("page-without-id", project.placeOf(page), "entry " + std::to_string(page.index) +
                                                                   " of \"pages\" is no page object");
      continue;
    }
    if (!page.canonicalId) {
      findings.error("page-without-id", project.placeOf(page),
                     "page " + page.label + " has neither id nor name: it can never be shown");
      continue;
    }
    // The first page with an id stays in the map, so when pages 0, 2 and 5 share one, both 2 and 5
    // are reported against page 0.
    auto [it, added] = firstWithId.try_emplace(*page.canonicalId, &page);
    if (!added)
      findings.warning("duplicate-page-id", project.placeOf(page),
                       "page #" + std::to_string(page.index) + " has the same id as page #" +
                           std::to_string(it->second->index) + ": references to " + quoted(*page.canonicalId) +
                           " reach only the first");
  }
}

void ReferenceCheck::_checkStartPage(const CheckedProject& project, CheckFindings& findings) {
  // _checkPages has already reported this case, and front() below needs at least one page.
  if (project.pages().empty()) return;
  const Json& document = project.document();
  const std::string wanted = doc::text(doc::member(document, "start_page"));
  const Json* start = PageNavigator::namedStartPage(document);
  const auto& first = project.pages().front();
  // `start` is null both when start_page is empty and when it matches nothing; `wanted` tells the
  // two apart. An empty start_page is no error, as the first page then serves.
  if (!wanted.empty() && !start)
    findings.error("start-page-missing", {},
                   "start_page " + quoted(wanted) + " names no page (by its id or name): page " + first.label +
                       " is shown first instead");
  // Can come on top of the error above: start_page names nothing and the first page cannot stand
  // in for it either.
  if (!start && (!first.object || !first.canonicalId))
    findings.error("start-page-missing", project.placeOf(first),
                   "the first page has neither id nor name: the panel shows no start page");
}

void ReferenceCheck::_checkScrolling(const CheckedProject& project, CheckFindings& findings) {
  const Json& document = project.document();
  // Content page of every scrolling element that has one, by its canonical id.
  struct Edge {
    size_t element;
    std::string from;
    std::string to;
  };
  // `edges` has one entry per scrolling element, so that each gets its own finding. `next` folds
  // repeated links between the same two pages into one, which is all the search needs.
  std::vector<Edge> edges;
  std::map<std::string, std::set<std::string>> next;
  for (size_t i = 0; i < project.elements().size(); ++i) {
    const auto& element = project.elements()[i];
    if (!isScrolling(*element.object)) continue;
    const std::string reference = ScrollingElement::settingsOf(*element.object).reference;
    if (reference.empty()) {
      findings.error("page-ref-missing", project.placeOf(element),
                     "scrolling element names no content page (\"SubPage Show\" is empty): it shows nothing");
      continue;
    }
    const Json* page = PageRefs::findSubpageForScrolling(document, reference);
    auto id = page ? PageRefs::canonicalId(*page) : std::nullopt;
    // A page that is found but has no canonical id is treated like one that is not found, as it
    // could not be a node of the graph.
    if (!id) {
      findings.error("page-ref-missing", project.placeOf(element),
                     "scrolling element shows page " + quoted(reference) + ", which does not exist: it shows nothing");
      continue;
    }
    const auto& owner = project.pages()[element.page];
    // Without an id the owning page cannot be a node of the graph either. The reference itself has
    // been checked by now, so only the circle search skips this element.
    if (!owner.canonicalId) continue;
    edges.push_back({i, *owner.canonicalId, *id});
    next[*owner.canonicalId].insert(*id);
  }
  // An edge closes a circle when its content page leads back to its own page.
  auto reaches = [&](const std::string& from, const std::string& target) {
    // `seen` ends the search when it runs into a circle that does not contain the target.
    std::set<std::string> seen{from};
    std::deque<std::string> queue{from};
    while (!queue.empty()) {
      std::string at = queue.front();
      queue.pop_front();
      // Tested before any step is taken, so an element that shows its own page is a circle at
      // once.
      if (at == target) return true;
      // Indexing adds an empty set for a page that shows no other, which changes no answer.
      for (const auto& to : next[at])
        if (seen.insert(to).second) queue.push_back(to);
    }
    return false;
  };
  for (const auto& edge : edges) {
    // If A shows B, B shows C and C shows B, the elements on B and C are reported. The one on A is
    // not, because B never leads back to A.
    if (!reaches(edge.to, edge.from)) continue;
    const auto& element = project.elements()[edge.element];
    std::string how = edge.to == edge.from ? "its own page" : "page " + quoted(edge.to) + ", which leads back to " +
                                                                 quoted(edge.from);
    findings.error("subpage-cycle", project.placeOf(element),
                   "scrolling element shows " + how + ": the content is cut off where it would repeat");
  }
}

}  // namespace qen
