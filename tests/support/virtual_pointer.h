#pragma once

// A pointer device of our own in a wlroots compositor (sway), made through
// the compositor's virtual pointer protocol (zwlr_virtual_pointer_manager_v1,
// version 1): the compositor's seat gains a pointer that the test moves,
// presses and turns like a mouse. Headless outputs have no input devices, so
// without it the seat offers clients no pointer at all. Requests go out at
// once (flushed); the protocol sends nothing back.
//
// The protocol's interface tables are written here (the protocol's XML is not
// installed with wayland-protocols); only the requests used are called.

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace qen::testing {

namespace virtual_pointer_protocol {

extern const wl_interface pointerInterface;

inline const wl_interface* createTypes[] = {&wl_seat_interface, &pointerInterface};
inline const wl_interface* noTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr};

inline const wl_message managerRequests[] = {
    {"create_virtual_pointer", "?on", createTypes},
    {"destroy", "", noTypes},
};
inline const wl_interface managerInterface = {"zwlr_virtual_pointer_manager_v1", 1, 2, managerRequests, 0, nullptr};

inline const wl_message pointerRequests[] = {
    {"motion", "uff", noTypes},
    {"motion_absolute", "uuuuu", noTypes},
    {"button", "uuu", noTypes},
    {"axis", "uuf", noTypes},
    {"frame", "", noTypes},
    {"axis_source", "u", noTypes},
    {"axis_stop", "uu", noTypes},
    {"axis_discrete", "uufi", noTypes},
    {"destroy", "", noTypes},
};
inline const wl_interface pointerInterface = {"zwlr_virtual_pointer_v1", 1, 9, pointerRequests, 0, nullptr};

enum ManagerRequest : uint32_t { kCreateVirtualPointer = 0, kDestroyManager = 1 };
enum PointerRequest : uint32_t {
  kMotionAbsolute = 1,
  kButton = 2,
  kAxis = 3,
  kFrame = 4,
  kAxisSource = 5,
  kAxisDiscrete = 7,
  kDestroyPointer = 8,
};

}  // namespace virtual_pointer_protocol

class VirtualPointer {
 public:
  // Connects to the compositor at `socketPath`; ready() tells whether it
  // offered the protocol and the pointer exists.
  explicit VirtualPointer(const std::string& socketPath) : _display(wl_display_connect(socketPath.c_str())) {
    if (!_display) return;
    wl_registry* registry = wl_display_get_registry(_display.get());
    wl_registry_add_listener(registry, &_registryListener, this);
    wl_display_roundtrip(_display.get());
    wl_registry_destroy(registry);
    if (!_manager) return;
    namespace p = virtual_pointer_protocol;
    _pointer = reinterpret_cast<wl_proxy*>(
        wl_proxy_marshal_flags(_manager, p::kCreateVirtualPointer, &p::pointerInterface,
                               wl_proxy_get_version(_manager), 0, nullptr, nullptr));
    wl_display_roundtrip(_display.get());
  }
  ~VirtualPointer() {
    namespace p = virtual_pointer_protocol;
    if (_pointer)
      wl_proxy_marshal_flags(_pointer, p::kDestroyPointer, nullptr, wl_proxy_get_version(_pointer),
                             WL_MARSHAL_FLAG_DESTROY);
    if (_manager)
      wl_proxy_marshal_flags(_manager, p::kDestroyManager, nullptr, wl_proxy_get_version(_manager),
                             WL_MARSHAL_FLAG_DESTROY);
    if (_display) wl_display_flush(_display.get());
  }
  VirtualPointer(const VirtualPointer&) = delete;
  VirtualPointer& operator=(const VirtualPointer&) = delete;

  bool ready() const { return _pointer && wl_display_get_error(_display.get()) == 0; }

  // Puts the pointer on (x, y) of an output of `width` × `height`.
  void moveTo(int x, int y, int width, int height) {
    _request(virtual_pointer_protocol::kMotionAbsolute, _now(), uint32_t(x), uint32_t(y), uint32_t(width),
             uint32_t(height));
    _frame();
  }
  void press() { _button(WL_POINTER_BUTTON_STATE_PRESSED); }
  void release() { _button(WL_POINTER_BUTTON_STATE_RELEASED); }
  // Turns a mouse wheel by `steps` notches (positive: down, the content moves up).
  void wheel(int steps) {
    namespace p = virtual_pointer_protocol;
    _request(p::kAxisSource, uint32_t(WL_POINTER_AXIS_SOURCE_WHEEL));
    _request(p::kAxisDiscrete, _now(), uint32_t(WL_POINTER_AXIS_VERTICAL_SCROLL), wl_fixed_from_int(15 * steps),
             int32_t(steps));
    _frame();
  }

 private:
  struct DisplayClose {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
  };

  static void _global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* self = static_cast<VirtualPointer*>(data);
    if (std::strcmp(interface, virtual_pointer_protocol::managerInterface.name) == 0 && !self->_manager)
      self->_manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &virtual_pointer_protocol::managerInterface, 1));
  }
  static void _globalRemoved(void*, wl_registry*, uint32_t) {}

  void _button(wl_pointer_button_state state) {
    _request(virtual_pointer_protocol::kButton, _now(), uint32_t(BTN_LEFT), uint32_t(state));
    _frame();
  }
  void _frame() {
    _request(virtual_pointer_protocol::kFrame);
    wl_display_flush(_display.get());
  }
  template <typename... Args>
  void _request(uint32_t opcode, Args... args) {
    if (!ready()) return;
    wl_proxy_marshal_flags(_pointer, opcode, nullptr, wl_proxy_get_version(_pointer), 0, args...);
  }
  static uint32_t _now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(now.tv_sec * 1000 + now.tv_nsec / 1000000);
  }

  static constexpr wl_registry_listener _registryListener = {&VirtualPointer::_global, &VirtualPointer::_globalRemoved};

  std::unique_ptr<wl_display, DisplayClose> _display;
  wl_proxy* _manager = nullptr;
  wl_proxy* _pointer = nullptr;
};

}  // namespace qen::testing
