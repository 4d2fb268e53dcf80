#pragma once

// Small TCP peers on 127.0.0.1 for tests of network clients, all driven by the
// test's own GLib main loop:
//  - LoopbackServer accepts connections, records the lines they send and
//    writes exactly the bytes a test gives it, in order;
//  - SilentListener accepts connections (the kernel completes them) and never
//    says a word;
//  - UnansweredPort is a port whose connection attempts never complete.

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qen::testing {

class LoopbackServer {
 public:
  // Listens on `port` of 127.0.0.1 (0: a free one).
  explicit LoopbackServer(int port = 0) { _listen(port); }
  ~LoopbackServer() {
    stop();
    *_alive = false;  // operations that call back later touch nothing
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return _port; }
  size_t accepted() const { return _accepted; }
  size_t open() const {
    size_t n = 0;
    for (auto& c : _connections) n += c->closed ? 0 : 1;
    return n;
  }
  // Every line received so far, from all connections, without line feeds.
  const std::vector<std::string>& lines() const { return _lines; }

  // Writes `bytes` to every open connection, after anything given earlier.
  void send(const std::string& bytes) {
    for (auto& c : _connections)
      if (!c->closed) {
        c->queue.push_back(bytes);
        _pump(c.get());
      }
  }

  // Closes every connection; the server keeps listening.
  void closeConnections() {
    for (auto& c : _connections) c->close();
  }

  // Stops listening and closes every connection.
  void stop() {
    if (_service) {
      g_socket_service_stop(_service);
      g_socket_listener_close(G_SOCKET_LISTENER(_service));
      g_signal_handlers_disconnect_by_data(_service, this);
      g_object_unref(_service);
      _service = nullptr;
    }
    for (auto& c : _connections) c->close();
  }

  // Listens again on the same port.
  void restart() {
    stop();
    _listen(_port);
  }

 private:
  struct Connection {
    LoopbackServer* owner = nullptr;
    GSocketConnection* socket = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    std::deque<std::string> queue;
    bool writing = false;
    bool closed = false;
    std::string partial;

    ~Connection() {
      close();
      g_object_unref(cancellable);
    }
    void close() {
      if (closed) return;
      closed = true;
      g_cancellable_cancel(cancellable);
      g_socket_close(g_socket_connection_get_socket(socket), nullptr);
      g_object_unref(socket);
    }
  };

  // An asynchronous operation's state, alive until GIO calls back even when
  // the connection (or the whole server) is gone by then.
  struct Op {
    LoopbackServer* server;
    Connection* connection;
    std::shared_ptr<bool> alive;
    std::string bytes;
    char buffer[4096];
  };

  void _listen(int port) {
    _service = g_socket_service_new();
    GError* error = nullptr;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(port));
    GSocketAddress* effective = nullptr;
    gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(_service), address, G_SOCKET_TYPE_STREAM,
                                                G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &error);
    g_object_unref(address);
    g_object_unref(loopback);
    if (!ok) {
      std::string message = error ? error->message : "unknown";
      if (error) g_error_free(error);
      throw std::runtime_error("loopback server cannot listen: " + message);
    }
    _port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
    g_object_unref(effective);
    g_signal_connect(_service, "incoming", G_CALLBACK(&LoopbackServer::_onIncoming), this);
    g_socket_service_start(_service);
  }

  static gboolean _onIncoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
    auto* self = static_cast<LoopbackServer*>(data);
    auto connection = std::make_unique<Connection>();
    connection->owner = self;
    connection->socket = G_SOCKET_CONNECTION(g_object_ref(socket));
    Connection* raw = connection.get();
    self->_connections.push_back(std::move(connection));
    ++self->_accepted;
    self->_read(raw);
    return TRUE;
  }

  void _read(Connection* c) {
    auto* op = new Op{this, c, _alive, {}, {}};
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(c->socket)), op->buffer, sizeof op->buffer,
                              G_PRIORITY_DEFAULT, c->cancellable, &LoopbackServer::_onRead, op);
  }

  static void _onRead(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Op> op(static_cast<Op*>(data));
    gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (!*op->alive || op->connection->closed) return;
    if (got <= 0) {
      op->connection->close();
      return;
    }
    std::string& partial = op->connection->partial;
    partial.append(op->buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = partial.find('\n')) != std::string::npos) {
      op->server->_lines.push_back(partial.substr(0, end));
      partial.erase(0, end + 1);
    }
    op->server->_read(op->connection);
  }

  void _pump(Connection* c) {
    if (c->writing || c->queue.empty() || c->closed) return;
    c->writing = true;
    auto* op = new Op{this, c, _alive, std::move(c->queue.front()), {}};
    c->queue.pop_front();
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(c->socket)), op->bytes.data(),
                                    op->bytes.size(), G_PRIORITY_DEFAULT, c->cancellable, &LoopbackServer::_onWritten,
                                    op);
  }

  static void _onWritten(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Op> op(static_cast<Op*>(data));
    g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
    if (!*op->alive || op->connection->closed) return;
    op->connection->writing = false;
    op->server->_pump(op->connection);
  }

  GSocketService* _service = nullptr;
  int _port = 0;
  size_t _accepted = 0;
  std::vector<std::unique_ptr<Connection>> _connections;
  std::vector<std::string> _lines;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

inline int boundLoopbackSocket(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port = ntohs(address.sin_port);
  return fd;
}

// Connections complete (the kernel answers them) but nothing is ever sent.
class SilentListener {
 public:
  SilentListener() { _fd = boundLoopbackSocket(16, _port); }
  ~SilentListener() { ::close(_fd); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
};

// A listener whose queue of completed connections is full: the kernel drops
// further connection requests, so a client's attempt hangs until its own limit.
class UnansweredPort {
 public:
  UnansweredPort() {
    _fd = boundLoopbackSocket(0, _port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(_port));
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      _fillers.push_back(fd);
    }
    // The first filler completes and fills the queue; the second one's
    // request is already dropped.
    pollfd first{_fillers[0], POLLOUT, 0};
    ::poll(&first, 1, 2000);
  }
  ~UnansweredPort() {
    for (int fd : _fillers) ::close(fd);
    ::close(_fd);
  }
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
  std::vector<int> _fillers;
};

}  // namespace qen::testing
