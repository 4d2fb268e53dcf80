/*
 * Lets a starting player hand its project path to one that already runs, or take that role itself.
 * A start first tries to connect to the loopback port and write the path; if that fails it tries
 * to listen there, and if listening fails too it goes back to forwarding with pauses. On the
 * listening side each connection becomes its own task, which reads until the client closes, splits
 * the bytes into lines and passes resolvable paths to the opener. Connect, write and read share
 * one timeout helper, whose cancellation comes back as a GIO error.
 */
#include "services/platform/single_instance.h"

#include <chrono>

#include "core/awaitables.h"
#include "core/error.h"
#include "core/gio_error.h"
#include "core/log.h"
#include "core/settings.h"
#include "services/platform/launch_args.h"
#include "services/servers/remote_project_controller.h"

namespace qen {

namespace {

// Cancels one GIO call when its time is up; removed with its holder.
class CallDeadline {
 public:
  CallDeadline() = default;
  // The timer keeps the address of this object, so a holder must stay where it was built.
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  void arm(GCancellable* cancellable, unsigned ms) {
    // The old timer goes first: left running, it would cancel the next call at the previous call's
    // time.
    _source.reset();
    _cancellable = refObject(cancellable);
    _source = SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &CallDeadline::_fire, this, nullptr));
  }

 private:
  static gboolean _fire(gpointer data) {
    auto* self = static_cast<CallDeadline*>(data);
    // Returning G_SOURCE_REMOVE ends the source, so its id is given up here; otherwise the holder
    // would later remove an id that is already gone.
    self->_source.release();
    g_cancellable_cancel(self->_cancellable.get());
    return G_SOURCE_REMOVE;
  }
  GObjectPtr<GCancellable> _cancellable;
  SourceId _source;  // last: removed before the cancellable goes
};

// Used for both connecting and listening, so the two sides cannot drift apart. The loopback
// address keeps the port out of reach of other machines.
GObjectPtr<GSocketAddress> loopbackAddress(int port) {
  GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  return GObjectPtr<GSocketAddress>(g_inet_socket_address_new(loopback.get(), static_cast<guint16>(port)));
}

}  // namespace

SingleInstance& SingleInstance::instance() {
  // Serves forwards for the whole life of the process.
  static auto* guard = new SingleInstance(
      static_cast<int>(settings::integer("single_instance_port", defaultPort, 1, 65535)),
      [](std::string path) { RemoteProjectController::instance().requestOpen(std::move(path)); });
  return *guard;
}

SingleInstance::SingleInstance(int port, Opener opener) : _port(port), _opener(std::move(opener)) {}

SingleInstance::~SingleInstance() {
  // Client tasks use this object, so they end first. The signal handler goes next, so that no late
  // connection starts another one.
  _clients.cancelAll();
  if (_server) {
    g_signal_handlers_disconnect_by_data(_server.get(), this);
    g_socket_service_stop(_server.get());
    g_socket_listener_close(G_SOCKET_LISTENER(_server.get()));
  }
}

Task<bool> SingleInstance::acquireOrForward(std::optional<std::string> path) {
  // Forwarding comes before listening, so a second start is normally settled here. Without a path,
  // a successful connect alone counts as forwarded.
  auto forward = _tryForward(path);
  if (co_await std::move(forward)) co_return true;

  GError* error = nullptr;
  if (_listen(&error)) {
    log::line("[qen-r] single-instance server :" + std::to_string(_port));
    co_return false;
  }
  GErrorPtr owned(error);
  // Most likely a player that started at the same moment holds the port.
  log::line("[qen-r] single-instance: port busy, forwarding");
  // The retries report nothing back: even when the last one fails the answer is true, and this
  // process does not start serving.
  auto retries = _forwardWithRetries(path);
  co_await std::move(retries);
  co_return true;
}

bool SingleInstance::_listen(GError** error) {
  GObjectPtr<GSocketService> service(g_socket_service_new());
  auto address = loopbackAddress(_port);
  // The port is bound here. If it is taken, `error` is set and _server stays empty, so serving()
  // stays false.
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, error))
    return false;
  g_signal_connect(service.get(), "incoming", G_CALLBACK(&SingleInstance::_onIncoming), this);
  g_socket_service_start(service.get());
  _server = std::move(service);
  return true;
}

Task<bool> SingleInstance::_tryForward(std::optional<std::string> path) {
  GObjectPtr<GSocketClient> client(g_socket_client_new());
  // Loopback never goes through a proxy; asking for one would load the
  // proxy resolver and its modules before the first frame.
  g_socket_client_set_enable_proxy(client.get(), FALSE);
  auto address = loopbackAddress(_port);
  CallDeadline deadline;
  try {
    auto connect = gioCall<GObjectPtr<GSocketConnection>>(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          // The cancellable is first available in this start step, so the deadline is armed here,
          // just before the call it limits.
          deadline.arm(c, connectTimeoutMs);
          g_socket_client_connect_async(client.get(), G_SOCKET_CONNECTABLE(address.get()), c, cb, d);
        },
        [](GObject* source, GAsyncResult* result) {
          GError* e = nullptr;
          GObjectPtr<GSocketConnection> connection(g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &e));
          throwIfError(e);
          return connection;
        });
    GObjectPtr<GSocketConnection> connection = co_await connect;

    std::exception_ptr writeError;
    if (path) {
      // The buffer lives with the call's finish step, which outlives a cancelled wait.
      auto line = std::make_shared<std::string>(LaunchArgs::forwardText(*path) + "\n");
      GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
      try {
        auto write = gioCall<bool>(
            [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
              // Replaces the connect deadline: the write gets 10000 ms of its own, not the rest of
              // the 400 ms.
              deadline.arm(c, maxForwardMs);
              g_output_stream_write_all_async(out, line->data(), line->size(), G_PRIORITY_DEFAULT, c, cb, d);
            },
            [line](GObject* source, GAsyncResult* result) {
              GError* e = nullptr;
              g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &e);
              throwIfError(e);
              return true;
            });
        co_await write;
      } catch (...) {
        writeError = std::current_exception();
      }
    }
    // Closed in every case; a write error is then judged like a connect error.
    g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
    if (writeError) std::rethrow_exception(writeError);
  } catch (const GioError& e) {
    // A deadline's cancel arrives as G_IO_ERROR_CANCELLED, which belongs to this domain, so a
    // timeout also becomes false.
    if (e.domain() == G_IO_ERROR) co_return false;  // refused, reset, timed out...
    throw;
  }
  log::line("[qen-r] single-instance: forwarded to running app");
  co_return true;
}

Task<void> SingleInstance::_forwardWithRetries(std::optional<std::string> path) {
  // When connections are refused at once, 25 pauses of 200 ms give the other player about 5
  // seconds to begin listening. If each connect times out instead, it is 25 times 600 ms, about 15
  // seconds.
  for (int attempt = 0; attempt < forwardAttempts; ++attempt) {
    auto forward = _tryForward(path);
    if (co_await std::move(forward)) co_return;
    co_await sleepMs(retryPauseMs);
  }
}

gboolean SingleInstance::_onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  // The service drops its reference after this handler, so the task takes one of its own. The
  // scope holds the task, which lets the destructor cancel it.
  self->_clients.spawn(self->_handleClient(refObject(connection)), "[qen-r] single-instance client: ");
  return TRUE;
}

Task<void> SingleInstance::_handleClient(GObjectPtr<GSocketConnection> connection) {
  try {
    auto read = _readAll(connection.get());
    std::string data = co_await std::move(read);
    // The lines are all checked before the first path is opened, so one bad line discards the
    // whole forward.
    for (const auto& line : forwardLines(data))
      if (auto path = LaunchArgs::resolveProjectPath(line)) _opener(*path);
  } catch (const std::exception& e) {
    log::line(std::string("[qen-r] single-instance client: ") + e.what());
  }
  g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
  // Reached after a failure too: this counts finished connections, not opened paths.
  ++_forwardsHandled;
}

Task<std::string> SingleInstance::_readAll(GSocketConnection* connection) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  const auto started = std::chrono::steady_clock::now();
  std::string data;
  CallDeadline deadline;
  while (true) {
    // The limit covers the whole forward, not each read: after 4000 ms the next read gets 6000 ms,
    // so a slow trickle of bytes does not extend it.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (elapsed.count() >= maxForwardMs) throw Error("forward not finished within " + std::to_string(maxForwardMs) + " ms");
    const unsigned remaining = maxForwardMs - static_cast<unsigned>(elapsed.count());
    auto read = gioCall<GBytesPtr>(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          deadline.arm(c, remaining);
          g_input_stream_read_bytes_async(in, 4096, G_PRIORITY_DEFAULT, c, cb, d);
        },
        [](GObject* source, GAsyncResult* result) {
          GError* e = nullptr;
          GBytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &e));
          throwIfError(e);
          return bytes;
        });
    GBytesPtr bytes = co_await read;
    gsize size = 0;
    const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    // An empty read is the end of the stream, so the client's close is what completes a forward.
    if (size == 0) co_return data;
    // Checked before appending: 61440 bytes held plus 4096 read make exactly 65536 and pass, one
    // byte more throws.
    if (data.size() + size > maxForwardBytes)
      throw Error("forward larger than " + std::to_string(maxForwardBytes) + " bytes");
    data.append(chunk, size);
  }
}

std::vector<std::string> SingleInstance::forwardLines(std::string_view data) {
  // Given an explicit length, GLib also refuses NUL bytes, so no line can contain one.
  if (!g_utf8_validate(data.data(), static_cast<gssize>(data.size()), nullptr))
    throw FormatError("forward is not valid UTF-8");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = data.size();
    if (end - start > maxLineBytes) throw FormatError("forwarded line longer than " + std::to_string(maxLineBytes) + " bytes");
    if (end > start) lines.emplace_back(data.substr(start, end - start));
    start = end;
    // CR and then LF are skipped as one line end. For "a\r\nb", the first line ends at 1, start
    // moves to 2 and then 3, and "b" follows. Blank lines give end equal to start and are dropped.
    if (start < data.size() && data[start] == '\r') ++start;
    if (start < data.size() && data[start] == '\n') ++start;
  }
  return lines;
}

}  // namespace qen
