/*
 * Keeps a stack of routes, the last being the top, and mirrors it in a GtkOverlay whose children
 * are the routes' widgets. Changes go through _add() and _end(), which alter the stack, and then
 * _restack(), which sets drawing order, visibility and focus and tells the listener. Ending a
 * route sets its one-shot result, while its owner object is kept until an idle callback.
 * Unrevealed routes are in the stack but drawn beneath the top revealed one until reveal() is
 * called.
 */
#include "widgets/navigator.h"

#include <algorithm>

namespace qen {

namespace {

gboolean paintBlack(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  return TRUE;
}

}  // namespace

Navigator::Navigator() {
  _overlay = gtk_overlay_new();
  g_object_ref_sink(_overlay);
  // What shows where no route is: black, never the toolkit's grey.
  GtkWidget* base = gtk_drawing_area_new();
  g_signal_connect(base, "draw", G_CALLBACK(paintBlack), nullptr);
  gtk_container_add(GTK_CONTAINER(_overlay), base);
  gtk_widget_show(base);
  gtk_widget_show(_overlay);
}

Navigator::~Navigator() {
  // Dropped first, so that nothing that happens while the routes end can call the listener.
  _onChange = nullptr;
  while (!_routes.empty()) _end(_routes.size() - 1, std::nullopt);
  // The idle callback holds a pointer to this object, so it must go first; the waiting owners are
  // then released here directly.
  _releaseSource.reset();
  _dying.clear();
  g_object_unref(_overlay);
}

Navigator::RouteId Navigator::_add(GtkWidget* content, RouteOptions options) {
  g_object_ref_sink(content);
  // The route holds its own reference, so the widget outlives its removal from the overlay until
  // the route itself goes.
  GObjectPtr<GtkWidget> owned(content);
  gtk_widget_set_halign(content, GTK_ALIGN_FILL);
  gtk_widget_set_valign(content, GTK_ALIGN_FILL);
  gtk_overlay_add_overlay(GTK_OVERLAY(_overlay), content);
  gtk_widget_show(content);
  RouteId id = _nextId++;
  _routes.push_back(Route{id, std::move(owned), std::move(options), OneShot<Result>()});
  return id;
}

Navigator::RouteId Navigator::push(GtkWidget* content, RouteOptions options) {
  RouteId id = _add(content, std::move(options));
  _restack();
  return id;
}

Navigator::RouteId Navigator::replaceTop(GtkWidget* content, RouteOptions options) {
  // Unlike pop(), this also ends a sole first route. No restack happens in between, so the
  // listener hears of one change, not two.
  if (!_routes.empty()) _end(_routes.size() - 1, std::nullopt);
  return push(content, std::move(options));
}

void Navigator::removeAllExcept(RouteId keep) {
  // Stops at index 1, so the first route stays whatever `keep` is. Going downwards keeps the
  // remaining indices valid while routes are erased.
  for (size_t i = _routes.size(); i-- > 1;)
    if (_routes[i].id != keep) _end(i, std::nullopt);
  _restack();
}

void Navigator::removeBelow(RouteId keep) {
  auto it = std::find_if(_routes.begin(), _routes.end(), [keep](const Route& r) { return r.id == keep; });
  if (it == _routes.end()) return;
  for (size_t i = static_cast<size_t>(it - _routes.begin()); i-- > 1;) _end(i, std::nullopt);
  _restack();
}

void Navigator::moveBelow(RouteId id, RouteId other) {
  auto byId = [](RouteId wanted) { return [wanted](const Route& r) { return r.id == wanted; }; };
  auto moving = std::find_if(_routes.begin(), _routes.end(), byId(id));
  auto target = std::find_if(_routes.begin(), _routes.end(), byId(other));
  // Only a route above `other` is moved; one already below it, or an unknown id, changes nothing.
  if (moving == _routes.end() || target == _routes.end() || moving < target) return;
  // Rotating keeps the order of the routes in between.
  std::rotate(target, moving, moving + 1);
  // With the stack A B C D, moveBelow(D, B) has given A D B C.
  _restack();
}

bool Navigator::pop(Result result) {
  // The first route cannot be popped; remove() can still end it.
  if (_routes.size() < 2) return false;
  _end(_routes.size() - 1, std::move(result));
  _restack();
  return true;
}

bool Navigator::remove(RouteId id, Result result) {
  auto it = std::find_if(_routes.begin(), _routes.end(), [id](const Route& r) { return r.id == id; });
  if (it == _routes.end()) return false;
  _end(static_cast<size_t>(it - _routes.begin()), std::move(result));
  _restack();
  return true;
}

void Navigator::reveal(RouteId id) {
  for (auto& route : _routes)
    if (route.id == id) route.options.revealed = true;
  _restack();
}

// Leaves the restacking to the caller, so that several routes can end in one change. The index
// must be valid.
void Navigator::_end(size_t index, Result result) {
  Route route = std::move(_routes[index]);
  _routes.erase(_routes.begin() + static_cast<long>(index));
  // Its owner may have taken the widget out already.
  if (gtk_widget_get_parent(route.content.get()) == _overlay)
    gtk_container_remove(GTK_CONTAINER(_overlay), route.content.get());
  // The owner may be the very object whose handler is ending the route, so it is not destroyed
  // within this call. One idle source serves all owners waiting at that time.
  if (route.options.owner) {
    _dying.push_back(std::move(route.options.owner));
    if (!_releaseSource)
      _releaseSource = SourceId(g_idle_add_full(G_PRIORITY_DEFAULT, &Navigator::_releaseOwners, this, nullptr));
  }
  // Set once the route has left the stack, so whoever gets the answer no longer finds the route
  // there.
  route.result.set(std::move(result));
}

gboolean Navigator::_releaseOwners(gpointer data) {
  auto* self = static_cast<Navigator*>(data);
  self->_releaseSource.release();
  // Moved to a local list first: an owner's destructor may end further routes, which then add to
  // _dying and schedule a new source.
  auto dying = std::move(self->_dying);
  self->_dying.clear();
  dying.clear();
  return G_SOURCE_REMOVE;
}

void Navigator::_restack() {
  // Drawing order: revealed routes in stack order, then the unrevealed ones
  // right below the top revealed route, so that they draw unseen.
  std::vector<const Route*> order;
  for (const auto& r : _routes)
    if (r.options.revealed) order.push_back(&r);
  // With A and B revealed and C and D not, the order starts as A B, insertion begins at 1, and the
  // result is A C D B.
  size_t insertAt = order.empty() ? 0 : order.size() - 1;
  for (const auto& r : _routes)
    if (!r.options.revealed) order.insert(order.begin() + static_cast<long>(insertAt++), &r);
  for (size_t i = 0; i < order.size(); ++i)
    gtk_overlay_reorder_overlay(GTK_OVERLAY(_overlay), order[i]->content.get(), static_cast<int>(i));

  // Routes below the top revealed page are not drawn at all.
  bool covered = false;
  for (auto it = _routes.rbegin(); it != _routes.rend(); ++it) {
    // Unrevealed routes stay visible to GTK even when covered, so they can be laid out and drawn
    // before they are revealed. A revealed route that is not opaque, such as a dialog, leaves
    // those below it visible.
    gtk_widget_set_visible(it->content.get(), !covered || !it->options.revealed);
    if (it->options.revealed && it->options.opaque) covered = true;
  }
  _focusTop();
  if (_onChange) _onChange();
}

void Navigator::_focusTop() {
  for (auto it = _routes.rbegin(); it != _routes.rend(); ++it) {
    if (!it->options.revealed) continue;
    GtkWidget* content = it->content.get();
    // A container that cannot take focus itself passes it to its first focusable descendant.
    if (gtk_widget_get_can_focus(content))
      gtk_widget_grab_focus(content);
    else
      gtk_widget_child_focus(content, GTK_DIR_TAB_FORWARD);
    return;
  }
}

bool Navigator::contains(RouteId id) const {
  return std::any_of(_routes.begin(), _routes.end(), [id](const Route& r) { return r.id == id; });
}

// Counts unrevealed routes too, so the top here may differ from the one that has the focus.
bool Navigator::isTop(RouteId id) const { return !_routes.empty() && _routes.back().id == id; }

std::string Navigator::topName() const { return _routes.empty() ? "" : _routes.back().options.name; }

std::vector<std::string> Navigator::names() const {
  std::vector<std::string> names;
  for (const auto& r : _routes) names.push_back(r.options.name);
  return names;
}

OneShot<Navigator::Result> Navigator::result(RouteId id) const {
  for (const auto& r : _routes)
    if (r.id == id) return r.result;
  OneShot<Result> ended;  // a route that is gone has ended without an answer we still know
  ended.set(std::nullopt);
  return ended;
}

}  // namespace qen
