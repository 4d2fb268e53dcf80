#include "services/check/element_check.h"

#include <cstdio>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "emulator/input/scrolling_element.h"
#include "emulator/scene/page_refs.h"

namespace qen {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string number(double v) {
  char out[32];
  std::snprintf(out, sizeof out, "%g", v);
  return out;
}

}  // namespace

void ElementCheck::run(const CheckedProject& project, CheckFindings& findings) {
  _checkStates(project, findings);
  _checkPlacement(project, findings);
  _checkIds(project, findings);
}

void ElementCheck::_checkStates(const CheckedProject& project, CheckFindings& findings) {
  for (const auto& element : project.elements()) {
    if (element.style) continue;
    const Json& states = doc::objectOrEmpty(doc::member(*element.object, "states"));
    if (states.empty()) continue;  // an element without looks of its own (a frame for its children)
    findings.error("state-without-style", project.placeOf(element),
                   "shown state " + quoted(element.stateKey) +
                       " has no style: the element is drawn as a bare 100 x 100 box at 0,0");
  }
}

void ElementCheck::_checkPlacement(const CheckedProject& project, CheckFindings& findings) {
  // Pages shown inside scrolling elements: their elements lie on the content
  // they scroll over, clipped to it.
  std::unordered_set<const Json*> contentPages;
  for (const auto& element : project.elements()) {
    if (doc::text(doc::member(*element.object, "type")) != "scrolling") continue;
    const auto reference = ScrollingElement::settingsOf(*element.object).reference;
    if (const Json* page = PageRefs::findSubpageForScrolling(project.document(), reference)) contentPages.insert(page);
  }
  std::vector<bool> reported(project.elements().size(), false);
  for (size_t i = 0; i < project.elements().size(); ++i) {
    const auto& element = project.elements()[i];
    if (element.parent && reported[*element.parent]) {
      reported[i] = true;  // said of its parent already
      continue;
    }
    if (element.width <= 0 || element.height <= 0) continue;
    const auto& page = project.pages()[element.page];
    // On the canvas, a page covers it from its corner, a sub-page from its x, y.
    double originX = 0, originY = 0;
    if (page.subpage) {
      originX = doc::number(doc::member(*page.object, "x"), 0);
      originY = doc::number(doc::member(*page.object, "y"), 0);
    }
    auto inside = [&](double x, double y, double width, double height) {
      return x + element.width > 0 && y + element.height > 0 && x < width && y < height;
    };
    double width = project.canvasWidth(), height = project.canvasHeight();
    std::string where = "the canvas";
    bool seen = inside(originX + element.left, originY + element.top, width, height);
    // A page shown inside scrolling elements may be shown as a page too: an
    // element counts as unseen only when it is outside both.
    if (contentPages.contains(page.object)) {
      width = ScrollingElement::contentWidth(*page.object);
      height = ScrollingElement::contentHeight(*page.object);
      where = "the canvas and the content its scrolling element shows";
      seen = seen || inside(element.left, element.top, width, height);
    }
    if (seen) continue;
    const double left = originX + element.left, top = originY + element.top;
    reported[i] = true;
    findings.warning("element-outside-canvas", project.placeOf(element),
                     "element at " + number(left) + "," + number(top) + " sized " + number(element.width) + " x " +
                         number(element.height) + " lies wholly outside " + where + " (" +
                         number(project.canvasWidth()) + " x " + number(project.canvasHeight()) + "): it is never seen");
  }
}

void ElementCheck::_checkIds(const CheckedProject& project, CheckFindings& findings) {
  std::unordered_map<std::string, size_t> firstOnPage;  // "page\nid" -> count
  for (const auto& element : project.elements()) {
    if (element.id.empty()) continue;
    std::string key = std::to_string(element.page) + "\n" + element.id;
    if (++firstOnPage[key] != 2) continue;  // one finding per id and page
    findings.error("duplicate-element-id", project.placeOf(element),
                   "element id " + quoted(element.id) + " is used more than once on page " +
                       project.pages()[element.page].label + ": actions and control-system values reach only one");
  }
}

}  // namespace qen
