#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qen {

// Carries values from worker threads to a handler on the main loop, in the
// order they were posted. `close()` (or destroying the owner's handle) stops
// delivery; values posted afterwards are dropped.
template <class T>
class MainThreadQueue : public std::enable_shared_from_this<MainThreadQueue<T>> {
 public:
  static std::shared_ptr<MainThreadQueue> create(std::function<void(const T&)> handler) {
    return std::shared_ptr<MainThreadQueue>(new MainThreadQueue(std::move(handler)));
  }

  // Any thread.
  void post(T value) {
    {
      std::lock_guard lock(_mutex);
      if (_closed) return;
      _pending.push_back(std::move(value));
      if (_scheduled) return;
      _scheduled = true;
    }
    // Always through a source: g_main_context_invoke would run the handler
    // right here on the worker when the main context happens to be free.
    auto* keep = new std::shared_ptr<MainThreadQueue>(this->shared_from_this());
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &MainThreadQueue::_drainSource, keep,
                          [](gpointer p) { delete static_cast<std::shared_ptr<MainThreadQueue>*>(p); });
    g_source_attach(source, _context);
    g_source_unref(source);
  }

  // Main thread: delivers whatever is pending now.
  void drain() {
    while (true) {
      std::deque<T> batch;
      {
        std::lock_guard lock(_mutex);
        _scheduled = false;
        if (_closed || _pending.empty()) return;
        batch.swap(_pending);
      }
      for (auto& v : batch) {
        if (isClosed()) return;
        _handler(v);
      }
    }
  }

  void close() {
    std::lock_guard lock(_mutex);
    _closed = true;
    _pending.clear();
  }

  bool isClosed() {
    std::lock_guard lock(_mutex);
    return _closed;
  }

 private:
  explicit MainThreadQueue(std::function<void(const T&)> handler)
      : _handler(std::move(handler)), _context(g_main_context_ref_thread_default()) {}

 public:
  ~MainThreadQueue() { g_main_context_unref(_context); }

 private:
  static gboolean _drainSource(gpointer data) {
    (*static_cast<std::shared_ptr<MainThreadQueue>*>(data))->drain();
    return G_SOURCE_REMOVE;
  }

  std::function<void(const T&)> _handler;
  GMainContext* _context;
  std::mutex _mutex;
  std::deque<T> _pending;
  bool _scheduled = false;
  bool _closed = false;
};

}  // namespace qen
