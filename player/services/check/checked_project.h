#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/document.h"
#include "services/check/check_finding.h"

namespace qen {

// A loaded project laid out for the checks: every page and every element
// (children included, depth first, each element before its children), each
// with where it is, read once. The document must outlive it.
class CheckedProject {
 public:
  struct Page {
    const Json* object = nullptr;  // null for an entry of "pages" that is no object
    size_t index = 0;
    std::string label;  // canonical id, or "#N"
    std::optional<std::string> canonicalId;
    bool subpage = false;
  };
  struct Element {
    const Json* object = nullptr;
    size_t page = 0;                  // index into pages()
    std::optional<size_t> parent;     // index into elements()
    std::string id;                   // text of "id", "" when none
    std::string label;                // id, or "#N.M" by position
    bool topLevel = false;            // directly in the page's "elements"
    std::string stateKey;             // the state shown first
    const Json* style = nullptr;      // that state's style object, when it is one
    double left = 0, top = 0, width = 100, height = 100;  // in the page layer's units
  };

  explicit CheckedProject(const Json& document);

  const Json& document() const { return _document; }
  const std::string& projectFolder() const { return _projectFolder; }
  const std::vector<Page>& pages() const { return _pages; }
  const std::vector<Element>& elements() const { return _elements; }
  double canvasWidth() const { return _canvasWidth; }
  double canvasHeight() const { return _canvasHeight; }

  // Elements whose "id" text is `id`, on any page.
  const std::vector<size_t>& elementsWithId(const std::string& id) const;

  CheckPlace placeOf(const Page& page) const;
  CheckPlace placeOf(const Element& element) const;
  CheckPlace placeOf(const Element& element, const std::string& file) const;
  // A file named relative to the project folder when it lies inside it.
  std::string shownFile(const std::string& path) const;
  // A message with the project folder's paths made relative to it.
  std::string withShownFiles(const std::string& message) const;

 private:
  void _walk(const Json& elements, size_t page, std::optional<size_t> parent, const std::string& prefix,
             double originLeft, double originTop);

  const Json& _document;
  std::string _projectFolder;
  double _canvasWidth = 1920;
  double _canvasHeight = 1200;
  std::vector<Page> _pages;
  std::vector<Element> _elements;
  std::unordered_map<std::string, std::vector<size_t>> _byId;
};

}  // namespace qen
