#pragma once

#include <string>
#include <vector>

#include "core/task.h"
#include "services/lan/device_network_info.h"

namespace qen {

// Which IPv4 address of the device an editor on the same LAN should use.
class NetworkUtils {
 public:
  // A fresh ranking of the real interfaces; never fails (an enumeration
  // failure counts as finding no addresses).
  static Task<DeviceNetworkInfo> deviceNetworkInfo();
  // The `primaryIp` of a fresh `deviceNetworkInfo()`.
  static Task<std::string> primaryIpv4();

  // The addresses of every interface that is up and not a loopback
  // interface, IPv6 link-local addresses left out, in the system's order.
  static std::vector<InterfaceAddress> interfaceAddresses();
  // The ranking itself, over a list of addresses.
  static DeviceNetworkInfo rank(const std::vector<InterfaceAddress>& addresses);

  // Parts of the ranking (exposed for tests).
  static bool isPrivateLanAddress(const std::string& ipv4);
  static int addressScore(const std::string& ipv4);
  static int interfaceBonus(const std::string& interfaceName);

  // The hints are keys of the interface's texts (I18n), shown translated.
  static const char* const noLanHint;
  static const char* const emulatorHint;
};

}  // namespace qen
