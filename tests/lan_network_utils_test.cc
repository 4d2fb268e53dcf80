/*
 * Checks how NetworkUtils picks the address an editor should use and how it scores interface
 * names. Two tables of literal rows drive rank and interfaceBonus, so their results do not depend
 * on the machine's network. The last test reads the real interfaces and therefore asserts only
 * relations between the answers, not particular addresses.
 */
#include "services/lan/network_utils.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "support/main_loop.h"

namespace qen {
namespace {

// The default for rows: up and not loopback, so a row is dropped for its flags only when it passes
// others.
constexpr unsigned kUp = IFF_UP;

InterfaceAddress v4(const char* name, const char* address, unsigned flags = kUp) {
  return {name, address, AF_INET, flags};
}

// One list of addresses and the complete answer expected for it. The order of addresses matters,
// since it decides between equal scores, and lan is compared in order too.
struct RankCase {
  const char* name;
  std::vector<InterfaceAddress> addresses;
  std::string primary;
  std::vector<std::string> lan;
  bool emulator = false;
  // Null means that rank must leave the hint unset, not that the hint goes unchecked. It needs its
  // own branch in the test because a std::string cannot be built from a null pointer.
  const char* hint = nullptr;
};

class NetworkRanking : public ::testing::TestWithParam<RankCase> {};

TEST_P(NetworkRanking, ChoosesTheAddressAnEditorShouldUse) {
  const auto& c = GetParam();
  DeviceNetworkInfo info = NetworkUtils::rank(c.addresses);
  EXPECT_EQ(info.primaryIp, c.primary);
  EXPECT_EQ(info.lanIps, c.lan);
  EXPECT_EQ(info.isEmulator, c.emulator);
  if (c.hint)
    EXPECT_EQ(info.hint, std::optional<std::string>(c.hint));
  else
    EXPECT_EQ(info.hint, std::nullopt);
}

const char* kNoLan = NetworkUtils::noLanHint;
const char* kEmulator = NetworkUtils::emulatorHint;

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkRanking,
    ::testing::Values(
        RankCase{"WifiBeforeWiredTen", {v4("eth0", "10.1.2.3"), v4("wlan0", "192.168.1.20")}, "192.168.1.20",
                 {"192.168.1.20", "10.1.2.3"}},
        RankCase{"MobileOnlyIsNoLan", {v4("rmnet0", "10.34.5.6")}, "127.0.0.1", {}, false, kNoLan},
        RankCase{"TunnelWithoutBonus", {v4("tun0", "10.8.0.2")}, "10.8.0.2", {"10.8.0.2"}},
        RankCase{"Private172", {v4("br0", "172.20.0.5"), v4("br1", "172.40.0.5")}, "172.20.0.5", {"172.20.0.5"}},
        RankCase{"Not172Private", {v4("br1", "172.15.0.5"), v4("br2", "172.32.0.1")}, "127.0.0.1", {}, false,
                 kNoLan},
        RankCase{"Emulator", {v4("eth0", "10.0.2.16")}, "10.0.2.15", {}, true, kEmulator},
        RankCase{"LinkLocalOnly", {v4("eth0", "169.254.3.4")}, "127.0.0.1", {}, false, kNoLan},
        RankCase{"PublicIgnored", {v4("eth0", "8.8.8.8")}, "127.0.0.1", {}, false, kNoLan},
        RankCase{"SameAddressTwiceListedOnce",
                 {v4("tun0", "192.168.5.5"), v4("wlan0", "10.0.0.9"), v4("wlan1", "192.168.5.5")}, "192.168.5.5",
                 {"192.168.5.5", "10.0.0.9"}},
        RankCase{"VethCountsAsEthernet", {v4("veth0", "10.9.9.9"), v4("virbr0", "10.7.7.7")}, "10.9.9.9",
                 {"10.9.9.9", "10.7.7.7"}},
        RankCase{"VirtualTenBelowLan", {v4("virt0", "10.5.5.5")}, "127.0.0.1", {}, false, kNoLan},
        RankCase{"VirtualPrivate192Listed", {v4("emulator0", "192.168.7.7")}, "192.168.7.7", {"192.168.7.7"}},
        RankCase{"LoopbackAndDownSkipped",
                 {v4("lo", "127.0.0.1", kUp | IFF_LOOPBACK), v4("eth1", "192.168.9.9", 0),
                  InterfaceAddress{"eth0", "fd00::1", AF_INET6, kUp}},
                 "127.0.0.1", {}, false, kNoLan},
        RankCase{"EqualScoresKeepTheirOrder", {v4("eth0", "192.168.0.2"), v4("eth1", "192.168.0.1")}, "192.168.0.2",
                 {"192.168.0.2", "192.168.0.1"}},
        RankCase{"NothingAtAll", {}, "127.0.0.1", {}, false, kNoLan}),
    [](const auto& info) { return std::string(info.param.name); });

struct BonusCase {
  const char* name;
  int bonus;
};

class InterfaceBonus : public ::testing::TestWithParam<BonusCase> {};

// The order of matching shows in similar names: veth1 earns the 20 of Ethernet, virt1 gets -20,
// and virbr0 matches neither and stays at 0.
TEST_P(InterfaceBonus, FirstMatchingRowWins) { EXPECT_EQ(NetworkUtils::interfaceBonus(GetParam().name), GetParam().bonus); }

INSTANTIATE_TEST_SUITE_P(Names, InterfaceBonus,
                         ::testing::Values(BonusCase{"wlan0", 25}, BonusCase{"WiFi", 25}, BonusCase{"Wi-Fi 2", 25},
                                           BonusCase{"wireless", 25}, BonusCase{"eth0", 20},
                                           BonusCase{"Ethernet", 20}, BonusCase{"enp3s0", 20},
                                           BonusCase{"rmnet_data0", -30}, BonusCase{"ccmni1", -30},
                                           BonusCase{"pdp0", -30}, BonusCase{"mobile", -30},
                                           BonusCase{"veth1", 20}, BonusCase{"virbr0", 0}, BonusCase{"virt1", -20},
                                           BonusCase{"tun0", 0}));

// The real interfaces give a consistent answer.
TEST(NetworkUtils, RealInterfacesGiveAConsistentAnswer) {
  auto info = testing::runTask(NetworkUtils::deviceNetworkInfo());
  // Holds even on a machine without a network, because the primary address falls back to
  // 127.0.0.1.
  EXPECT_FALSE(info.primaryIp.empty());
  for (const auto& ip : info.lanIps) EXPECT_TRUE(NetworkUtils::isPrivateLanAddress(ip)) << ip;
  // An empty list has no front, and the primary address is then a fallback that the list does not
  // contain.
  if (!info.lanIps.empty()) EXPECT_EQ(info.primaryIp, info.lanIps.front());
  // This is a second look-up, so the comparison relies on the interfaces staying unchanged between
  // the two calls.
  EXPECT_EQ(testing::runTask(NetworkUtils::primaryIpv4()), info.primaryIp);
  for (const auto& a : NetworkUtils::interfaceAddresses()) EXPECT_FALSE(a.flags & IFF_LOOPBACK) << a.interfaceName;
}

}  // namespace
}  // namespace qen
