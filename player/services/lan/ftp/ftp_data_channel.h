#pragma once

#include <gio/gio.h>

#include <string>

#include "core/glib_ptr.h"
#include "core/task.h"

namespace qen {

// The data connection of one FTP transfer, set up by PASV/EPSV (the server
// listens, the client connects) or PORT/EPRT (the server connects to the
// client). Only the client's own address may take part: a passive port is
// not handed to whoever connects first, and an active address other than the
// client's is refused (no "bounce" through the player).
class FtpDataChannel {
 public:
  FtpDataChannel() = default;
  FtpDataChannel(const FtpDataChannel&) = delete;
  FtpDataChannel& operator=(const FtpDataChannel&) = delete;
  ~FtpDataChannel();

  // Listens on `localAddress` on a port from the range (0, 0: any free port);
  // returns the port. Throws GioError when no port can be had.
  int listenPassive(const std::string& localAddress, int portMin, int portMax);
  // Remembers where to connect for the next transfer.
  void setActive(const std::string& address, int port);

  bool prepared() const { return _listener || _activePort > 0; }
  bool passive() const { return static_cast<bool>(_listener); }

  // The connection for one transfer from `clientAddress`, or none after
  // `timeoutMs`, on refusal or failure. Forgets the preparation either way.
  Task<GObjectPtr<GSocket>> open(std::string clientAddress, int timeoutMs);
  // Forgets any preparation (closes a passive listener).
  void reset();

 private:
  Task<GObjectPtr<GSocket>> _accept(GObjectPtr<GSocket> listener, std::string clientAddress, int timeoutMs);
  Task<GObjectPtr<GSocket>> _connect(std::string address, int port, int timeoutMs);

  GObjectPtr<GSocket> _listener;
  std::string _activeAddress;
  int _activePort = 0;
};

}  // namespace qen
