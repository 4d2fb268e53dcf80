#pragma once

#include <cstdint>
#include <string>

namespace qen {

class ProjectDigestCache;

// What a panel tells the people who install it, over the FTP login, as the
// read-only file ".panel-status.json": the player's version, the project it
// shows (file name and SHA-256, so that a pushed file can be compared), when
// that was shown, the control link's state, how long the player has run and
// the port of its notices (several players on one machine each have their
// own). Nothing secret goes in.
class PanelStatus {
 public:
  struct Facts {
    std::string projectPath;     // empty: no project shown
    std::int64_t shownAtUs = 0;  // wall-clock time it was shown (µs since 1970)
    std::string controlLink;     // "open", "connecting", "waiting", ...; empty: no link
    int noticePort = 0;          // the TCP notice listener's port; 0: not listening
  };

  // The file's text. Hashes the project file when it is not the one hashed
  // last time: call it on a worker thread.
  static std::string text(const Facts& facts);
  // The process's remembered digests of project files, which the FTP
  // server's HASH fills too: a pushed bundle is hashed once for both.
  static ProjectDigestCache& projectDigests();
};

}  // namespace qen
