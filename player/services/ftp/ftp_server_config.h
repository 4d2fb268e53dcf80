#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qen {

// Everything an FtpServer is told from outside.
struct FtpServerConfig {
  std::string rootFolder;                // what clients see as "/"
  std::string bindAddress = "0.0.0.0";   // IPv4
  int port = 2121;                       // 0: a free port chosen by the system
  std::string user = "root";
  std::string password;                  // never logged
  int passivePortMin = 0;                // 0 and 0: ports chosen by the system
  int passivePortMax = 0;
  size_t maxSessions = 32;               // simultaneous control connections
  int controlIdleSeconds = 300;          // a control connection without commands is closed
  int dataIdleSeconds = 30;              // a data connection without progress is dropped
  int wrongPasswordDelayMs = 1000;       // before a wrong password is answered
  int maxLoginFailures = 3;              // then the connection is closed
  size_t maxLineBytes = 4096;            // of one command line
  std::uint64_t maxFileBytes = 4ULL << 30;  // of one stored file
  size_t maxListEntries = 20000;         // of one folder listing
  // A file was stored completely (disk path).
  std::function<void(const std::string&)> onFileStored;
};

}  // namespace qen
