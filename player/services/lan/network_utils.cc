/*
 * Chooses the IPv4 address under which other devices on the local network can reach this one.
 * interfaceAddresses() reads the system's current list, rank() filters, scores and sorts it, and
 * deviceNetworkInfo() joins the two, reading anew on each call. rank() depends on its argument
 * alone. When no address scores high enough it still fills in a fixed primary address, together
 * with a hint.
 */
#include "services/lan/network_utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <initializer_list>

#include "core/text.h"

namespace qen {

const char* const NetworkUtils::noLanHint = "player.network.no_lan";
const char* const NetworkUtils::emulatorHint = "player.network.emulator";

namespace {

// Minimum score of an address that an editor on the LAN can use.
constexpr int kLanScore = 50;

struct AddrScore {
  std::string address;
  int score;
};

// The second dot-separated field of an address, when it is a whole number.
std::optional<long long> secondField(const std::string& ipv4) {
  auto first = ipv4.find('.');
  if (first == std::string::npos) return std::nullopt;
  auto second = ipv4.find('.', first + 1);
  std::string field = ipv4.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  // Digits only: an empty field or a sign gives no number.
  if (field.empty() || !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return text::parseWholeNumber(field);
}

bool isPrivate172(const std::string& ipv4) {
  if (!text::startsWith(ipv4, "172.")) return false;
  auto field = secondField(ipv4);
  return field && *field >= 16 && *field <= 31;
}

bool containsAny(const std::string& name, std::initializer_list<const char*> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return text::contains(name, p); });
}

bool isLoopbackIpv4(const std::string& ipv4) { return text::startsWith(ipv4, "127."); }

}  // namespace

bool NetworkUtils::isPrivateLanAddress(const std::string& ipv4) {
  return text::startsWith(ipv4, "192.168.") || text::startsWith(ipv4, "10.") || isPrivate172(ipv4);
}

int NetworkUtils::addressScore(const std::string& ipv4) {
  if (text::startsWith(ipv4, "192.168.")) return 100;
  if (isPrivate172(ipv4)) return 85;
  // Must stand before the "10." test, which would give 60. With 5, even the best interface bonus
  // (25) reaches only 30, below kLanScore.
  if (text::startsWith(ipv4, "10.0.2.")) return 5;
  if (text::startsWith(ipv4, "10.")) return 60;
  // rank() drops such addresses before scoring, so this value is for direct callers.
  return 20;
}

// The parts match anywhere in the lowercased name and the first group that matches wins, so the
// order of the tests counts.
int NetworkUtils::interfaceBonus(const std::string& interfaceName) {
  std::string name = text::toLower(interfaceName);
  if (containsAny(name, {"wlan", "wifi", "wi-fi", "wireless"})) return 25;
  if (containsAny(name, {"eth", "ethernet", "en"})) return 20;
  if (containsAny(name, {"rmnet", "ccmni", "pdp", "mobile"})) return -30;
  if (containsAny(name, {"vet", "virt", "emulator"})) return -20;
  return 0;
}

DeviceNetworkInfo NetworkUtils::rank(const std::vector<InterfaceAddress>& addresses) {
  std::vector<AddrScore> candidates;
  for (const auto& a : addresses) {
    if (a.flags & IFF_LOOPBACK) continue;
    if (!(a.flags & IFF_UP)) continue;
    if (a.family != AF_INET) continue;
    if (isLoopbackIpv4(a.address)) continue;
    if (text::startsWith(a.address, "169.254.")) continue;
    if (!isPrivateLanAddress(a.address)) continue;
    candidates.push_back({a.address, interfaceBonus(a.interfaceName) + addressScore(a.address)});
  }
  // Stable, so addresses with equal scores keep the order in which they were passed in.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const AddrScore& x, const AddrScore& y) { return x.score > y.score; });

  DeviceNetworkInfo info;
  for (const auto& c : candidates) {
    if (c.score < kLanScore) continue;
    // An address found on two interfaces is listed once, at its better-scored place.
    if (std::find(info.lanIps.begin(), info.lanIps.end(), c.address) == info.lanIps.end())
      info.lanIps.push_back(c.address);
  }
  if (!info.lanIps.empty()) {
    info.primaryIp = info.lanIps.front();
    return info;
  }
  // Searches the candidates, since a 10.0.2.x address never scores enough to enter lanIps.
  bool emulator = std::any_of(candidates.begin(), candidates.end(),
                              [](const AddrScore& c) { return text::startsWith(c.address, "10.0.2."); });
  if (emulator) {
    info.primaryIp = "10.0.2.15";
    info.isEmulator = true;
    info.hint = emulatorHint;
  } else {
    info.primaryIp = "127.0.0.1";
    info.hint = noLanHint;
  }
  return info;
}

std::vector<InterfaceAddress> NetworkUtils::interfaceAddresses() {
  std::vector<InterfaceAddress> out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* it = list; it; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!it->ifa_addr || !it->ifa_name) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) || !(it->ifa_flags & IFF_UP)) continue;
    char buffer[INET6_ADDRSTRLEN] = {};
    int family = it->ifa_addr->sa_family;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buffer, sizeof buffer);
    } else if (family == AF_INET6) {
      const auto* a6 = &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(a6)) continue;
      inet_ntop(AF_INET6, a6, buffer, sizeof buffer);
    } else {
      continue;
    }
    out.push_back({it->ifa_name, buffer, family, it->ifa_flags});
  }
  freeifaddrs(list);
  return out;
}

Task<DeviceNetworkInfo> NetworkUtils::deviceNetworkInfo() {
  // getifaddrs is one netlink round trip inside the kernel: no wait worth a thread.
  co_return rank(interfaceAddresses());
}

Task<std::string> NetworkUtils::primaryIpv4() {
  auto info = co_await deviceNetworkInfo();
  co_return info.primaryIp;
}

}  // namespace qen
