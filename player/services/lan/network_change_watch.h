#pragma once

#include <glib.h>

#include <functional>

#include "core/glib_ptr.h"
#include "core/paths.h"

namespace qen {

// Tells when the device's network interfaces or their IPv4 addresses change
// (a cable plugged in, Wi-Fi joined, an address leased or lost), from the
// kernel's own notices: nothing is polled.
class NetworkChangeWatch {
 public:
  // `onChange` runs on the main loop, once for each batch of notices.
  explicit NetworkChangeWatch(std::function<void()> onChange);
  NetworkChangeWatch(const NetworkChangeWatch&) = delete;
  NetworkChangeWatch& operator=(const NetworkChangeWatch&) = delete;

  // False when the system gives no such notices: then no ranking may be kept.
  bool watching() const { return static_cast<bool>(_socket); }

 private:
  static gboolean _onReadable(gint fd, GIOCondition condition, gpointer self);

  std::function<void()> _onChange;
  paths::UniqueFd _socket;
  SourceId _source;  // last: removed before the socket closes
};

}  // namespace qen
