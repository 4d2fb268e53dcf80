/*
 * Turns a page and the sub-pages over it into a flat list of scene nodes, layer by layer, with
 * nested elements as children. Building also writes to the document: the state shown goes back
 * into each drawn element, and elements with an id are registered. Sliders, stream views, parsed
 * styles and scroll positions are kept between builds under names derived from layer, page and
 * position, so these names must stay stable. `build` makes the whole scene and records where
 * elements landed; `rebuildElements` uses those records to replace single nodes, and returns false
 * when only a whole build will do. Pictures load in the background and ask for a redraw when done.
 */
#include "emulator/scene/scene_builder.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "emulator/scene/canvas_transform.h"
#include "emulator/scene/element_style.h"
#include "emulator/input/emulator_custom_slider.h"
#include "emulator/scene/emulator_image_cache.h"
#include "emulator/media/emulator_stream_view.h"
#include "emulator/scene/page_refs.h"
#include "emulator/scene/scene_painter.h"
#include "emulator/scene/state_helpers.h"
#include "emulator/scene/texture_layout.h"

namespace qen {

namespace {

// Added on all four sides of a slider's box, so it counts twice in width and height: a box from x
// 100 to 300 gets an overlay from 68 to 332, 264 wide.
constexpr double kOverlayMargin = 32;

// The result depends on the order of the values, because the seed is shifted into each step.
// Callers must therefore mix the same things in the same order for hashes to be comparable between
// builds.
size_t mix(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }
size_t hashDouble(double v) { return std::hash<double>()(v); }
size_t hashJson(const Json* v) { return v ? std::hash<Json>()(*v) : 0; }

// The key of the state shown: `current_state`, or the first style state when
// it is absent or null.
std::string shownStateKey(const Json& element) {
  // A `current_state` that is not a string is read as text here; `_buildElement` and `_leaveOut`
  // then write that text back, so that later reads find a string.
  const Json* current = doc::member(element, "current_state");
  if (current && !current->is_null()) return doc::text(*current);
  return StateHelpers::firstStyleStateKey(doc::objectOrEmpty(doc::member(element, "states")));
}

// An element without a type, or with a type not named here, becomes a pressable, so unknown types
// are still drawn.
SceneNode::Kind kindOf(const Json& element) {
  const std::string kind = doc::member(element, "type") ? doc::text(doc::member(element, "type")) : "motion";
  if (kind == "slider") return SceneNode::Kind::slider;
  if (kind == "stream") return SceneNode::Kind::stream;
  if (kind == "scrolling") return SceneNode::Kind::scrolling;
  return SceneNode::Kind::pressable;
}

// A page's element objects with their z-index, in ascending z-index; equal
// ones keep document order.
std::vector<std::pair<long long, Json*>> elementsByZIndex(Json& page) {
  // The pointers lead into the page's own array. Changing an element's members leaves them valid,
  // but adding or removing elements while the result is in use would not.
  Json* elements = doc::member(page, "elements");
  std::vector<std::pair<long long, Json*>> byZ;
  if (elements && elements->is_array())
    for (auto& e : *elements)
      if (e.is_object()) byZ.emplace_back(StateHelpers::zIndex(e), &e);
  // Compares the z-index alone, which leaves ties to the stable sort: z-indexes 0, 5, 0 give the
  // first, third and second element.
  const auto byLayer = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Most pages are in order already (no z-index at all).
  if (!std::is_sorted(byZ.begin(), byZ.end(), byLayer)) std::stable_sort(byZ.begin(), byZ.end(), byLayer);
  return byZ;
}

std::vector<Json*> elementsInDrawingOrder(Json& page) {
  const std::vector<std::pair<long long, Json*>> byZ = elementsByZIndex(page);
  std::vector<Json*> ordered;
  ordered.reserve(byZ.size());
  for (const auto& [z, e] : byZ) ordered.push_back(e);
  return ordered;
}

// A scroll position in whole device pixels, within the range.
double scrollOffset(double offset, double range, double scale) {
  // NaN is replaced first because clamping would let it through. `range` must not be negative, as
  // `std::clamp` needs ordered bounds.
  offset = std::isnan(offset) ? 0 : std::clamp(offset, 0.0, range);
  if (!(scale > 0)) return offset;
  // Rounding can step past the end, hence the second clamp: at scale 2, 10.3 becomes 21 / 2 =
  // 10.5, and with a range of 10.4 it is brought back to 10.4.
  return std::clamp(std::round(offset * scale) / scale, 0.0, range);
}

// Whether a node and its children are drawn with the same slots and kinds
// as another's.
bool sameShape(const SceneNode& a, const SceneNode& b) {
  // Hidden children have no node, so a child that appears or disappears already shows as a
  // different count.
  if (a.kind != b.kind || a.slot != b.slot || a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!sameShape(a.children[i], b.children[i])) return false;
  return true;
}

// Scrolling and stream elements keep state of the frame (scroll views, the
// sub-pages drawn inside) that only a whole build puts together.
bool buildsAlone(const SceneNode& node) {
  // Nodes without an element, such as backgrounds and scroll bars, fail too. `_notePlacement`
  // relies on this when it uses the element pointer of each descendant unchecked.
  if (node.kind == SceneNode::Kind::scrolling || node.kind == SceneNode::Kind::stream || !node.element) return false;
  return std::all_of(node.children.begin(), node.children.end(), &buildsAlone);
}

}  // namespace

// Upper limit of parsed styles kept for one slot; the one unused for longest goes first.
constexpr size_t kDerivedLooksPerSlot = 3;

// What a node's style gives, kept while the style stays the same so that a
// frame does not parse numbers or look for files again.
struct SceneBuilder::Derived {
  // Hash of the style JSON alone. The values below depend on nothing else in the element, so a
  // change of its value or attributes does not discard them.
  size_t styleHash = 0;
  bool valid = false;
  double left = 0, top = 0, width = 100, height = 100, opacity = 1;
  std::optional<std::string> imagePath;
  std::optional<std::string> iconPath;
  std::shared_ptr<const ElementStyle> style;
};

SceneBuilder::SceneBuilder(Json& document, CanvasRunner& runner, RegisterElement onRegister,
                           std::function<void()> redraw)
    : _document(document), _runner(runner), _onRegister(std::move(onRegister)), _redraw(std::move(redraw)) {}

// Defined here, where `Derived` is a complete type: destroying the kept looks needs its full
// definition.
SceneBuilder::~SceneBuilder() = default;

std::string SceneBuilder::_projectFolder() const { return doc::text(doc::member(_document, "_project_path")); }

std::vector<SceneNode> SceneBuilder::build(const std::optional<std::string>& currentPage,
                                           const std::vector<std::string>& subpages, double canvasWidth,
                                           double canvasHeight) {
  // These records describe one build only. Placements and view indexes from the previous scene
  // would point at wrong nodes in the new one, so they go before any layer is built.
  _runner.scrollingSubpageIds.clear();
  _picturePaths.clear();
  _scrollViews.clear();
  _scrollKeysShown.clear();
  _layerPlaces.clear();
  _placements.clear();
  _outermost.clear();
  _nesting = {};
  std::vector<SceneNode> layers;
  // The page is layer "0" and the sub-pages are "1", "2" and so on; a sub-page that is not found
  // still uses up its number. The layer key names the sub-page instead of its number, so a scroll
  // position survives when another sub-page opens beneath it.
  if (currentPage) {
    _layerKey = "page";
    if (const Json* page = PageRefs::findPage(_document, *currentPage))
      _buildPageLayer(*page, false, "0", canvasWidth, canvasHeight, layers);
  }
  for (size_t i = 0; i < subpages.size(); ++i) {
    _layerKey = "sub " + subpages[i];
    if (const Json* page = PageRefs::findPage(_document, subpages[i]))
      _buildPageLayer(*page, true, std::to_string(i + 1), canvasWidth, canvasHeight, layers);
  }
  // Has to wait until all layers are built, since the keys in use are collected on the way.
  _scrollPositions.keepOnly(_scrollKeysShown);
  return layers;
}

// Drops what is kept for slots no longer in the set. Nodes hold plain pointers to the sliders and
// stream views owned here, so the set must include the slots of nested nodes and cover any scene
// still in use.
void SceneBuilder::keepOnly(const std::unordered_set<std::string>& slots) {
  std::erase_if(_derived, [&](const auto& kv) { return !slots.contains(kv.first); });
  std::erase_if(_shownBackgrounds, [&](const auto& kv) { return !slots.contains(kv.first); });
  std::erase_if(_sliders, [&](const auto& kv) { return !slots.contains(kv.first); });
  std::erase_if(_streams, [&](const auto& kv) { return !slots.contains(kv.first); });
}

// Appends one layer in drawing order: background, elements by z-index, then slider overlays.
// Elements are positioned relative to the layer's origin, which is (0, 0) for the main page and
// the page's own x and y for a sub-page. A sub-page without a size takes that of the canvas.
void SceneBuilder::_buildPageLayer(const Json& page, bool isSubpage, const std::string& layer, double gw, double gh,
                                   std::vector<SceneNode>& out) {
  const std::string pageId = PageRefs::idText(page);

  SceneNode background;
  background.kind = SceneNode::Kind::pageBackground;
  background.identity = "page-" + pageId + (isSubpage ? "-sub" : "");
  background.slot = layer + ":" + background.identity;
  background.pageId = pageId;
  background.page = &page;
  if (isSubpage) {
    background.x = geometry::units(doc::number(doc::member(page, "x"), 0));
    background.y = geometry::units(doc::number(doc::member(page, "y"), 0));
    background.width = geometry::extent(doc::number(doc::member(page, "width"), gw));
    background.height = geometry::extent(doc::number(doc::member(page, "height"), gh));
  } else {
    background.width = gw;
    background.height = gh;
  }
  const auto backgroundPath = TextureLayout::resolvePath(doc::member(page, "background_image"), _projectFolder());
  if (isSubpage) {
    // A sub-page shields what its painted background covers: a touch on the
    // empty part of a popup must not press a button hidden beneath it.
    const auto fill = ScenePainter::pageFillOf(&page);
    background.takesTouch = (fill && fill->alpha > 0) || backgroundPath.has_value();
  }
  if (const auto& path = backgroundPath) {
    // This call must precede the look into `_loadingImages` below, because it is what enters the
    // path there. A picture that failed is not in that set, so the background then goes without
    // one instead of showing the old one.
    background.backgroundImage = _imageFor(*path);
    // While a changed picture decodes again, the one shown before stays.
    auto& shown = _shownBackgrounds[background.slot];
    if (background.backgroundImage)
      shown = background.backgroundImage;
    else if (_loadingImages.contains(*path))
      background.backgroundImage = shown;
  }
  // The image goes in by its address: it is null while loading, so the hash changes when the
  // picture arrives. The position is left out, as moving a background does not change its pixels.
  size_t h = mix(hashJson(doc::member(page, "background_color")),
                 std::hash<const void*>()(background.backgroundImage.get()));
  background.contentHash = mix(mix(h, hashDouble(background.width)), hashDouble(background.height));
  // Copied before the node is moved into `out`. A reference into `out` would not do either, since
  // the vector grows below.
  const double layerX = background.x, layerY = background.y;
  out.push_back(std::move(background));

  // The const is cast away because building an element may write its `current_state`.
  const std::vector<std::pair<long long, Json*>> byZ = elementsByZIndex(const_cast<Json&>(page));
  std::vector<Json*> ordered;
  ordered.reserve(byZ.size());
  _placements.reserve(_placements.size() + byZ.size());
  _outermost.reserve(_outermost.size() + byZ.size());
  // `i` counts hidden elements as well, so hiding one does not rename those after it: with the
  // second of three hidden, the others stay "0" and "2" and keep their slots.
  for (size_t i = 0; i < byZ.size(); ++i) {
    Json& element = *byZ[i].second;
    ordered.push_back(&element);
    SceneNode node;
    if (!_buildElement(element, pageId, layer, std::to_string(i), layerX, layerY, true, node)) continue;
    out.push_back(std::move(node));
    // The index -1 stands for no overlay and is filled in by `_buildSliderOverlays`.
    // `_layerPlaces.size()` is the index this layer receives when it is appended at the end of
    // this method.
    _notePlacement(element, Placement{out.size() - 1, static_cast<size_t>(-1), _layerPlaces.size(), i, byZ[i].first},
                   out.back());
  }
  // Runs after the loop because it looks up the placements noted there, and because its nodes must
  // come after all elements of the layer.
  _buildSliderOverlays(ordered, pageId, layer, "", layerX, layerY, out);
  _layerPlaces.push_back(LayerPlace{pageId, layer, _layerKey, layerX, layerY});
}

// Records where an outermost element's node lies and maps the element and its drawn descendants to
// it. Trees holding a scrolling or stream element are not recorded, nor are hidden elements, so a
// change in one of them leads to a whole build.
void SceneBuilder::_notePlacement(Json& element, const Placement& placement, const SceneNode& node) {
  if (!buildsAlone(node)) return;
  _placements[&element] = placement;
  _outermost[&element] = &element;
  if (node.children.empty()) return;
  std::vector<const SceneNode*> pending;
  for (const auto& child : node.children) pending.push_back(&child);
  while (!pending.empty()) {
    const SceneNode* n = pending.back();
    pending.pop_back();
    _outermost[n->element] = &element;
    for (const auto& child : n->children) pending.push_back(&child);
  }
}

// Replaces the nodes of changed elements in a scene made by `build`, whose indexes must still be
// as they were. False means that a whole build is needed. It can come after some nodes were
// already replaced, and nothing is rolled back.
bool SceneBuilder::rebuildElements(std::vector<SceneNode>& scene, std::vector<const Json*> changed) {
  std::vector<Json*> outermost;
  outermost.reserve(changed.size());
  for (const Json* element : changed) {
    auto found = _outermost.find(element);
    if (found == _outermost.end()) return false;
    outermost.push_back(found->second);
  }
  // Several changed elements may share one outermost element: two children of E give E twice, and
  // E is then built once.
  std::sort(outermost.begin(), outermost.end());
  outermost.erase(std::unique(outermost.begin(), outermost.end()), outermost.end());
  const size_t pathsBefore = _picturePaths.size();
  for (Json* element : outermost) {
    auto found = _placements.find(element);
    if (found == _placements.end()) return false;
    // A copy, because `_rebuildOne` writes the map entry again through `_notePlacement`.
    const Placement placement = found->second;
    if (!_rebuildOne(scene, *element, placement)) return false;
  }
  // Rebuilding appends paths that are mostly present already. Without removing duplicates the list
  // would grow with each partial update until the next whole build.
  if (_picturePaths.size() != pathsBefore) {
    std::sort(_picturePaths.begin(), _picturePaths.end());
    _picturePaths.erase(std::unique(_picturePaths.begin(), _picturePaths.end()), _picturePaths.end());
  }
  return true;
}

// Builds one outermost element anew and puts it in its old place, provided that nothing around it
// has to move. A changed z-index would alter the drawing order, so it is refused before anything
// is built.
bool SceneBuilder::_rebuildOne(std::vector<SceneNode>& scene, Json& element, const Placement& placement) {
  if (placement.index >= scene.size() || placement.layer >= _layerPlaces.size() ||
      StateHelpers::zIndex(element) != placement.zIndex)
    return false;
  const bool overlay = _wantsSliderOverlay(element);
  // An overlay that has to appear or vanish would shift the indexes of later nodes. With no
  // overlay the index is the largest `size_t`, so the comparison with the scene's size is false.
  if (overlay != (placement.overlayIndex < scene.size())) return false;
  const LayerPlace& layer = _layerPlaces[placement.layer];
  // Placements are noted only for elements directly in a page layer, so the element starts outside
  // any scroll view. The layer key is restored too, as the last build left that of its final
  // layer.
  _nesting = {};
  _layerKey = layer.layerKey;
  const std::string position = std::to_string(placement.position);
  SceneNode node;
  // Position, origin and parent touch are the same as in the whole build, which gives the node the
  // same slot and lets it find its kept slider and styles again. A hidden element yields no node
  // and ends here.
  if (!_buildElement(element, layer.pageId, layer.layer, position, layer.x, layer.y, true, node) ||
      !sameShape(node, scene[placement.index]) || !buildsAlone(node))
    return false;
  scene[placement.index] = std::move(node);
  if (overlay)
    scene[placement.overlayIndex] = _sliderOverlay(element, layer.pageId, layer.layer, position, layer.x, layer.y);
  _notePlacement(element, placement, scene[placement.index]);
  return true;
}

// Touch overlays of the visible, touchable sliders lie above every element of the layer.
void SceneBuilder::_buildSliderOverlays(const std::vector<Json*>& ordered, const std::string& pageId,
                                        const std::string& layer, const std::string& pathPrefix, double layerX,
                                        double layerY, std::vector<SceneNode>& out) {
  // `i` must be the element's position in the full list, including hidden and left out ones, so
  // that the overlay's name does not change while a list scrolls.
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (!ordered[i]) continue;  // left out of this frame
    Json& element = *ordered[i];
    if (!_wantsSliderOverlay(element)) continue;
    // Only with an empty prefix is `out` the scene itself. Inside scrolling content it is a node's
    // child list, whose indexes mean nothing to `_rebuildOne`.
    if (pathPrefix.empty())
      if (auto placed = _placements.find(&element); placed != _placements.end())
        placed->second.overlayIndex = out.size();
    out.push_back(_sliderOverlay(element, pageId, layer, pathPrefix + std::to_string(i), layerX, layerY));
  }
}

// `Enable` is not asked here: a disabled slider keeps its overlay, which still takes touches but
// is marked as not enabled.
bool SceneBuilder::_wantsSliderOverlay(const Json& element) {
  if (doc::text(doc::member(element, "type")) != "slider") return false;
  const Json& attributes = doc::objectOrEmpty(doc::member(element, "attributes"));
  return doc::flag(doc::member(attributes, "Visible")) && doc::flag(doc::member(attributes, "Touch"));
}

SceneNode SceneBuilder::_sliderOverlay(Json& element, const std::string& pageId, const std::string& layer,
                                       const std::string& identityPath, double layerX, double layerY) {
  const Json& attributes = doc::objectOrEmpty(doc::member(element, "attributes"));
  const Json& states = doc::objectOrEmpty(doc::member(element, "states"));
  // A missing style counts as empty, which puts the box at 0, 0 with a size of 100 by 100 before
  // the margin is added.
  const Json& style = doc::objectOrEmpty(doc::member(states, shownStateKey(element)));
  SceneNode overlay;
  overlay.kind = SceneNode::Kind::sliderOverlay;
  overlay.identity = "emu-touch-" + pageId + "-" + identityPath;
  overlay.slot = layer + ":" + overlay.identity;
  overlay.pageId = pageId;
  overlay.element = &element;
  overlay.x = layerX + geometry::units(StateHelpers::parsePx(doc::member(style, "left"), 0)) - kOverlayMargin;
  overlay.y = layerY + geometry::units(StateHelpers::parsePx(doc::member(style, "top"), 0)) - kOverlayMargin;
  overlay.width = geometry::extent(StateHelpers::parsePx(doc::member(style, "width"), 100)) + 2 * kOverlayMargin;
  overlay.height = geometry::extent(StateHelpers::parsePx(doc::member(style, "height"), 100)) + 2 * kOverlayMargin;
  overlay.takesTouch = true;
  overlay.enabled = doc::flag(doc::member(attributes, "Enable"));
  // Taken from the nesting at the time of the call, so overlays of scrolling content have to be
  // made before the outer nesting is restored.
  overlay.clip = _nesting.clip;
  overlay.scrollView = _nesting.view;
  if (doc::member(element, "id") && _onRegister) _onRegister(pageId, element);
  return overlay;
}

// Fills `node` for an element and, by recursion, its children, in canvas positions that include
// all parents' offsets. False means hidden: then neither the element nor its children are drawn,
// registered or given a state.
bool SceneBuilder::_buildElement(Json& element, const std::string& pageId, const std::string& layer,
                                 const std::string& indexPath, double parentX, double parentY, bool parentTakesTouch,
                                 SceneNode& node) {
  if (!doc::flag(doc::member(doc::member(element, "attributes"), "Visible"))) return false;

  // Writes first: adding a key to the element moves its members, so
  // references into it are taken only afterwards.
  std::string stateKey = shownStateKey(element);
  // Written only when the stored value differs or is not a string, so an element that is already
  // up to date is left untouched.
  const Json* current = doc::member(element, "current_state");
  if (!current || !current->is_string() || current->get_ref<const std::string&>() != stateKey)
    doc::set(element, "current_state", stateKey);
  if (doc::member(element, "id") && _onRegister) _onRegister(pageId, element);

  const Json& attributes = doc::objectOrEmpty(doc::member(element, "attributes"));
  const Json& states = doc::objectOrEmpty(doc::member(element, "states"));
  const Json* style = doc::member(states, stateKey);
  // A state whose style is not an object is treated like a missing one, and the defaults apply.
  if (style && !style->is_object()) style = nullptr;

  const bool enabled = doc::flag(doc::member(attributes, "Enable"));
  const bool touchable = doc::flag(doc::member(attributes, "Touch"));

  node.identity = "emu-" + pageId + "-" + indexPath;
  node.slot = layer + ":" + node.identity;
  node.pageId = pageId;
  node.element = &element;
  node.style = style;
  node.enabled = enabled;
  node.kind = kindOf(element);
  node.clip = _nesting.clip;
  node.scrollView = _nesting.view;

  // Values read from the style, kept while the style stays the same.
  size_t styleHash = hashJson(style);
  // A few looks are kept: an element whose state flips to and fro parses
  // each of its styles once.
  std::vector<Derived>& looks = _derived[node.slot];
  // The looks are ordered by last use, the newest in front, so that the one to drop is the last.
  auto found = std::find_if(looks.begin(), looks.end(),
                            [&](const Derived& look) { return look.valid && look.styleHash == styleHash; });
  if (found == looks.end()) {
    const Json& s = style ? *style : doc::objectOrEmpty(nullptr);
    auto es = std::make_shared<const ElementStyle>(s, _projectFolder());
    if (looks.size() >= kDerivedLooksPerSlot) looks.pop_back();
    looks.insert(looks.begin(), Derived{styleHash,
                                        true,
                                        geometry::units(es->left()),
                                        geometry::units(es->top()),
                                        geometry::extent(es->width()),
                                        geometry::extent(es->height()),
                                        es->opacity(),
                                        es->imagePath(),
                                        es->iconPath(),
                                        es});
  } else if (found != looks.begin()) {
    // Moves the found look to the front and keeps the order of the rest: C, B, A with A found
    // becomes A, C, B.
    std::rotate(looks.begin(), found, found + 1);
  }
  // Both branches, and a match already in front, leave the wanted look first.
  const Derived& d = looks.front();
  node.x = parentX + d.left;
  node.y = parentY + d.top;
  node.width = d.width;
  node.height = d.height;
  node.elementStyle = d.style;

  double opacity = d.opacity;
  // Dims a disabled element to at most 0.2: opacity 1 becomes 0.2, while 0.1 stays. Values below
  // 0.01 skip this step and are raised to 0.01 by the next one, so even opacity 0 ends as 0.01.
  if (!enabled && opacity >= 0.01) opacity = std::min(opacity, 0.2);
  if (opacity < 1) opacity = std::max(opacity, 0.01);
  node.opacity = opacity;

  // One ancestor that takes no touch switches it off for the whole subtree. Sliders are excluded
  // because their overlay takes the touch instead.
  node.takesTouch = parentTakesTouch && touchable && node.kind != SceneNode::Kind::slider;

  // Collects what the node's look depends on; the branches below add what their kind needs.
  // Anything new that affects the painting belongs in here, or a change in it would go unnoticed
  // by whoever compares the hash.
  size_t content = mix(styleHash, static_cast<size_t>(node.kind));
  content = mix(mix(content, hashDouble(node.width)), hashDouble(node.height));
  if (node.kind == SceneNode::Kind::pressable) {
    node.imagePath = d.imagePath;
    node.iconPath = d.iconPath;
    CairoImage image = d.imagePath ? _imageFor(*d.imagePath) : nullptr;
    CairoImage icon = d.iconPath ? _imageFor(*d.iconPath) : nullptr;
    // Image addresses are null until loaded, so the node counts as changed once its picture or
    // icon is there.
    content = mix(mix(content, std::hash<const void*>()(image.get())), std::hash<const void*>()(icon.get()));
  } else if (node.kind == SceneNode::Kind::slider) {
    // All states are hashed, not just the one shown, because the slider is updated from the whole
    // element.
    content = mix(content, hashJson(doc::member(element, "states")));
    content = mix(content, hashJson(doc::member(attributes, "Value")));
    auto& slider = _sliders[node.slot];
    if (!slider) {
      // The slider may call back after this builder is gone. `alive` is tested first, so `this` is
      // not touched then.
      Alive alive = _life.watch();
      slider = std::make_unique<EmulatorCustomSlider>(_projectFolder(), [alive, this] {
        if (alive && _redraw) _redraw();
      });
    }
    // The update comes before the images and the texture count are read, so that both belong to
    // the element's present state.
    slider->update(element);
    for (const auto& [path, image] : slider->images()) _picturePaths.push_back(path);
    // Textures arrive later without any change in the element; their count makes the hash change
    // when one does.
    content = mix(content, slider->loadedTextureCount());
    node.slider = slider.get();
  } else if (node.kind == SceneNode::Kind::stream) {
    node.stream = _streamView(node.slot);
    // Updated before `contentKey` is read, so the hash reflects the current address and enabled
    // state.
    node.stream->update(d.style->streamUrl(), enabled);
    content = mix(content, node.stream->contentKey());
  }
  node.contentHash = content;
  // Needs the node's final box and touch setting, which become those of the view. The content's
  // nodes come before the element's own children in the child list.
  if (node.kind == SceneNode::Kind::scrolling) _buildScrollingContent(element, layer, indexPath, node);

  Json* children = doc::member(element, "children");
  if (children && children->is_array()) {
    // Children are drawn in document order, without regard to z-index. The index counts hidden
    // entries too, so the third child of element 4 is "4.2" whatever happens to its siblings.
    for (size_t i = 0; i < children->size(); ++i) {
      Json& child = (*children)[i];
      if (!child.is_object()) continue;
      SceneNode childNode;
      if (_buildElement(child, pageId, layer, indexPath + "." + std::to_string(i), node.x, node.y, node.takesTouch,
                        childNode))
        node.children.push_back(std::move(childNode));
    }
  }
  return true;
}

// The page a scrolling element shows, drawn into its box at its scroll
// position and clipped to it, with the scroll bars above. Elements inside are
// full elements of the content page: they register under its canonical id.
void SceneBuilder::_buildScrollingContent(Json& element, const std::string& layer, const std::string& indexPath,
                                          SceneNode& node) {
  const ScrollingSettings settings = ScrollingElement::settingsOf(element);
  Json* page = settings.reference.empty() ? nullptr : PageRefs::findSubpageForScrolling(_document, settings.reference);
  const std::optional<std::string> pageId = page ? PageRefs::canonicalId(*page) : std::nullopt;
  // A page inside itself (directly or further down) shows nothing there.
  if (!pageId || std::find(_nesting.pages.begin(), _nesting.pages.end(), *pageId) != _nesting.pages.end()) return;
  // Two elements may show the same page, so its id is entered only once.
  auto& scrolling = _runner.scrollingSubpageIds;
  if (std::find(scrolling.begin(), scrolling.end(), *pageId) == scrolling.end()) scrolling.push_back(*pageId);

  ScrollView view;
  // Built from the layer key, not from the layer's number, which may change when sub-pages open or
  // close.
  view.key = _layerKey + ":" + node.identity;
  view.state = _scrollPositions.at(view.key);
  _scrollKeysShown.insert(view.key);
  view.parent = _nesting.view;
  view.x = node.x;
  view.y = node.y;
  view.width = node.width;
  view.height = node.height;
  view.contentWidth = ScrollingElement::contentWidth(*page);
  view.contentHeight = ScrollingElement::contentHeight(*page);
  view.horizontal = settings.horizontal;
  view.vertical = settings.vertical;
  view.bars = settings.bars;
  view.takesTouch = node.takesTouch;
  // Kept within what the content allows now (it may have shrunk).
  view.state->x = scrollOffset(view.state->x, view.rangeX(), _deviceScale);
  // Writes through to the kept state, which the view's later copy in `_scrollViews` shares. It
  // must happen before the content's origin is computed from it.
  view.state->y = scrollOffset(view.state->y, view.rangeY(), _deviceScale);
  // An index instead of a reference: scrolling elements inside the content append to the same
  // vector, which may move its entries.
  const int viewIndex = static_cast<int>(_scrollViews.size());
  _scrollViews.push_back(view);
  node.scrollView = viewIndex;

  const CanvasClip box{node.x, node.y, node.x + node.width, node.y + node.height};
  const CanvasClip clip = _nesting.clip ? _nesting.clip->intersect(box) : box;
  // Scrolling forward moves the content back: a view at x 100 scrolled by 40 has its content start
  // at 60.
  const double originX = node.x - view.state->x, originY = node.y - view.state->y;

  // Saved here and restored after the overlays. A return in between would leave later elements
  // clipped to this view and its page blocked as if they lay inside it.
  ScrollNesting outer = _nesting;
  _nesting.clip = clip;
  _nesting.view = viewIndex;
  _nesting.pages.push_back(*pageId);

  // The content's fill, only where it is seen: a picture of it stays the same
  // while the content moves.
  SceneNode background;
  background.kind = SceneNode::Kind::pageBackground;
  background.identity = "scroll-" + node.identity;
  background.slot = layer + ":" + background.identity;
  background.pageId = *pageId;
  background.page = page;
  // With content 1000 high in a view of 300 at y 0, scrolled by 200, the content spans -200 to 800
  // and the part seen stays 0 to 300, so size and hash do not change.
  const CanvasClip seen = clip.intersect({originX, originY, originX + view.contentWidth, originY + view.contentHeight});
  background.x = seen.x0;
  background.y = seen.y0;
  background.width = seen.x1 - seen.x0;
  background.height = seen.y1 - seen.y0;
  background.clip = clip;
  background.scrollView = viewIndex;
  background.contentHash = mix(mix(hashJson(doc::member(*page, "background_color")), hashDouble(background.width)),
                               hashDouble(background.height));
  node.children.push_back(std::move(background));

  std::vector<Json*> ordered = elementsInDrawingOrder(*page);
  const std::string prefix = indexPath + ".scroll-";
  // Elements farther than the view's own size from what is seen get no node.
  const CanvasClip near{clip.x0 - node.width, clip.y0 - node.height, clip.x1 + node.width, clip.y1 + node.height};
  // `near` is the clip widened by the view's size on all sides: a view showing y 100 to 400 keeps
  // elements that reach into -200 to 700. Those left out become null instead of being erased,
  // which keeps the numbering of the others.
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (_leaveOut(*ordered[i], *pageId, originX, originY, near)) {
      ordered[i] = nullptr;
      continue;
    }
    SceneNode child;
    if (_buildElement(*ordered[i], *pageId, layer, prefix + std::to_string(i), originX, originY, node.takesTouch,
                      child))
      node.children.push_back(std::move(child));
  }
  // Still under the inner nesting, so the overlays get this view's clip and index. The bars follow
  // later and therefore lie above them.
  _buildSliderOverlays(ordered, *pageId, layer, prefix, originX, originY, node.children);
  _nesting = std::move(outer);

  for (char axis : {'y', 'x'}) {
    // Fetched again by index because building the content may have moved the entries. An axis
    // without a bar is skipped.
    auto place = ScrollingElement::bar(_scrollViews[static_cast<size_t>(viewIndex)], axis);
    if (!place) continue;
    SceneNode bar;
    bar.kind = SceneNode::Kind::scrollBar;
    bar.identity = std::string("scrollbar-") + axis + "-" + node.identity;
    bar.slot = layer + ":" + bar.identity;
    bar.pageId = node.pageId;
    bar.x = place->x;
    bar.y = place->y;
    bar.width = place->width;
    bar.height = place->height;
    bar.clip = clip;
    bar.scrollView = viewIndex;
    bar.barAxis = axis;
    bar.takesTouch = node.takesTouch;
    bar.enabled = node.enabled;
    // The position is left out, so a bar that merely slides keeps its hash; one whose size changes
    // does not.
    bar.contentHash = mix(mix(static_cast<size_t>(axis), hashDouble(bar.width)), hashDouble(bar.height));
    node.children.push_back(std::move(bar));
  }
}

// An element of a long list far from what is seen gets no node: a list of
// hundreds of rows would otherwise cost its whole length in every frame. It
// still counts as drawn (it shows its state and registers). Only plain
// elements and sliders without children are left out; what they paint
// beyond their box reaches less than a view's size. Scrolling and stream
// elements always get their node, and with it their kept state.
bool SceneBuilder::_leaveOut(Json& element, const std::string& pageId, double originX, double originY,
                             const CanvasClip& near) {
  // Decides from the shown state's style whether the element lies outside `near`. On true it has
  // also done the element's bookkeeping, so the caller must not build it as well.
  const SceneNode::Kind kind = kindOf(element);
  if (kind != SceneNode::Kind::pressable && kind != SceneNode::Kind::slider) return false;
  const Json* children = doc::member(element, "children");
  if (children && children->is_array() && !children->empty()) return false;
  const std::string stateKey = shownStateKey(element);
  const Json* style = doc::member(doc::member(element, "states"), stateKey);
  const double x = originX + geometry::units(StateHelpers::parsePx(doc::member(style, "left"), 0));
  const double y = originY + geometry::units(StateHelpers::parsePx(doc::member(style, "top"), 0));
  const double width = geometry::extent(StateHelpers::parsePx(doc::member(style, "width"), 100));
  const double height = geometry::extent(StateHelpers::parsePx(doc::member(style, "height"), 100));
  // Boxes that only touch the edge still count as near. A hidden element farther out is left out
  // without writing or registering anything, just as `_buildElement` would treat it.
  if (x + width >= near.x0 && x <= near.x1 && y + height >= near.y0 && y <= near.y1) return false;
  if (!doc::flag(doc::member(doc::member(element, "attributes"), "Visible"))) return true;
  const Json* current = doc::member(element, "current_state");
  // The same writes as in `_buildElement`, so an element's state does not depend on whether it is
  // scrolled into view. Adding the key may move the element's members, so `style` must not be used
  // from here on.
  if (!current || !current->is_string() || current->get_ref<const std::string&>() != stateKey)
    doc::set(element, "current_state", stateKey);
  if (doc::member(element, "id") && _onRegister) _onRegister(pageId, element);
  return true;
}

// The stream element's player lives while its slot is shown.
std::vector<uint64_t> SceneBuilder::streamPictureCounts() const {
  // The counts come in the map's own order, not in drawing order, and without their slots.
  std::vector<uint64_t> counts;
  for (const auto& [slot, view] : _streams) counts.push_back(view ? view->pictureCount() : 0);
  return counts;
}

EmulatorStreamView* SceneBuilder::_streamView(const std::string& slot) {
  auto& view = _streams[slot];
  if (!view) {
    Alive alive = _life.watch();
    // Captures the slot's name by value, as the parameter is gone by the time a picture arrives. A
    // redraw of just this slot is preferred; the general one is used when no such callback is set.
    view = std::make_unique<EmulatorStreamView>([alive, this, slot] {
      if (!alive) return;
      if (_redrawSlot)
        _redrawSlot(slot);
      else if (_redraw)
        _redraw();
    });
  }
  return view.get();
}

CairoImage SceneBuilder::_imageFor(const std::string& path) {
  // Noted before anything can return, so the list also names pictures that are still loading or
  // have failed.
  _picturePaths.push_back(path);
  auto& cache = EmulatorImageCache::instance();
  if (CairoImage image = cache.imageForPathSync(path)) return image;
  // A picture being loaded or that failed to load is not asked for again.
  if (_loadingImages.contains(path) || _failedImages.contains(path)) return nullptr;
  // Entered before the load starts, so that other nodes with the same path do not start a second
  // one.
  _loadingImages.insert(path);
  // The lambda captures nothing and gets all it needs as parameters: a coroutine keeps copies of
  // those, whereas captures would die with the lambda when this method returns.
  auto load = [](SceneBuilder* self, Alive alive, std::string path) -> Task<void> {
    bool failed = false;
    try {
      auto loading = EmulatorImageCache::instance().imageForPath(path);
      // The result is not used here. The redraw leads to another call of this method, which asks
      // the cache for the picture.
      co_await std::move(loading);
    } catch (const std::exception& e) {
      failed = true;  // the layer stays empty
      log::line("[qen-r] picture " + log::outside(path) + " left out: " + e.what());
    }
    // The builder may have been destroyed while the load was waiting, so `self` must not be used
    // before this test.
    if (!alive) co_return;
    // Both sets are brought up to date before the redraw is requested, because it may build at
    // once: a failed path must already be known as such or it would be loaded again.
    self->_loadingImages.erase(path);
    if (failed) self->_failedImages.insert(path);
    if (self->_redraw) self->_redraw();
  };
  _tasks.spawn(load(this, _life.watch(), path), "[qen-r] image load: ");
  return nullptr;
}

}  // namespace qen
