/*
 * Finds pages in a document by a text reference and derives the id a page goes by. Both findPage
 * overloads, and through them the sub-page lookups, run one template; resolve turns the page it
 * finds into a canonical id. Nothing is cached or changed, and a returned pointer leads into the
 * caller's document.
 */
#include "emulator/scene/page_refs.h"

#include "core/text.h"

namespace qen {

namespace {

// Shared by the const and non-const lookups.
template <typename Document>
auto* findPageIn(Document& document, const std::string& ref) {
  using PagePointer = decltype(&document);
  const std::string wanted = text::trim(ref);
  // A blank reference would otherwise equal the empty text of the first page without an id or
  // name.
  if (wanted.empty()) return PagePointer{nullptr};
  auto* pages = doc::member(document, "pages");
  if (!pages || !pages->is_array()) return PagePointer{nullptr};
  for (auto& page : *pages) {
    if (!page.is_object()) continue;
    // Both fields of a page are tested before the next page, so an earlier page matching by name
    // wins over a later one matching by id.
    if (doc::trimmedText(doc::member(page, "id")) == wanted || doc::trimmedText(doc::member(page, "name")) == wanted)
      return &page;
  }
  return PagePointer{nullptr};
}

}  // namespace

std::optional<std::string> PageRefs::canonicalId(const Json& page) {
  for (std::string_view key : {"id", "name"}) {
    std::string value = doc::trimmedText(doc::member(page, key));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::string PageRefs::idText(const Json& page) { return doc::trimmedText(doc::member(page, "id")); }

Json* PageRefs::findPage(Json& document, const std::string& ref) { return findPageIn(document, ref); }

const Json* PageRefs::findPage(const Json& document, const std::string& ref) { return findPageIn(document, ref); }

std::optional<std::string> PageRefs::resolve(const Json& document, const std::string& ref) {
  const Json* page = findPage(document, ref);
  return page ? canonicalId(*page) : std::nullopt;
}

bool PageRefs::isSubpage(const Json& page) {
  return doc::boolean(doc::member(page, "is_subpage")) ||
         text::startsWith(doc::text(doc::member(page, "name")), "SubPage");
}

Json* PageRefs::findSubpageForScrolling(Json& document, const std::string& ref) { return findPage(document, ref); }

const Json* PageRefs::findSubpageForScrolling(const Json& document, const std::string& ref) {
  return findPage(document, ref);
}

}  // namespace qen
