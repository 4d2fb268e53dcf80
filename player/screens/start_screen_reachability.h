#pragma once

#include <optional>
#include <string>

namespace qen {

// How an editor on the LAN can reach the device, as the start screen shows it.
struct StartScreenReachability {
  std::string primaryIp;            // the address to show
  bool lanEmpty = false;            // no usable LAN address was found
  bool isEmulator = false;          // only an emulator's own network was found
  std::optional<std::string> hint;  // the text key of a line of advice, or none
  bool ftpRunning = false;          // the FTP upload server listens
  int ftpPort = 0;                  // the port it listens on; 0 gives the usual one
};

}  // namespace qen
