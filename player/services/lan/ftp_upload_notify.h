#pragma once

#include <string>

#include "services/lan/ftp_upload_watcher.h"

namespace qen {

// The process-wide watcher of the uploads folder, run by PlayerFtp.
class FtpUploadNotify {
 public:
  static FtpUploadWatcher& watcher();

  static void setOnReady(FtpUploadWatcher::Ready handler) { watcher().onReady = std::move(handler); }
  static void setIsBusy(FtpUploadWatcher::Busy predicate) { watcher().isBusy = std::move(predicate); }
  static void start(const std::string& folder) { watcher().start(folder); }
  static void stop() { watcher().stop(); }
  static void schedule(const std::string& path) { watcher().schedule(path); }
};

}  // namespace qen
