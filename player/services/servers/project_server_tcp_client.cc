/*
 * Keeps a TCP connection to one project server and turns what arrives into project lists for the
 * handlers. A connection attempt first drops whatever came before, then starts a read loop that
 * feeds each chunk through the stream splitter, decodes the completed messages and publishes the
 * lists found. Every drop raises a generation number; the attempt, the reader and a failing send
 * compare their own copy after waiting and leave quietly once it is out of date. Lost or failed
 * connections set a status and, if reconnecting is on, arm a one-shot timer for the next attempt.
 */
#include "services/servers/project_server_tcp_client.h"

#include <glib.h>

#include <utility>

#include "core/awaitables.h"
#include "core/cancel_after.h"
#include "core/gio_error.h"
#include "core/log.h"
#include "core/settings.h"
#include "services/servers/project_server_json_scanner.h"
#include "services/platform/ui_dispatch.h"

namespace qen {

namespace {

constexpr std::size_t readChunkBytes = 64 * 1024;
// Messages of this size or more are decoded on a worker; one of 65535 bytes is still decoded in
// place.
constexpr std::size_t decodeOnWorkerBytes = 64 * 1024;

unsigned connectTimeoutMs() {
  return static_cast<unsigned>(settings::integer("project_server_connect_timeout_ms", 8000, 1, 600000));
}

unsigned reconnectDelayMs() {
  return static_cast<unsigned>(settings::integer("project_server_reconnect_ms", 5000, 1, 3600000));
}

}  // namespace

int ProjectServerTcpClient::defaultPort() {
  return static_cast<int>(settings::integer("project_server_port", 7889, 1, 65535));
}

// Clients are made only as shared pointers, since connect and requestUpdate call shared_from_this
// and the notifications hold weak references.
std::shared_ptr<ProjectServerTcpClient> ProjectServerTcpClient::create(std::string host, int port) {
  return std::shared_ptr<ProjectServerTcpClient>(new ProjectServerTcpClient(std::move(host), port));
}

ProjectServerTcpClient::ProjectServerTcpClient(std::string host, int port) : _host(std::move(host)), _port(port) {}

ProjectServerTcpClient::~ProjectServerTcpClient() {
  _disposed = true;
  // Also removes the reconnect timer, whose callback holds a bare pointer to this object.
  _dropConnection();
}

// ---------------------------------------------------------------- connecting

Task<void> ProjectServerTcpClient::connect(bool autoReconnect) {
  auto self = shared_from_this();  // alive until this attempt ends, whoever lets go
  co_await _connect(autoReconnect);
}

Task<void> ProjectServerTcpClient::_connect(bool autoReconnect) {
  if (_disposed) co_return;
  _autoReconnect = autoReconnect;
  _dropConnection();
  // Must be read after the drop, which raises it. If the drop makes it 5, a second attempt during
  // the wait makes it 6, and this one finds 5 != 6 when it resumes.
  const std::uint64_t generation = _generation;
  _setStatus(ServerConnectionStatus::connecting);

  GObjectPtr<GSocketClient> socketClient(g_socket_client_new());
  // Project servers sit on the panel's own network: never through a proxy.
  g_socket_client_set_enable_proxy(socketClient.get(), FALSE);
  const unsigned limitMs = connectTimeoutMs();
  // Filled when the call starts, but declared out here because it has to last through the wait and
  // is asked afterwards whether it fired.
  std::optional<CancelAfter> limit;
  GSocketClient* client = socketClient.get();
  const std::string host = _host;
  const guint16 port = static_cast<guint16>(_port);
  auto call = gioCall<GObjectPtr<GSocketConnection>>(
      [&limit, limitMs, client, &host, port](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        limit.emplace(c, limitMs);
        g_socket_client_connect_to_host_async(client, host.c_str(), port, c, cb, d);
      },
      [](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        GSocketConnection* made = g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &error);
        throwIfError(error);
        return GObjectPtr<GSocketConnection>(made);
      });

  GObjectPtr<GSocketConnection> connection;
  std::string failure;
  try {
    connection = co_await call;
  } catch (const std::exception& e) {
    // A time-out reaches this point as a plain cancellation, so the fired limit is what tells it
    // apart and supplies a useful text.
    failure = limit && limit->fired() ? "Connection to " + host + ":" + std::to_string(port) + " timed out after " +
                                            std::to_string(limitMs) + " ms"
                                      : std::string(e.what());
  }
  // This check comes before any status is set: the status now belongs to the newer attempt, and a
  // connection made too late is closed here because no member refers to it.
  if (_disposed || generation != _generation) {
    // Disposed, or another attempt started meanwhile: this one is stale.
    if (connection) g_socket_close(g_socket_connection_get_socket(connection.get()), nullptr);
    co_return;
  }
  if (!connection) {
    _setStatus(ServerConnectionStatus::error, failure);
    _scheduleReconnect();
    co_return;
  }
  // The member's reference serves sending and closing; the read loop owns the other one, so its
  // input stream stays valid even after a drop.
  _connection = refObject(connection.get());
  _readerScope.spawn(_readLoop(std::move(connection), generation), "[TCP client] reader failed: ");
  _setStatus(ServerConnectionStatus::connected);
  log::line("[TCP client] connected " + _host + ":" + std::to_string(_port));
}

// Ends the current connection, pending retry and reader without setting a status. It may be called
// with nothing open, and still raises the generation so that an attempt under way becomes stale.
void ProjectServerTcpClient::_dropConnection() {
  _reconnectTimer.reset();
  _readerScope.cancelAll();
  if (_connection) {
    // Closing the socket itself works even while a cancelled read is pending.
    g_socket_close(g_socket_connection_get_socket(_connection.get()), nullptr);
    _connection.reset();
  }
  // The start of an unfinished message must not be joined to the first bytes of the next
  // connection.
  _stream.reset();
  ++_generation;
}

void ProjectServerTcpClient::_scheduleReconnect() {
  if (_disposed || !_autoReconnect) return;
  _reconnectTimer = SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, reconnectDelayMs(),
                                                &ProjectServerTcpClient::_onReconnectTimer, this, nullptr));
}

gboolean ProjectServerTcpClient::_onReconnectTimer(gpointer data) {
  auto* self = static_cast<ProjectServerTcpClient*>(data);
  // Returning G_SOURCE_REMOVE already destroys the source, so the holder has to give up its id
  // first; otherwise the drop inside _connect would remove a source that is gone.
  self->_reconnectTimer.release();
  // The retry runs _connect directly, so unlike connect it takes no strong reference to the client
  // while it waits.
  if (!self->_disposed && self->_autoReconnect)
    self->_scope.spawn(self->_connect(true), "[TCP client] reconnect failed: ");
  return G_SOURCE_REMOVE;
}

Task<void> ProjectServerTcpClient::dispose() {
  _disposed = true;
  _autoReconnect = false;
  _dropConnection();
  // Notifications already queued look at the handlers when they run, so clearing them here
  // silences those too.
  onChanged = nullptr;
  onProjects = nullptr;
  co_return;
}

// ---------------------------------------------------------------- status and lists

void ProjectServerTcpClient::_setStatus(ServerConnectionStatus status, std::optional<std::string> detail) {
  _status = status;
  _detail = std::move(detail);
  // The weak reference lets the client go while a notification is queued. The handler gets no
  // status passed and reads the client's current one, which may be newer than the change that
  // queued it.
  UiDispatch::onMain([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->onChanged) return;
    // Runs a copy, because the handler may clear or replace onChanged, for instance through
    // dispose, while it is still executing.
    auto handler = self->onChanged;
    handler();
  });
}

void ProjectServerTcpClient::_publish(std::vector<ServerProjectInfo> list) {
  _projects = std::move(list);
  // The list travels with the notification, so each onProjects call gets the list it was queued
  // for even if a newer one has replaced _projects.
  UiDispatch::onMain([weak = weak_from_this(), copy = _projects] {
    auto self = weak.lock();
    if (!self) return;
    if (self->onProjects) {
      auto handler = self->onProjects;
      handler(copy);
    }
    // Looked at only after onProjects has returned, since that handler may have cleared it.
    if (self->onChanged) {
      auto handler = self->onChanged;
      handler();
    }
  });
}

// ---------------------------------------------------------------- sending

Task<void> ProjectServerTcpClient::requestUpdate() {
  auto self = shared_from_this();
  if (_disposed) co_return;
  // Passing the present setting keeps the request from switching reconnecting on or off. A failed
  // attempt leaves no connection, and then nothing is sent and nothing is thrown.
  if (!_connection) co_await _connect(_autoReconnect);
  if (_connection) co_await _send(R"({"type":"update"})");
}

Task<void> ProjectServerTcpClient::_send(std::string message) {
  auto hold = co_await _sendLock.lock();  // one write at a time on the stream
  // Checked after the lock is held, as the connection may have gone while an earlier write was
  // finishing.
  if (!_connection) co_return;
  GObjectPtr<GSocketConnection> connection = refObject(_connection.get());
  const std::uint64_t generation = _generation;
  // The line feed ends the message. The write reads straight from this string, so it must stay
  // unchanged in the coroutine until the write is done.
  std::string line = std::move(message) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
  const char* data = line.data();
  const gsize size = line.size();
  auto write = gioCall<bool>(
      [out, data, size](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_output_stream_write_all_async(out, data, size, G_PRIORITY_DEFAULT, c, cb, d);
      },
      [](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
        throwIfError(error);
        return true;
      });
  try {
    co_await write;
  } catch (const std::exception& e) {
    if (_disposed || generation != _generation) co_return;  // that connection is gone already
    log::line(std::string("[TCP client] send failed: ") + e.what());
    // A failed write is handled like a failed read: the drop raises the generation, so the reader
    // leaves without reporting the same loss again.
    _onReadFailed();
  }
}

// ---------------------------------------------------------------- receiving

Task<void> ProjectServerTcpClient::_readLoop(GObjectPtr<GSocketConnection> connection, std::uint64_t generation) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection.get()));
  while (true) {
    auto read = gioCall<GBytesPtr>(
        [in](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          g_input_stream_read_bytes_async(in, readChunkBytes, G_PRIORITY_DEFAULT, c, cb, d);
        },
        [](GObject* source, GAsyncResult* result) {
          GError* error = nullptr;
          GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
          throwIfError(error);
          return GBytesPtr(bytes);
        });
    GBytesPtr bytes;
    bool failed = false;
    try {
      bytes = co_await read;
    } catch (const std::exception&) {
      failed = true;
    }
    // Comes before the failure check: a read that ended because of a drop is no new error and must
    // not start another reconnect.
    if (_disposed || generation != _generation) co_return;
    if (failed) {
      _onReadFailed();
      co_return;
    }
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    // An empty read without an error means the server has closed its side.
    if (size == 0) {
      _onPeerClosed();
      co_return;
    }
    std::vector<std::string> messages;
    // Messages are collected first because decoding may suspend, which the stream's callback
    // cannot. When the limit closes the connection, messages completed earlier in the chunk still
    // go through the loop below.
    const bool open = _receive(data, size, messages);
    for (auto& message : messages) {
      std::optional<std::vector<ServerProjectInfo>> list;
      if (message.size() < decodeOnWorkerBytes) {
        list = ProjectServerStream::decodeProjectList(std::move(message), _host);
      } else {
        // A list of thousands of projects takes longer to decode than a frame
        // lasts: it is decoded off the main loop, in the order it came.
        auto decoding = runOnWorker([text = std::move(message), host = _host]() mutable {
          return ProjectServerStream::decodeProjectList(std::move(text), host);
        });
        // The next read starts only after this wait, so a small later list cannot overtake a large
        // earlier one.
        list = co_await decoding;
        if (_disposed || generation != _generation) co_return;
      }
      if (list) _publish(std::move(*list));
    }
    if (!open) co_return;
  }
}

void ProjectServerTcpClient::_onPeerClosed() {
  log::line("[TCP client] disconnected " + _host);
  // With no connection held, requestUpdate will dial again. Leftover text stays in the stream
  // until the next attempt's drop clears it.
  _connection.reset();
  if (_disposed) return;
  _setStatus(ServerConnectionStatus::disconnected);
  _scheduleReconnect();
}

void ProjectServerTcpClient::_onReadFailed() {
  if (_disposed) return;
  // Reading has stopped: nothing more can come over this connection.
  _dropConnection();
  _setStatus(ServerConnectionStatus::error);
  // Has to follow the drop, which would otherwise remove the timer just armed.
  _scheduleReconnect();
}

bool ProjectServerTcpClient::_receive(const char* data, std::size_t size, std::vector<std::string>& messages) {
  _bytesReceived += size;
  _stream.receive(data, size, [&messages](std::string message) { messages.push_back(std::move(message)); });
  // Measured after the chunk has been split, so only unfinished text counts; exactly
  // maxPendingBytes is still accepted.
  if (_stream.pendingText().size() <= maxPendingBytes) return true;
  log::line("[TCP client] " + _host + ": more than " + std::to_string(maxPendingBytes) +
            " bytes without a complete message; connection reset");
  _dropConnection();
  _setStatus(ServerConnectionStatus::error, "message too large");
  _scheduleReconnect();
  return false;
}

// Cuts complete objects out of text without keeping state between calls. For x{}y the brace is at
// 1 and closes at offset 1, giving the object {} and a next position of 3, so the remainder is y.
JsonObjectScan ProjectServerTcpClient::parseJsonObjects(std::string_view text) {
  JsonObjectScan result;
  std::size_t at = 0;
  while (true) {
    auto open = text.find('{', at);
    if (open == std::string_view::npos) {
      // Text without any opening brace leaves the remainder empty; trailing text is kept only
      // after at least one object.
      if (!result.objects.empty()) result.remainder = std::string(text.substr(at));
      return result;
    }
    ProjectServerJsonScanner scanner;
    auto closed = scanner.feed(text.substr(open));
    if (!closed) {
      // An unfinished object is returned from its opening brace, so the caller can put more text
      // behind it and scan again.
      result.remainder = std::string(text.substr(open));
      return result;
    }
    result.objects.emplace_back(text.substr(open, *closed + 1));
    at = open + *closed + 1;
  }
}

std::string to_string(ServerConnectionStatus status) {
  switch (status) {
    case ServerConnectionStatus::disconnected: return "disconnected";
    case ServerConnectionStatus::connecting: return "connecting";
    case ServerConnectionStatus::connected: return "connected";
    case ServerConnectionStatus::error: return "error";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

}  // namespace qen
