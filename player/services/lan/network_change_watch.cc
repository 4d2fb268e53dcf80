#include "services/lan/network_change_watch.h"

#include <glib-unix.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/log.h"

namespace qen {

namespace {

// Notices read per wake-up; a storm of them is one change anyway.
constexpr int kMaxReads = 16;

}  // namespace

NetworkChangeWatch::NetworkChangeWatch(std::function<void()> onChange) : _onChange(std::move(onChange)) {
  paths::UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket) {
    log::line(std::string("[UDP] no network change notices: ") + g_strerror(errno));
    return;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Links (up, down, renamed) and IPv4 addresses: what the ranking reads.
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    log::line(std::string("[UDP] no network change notices: ") + g_strerror(errno));
    return;
  }
  _source = SourceId(g_unix_fd_add_full(G_PRIORITY_DEFAULT, socket.get(), G_IO_IN, &_onReadable, this, nullptr));
  _socket = std::move(socket);
}

gboolean NetworkChangeWatch::_onReadable(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<NetworkChangeWatch*>(data);
  // What a notice says does not matter: any change means ranking anew. A
  // full receive queue (ENOBUFS) means notices were lost: a change too.
  char buffer[8192];
  for (int i = 0; i < kMaxReads; ++i) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n == 0) break;
  }
  if (self->_onChange) self->_onChange();
  return G_SOURCE_CONTINUE;
}

}  // namespace qen
