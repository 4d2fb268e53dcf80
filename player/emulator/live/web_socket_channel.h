#pragma once

#include <coroutine>
#include <cstddef>
#include <functional>
#include <string_view>

#include "core/glib_ptr.h"
#include "core/life_guard.h"
#include "core/task.h"

typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace qen {

// One open WebSocket connection: text out, text in, and one report of its end.
//
// A message bigger than the limit, counted over all its frames, closes the
// connection with 1009 "message too big" (when the connection reads through a
// WebSocketInputGate, as the control link's do; otherwise the library's own
// per-frame limit is all there is).
//
// A peer that vanished without closing (cable pulled, process frozen) is never
// reported by TCP, so the channel pings it and counts a peer that stays silent
// past the pong limit as gone, without waiting for a closing handshake.
// Destroying the channel drops the connection at once; `startClose` is the
// polite way. Everything runs on the GLib main loop.
class WebSocketChannel {
 public:
  struct Liveness {
    unsigned pingIntervalS = 5;     // keep-alive pings, whole seconds (0: none)
    unsigned pongTimeoutMs = 10000; // silence that counts as a lost peer (0: never)
  };

  // Takes over a connection whose handshake has completed.
  WebSocketChannel(GObjectPtr<SoupWebsocketConnection> connection, Liveness liveness, std::size_t maxIncomingBytes);
  ~WebSocketChannel();
  WebSocketChannel(const WebSocketChannel&) = delete;
  WebSocketChannel& operator=(const WebSocketChannel&) = delete;

  // Each incoming text message, from within libsoup's signal emission (the
  // owner may destroy the channel there). Binary messages are not handed over.
  std::function<void(std::string_view)> onText;
  // Once, when the connection has closed or the peer fell silent; from a main
  // loop turn of its own, so the owner may destroy the channel there.
  std::function<void()> onEnded;

  bool ended() const { return _ended; }
  // Queues a text message; dropped once the connection is closing or closed.
  void sendText(std::string_view text);
  // Starts an orderly close; the end follows when the peer answers.
  void startClose(unsigned short code, const char* reason = nullptr);

  class EndAwaiter;
  // co_await: resumes when the channel has ended or after `maxWaitMs`. The
  // awaiter must go before the channel does.
  EndAwaiter waitForEnd(unsigned maxWaitMs);

 private:
  static void _onMessage(SoupWebsocketConnection*, int type, GBytes* message, gpointer self);
  static void _onPong(SoupWebsocketConnection*, GBytes*, gpointer self);
  static void _onClosed(SoupWebsocketConnection*, gpointer self);
  static gboolean _onEndedIdle(gpointer self);
  static gboolean _onLivenessCheck(gpointer self);
  static gboolean _onMessageTooBig(gpointer self);
  void _heard();
  void _end();

  GObjectPtr<SoupWebsocketConnection> _connection;
  Liveness _liveness;
  gint64 _lastHeardUs = 0;
  SourceId _livenessTimer;
  SourceId _endedIdle;
  SourceId _tooBigIdle;
  EndAwaiter* _endWaiter = nullptr;
  bool _ended = false;
  LifeGuard _guard;
};

class WebSocketChannel::EndAwaiter {
 public:
  EndAwaiter(WebSocketChannel& channel, unsigned maxWaitMs) : _channel(channel), _maxWaitMs(maxWaitMs) {}
  EndAwaiter(const EndAwaiter&) = delete;
  EndAwaiter& operator=(const EndAwaiter&) = delete;
  ~EndAwaiter() {
    if (_channel._endWaiter == this) _channel._endWaiter = nullptr;
  }

  bool await_ready() const noexcept { return _channel.ended(); }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    _root = h.promise().root;
    _handle = h;
    _channel._endWaiter = this;
    _timer = SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, _maxWaitMs, &EndAwaiter::_onTimeout, this, nullptr));
  }
  void await_resume() const noexcept {}

 private:
  friend class WebSocketChannel;
  static gboolean _onTimeout(gpointer self);
  void _wake();  // may destroy this awaiter and the channel

  WebSocketChannel& _channel;
  unsigned _maxWaitMs;
  SourceId _timer;
  TaskRoot* _root = nullptr;
  std::coroutine_handle<> _handle;
};

}  // namespace qen
