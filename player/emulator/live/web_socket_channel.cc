/*
 * Turns the signals of a libsoup connection into the owner's callbacks and brings every kind of
 * ending to one place. A closed connection is reported through an idle source and a silent peer
 * through the liveness timer; both reach `_end`, which calls `onEnded` once and then wakes a
 * waiting coroutine. An oversized message only starts a close, so its end arrives through the
 * closed signal. Owner code may destroy the channel during a callback, so the steps after one rely
 * on locals or the life guard.
 */
#include "emulator/live/web_socket_channel.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/log.h"
#include "emulator/live/web_socket_input_gate.h"

namespace qen {

namespace {

// How deep the main loop is inside this file's libsoup signal handlers. A
// connection must not lose its last reference while libsoup is still working
// in its own emission.
int handlerDepth = 0;

// Drops the reference that the destructor left to the idle source.
gboolean unrefLater(gpointer object) {
  g_object_unref(object);
  return G_SOURCE_REMOVE;
}

}  // namespace

WebSocketChannel::WebSocketChannel(GObjectPtr<SoupWebsocketConnection> connection, Liveness liveness,
                                   std::size_t maxIncomingBytes)
    : _connection(std::move(connection)), _liveness(liveness), _lastHeardUs(g_get_monotonic_time()) {
  SoupWebsocketConnection* c = _connection.get();
  soup_websocket_connection_set_max_incoming_payload_size(c, maxIncomingBytes);
  g_signal_connect(c, "message", G_CALLBACK(&WebSocketChannel::_onMessage), this);
  g_signal_connect(c, "pong", G_CALLBACK(&WebSocketChannel::_onPong), this);
  g_signal_connect(c, "closed", G_CALLBACK(&WebSocketChannel::_onClosed), this);
  if (WebSocketInputGate* gate = WebSocketInputGate::of(soup_websocket_connection_get_io_stream(c)))
    gate->onTooBig = [this] {
      // Called from inside the library's read: the close comes right after it.
      if (!_tooBigIdle)
        _tooBigIdle =
            SourceId(g_idle_add_full(G_PRIORITY_HIGH, &WebSocketChannel::_onMessageTooBig, this, nullptr));
    };
  // A connection that closed before the handlers were attached will not signal again, so the
  // handler is called by hand. It only schedules the end, which leaves the owner time to set
  // `onEnded` after construction.
  if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_CLOSED) {
    _onClosed(c, this);
    return;
  }
  if (_liveness.pingIntervalS > 0) soup_websocket_connection_set_keepalive_interval(c, _liveness.pingIntervalS);
  // Silence is only judged when pings are sent, since a healthy peer with nothing to say would
  // otherwise look lost.
  if (_liveness.pingIntervalS > 0 && _liveness.pongTimeoutMs > 0) {
    // Four checks per limit, within 20 to 1000 ms: a limit of 10000 gives 2500, cut to 1000, so a
    // loss is noticed up to about a second late; a limit of 200 gives 50.
    unsigned tick = std::clamp(_liveness.pongTimeoutMs / 4, 20u, 1000u);
    _livenessTimer =
        SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, tick, &WebSocketChannel::_onLivenessCheck, this, nullptr));
  }
}

WebSocketChannel::~WebSocketChannel() {
  SoupWebsocketConnection* c = _connection.release();
  // The connection can outlive the channel, here or through other references, so no handler may
  // keep pointing at it.
  g_signal_handlers_disconnect_by_data(c, this);
  if (WebSocketInputGate* gate = WebSocketInputGate::of(soup_websocket_connection_get_io_stream(c)))
    gate->onTooBig = nullptr;
  // Dropping the last reference closes the stream at once, without a closing
  // handshake. Inside one of libsoup's emissions that waits for the loop.
  if (handlerDepth > 0)
    g_idle_add_full(G_PRIORITY_DEFAULT, &unrefLater, c, nullptr);
  else
    g_object_unref(c);
}

void WebSocketChannel::sendText(std::string_view text) {
  if (_ended || soup_websocket_connection_get_state(_connection.get()) != SOUP_WEBSOCKET_STATE_OPEN) return;
  // The library call takes a NUL-terminated string, which a view does not promise; hence the copy.
  std::string terminated(text);
  soup_websocket_connection_send_text(_connection.get(), terminated.c_str());
}

void WebSocketChannel::startClose(unsigned short code, const char* reason) {
  if (_ended || soup_websocket_connection_get_state(_connection.get()) != SOUP_WEBSOCKET_STATE_OPEN) return;
  // From here on silence no longer ends the channel; a caller that needs a bound on the wait gets
  // it from `waitForEnd`.
  _livenessTimer.reset();
  soup_websocket_connection_close(_connection.get(), code, reason);
}

gboolean WebSocketChannel::_onMessageTooBig(gpointer data) {
  auto* self = static_cast<WebSocketChannel*>(data);
  self->_tooBigIdle.release();
  log::line("[WS] control link closed: a message went past " +
            std::to_string(soup_websocket_connection_get_max_incoming_payload_size(self->_connection.get())) +
            " bytes");
  self->startClose(SOUP_WEBSOCKET_CLOSE_TOO_BIG, "message too big");
  return G_SOURCE_REMOVE;
}

WebSocketChannel::EndAwaiter WebSocketChannel::waitForEnd(unsigned maxWaitMs) { return EndAwaiter(*this, maxWaitMs); }

void WebSocketChannel::_onMessage(SoupWebsocketConnection*, int type, GBytes* message, gpointer data) {
  auto* self = static_cast<WebSocketChannel*>(data);
  // Binary messages count as a sign of life too, although they are not delivered.
  self->_heard();
  if (type != SOUP_WEBSOCKET_DATA_TEXT || !self->onText) return;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  auto handler = self->onText;  // the owner may replace it, or destroy the channel, while it runs
  // The depth is kept outside the channel because the handler may destroy it; `self` must not be
  // used after the call.
  ++handlerDepth;
  try {
    handler(std::string_view(bytes ? bytes : "", size));
  } catch (...) {
    // The owner's handler decides what to report; nothing escapes into libsoup.
  }
  --handlerDepth;
}

void WebSocketChannel::_onPong(SoupWebsocketConnection*, GBytes*, gpointer data) {
  static_cast<WebSocketChannel*>(data)->_heard();
}

void WebSocketChannel::_onClosed(SoupWebsocketConnection*, gpointer data) {
  auto* self = static_cast<WebSocketChannel*>(data);
  // The end may already be reported, after a silent peer, or already be scheduled; either way it
  // must not be queued twice.
  if (self->_ended || self->_endedIdle) return;
  self->_livenessTimer.reset();
  self->_endedIdle = SourceId(g_idle_add_full(G_PRIORITY_DEFAULT, &WebSocketChannel::_onEndedIdle, self, nullptr));
}

gboolean WebSocketChannel::_onEndedIdle(gpointer data) {
  auto* self = static_cast<WebSocketChannel*>(data);
  self->_endedIdle.release();
  self->_end();
  return G_SOURCE_REMOVE;
}

gboolean WebSocketChannel::_onLivenessCheck(gpointer data) {
  auto* self = static_cast<WebSocketChannel*>(data);
  // Monotonic time in microseconds, so changes to the wall clock cannot fake a silence; a limit of
  // 10000 ms compares as 10000000.
  gint64 silentUs = g_get_monotonic_time() - self->_lastHeardUs;
  if (silentUs < static_cast<gint64>(self->_liveness.pongTimeoutMs) * 1000) return G_SOURCE_CONTINUE;
  // Released before `_end`, which may destroy the channel and with it the handle of the source now
  // running.
  self->_livenessTimer.release();
  self->_end();
  return G_SOURCE_REMOVE;
}

void WebSocketChannel::_heard() { _lastHeardUs = g_get_monotonic_time(); }

void WebSocketChannel::_end() {
  if (_ended) return;
  // Set before any callback, so a nested call returns at once and text sent from `onEnded` is
  // dropped.
  _ended = true;
  _livenessTimer.reset();
  _endedIdle.reset();
  Alive alive = _guard.watch();
  if (onEnded) {
    auto handler = onEnded;
    handler();  // may destroy this channel
    if (!alive) return;
  }
  // The pointer is cleared before waking, because the resumed coroutine may destroy the channel.
  if (EndAwaiter* waiter = std::exchange(_endWaiter, nullptr)) waiter->_wake();  // may destroy this channel
}

gboolean WebSocketChannel::EndAwaiter::_onTimeout(gpointer data) {
  auto* self = static_cast<EndAwaiter*>(data);
  self->_timer.release();
  // Unregistered first, so that a later end does not resume the coroutine again. A timeout does
  // not end the channel itself.
  if (self->_channel._endWaiter == self) self->_channel._endWaiter = nullptr;
  self->_wake();
  return G_SOURCE_REMOVE;
}

void WebSocketChannel::EndAwaiter::_wake() {
  _timer.reset();
  // Copied to locals because resuming may destroy this awaiter while the call is still running.
  TaskRoot* root = _root;
  std::coroutine_handle<> handle = _handle;
  root->resume(handle);  // nothing of this awaiter is touched afterwards
}

}  // namespace qen
