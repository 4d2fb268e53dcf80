/*
 * Flattens a project document into a list of pages and a list of elements that refer to each other
 * by index. The constructor lists the pages first, then _walk() goes down the element tree of
 * each, adding up offsets and filling the lookup by id. The records point into the document
 * instead of copying it, so it must not be changed while they are in use.
 */
#include "services/check/checked_project.h"

#include "core/paths.h"
#include "core/text.h"
#include "emulator/scene/page_refs.h"
#include "emulator/scene/state_helpers.h"

namespace qen {

CheckedProject::CheckedProject(const Json& document)
    : _document(document), _projectFolder(doc::text(doc::member(document, "_project_path"))) {
  _canvasWidth = doc::number(doc::member(document, "global_width"), 1920);
  _canvasHeight = doc::number(doc::member(document, "global_height"), 1200);
  size_t index = 0;
  for (const Json& page : doc::arrayOrEmpty(doc::member(document, "pages"))) {
    Page entry;
    entry.index = index;
    // An entry that is no object still takes its slot, which keeps indexes equal to positions in
    // the document: in [a, 5, b] the 5 is labelled "#1" and b has index 2.
    if (page.is_object()) {
      entry.object = &page;
      entry.canonicalId = PageRefs::canonicalId(page);
      entry.subpage = PageRefs::isSubpage(page);
    }
    entry.label = entry.canonicalId.value_or("#" + std::to_string(index));
    _pages.push_back(std::move(entry));
    ++index;
  }
  for (size_t p = 0; p < _pages.size(); ++p) {
    if (!_pages[p].object) continue;
    _walk(doc::arrayOrEmpty(doc::member(*_pages[p].object, "elements")), p, std::nullopt, "#", 0, 0);
  }
}

// The document's nesting is bounded by the loader, and so is this recursion.
void CheckedProject::_walk(const Json& elements, size_t page, std::optional<size_t> parent, const std::string& prefix,
                           double originLeft, double originTop) {
  size_t position = 0;
  for (const Json& object : elements) {
    // Counted before the object test, so skipped entries use up a position too. The second child
    // of a page's first element gets the path "#0.1".
    std::string path = prefix + std::to_string(position++);
    if (!object.is_object()) continue;
    Element element;
    element.object = &object;
    element.page = page;
    element.parent = parent;
    element.topLevel = !parent;
    element.id = doc::text(doc::member(object, "id"));
    element.label = element.id.empty() ? path : element.id;
    const Json& states = doc::objectOrEmpty(doc::member(object, "states"));
    // A written current_state is kept even when "states" has no such entry; style is then null,
    // which ElementCheck reports.
    element.stateKey =
        doc::textIfPresent(doc::member(object, "current_state")).value_or(StateHelpers::firstStyleStateKey(states));
    const Json* style = doc::member(states, element.stateKey);
    element.style = style && style->is_object() ? style : nullptr;
    // Styles place a child relative to its parent: left 20 inside a parent at 100 is stored as
    // 120.
    element.left = originLeft + StateHelpers::parsePx(doc::member(element.style, "left"), 0);
    element.top = originTop + StateHelpers::parsePx(doc::member(element.style, "top"), 0);
    element.width = StateHelpers::parsePx(doc::member(element.style, "width"), 100);
    element.height = StateHelpers::parsePx(doc::member(element.style, "height"), 100);
    const size_t self = _elements.size();
    if (!element.id.empty()) _byId[element.id].push_back(self);
    // Copied out because the element is moved away next, and the recursion may reallocate
    // _elements, which would break a reference into it.
    const double left = element.left, top = element.top;
    _elements.push_back(std::move(element));
    if (const Json* children = doc::member(object, "children"); children && children->is_array())
      _walk(*children, page, self, path + ".", left, top);
  }
}

const std::vector<size_t>& CheckedProject::elementsWithId(const std::string& id) const {
  // Static, so that the returned reference stays valid for an unknown id.
  static const std::vector<size_t> none;
  auto it = _byId.find(id);
  return it == _byId.end() ? none : it->second;
}

CheckPlace CheckedProject::placeOf(const Page& page) const { return {page.label, std::nullopt, std::nullopt}; }

CheckPlace CheckedProject::placeOf(const Element& element) const {
  return {_pages[element.page].label, element.label, std::nullopt};
}

CheckPlace CheckedProject::placeOf(const Element& element, const std::string& file) const {
  CheckPlace place = placeOf(element);
  place.file = shownFile(file);
  return place;
}

std::string CheckedProject::shownFile(const std::string& path) const {
  // Cuts the folder and its separator: in folder /p/demo, /p/demo/img/a.png becomes img/a.png. A
  // folder that ends in a slash already counts it in its size.
  if (!_projectFolder.empty() && paths::isInside(path, _projectFolder))
    return path.substr(_projectFolder.size() + (text::endsWith(_projectFolder, "/") ? 0 : 1));
  return path;
}

std::string CheckedProject::withShownFiles(const std::string& message) const {
  if (_projectFolder.empty()) return message;
  // Searching with the slash at the end keeps /p/demo from cutting into /p/demo2/a.png.
  return text::replaceAll(message, text::endsWith(_projectFolder, "/") ? _projectFolder : _projectFolder + "/", "");
}

}  // namespace qen
