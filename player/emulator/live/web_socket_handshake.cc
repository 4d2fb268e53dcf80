/*
 * Opens a client WebSocket by hand over GIO: open() connects a TCP socket, writes an upgrade
 * request with a fresh key and reads until the response's blank line has come. responseAccepts()
 * then checks the response against that same key, and whatever was read past the header goes into
 * the input gate ahead of the socket's own bytes. The small coroutines wrap GIO's start and finish
 * pairs as awaitables, and a failing step ends open() with an exception.
 */
#include "emulator/live/web_socket_handshake.h"

#include <libsoup/soup.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "core/awaitables.h"
#include "core/gio_error.h"

namespace qen {

namespace {

constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const guchar* data, gsize size) { return takeString(g_base64_encode(data, size)); }

// Sixteen random bytes as base64 text, 24 characters long. The range's upper bound is exclusive,
// so it takes 256 for a byte to reach 255.
std::string newKey() {
  guchar nonce[16];
  for (guchar& byte : nonce) byte = static_cast<guchar>(g_random_int_range(0, 256));
  return base64(nonce, sizeof nonce);
}

// "host:port", an IPv6 address in brackets.
std::string hostHeader(const std::string& host, int port) {
  // host.front() is reached only when a colon was found, so an empty host is not read. "::1" with
  // port 80 gives "[::1]:80"; "[::1]" keeps its own brackets, and a plain name gets none.
  bool bareIpv6 = host.find(':') != std::string::npos && host.front() != '[';
  return (bareIpv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Task<GObjectPtr<GSocketConnection>> connectTcp(const std::string& host, int port) {
  GObjectPtr<GSocketClient> client(g_socket_client_new());
  // The control system sits on the panel's own network: never route it
  // through a proxy that the desktop session might name.
  g_socket_client_set_enable_proxy(client.get(), FALSE);
  GObjectPtr<GSocketConnectable> address(g_network_address_new(host.c_str(), static_cast<guint16>(port)));
  GSocketClient* c = client.get();
  GSocketConnectable* a = address.get();
  // The client and address stay referenced by the call until it calls back.
  auto call = gioCall<GObjectPtr<GSocketConnection>>(
      [c, a](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_socket_client_connect_async(c, a, cancellable, callback, data);
      },
      [](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        GObjectPtr<GSocketConnection> connection(
            g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &error));
        throwIfError(error);
        return connection;
      });
  GObjectPtr<GSocketConnection> connection = co_await call;
  co_return connection;
}

// Completes when the whole text has been written, not after a partial write. GIO reads the text in
// place while the call runs, so the start and finish functions share it.
Task<void> writeAll(GOutputStream* out, std::string text) {
  auto bytes = std::make_shared<std::string>(std::move(text));
  auto call = gioCall<bool>(
      [out, bytes](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_output_stream_write_all_async(out, bytes->data(), bytes->size(), G_PRIORITY_DEFAULT, cancellable, callback,
                                        data);
      },
      // The text stays alive until the call has called back.
      [bytes](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
        throwIfError(error);
        return true;
      });
  co_await call;
}

// Some bytes more (none: the peer closed).
Task<std::string> readSome(GInputStream* in) {
  auto buffer = std::make_shared<std::string>(4096, '\0');
  auto call = gioCall<gssize>(
      [in, buffer](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_input_stream_read_async(in, buffer->data(), buffer->size(), G_PRIORITY_DEFAULT, cancellable, callback,
                                  data);
      },
      [buffer](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        throwIfError(error);
        return n;
      });
  gssize got = co_await call;
  // A read may bring fewer than 4096 bytes: the padding is cut off, and a count of 0 leaves the
  // empty string that open() takes for a close.
  buffer->resize(static_cast<size_t>(got));
  co_return std::move(*buffer);
}

}  // namespace

// Hashes the key as the base64 text that was sent, not as the bytes it encodes. `length` goes in
// as the buffer's size and comes out as the digest's: 20 bytes, which make 28 characters.
std::string WebSocketHandshake::acceptKeyFor(const std::string& key) {
  std::string joined = key + kGuid;
  GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha1, reinterpret_cast<const guchar*>(joined.data()), static_cast<gssize>(joined.size()));
  guint8 digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(sha1, digest, &length);
  g_checksum_free(sha1);
  return base64(digest, length);
}

size_t WebSocketHandshake::headerEnd(const std::string& received) {
  // With two bytes before the blank line's four, the search finds 2 and the result is 6, the index
  // of the first byte that belongs to the frames.
  size_t at = received.find("\r\n\r\n");
  return at == std::string::npos ? std::string::npos : at + 4;
}

// The checks run in order and the first that fails names the problem; on success `problem` is left
// as it was. No branch returns early, so the headers are released on one path.
bool WebSocketHandshake::responseAccepts(const std::string& header, const std::string& key, std::string& problem) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  SoupHTTPVersion version;
  guint status = 0;
  char* reason = nullptr;
  bool parsed = soup_headers_parse_response(header.data(), static_cast<int>(header.size()), headers, &version,
                                            &status, &reason);
  g_free(reason);
  bool accepted = false;
  if (!parsed) {
    problem = "the response is no HTTP response";
  } else if (status != 101) {
    problem = "the response has status " + std::to_string(status) + ", not 101";
  } else if (!soup_message_headers_header_equals(headers, "Upgrade", "websocket")) {
    problem = "the response does not upgrade to websocket";
  } else if (!soup_message_headers_header_contains(headers, "Connection", "upgrade")) {
    problem = "the response's Connection header names no upgrade";
  } else if (const char* accept = soup_message_headers_get_one(headers, "Sec-WebSocket-Accept");
             !accept || acceptKeyFor(key) != accept) {
    problem = "the response's accept key is wrong";
  } else if (soup_message_headers_get_one(headers, "Sec-WebSocket-Extensions")) {
    // The request offers no extension and open() gives the connection none, so frames changed by
    // one could not be read.
    problem = "the response names an extension that was not asked for";
  } else {
    accepted = true;
  }
  soup_message_headers_unref(headers);
  return accepted;
}

// The host is taken by value because the coroutine may go on after the caller's argument is gone;
// connectTcp() only borrows it.
Task<GObjectPtr<SoupWebsocketConnection>> WebSocketHandshake::open(std::string host, int port,
                                                                   WebSocketInputGate::Limits limits) {
  auto connect = connectTcp(host, port);
  GObjectPtr<GSocketConnection> tcp = co_await std::move(connect);
  GIOStream* stream = G_IO_STREAM(tcp.get());

  const std::string key = newKey();
  auto request = writeAll(g_io_stream_get_output_stream(stream),
                          "GET / HTTP/1.1\r\nHost: " + hostHeader(host, port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  co_await std::move(request);

  std::string received;
  size_t end = std::string::npos;
  // The search covers the whole text again after each read, so a blank line split between two
  // reads is still found.
  while ((end = headerEnd(received)) == std::string::npos) {
    if (received.size() > maxHeaderBytes) throw std::runtime_error("the handshake response is too long");
    auto more = readSome(g_io_stream_get_input_stream(stream));
    std::string bytes = co_await std::move(more);
    if (bytes.empty()) throw std::runtime_error("the peer closed during the handshake");
    received += bytes;
  }
  std::string problem;
  if (!responseAccepts(received.substr(0, end), key, problem)) throw std::runtime_error(problem);

  // What came after the header already belongs to the first frames.
  GObjectPtr<GIOStream> gated =
      WebSocketInputGate::wrap(GObjectPtr<GIOStream>(G_IO_STREAM(tcp.release())), received.substr(end), limits);
  const std::string url = "ws://" + hostHeader(host, port) + "/";
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) throw std::runtime_error("the address " + url + " cannot be read");
  // The connection takes its own reference to the gated stream, so `gated` may go on return. The
  // client type makes it mask the frames it sends, as the protocol requires.
  GObjectPtr<SoupWebsocketConnection> connection(
      soup_websocket_connection_new(gated.get(), uri, SOUP_WEBSOCKET_CONNECTION_CLIENT, nullptr, nullptr, nullptr));
  g_uri_unref(uri);
  co_return connection;
}

}  // namespace qen
