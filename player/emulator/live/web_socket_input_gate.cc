/*
 * A GIO stream pair whose reads pass through a gate while its writes go straight to the base
 * stream. The library waits on createSource(), then reads through readNonblocking(), which takes
 * the handshake's leftover bytes first and the socket's after them; _pass() filters them from
 * `_scratch` into the caller's buffer. A time slice that spans several reads decides when to
 * report "would block" although data may be waiting. The I/O stream owns the input stream, which
 * owns the gate, and both gate and I/O stream hold a reference to the base.
 */
#include "emulator/live/web_socket_input_gate.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qen {

// The GObject side: an input stream whose reads go through the gate, and an
// I/O stream pairing it with the base's output stream. Closing closes the base.

struct GateAccess {
  static WebSocketInputGate* make(GObjectPtr<GIOStream> base, std::string already, WebSocketInputGate::Limits limits) {
    return new WebSocketInputGate(std::move(base), std::move(already), limits);
  }
  static GIOStream* base(WebSocketInputGate* gate) { return gate->_base.get(); }
};

}  // namespace qen

extern "C" {

// Owns `gate`, which is null from instance init until wrap() sets it; finalize deletes it.
typedef struct {
  GInputStream parent;
  qen::WebSocketInputGate* gate;
} QenGatedInput;

typedef struct {
  GInputStreamClass parent_class;
} QenGatedInputClass;

typedef struct {
  GIOStream parent;
  GInputStream* input;
  GIOStream* base;
} QenGatedIo;

typedef struct {
  GIOStreamClass parent_class;
} QenGatedIoClass;

static void qen_gated_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(QenGatedInput, qen_gated_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, qen_gated_input_pollable_init))

G_DEFINE_TYPE(QenGatedIo, qen_gated_io, G_TYPE_IO_STREAM)

}  // extern "C"

namespace {

// The cast holds because the parent instance is the struct's first member; the caller must pass a
// gated input stream.
qen::WebSocketInputGate* gateOf(gpointer stream) { return reinterpret_cast<QenGatedInput*>(stream)->gate; }

gssize gatedRead(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  return gateOf(stream)->readBlocking(buffer, count, cancellable, error);
}

gboolean gatedInputClose(GInputStream*, GCancellable*, GError**) {
  return TRUE;  // the I/O stream closes the base
}

void gatedInputFinalize(GObject* object) {
  delete gateOf(object);
  G_OBJECT_CLASS(qen_gated_input_parent_class)->finalize(object);
}

gboolean gatedCanPoll(GPollableInputStream*) { return TRUE; }
gboolean gatedIsReadable(GPollableInputStream* stream) { return gateOf(stream)->isReadable(); }
GSource* gatedCreateSource(GPollableInputStream* stream, GCancellable* cancellable) {
  return gateOf(stream)->createSource(G_OBJECT(stream), cancellable);
}
gssize gatedReadNonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  return gateOf(stream)->readNonblocking(buffer, count, nullptr, error);
}

QenGatedIo* ioOf(gpointer stream) { return reinterpret_cast<QenGatedIo*>(stream); }

GInputStream* gatedIoInput(GIOStream* stream) { return ioOf(stream)->input; }
GOutputStream* gatedIoOutput(GIOStream* stream) { return g_io_stream_get_output_stream(ioOf(stream)->base); }

// An error from the input side is ignored: its close leaves the socket alone, and the base's close
// decides the result.
gboolean gatedIoClose(GIOStream* stream, GCancellable* cancellable, GError** error) {
  g_input_stream_close(ioOf(stream)->input, cancellable, nullptr);
  return g_io_stream_close(ioOf(stream)->base, cancellable, error);
}

// Closing a socket does not block: done at once rather than on a thread.
void gatedIoCloseAsync(GIOStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback,
                       gpointer data) {
  // The task keeps the stream referenced until the callback has run. GTask puts off a callback
  // whose result is set in the same main loop turn, so the caller is not called back from inside
  // its own call.
  GTask* task = g_task_new(stream, cancellable, callback, data);
  GError* error = nullptr;
  if (gatedIoClose(stream, cancellable, &error))
    g_task_return_boolean(task, TRUE);
  else
    g_task_return_error(task, error);
  g_object_unref(task);
}

gboolean gatedIoCloseFinish(GIOStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

void gatedIoFinalize(GObject* object) {
  g_clear_object(&ioOf(object)->input);
  g_clear_object(&ioOf(object)->base);
  G_OBJECT_CLASS(qen_gated_io_parent_class)->finalize(object);
}

}  // namespace

extern "C" {

static void qen_gated_input_init(QenGatedInput* self) { self->gate = nullptr; }

static void qen_gated_input_class_init(QenGatedInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = gatedInputFinalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = gatedRead;
  G_INPUT_STREAM_CLASS(klass)->close_fn = gatedInputClose;
}

static void qen_gated_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = gatedCanPoll;
  iface->is_readable = gatedIsReadable;
  iface->create_source = gatedCreateSource;
  iface->read_nonblocking = gatedReadNonblocking;
}

static void qen_gated_io_init(QenGatedIo* self) {
  self->input = nullptr;
  self->base = nullptr;
}

static void qen_gated_io_class_init(QenGatedIoClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = gatedIoFinalize;
  GIOStreamClass* io = G_IO_STREAM_CLASS(klass);
  io->get_input_stream = gatedIoInput;
  io->get_output_stream = gatedIoOutput;
  io->close_fn = gatedIoClose;
  io->close_async = gatedIoCloseAsync;
  io->close_finish = gatedIoCloseFinish;
}

}  // extern "C"

namespace qen {

// `_base` is initialized before `_baseInput`, which is borrowed from it; the base's input stream
// has to be pollable.
WebSocketInputGate::WebSocketInputGate(GObjectPtr<GIOStream> base, std::string already, Limits limits)
    : _base(std::move(base)),
      _baseInput(G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(_base.get()))),
      _already(std::move(already)),
      _limit(limits.maxMessageBytes),
      _limits(limits) {}

// The base ends up with two owners: the gate gets a reference of its own and the I/O stream takes
// over the one passed in, so release() must come after the gate is made.
GObjectPtr<GIOStream> WebSocketInputGate::wrap(GObjectPtr<GIOStream> base, std::string already, Limits limits) {
  auto* input = static_cast<QenGatedInput*>(g_object_new(qen_gated_input_get_type(), nullptr));
  input->gate = GateAccess::make(refObject(base.get()), std::move(already), limits);
  auto* io = static_cast<QenGatedIo*>(g_object_new(qen_gated_io_get_type(), nullptr));
  io->input = G_INPUT_STREAM(input);
  io->base = base.release();
  return GObjectPtr<GIOStream>(G_IO_STREAM(io));
}

WebSocketInputGate* WebSocketInputGate::of(GIOStream* stream) {
  // The type is checked before the cast, so a stream of another kind gives null.
  if (!stream || !G_TYPE_CHECK_INSTANCE_TYPE(stream, qen_gated_io_get_type())) return nullptr;
  return gateOf(ioOf(stream)->input);
}

// `count` must be above maxHeaderBytes or the unsigned subtraction wraps round; both readers
// refuse smaller buffers first. A large `count` is held to the 4096 bytes of `_scratch`.
gsize WebSocketInputGate::_room(gsize count) const {
  // A held-back frame header comes out with the bytes read after it.
  return std::min<gsize>(count - IncomingMessageLimit::maxHeaderBytes, _scratch.size());
}

// GLib's monotonic clock counts microseconds: a slice of 8 ms is over once 8000 have gone by.
bool WebSocketInputGate::_sliceOver(gint64 now) const {
  return _sliceStart != 0 && now - _sliceStart >= static_cast<gint64>(_limits.sliceMs) * 1000;
}

// `_notified` is set before the handler runs, so it is called at most once; one installed after
// that moment is not called. A result of 0 means that nothing is ready for the library yet, not
// that the stream ended.
gsize WebSocketInputGate::_pass(gsize n, void* buffer) {
  const gsize kept = _limit.filter(_scratch.data(), n, static_cast<uint8_t*>(buffer));
  _passed += kept;
  if (_limit.tripped() && !_notified) {
    _notified = true;
    if (onTooBig) onTooBig();
  }
  return kept;
}

// One slice covers successive calls: with 8 ms, a slice begun at 0 serves calls at 3 and 7 ms, and
// a call at 9 ms gets "would block" and ends it. The call after that begins a new slice.
gssize WebSocketInputGate::readNonblocking(void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  if (count <= IncomingMessageLimit::maxHeaderBytes) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "read buffer too small");
    return -1;
  }
  const gint64 now = g_get_monotonic_time();
  if (_sliceOver(now)) {
    // This wake-up has had its share: the next one comes after drawing.
    _sliceStart = 0;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "slice over");
    return -1;
  }
  if (_sliceStart == 0) _sliceStart = now;
  for (;;) {
    gsize n = 0;
    if (_alreadyAt < _already.size()) {
      n = std::min<gsize>(_room(count), _already.size() - _alreadyAt);
      std::memcpy(_scratch.data(), _already.data() + _alreadyAt, n);
      _alreadyAt += n;
      if (_alreadyAt == _already.size()) {
        // Swapping with an empty string gives the storage back, which clear() may keep.
        std::string().swap(_already);
        _alreadyAt = 0;
      }
    } else {
      gssize got = g_pollable_input_stream_read_nonblocking(_baseInput, _scratch.data(), _room(count), cancellable, error);
      if (got < 0) {
        // The socket is drained, so the slice ends here. Left running, it would count the idle
        // wait, and the first read after a long pause would be refused.
        if (error && *error && g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) _sliceStart = 0;
        return got;
      }
      if (got == 0) return 0;  // the peer closed
      n = static_cast<gsize>(got);
    }
    // Returning 0 would tell the library that the peer closed, so a read that yields no bytes goes
    // round again.
    if (gsize kept = _pass(n, buffer); kept > 0) return static_cast<gssize>(kept);
    // All of it dropped, or a header held back: read on, within the slice.
    if (_sliceOver(g_get_monotonic_time())) {
      _sliceStart = 0;
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "slice over");
      return -1;
    }
  }
}

// Has no slice: it waits in the base's read until some bytes pass the filter, the stream ends or a
// read fails.
gssize WebSocketInputGate::readBlocking(void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  if (count <= IncomingMessageLimit::maxHeaderBytes) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "read buffer too small");
    return -1;
  }
  for (;;) {
    gsize n = 0;
    if (_alreadyAt < _already.size()) {
      n = std::min<gsize>(_room(count), _already.size() - _alreadyAt);
      std::memcpy(_scratch.data(), _already.data() + _alreadyAt, n);
      _alreadyAt += n;
    } else {
      gssize got = g_input_stream_read(G_INPUT_STREAM(_baseInput), _scratch.data(), _room(count), cancellable, error);
      if (got <= 0) return got;
      n = static_cast<gsize>(got);
    }
    if (gsize kept = _pass(n, buffer); kept > 0) return static_cast<gssize>(kept);
  }
}

// Ignores the slice: it can say yes when the next read answers "would block".
bool WebSocketInputGate::isReadable() const {
  return _alreadyAt < _already.size() || g_pollable_input_stream_is_readable(_baseInput);
}

GSource* WebSocketInputGate::createSource(GObject* stream, GCancellable* cancellable) const {
  // Bytes read past the handshake are there already: ready at once.
  GSource* child = _alreadyAt < _already.size() ? g_idle_source_new()
                                                : g_pollable_input_stream_create_source(_baseInput, cancellable);
  // The outer source hands the gated stream to its callback, not the socket's. It holds its own
  // reference to the child, which is why ours is dropped.
  GSource* source = g_pollable_source_new_full(stream, child, cancellable);
  g_source_unref(child);
  g_source_set_priority(source, _limits.priority);
  return source;
}

}  // namespace qen
