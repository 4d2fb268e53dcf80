/*
 * Puts one process-wide GDK handler in front of GTK's own. Each event goes to the registered
 * observers first and then to gtk_main_do_event(), which delivers it as usual. The first add()
 * installs the handler, and the id in the returned handle finds the entry again when it is to go.
 */
#include "widgets/event_tap.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace qen {

namespace {

struct Entry {
  unsigned long id;
  std::shared_ptr<EventTap::Observer> observer;
};

std::vector<Entry>& observers() {
  static std::vector<Entry> list;
  return list;
}

void dispatch(GdkEvent* event, gpointer) {
  // A copy: an observer may add or remove observers.
  auto current = observers();
  // The copied entry shares ownership, so an observer that removes itself is not destroyed while
  // it runs.
  for (const auto& entry : current) (*entry.observer)(event);
  gtk_main_do_event(event);
}

void installOnce() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  gdk_event_handler_set(&dispatch, nullptr, nullptr);
}

}  // namespace

EventTap::Handle& EventTap::Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    reset();
    _id = std::exchange(o._id, 0);
  }
  return *this;
}

void EventTap::Handle::reset() {
  // Ids start at 1, so 0 marks an empty or moved-from handle.
  if (!_id) return;
  auto& list = observers();
  list.erase(std::remove_if(list.begin(), list.end(), [id = _id](const Entry& e) { return e.id == id; }), list.end());
  _id = 0;
}

EventTap::Handle EventTap::add(Observer observer) {
  static unsigned long next = 1;
  installOnce();
  unsigned long id = next++;
  observers().push_back({id, std::make_shared<Observer>(std::move(observer))});
  return Handle(id);
}

}  // namespace qen
