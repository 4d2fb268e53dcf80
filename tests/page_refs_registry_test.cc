/*
 * Checks how pages are named and found in a project document, and how elements registered under
 * page ids are looked up, refreshed and dropped. The page tests run tables of small parsed
 * documents and share no state. The registry tests use a fixture whose callbacks append labels to
 * one list, so the list shows which registrations ran and in what order. Elements are handed over
 * by address and results are compared by address, so a match means the very same object and not an
 * equal one. Registration order matters, because it settles ties between pages and the order
 * within a page.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "emulator/scene/emulator_element_registry.h"
#include "emulator/scene/page_refs.h"

using qen::EmulatorElementRegistry;
using qen::Json;
using qen::PageRefs;

namespace {

Json parse(const char* text) { return Json::parse(text); }

// The id wins when something is left of it after trimming; otherwise the trimmed name is used. A
// number counts as an id in its text form, so 7 gives "7". With both blank, or with a page that is
// no object, there is no id.
TEST(PageRefsTest, CanonicalId) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {R"({"id": "p1", "name": "Main"})", "p1"},
      {R"({"id": "", "name": "SubPage A"})", "SubPage A"},
      {R"({"name": "Main"})", "Main"},
      {R"({"id": 7})", "7"},
      {R"({"id": "", "name": ""})", std::nullopt},
      {R"({"id": " p ", "name": "Main"})", "p"},  // trimmed, as references are
      {R"({"id": "  ", "name": " Main"})", "Main"},
      {R"({})", std::nullopt},
      {R"("flat")", std::nullopt},
  };
  for (const auto& [page, expected] : cases) {
    SCOPED_TRACE(page);
    EXPECT_EQ(PageRefs::canonicalId(parse(page)), expected);
  }
}

// Either the boolean flag or a name starting with "SubPage" is enough. The name test is
// case-sensitive and does not trim, so " SubPage" fails here although canonicalId would trim the
// same name.
TEST(PageRefsTest, IsSubpage) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"is_subpage": true})", true},
      {R"({"is_subpage": "true", "name": "Main"})", false},  // only the boolean counts
      {R"({"id": "", "name": "SubPage Menu"})", true},
      {R"({"name": "subpage menu"})", false},
      {R"({"name": " SubPage"})", false},
      {R"({"is_subpage": false, "name": "Main"})", false},
      {R"({})", false},
  };
  for (const auto& [page, expected] : cases) {
    SCOPED_TRACE(page);
    EXPECT_EQ(PageRefs::isSubpage(parse(page)), expected);
  }
}

// Pages are tried in array order, each by id and by name, and the first hit wins. The answer of
// resolve is the canonical id of the page found, not the reference: "Other" is the name of the
// third entry and gives that page's id, "Main".
TEST(PageRefsTest, FindPageAndResolve) {
  // The leading string is no page but still takes up index 0, so the indexes in the cases count it
  // and the lookup has to step over it.
  Json document = parse(R"({"pages": [
      "not a page",
      {"id": "home", "name": "Main"},
      {"id": "Main", "name": "Other"},
      {"id": "", "name": "SubPage A"},
      {"id": 5, "name": "Numbered"}
  ]})");
  struct Case {
    const char* ref;
    int index;  // index into pages, or -1 for none
    std::optional<std::string> resolved;
  };
  const std::vector<Case> cases = {
      {"home", 1, "home"},
      {"  Main ", 1, "home"},  // an earlier page's name beats a later page's id
      {"Other", 2, "Main"},
      {"SubPage A", 3, "SubPage A"},
      {"5", 4, "5"},
      {"", -1, std::nullopt},
      {"   ", -1, std::nullopt},
      {"missing", -1, std::nullopt},
  };
  // The same document seen as const, so that findPage is called for both kinds of access and has
  // to return the same address.
  const Json& constDocument = document;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    // The negative index is dealt with before the cast, which would turn -1 into the largest
    // size_t. The address points into the document, so a returned copy would not match.
    const Json* expected = c.index < 0 ? nullptr : &document["pages"][static_cast<size_t>(c.index)];
    EXPECT_EQ(PageRefs::findPage(document, c.ref), expected);
    EXPECT_EQ(PageRefs::findPage(constDocument, c.ref), expected);
    EXPECT_EQ(PageRefs::findSubpageForScrolling(document, c.ref), expected);
    EXPECT_EQ(PageRefs::resolve(document, c.ref), c.resolved);
  }
  for (const char* noPages : {R"({})", R"({"pages": {}})", R"([])"}) {
    SCOPED_TRACE(noPages);
    EXPECT_EQ(PageRefs::findPage(parse(noPages), "home"), nullptr);
  }
}

// Round trip: the id worked out for a page must lead back to that same page. It holds only if
// findPage trims the stored values as canonicalId does, since " padded " is looked up as "padded".
TEST(PageRefsTest, EveryPageIsFoundByItsCanonicalId) {
  Json document = parse(R"({"pages": [
      {"id": " padded ", "name": "One"},
      {"id": "", "name": "  Two"},
      {"name": "Three\t"},
      {"id": 4.5}
  ]})");
  for (auto& page : document["pages"]) {
    auto id = PageRefs::canonicalId(page);
    ASSERT_TRUE(id);
    SCOPED_TRACE(*id);
    EXPECT_EQ(PageRefs::findPage(document, *id), &page);
    EXPECT_EQ(PageRefs::resolve(document, *id), id);
  }
  // idText looks at the id alone, trimmed. The third page has just a name, so it yields an empty
  // text where canonicalId falls back to "Three".
  EXPECT_EQ(PageRefs::idText(document["pages"][0]), "padded");
  EXPECT_EQ(PageRefs::idText(document["pages"][2]), "");
}

// A missing list, a list that is an object and a root that is an array all have to end in null
// rather than in an exception.
TEST(PageRefsTest, NoPagesNoMatch) {
  for (const char* noPages : {R"({})", R"({"pages": {}})", R"([])"}) {
    SCOPED_TRACE(noPages);
    EXPECT_EQ(PageRefs::findPage(parse(noPages), "home"), nullptr);
  }
}

// Registers elements and records which refresh callbacks ran.
class RegistryTest : public ::testing::Test {
 protected:
  // The label is captured by value because the caller's string may be a temporary. The callback
  // also holds the fixture's address, so it must not run after the fixture is gone.
  EmulatorElementRegistry::RefreshCallback recorder(const std::string& label) {
    return [this, label] { calls.push_back(label); };
  }
  // The label is page id and element id joined by a slash, as in "sub/btn", which tells apart
  // equal element ids on different pages.
  void add(const std::string& pageId, const std::string& elementId, Json& element) {
    registry.registerElement(pageId, elementId, recorder(pageId + "/" + elementId), &element);
  }

  EmulatorElementRegistry registry;
  std::vector<std::string> calls;
  // Three separate objects, because all start out equal and only their addresses show which
  // registration answered.
  Json onMain = Json::object();
  Json onSub = Json::object();
  Json other = Json::object();
};

// Registering writes the owner page into the element itself. The same element id on two pages
// makes two entries, and the second argument of lookup picks between them.
TEST_F(RegistryTest, RegisterStampsOwnerPage) {
  add("main", "btn", onMain);
  add("SubPage A", "btn", onSub);
  EXPECT_EQ(onMain["_owner_page_id"], "main");
  EXPECT_EQ(onSub["_owner_page_id"], "SubPage A");
  EXPECT_EQ(registry.lookup("btn", "SubPage A")->element, &onSub);
}

// The preferred page wins if it has the element, even when it is not visible. Otherwise a visible
// list is searched in its own order, and without a list the first registration is taken.
TEST_F(RegistryTest, RefreshElementFollowsLookupRule) {
  add("main", "btn", onMain);
  add("sub", "btn", onSub);
  add("sub", "only-sub", other);
  const std::vector<std::string> visibleSubFirst = {"sub", "main"};
  const std::vector<std::string> visibleMainOnly = {"main"};
  const std::vector<std::string> visibleNone = {};
  struct Case {
    const char* name;
    const char* elementId;
    std::optional<std::string> prefer;
    // Null means no restriction, while an empty list means that no page is visible and so nothing
    // is refreshed.
    const std::vector<std::string>* visible;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"preferred page", "btn", "sub", nullptr, {"sub/btn"}},
      {"no preference: first registered", "btn", std::nullopt, nullptr, {"main/btn"}},
      {"empty preference ignored", "btn", "", nullptr, {"main/btn"}},
      {"preferred page lacks element", "btn", "elsewhere", nullptr, {"main/btn"}},
      {"visible order", "btn", std::nullopt, &visibleSubFirst, {"sub/btn"}},
      {"preference beats visible set", "btn", "main", &visibleSubFirst, {"main/btn"}},
      {"preference outside visible set", "btn", "sub", &visibleMainOnly, {"sub/btn"}},
      {"not on visible pages", "only-sub", std::nullopt, &visibleMainOnly, {}},
      {"empty visible set", "btn", std::nullopt, &visibleNone, {}},
      {"unknown element", "nope", std::nullopt, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry is kept from case to case, so the labels of the case before have to go first.
    calls.clear();
    registry.refreshElement(c.elementId, c.prefer, c.visible);
    EXPECT_EQ(calls, c.expected);
  }
}

// Calls follow the order of the list passed in, not of registration: "sub" runs before "main"
// although it was added later. An unknown page is skipped, and "hidden" stays quiet because it is
// not listed.
TEST_F(RegistryTest, RefreshOnVisiblePagesCallsEveryMatch) {
  add("main", "btn", onMain);
  add("sub", "btn", onSub);
  add("hidden", "btn", other);
  registry.refreshOnVisiblePages("btn", {"sub", "missing", "main"});
  EXPECT_EQ(calls, (std::vector<std::string>{"sub/btn", "main/btn"}));
}

// The second "a" takes over the first one's position, so the replacement still comes before "b",
// and the old element's address is no longer returned.
TEST_F(RegistryTest, ReRegistrationReplacesInPlace) {
  Json replacement = Json::object();
  add("main", "a", onMain);
  add("main", "b", other);
  add("main", "a", replacement);
  EXPECT_EQ(registry.liveElementsOnPages({"main"}), (std::vector<Json*>{&replacement, &other}));
}

// Pages come in the order asked for, and elements within a page in the order registered. An
// unknown page adds nothing.
TEST_F(RegistryTest, LiveElementsPurgeAndClear) {
  add("main", "a", onMain);
  add("main", "b", other);
  add("sub", "c", onSub);
  EXPECT_EQ(registry.liveElementsOnPages({"sub", "main", "unknown"}), (std::vector<Json*>{&onSub, &onMain, &other}));

  registry.purgePage("sub");
  EXPECT_EQ(registry.lookup("c"), nullptr);
  EXPECT_EQ(registry.lookup("a")->element, &onMain);

  registry.clear();
  EXPECT_TRUE(registry.liveElementsOnPages({"main"}).empty());
}

TEST_F(RegistryTest, RedrawMayRegisterAgainWhileRefreshing) {
  // A redraw registers the element again (and may add pages) while the
  // registry is still walking the visible pages.
  registry.registerElement("main", "btn", [this] {
    // The next call replaces the registration whose callback is running at this moment, so the
    // registry must keep that callback alive until it returns.
    calls.push_back("main");
    registry.registerElement("main", "btn", recorder("main again"), &onMain);
    // Twenty new pages are meant to make the registry's storage grow, which could invalidate
    // references held by the walk. The null callback is allowed at registration.
    for (int i = 0; i < 20; ++i) registry.registerElement("p" + std::to_string(i), "x", nullptr, &other);
  }, &onMain);
  add("sub", "btn", onSub);
  registry.refreshOnVisiblePages("btn", {"main", "sub"});
  // The walk goes on to "sub", and the callback put in place during the walk does not run in the
  // same pass. It runs at the next refresh, below.
  EXPECT_EQ(calls, (std::vector<std::string>{"main", "sub/btn"}));
  calls.clear();
  registry.refreshElement("btn");
  EXPECT_EQ(calls, (std::vector<std::string>{"main again"}));
}

// Link ids are compared after trimming, so " 5 " is found under "5". Results are ordered by the
// pages asked for and then by registration: with "sub" first, d comes before a and b.
TEST_F(RegistryTest, LinkIdIndexFollowsRegistrationReplacementPurgeAndClear) {
  auto bound = [](const char* linkId) { return Json{{"attributes", {{"LinkID", linkId}}}}; };
  Json a = bound("5"), b = bound(" 5 "), c = bound("6"), d = bound("5"), moved = bound("6");
  registry.registerElement("main", "a", nullptr, &a);
  registry.registerElement("main", "b", nullptr, &b);
  registry.registerElement("main", "c", nullptr, &c);
  registry.registerElement("sub", "d", nullptr, &d);
  EXPECT_EQ(registry.liveElementsWithLinkId("5", {"sub", "main"}), (std::vector<Json*>{&d, &a, &b}));
  EXPECT_EQ(registry.liveElementsWithLinkId("5", {"main"}), (std::vector<Json*>{&a, &b}));
  EXPECT_EQ(registry.liveElementsWithLinkId("6", {"main", "sub"}), (std::vector<Json*>{&c}));
  // An empty link id finds nothing.
  EXPECT_TRUE(registry.liveElementsWithLinkId("", {"main"}).empty());

  // "a" registers again with another LinkID: it leaves 5 and joins 6 in its
  // first registration's place.
  registry.registerElement("main", "a", nullptr, &moved);
  EXPECT_EQ(registry.liveElementsWithLinkId("5", {"main"}), (std::vector<Json*>{&b}));
  EXPECT_EQ(registry.liveElementsWithLinkId("6", {"main"}), (std::vector<Json*>{&moved, &c}));

  // Before the purge this query would have returned d, so an index entry left behind would show up
  // here as a pointer to a dropped element.
  registry.purgePage("sub");
  EXPECT_TRUE(registry.liveElementsWithLinkId("5", {"sub"}).empty());
  registry.clear();
  EXPECT_TRUE(registry.liveElementsWithLinkId("6", {"main"}).empty());
}

}  // namespace
