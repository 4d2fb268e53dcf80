#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "services/lan/ftp/ftp_file_hash.h"
#include "services/lan/ftp/ftp_login_guard.h"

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
  // Connections that have not logged in yet: a short time to log in, and,
  // once past the grace time, a small share of the sessions and a few per
  // client address.
  int loginTimeoutSeconds = 10;
  int loginGraceMs = 1000;
  size_t maxUnauthenticated = 8;
  size_t maxUnauthenticatedPerAddress = 4;
  int controlIdleSeconds = 300;          // a control connection without commands is closed
  int dataIdleSeconds = 30;              // a data connection without progress is dropped
  int wrongPasswordDelayMs = 1000;       // before a wrong password is answered
  int maxLoginFailures = 3;              // then the connection is closed
  FtpLoginGuard::Limits loginLimits;     // failures per address and in total
  size_t maxLineBytes = 4096;            // of one command line
  std::uint64_t maxFileBytes = 4ULL << 30;  // of one stored file
  size_t maxListEntries = 20000;         // of one folder listing
  // A file was stored completely (disk path).
  std::function<void(const std::string&)> onFileStored;
  // Looks at a complete upload that is to replace an existing file before it
  // takes that file's name: `file` is the new content (read only, at its
  // start), `name` the file's name. Returns what is wrong with it, or "" when
  // it may replace the file. Runs on a worker thread; should give up by
  // `deadline`. Unset: every complete upload replaces its file.
  std::function<std::string(int file, const std::string& name, std::chrono::steady_clock::time_point deadline)>
      checkReplacement;
  int checkReplacementSeconds = 60;
  // The read-only file "/.panel-status.json", made when a client fetches it:
  // called on the main loop, it returns the work that writes the file's text,
  // run on a worker thread. Never on disk, never listed, never written by a
  // client. Unset: there is no such file.
  static constexpr const char* statusFilePath = "/.panel-status.json";
  std::function<std::function<std::string()>()> statusFile;
  // Works out the SHA-256 asked for with HASH of a file open for reading (on
  // a worker thread), so that a digest the panel remembers serves again.
  // Unset: FtpFileHash::ofFile.
  std::function<FtpFileHash::Result(int file)> sha256;
};

}  // namespace qen
