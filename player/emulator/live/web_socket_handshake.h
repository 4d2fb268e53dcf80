#pragma once

#include <string>

#include "core/glib_ptr.h"
#include "core/task.h"
#include "emulator/live/web_socket_input_gate.h"

typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace qen {

// The client side of the WebSocket opening handshake (RFC 6455), done here
// rather than by the WebSocket library so that the connection reads its
// socket through a WebSocketInputGate: TCP connect (no proxy), the upgrade
// request, the response checked (status 101, upgrade headers, the accept
// key), then the library's connection over the gated stream.
//
// The task fails (throws) on any failure; destroying it cancels what is
// under way.
class WebSocketHandshake {
 public:
  static Task<GObjectPtr<SoupWebsocketConnection>> open(std::string host, int port, WebSocketInputGate::Limits limits);

  // The accept key a server answers to `key` (base64 of SHA-1 of the key and
  // the protocol's GUID).
  static std::string acceptKeyFor(const std::string& key);
  // Where the response's header ends (just past its blank line), or npos.
  static size_t headerEnd(const std::string& received);
  // Whether a response header accepts the upgrade for `key`; why not in `problem`.
  static bool responseAccepts(const std::string& header, const std::string& key, std::string& problem);

  // The largest response header accepted.
  static constexpr size_t maxHeaderBytes = 16 * 1024;
};

}  // namespace qen
