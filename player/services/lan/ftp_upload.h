#pragma once

#include <string>

#include "core/task.h"

namespace qen {

// Where projects pushed to the player land: the FTP server writes there,
// SFTP downloads arrive there and the local project list looks there.
class FtpUpload {
 public:
  // "$USERPROFILE", else "$HOME", else the temporary folder, joined with
  // ".qen-r-player/ftp_uploads"; the setting "uploads_dir" overrides it.
  // Created (with its parents) when missing. Computed anew on every call.
  static Task<std::string> uploadDir();
  // The same path without creating anything.
  static std::string uploadDirPath();
};

}  // namespace qen
