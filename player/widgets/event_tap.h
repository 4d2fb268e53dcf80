#pragma once

#include <gdk/gdk.h>

#include <functional>

namespace qen {

// Sees every input event of the process before GTK delivers it, without
// taking it: for watchers such as the kiosk exit hold, which must not stop
// a touch from reaching the element beneath.
class EventTap {
 public:
  using Observer = std::function<void(const GdkEvent*)>;

  // Observes until the handle goes.
  class Handle {
   public:
    Handle() = default;
    explicit Handle(unsigned long id) : _id(id) {}
    Handle(Handle&& o) noexcept : _id(o._id) { o._id = 0; }
    Handle& operator=(Handle&& o) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset();

   private:
    unsigned long _id = 0;
  };

  static Handle add(Observer observer);
};

}  // namespace qen
