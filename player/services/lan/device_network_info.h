#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qen {

// The device's addresses as an editor on the same LAN should see them.
struct DeviceNetworkInfo {
  std::string primaryIp;               // the address to show and to announce
  std::vector<std::string> lanIps;     // usable LAN addresses, best first, each once
  bool isEmulator = false;             // only an Android emulator's own network was found
  std::optional<std::string> hint;     // the text key of a line for the start screen, or none

  bool operator==(const DeviceNetworkInfo&) const = default;
};

// One address of one network interface, as the system lists it.
struct InterfaceAddress {
  std::string interfaceName;
  std::string address;  // numeric text
  int family = 0;       // AF_INET, AF_INET6, ...
  unsigned flags = 0;   // IFF_UP, IFF_LOOPBACK, ...
};

}  // namespace qen
