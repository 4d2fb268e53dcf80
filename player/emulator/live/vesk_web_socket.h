#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "core/glib_ptr.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "emulator/live/control_link.h"

typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace qen {

class WebSocketChannel;

// The control link: a WebSocket client to the control system, speaking JSON
// messages of the protocol "vesk_api_v1". It reconnects at a fixed interval
// after every loss, for as long as it is not disposed, and hands each incoming
// JSON object to `onMessage`.
//
// Messages given while a handshake is under way are kept (boundedly) and sent
// first thing when it completes; messages given while the link is down are lost.
// Everything runs on the GLib main loop; the object may be destroyed at any
// moment, also from inside its own callbacks.
class VeskWebSocket : public ControlLink {
 public:
  struct Options {
    unsigned reconnectMs = 5000;       // wait after every loss or failed attempt
    unsigned connectTimeoutMs = 10000; // a handshake that takes longer is a failed attempt
    unsigned pingIntervalS = 5;        // keep-alive pings (whole seconds)
    unsigned pongTimeoutMs = 10000;    // a peer silent this long counts as lost
    unsigned closeWaitMs = 2000;       // how long dispose waits for the closing handshake
    std::size_t maxIncomingBytes = 16u << 20;  // one whole message, all its frames together
    unsigned readSliceMs = 8;  // reading and applying values yields to drawing after this long
    std::size_t maxQueuedMessages = 1000;  // held during a handshake; the oldest go first
    std::size_t maxQueuedBytes = 1u << 20;
  };

  enum class State { idle, connecting, open, waiting, disposed };

  static constexpr const char* protocol = "vesk_api_v1";

  VeskWebSocket(std::string host, int port);
  VeskWebSocket(std::string host, int port, Options options);
  ~VeskWebSocket();
  VeskWebSocket(const VeskWebSocket&) = delete;
  VeskWebSocket& operator=(const VeskWebSocket&) = delete;

  const std::string& host() const { return _host; }
  int port() const { return _port; }
  // "ws://host:port" (an IPv6 address in brackets).
  std::string url() const;
  State state() const { return _state; }
  // "idle", "connecting", "open", "waiting" (to connect again) or "disposed".
  static const char* stateName(State state);

  // Starts (or starts over) connecting; also after `dispose`.
  void connect();

  // Sends one object as a JSON text message.
  void sendJson(const Json& object);
  // {"protocol", "action": "update", "link_id", "value", "updates": [{"LinkID", "Value"}]}
  void sendUpdate(const std::string& linkId, const std::string& value) override;
  // {"protocol", "action": "request_page_states", "page_id", "link_ids": [...]}
  void requestPageStates(const std::string& pageId, const std::vector<std::string>& linkIds) override;
  // A connection attempt has been started and the link is not disposed of.
  bool canSend() const override;

  // Stops at once: no timer fires and no callback runs afterwards, and the
  // object may be destroyed right away. The task closes the connection politely
  // (bounded by closeWaitMs) and completes when it is shut; it does not need
  // this object.
  Task<void> dispose();

  // Each incoming text message that decodes as a JSON object; the handler
  // may take the object (it is not used afterwards).
  std::function<void(Json&)> onMessage;
  // At the start of every connection attempt, before the handshake's outcome.
  std::function<void()> onConnected;

  // Handshakes still winding down, those of destroyed clients included.
  static int handshakesInFlight();

  // The object an incoming text message carries, or none: text that is no
  // JSON, no object, or nested deeper than any message of the protocol.
  static std::optional<Json> decodeMessage(std::string_view text);

 private:
  void _open();
  void _scheduleReconnect();
  void _stopAll();
  void _abandonHandshake();
  Task<void> _handshake();
  void _onHandshakeDone(GObjectPtr<SoupWebsocketConnection> connection);
  void _onChannelEnded();
  void _deliver(std::string_view text);
  void _enqueue(std::string text);
  void _flushQueue();
  static gboolean _onHandshakeTimeout(gpointer self);
  static gboolean _onReconnectTimer(gpointer self);

  std::string _host;
  int _port;
  Options _options;
  SourceId _handshakeTimer;
  std::unique_ptr<WebSocketChannel> _channel;
  SourceId _reconnectTimer;
  std::deque<std::string> _queue;
  std::size_t _queuedBytes = 0;
  State _state = State::idle;
  bool _disposed = false;
  LifeGuard _guard;
  // The handshake under way, if any; last, so that it goes first.
  TaskScope _handshakes;
};

}  // namespace qen
