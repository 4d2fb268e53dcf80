#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/task.h"

namespace qen {

// The one failure type of downloads; its message is shown to the user.
class ProjectSftpException : public Error {
 public:
  using Error::Error;
};

// Fetches a project file from a project server over SFTP into the uploads
// folder and, when the server published its MD5, proves the copy whole.
//
// The file arrives in a temporary file beside the target and replaces it only
// once it is complete and its digest matches: a broken transfer or a wrong
// digest leaves an earlier copy of the project as it was. A transfer that
// brings less than "sftp_min_progress_bytes" in a window of
// "sftp_progress_window_ms" is cut and fails the same way.
class ProjectSftpDownload {
 public:
  static constexpr const char* remoteFolder = "/com/visuals";

  // 22, or the setting "sftp_port".
  static int port();
  // The host keys this player has seen: the setting "sftp_known_hosts_file",
  // else <XDG data home>/qen-r-player/known_hosts.
  static std::string knownHostsPath();

  // Downloads "/com/visuals/<file name>" (the last part of `projectName`) and
  // returns the local path. Throws ProjectSftpException.
  static Task<std::string> downloadProject(std::string host, std::string login, std::string password,
                                           std::string projectName, std::optional<std::string> expectedMd5);
};

}  // namespace qen
