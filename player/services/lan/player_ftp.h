#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/task.h"
#include "services/lan/panel_status.h"

namespace qen {

class FtpServer;
struct FtpServerConfig;

// The player's FTP server on the uploads folder (user "root", the password
// of the setting "ftp_password") and the hand-off of finished uploads.
// Process-wide; it runs from a successful start to the end of the process.
class PlayerFtp {
 public:
  using Handler = std::function<void(const std::string& path)>;

  // True when the server runs (also when it already ran); false when it
  // could not start (logged). Never throws.
  static Task<bool> start();
  static bool isRunning();
  // The uploads folder in use, none before a start.
  static std::optional<std::string> uploadsDir();
  // The port listened on (0 when not running).
  static int port();
  // True while the server writes this file (a running upload).
  static bool isUploading(const std::string& path);
  // Where finished uploads go; none drops them.
  static void setOnProjectUploaded(Handler handler);
  static bool hasOnProjectUploaded();
  // What the status file "/.panel-status.json" tells; none: no project shown.
  static void setStatusFacts(std::function<PanelStatus::Facts()> facts);
  // The server itself (tests), or null.
  static FtpServer* server();
  // The server's settings for the uploads folder `folder` and `port`: the
  // password, limits and time-outs from the settings, the check of a project
  // that replaces another, and the hand-off of stored project files.
  static FtpServerConfig configFor(const std::string& folder, int port);

  static constexpr int defaultPort = 2121;
  static constexpr const char* userName = "root";
};

}  // namespace qen
