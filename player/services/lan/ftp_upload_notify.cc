#include "services/lan/ftp_upload_notify.h"

namespace qen {

FtpUploadWatcher& FtpUploadNotify::watcher() {
  // Never destroyed: it watches for the process to its end.
  static auto* instance = new FtpUploadWatcher();
  return *instance;
}

}  // namespace qen
