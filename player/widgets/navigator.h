#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/glib_ptr.h"
#include "core/one_shot.h"

namespace qen {

// The application's stack of routes: full pages and, above them, dialogs.
// Every route fills the navigator; an opaque page hides what lies below it, a
// dialog lets it show through its barrier. Input goes to the top route.
// A route ends with a result (a text, or none), which whoever opened it can
// await; its owner (the object behind its widget) is released on a later
// turn of the main loop, never while its own handler runs.
class Navigator {
 public:
  using Result = std::optional<std::string>;
  using RouteId = unsigned long;

  struct RouteOptions {
    std::string name;                   // for the log and tests: "start", "loading", ...
    bool opaque = true;                 // a page (true) or a dialog (false)
    bool revealed = true;               // false: drawn below the top route until `reveal`
    std::shared_ptr<void> owner;        // kept as long as the route
  };

  Navigator();
  ~Navigator();
  Navigator(const Navigator&) = delete;
  Navigator& operator=(const Navigator&) = delete;

  GtkWidget* widget() const { return _overlay; }

  RouteId push(GtkWidget* content, RouteOptions options);
  // The top route ends (without a result) and `content` takes its place.
  RouteId replaceTop(GtkWidget* content, RouteOptions options);
  // Ends every route except the first one and `keep`.
  void removeAllExcept(RouteId keep);
  // Ends every route below `keep` except the first one; those above it stay.
  void removeBelow(RouteId keep);
  // Moves the route `id` in the stack to just below `other`, when it lies above it.
  void moveBelow(RouteId id, RouteId other);
  // Ends the top route, unless it is the only one.
  bool pop(Result result = std::nullopt);
  // Ends the route `id` wherever it lies.
  bool remove(RouteId id, Result result = std::nullopt);
  // A route pushed unrevealed comes to the top of the drawing order.
  void reveal(RouteId id);

  bool contains(RouteId id) const;
  bool isTop(RouteId id) const;
  size_t depth() const { return _routes.size(); }
  std::string topName() const;
  std::vector<std::string> names() const;
  // The answer of a route (none when it ended without one).
  OneShot<Result> result(RouteId id) const;

  // Called after every change of the stack.
  void setOnChange(std::function<void()> onChange) { _onChange = std::move(onChange); }

 private:
  struct Route {
    RouteId id;
    GObjectPtr<GtkWidget> content;
    RouteOptions options;
    OneShot<Result> result;
  };

  RouteId _add(GtkWidget* content, RouteOptions options);
  void _end(size_t index, Result result);
  void _restack();
  void _focusTop();
  static gboolean _releaseOwners(gpointer self);

  GtkWidget* _overlay;
  std::vector<Route> _routes;
  RouteId _nextId = 1;
  std::vector<std::shared_ptr<void>> _dying;
  SourceId _releaseSource;
  std::function<void()> _onChange;
};

}  // namespace qen
