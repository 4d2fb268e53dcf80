#include "emulator/live/vesk_web_socket.h"

#include <libsoup/soup.h>

#include <exception>
#include <utility>

#include "core/json_nesting.h"
#include "core/log.h"
#include "emulator/live/web_socket_channel.h"
#include "emulator/live/web_socket_handshake.h"

namespace qen {

namespace {

// Parsing is iterative, but whoever walks the result may recurse: refuse
// incoming JSON nested deeper than any message of the protocol needs.
constexpr int maxIncomingDepth = 64;

int handshakeCount = 0;

std::string encode(const Json& object) { return object.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Counts a handshake while its task lives.
struct HandshakeCount {
  HandshakeCount() { ++handshakeCount; }
  ~HandshakeCount() { --handshakeCount; }
  HandshakeCount(const HandshakeCount&) = delete;
  HandshakeCount& operator=(const HandshakeCount&) = delete;
};

VeskWebSocket::VeskWebSocket(std::string host, int port) : VeskWebSocket(std::move(host), port, Options()) {}

VeskWebSocket::VeskWebSocket(std::string host, int port, Options options)
    : _host(std::move(host)), _port(port), _options(options) {}

VeskWebSocket::~VeskWebSocket() { _stopAll(); }

const char* VeskWebSocket::stateName(State state) {
  switch (state) {
    case State::idle: return "idle";
    case State::connecting: return "connecting";
    case State::open: return "open";
    case State::waiting: return "waiting";
    case State::disposed: return "disposed";
  }
  return "idle";
}

std::string VeskWebSocket::url() const {
  bool bareIpv6 = _host.find(':') != std::string::npos && _host.front() != '[';
  std::string host = bareIpv6 ? "[" + _host + "]" : _host;
  return "ws://" + host + ":" + std::to_string(_port);
}

int VeskWebSocket::handshakesInFlight() { return handshakeCount; }

void VeskWebSocket::connect() {
  _disposed = false;
  _stopAll();
  _open();
}

void VeskWebSocket::sendJson(const Json& object) {
  switch (_state) {
    case State::open: _channel->sendText(encode(object)); break;
    case State::connecting: _enqueue(encode(object)); break;
    default: break;  // the link is down: the message is lost
  }
}

void VeskWebSocket::sendUpdate(const std::string& linkId, const std::string& value) {
  Json update = Json::object();
  doc::set(update, "LinkID", linkId);
  doc::set(update, "Value", value);
  Json message = Json::object();
  doc::set(message, "protocol", protocol);
  doc::set(message, "action", "update");
  doc::set(message, "link_id", linkId);
  doc::set(message, "value", value);
  doc::set(message, "updates", Json::array({std::move(update)}));
  sendJson(message);
}

void VeskWebSocket::requestPageStates(const std::string& pageId, const std::vector<std::string>& linkIds) {
  Json message = Json::object();
  doc::set(message, "protocol", protocol);
  doc::set(message, "action", "request_page_states");
  doc::set(message, "page_id", pageId);
  doc::set(message, "link_ids", Json(linkIds));
  sendJson(message);
}

bool VeskWebSocket::canSend() const {
  return _state == State::connecting || _state == State::open || _state == State::waiting;
}

namespace {

// Owns the channel from the moment dispose hands it over, so that the client
// itself can be gone while the close completes.
Task<void> closeChannel(std::unique_ptr<WebSocketChannel> channel, unsigned maxWaitMs) {
  if (!channel) co_return;
  channel->onText = nullptr;
  channel->onEnded = nullptr;
  channel->startClose(SOUP_WEBSOCKET_CLOSE_NORMAL);
  auto ended = channel->waitForEnd(maxWaitMs);
  co_await ended;
}

}  // namespace

Task<void> VeskWebSocket::dispose() {
  _disposed = true;
  std::unique_ptr<WebSocketChannel> channel = std::move(_channel);
  _stopAll();
  _state = State::disposed;
  return closeChannel(std::move(channel), _options.closeWaitMs);
}

void VeskWebSocket::_stopAll() {
  _reconnectTimer.reset();
  _abandonHandshake();
  _channel.reset();
  _queue.clear();
  _queuedBytes = 0;
  if (_state != State::disposed) _state = State::idle;
}

void VeskWebSocket::_abandonHandshake() {
  _handshakeTimer.reset();
  // Destroying the task cancels its socket calls; dropping a connection
  // that was made closes it.
  _handshakes.cancelAll();
}

void VeskWebSocket::_open() {
  _reconnectTimer.reset();
  _state = State::connecting;
  _handshakes.spawn(_handshake(), "[WS] control link handshake: ");
  _handshakeTimer = SourceId(
      g_timeout_add_full(G_PRIORITY_DEFAULT, _options.connectTimeoutMs, &VeskWebSocket::_onHandshakeTimeout, this, nullptr));

  if (!onConnected) return;
  auto handler = onConnected;
  try {
    handler();  // may dispose or destroy this object
  } catch (...) {
    log::error("[WS] control link, connection attempt handler: ", std::current_exception());
  }
}

Task<void> VeskWebSocket::_handshake() {
  HandshakeCount counting;
  WebSocketInputGate::Limits limits;
  limits.maxMessageBytes = _options.maxIncomingBytes;
  limits.sliceMs = _options.readSliceMs;
  GObjectPtr<SoupWebsocketConnection> connection;
  try {
    auto open = WebSocketHandshake::open(_host, _port, limits);
    connection = co_await std::move(open);
  } catch (...) {
    // A failed attempt is not reported: the next one follows.
  }
  // Last step: nothing of this task is touched afterwards.
  _onHandshakeDone(std::move(connection));
}

gboolean VeskWebSocket::_onHandshakeTimeout(gpointer data) {
  auto* self = static_cast<VeskWebSocket*>(data);
  self->_handshakeTimer.release();
  self->_abandonHandshake();
  self->_queue.clear();
  self->_queuedBytes = 0;
  self->_scheduleReconnect();
  return G_SOURCE_REMOVE;
}

void VeskWebSocket::_onHandshakeDone(GObjectPtr<SoupWebsocketConnection> connection) {
  _handshakeTimer.reset();
  if (!connection) {
    _queue.clear();
    _queuedBytes = 0;
    _scheduleReconnect();
    return;
  }
  _channel = std::make_unique<WebSocketChannel>(
      std::move(connection), WebSocketChannel::Liveness{_options.pingIntervalS, _options.pongTimeoutMs},
      _options.maxIncomingBytes);
  // The channel belongs to this object, so its callbacks can hold `this`.
  _channel->onText = [this](std::string_view text) { _deliver(text); };
  _channel->onEnded = [this] { _onChannelEnded(); };
  _state = State::open;
  _flushQueue();
}

void VeskWebSocket::_onChannelEnded() {
  _channel.reset();
  _scheduleReconnect();
}

void VeskWebSocket::_scheduleReconnect() {
  if (_disposed) return;
  _state = State::waiting;
  _reconnectTimer = SourceId(
      g_timeout_add_full(G_PRIORITY_DEFAULT, _options.reconnectMs, &VeskWebSocket::_onReconnectTimer, this, nullptr));
}

gboolean VeskWebSocket::_onReconnectTimer(gpointer data) {
  auto* self = static_cast<VeskWebSocket*>(data);
  self->_reconnectTimer.release();
  self->_open();
  return G_SOURCE_REMOVE;
}

void VeskWebSocket::_enqueue(std::string text) {
  if (text.size() > _options.maxQueuedBytes) return;
  _queuedBytes += text.size();
  _queue.push_back(std::move(text));
  while (_queue.size() > _options.maxQueuedMessages || _queuedBytes > _options.maxQueuedBytes) {
    _queuedBytes -= _queue.front().size();
    _queue.pop_front();
  }
}

void VeskWebSocket::_flushQueue() {
  std::deque<std::string> queued = std::move(_queue);
  _queue.clear();
  _queuedBytes = 0;
  for (const auto& text : queued) _channel->sendText(text);
}

std::optional<Json> VeskWebSocket::decodeMessage(std::string_view text) {
  if (!jsonNestingWithin(text, maxIncomingDepth)) return std::nullopt;
  Json value = Json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;  // bad JSON is "discarded", which is no object either
  return value;
}

void VeskWebSocket::_deliver(std::string_view text) {
  if (!onMessage) return;
  auto value = decodeMessage(text);
  if (!value) return;
  auto handler = onMessage;
  try {
    handler(*value);  // may dispose or destroy this object
  } catch (...) {
    // A message that the receiver cannot use is dropped; the link stays up.
  }
}

}  // namespace qen
