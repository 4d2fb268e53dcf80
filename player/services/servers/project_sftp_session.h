#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

typedef struct ssh_session_struct* ssh_session;
typedef struct sftp_session_struct* sftp_session;

namespace qen {

class SftpTransferWatch;

// Where and as whom an SFTP session logs in.
struct SftpEndpoint {
  std::string host;
  int port = 22;
  std::string login;
  std::string password;
  std::string knownHostsFile;  // the host keys this player has seen
  long timeoutSeconds = 15;    // TCP connect and SSH banner
};

// What a finished copy gives back.
struct SftpCopyResult {
  std::uint64_t bytes = 0;
  std::string md5;  // lower-case hex of the bytes written
};

// One SSH connection with an SFTP channel. Every call blocks: it runs on a
// worker thread, never on the main loop.
//
// Connecting checks the server's host key against `knownHostsFile` (trust on
// first use: the first key seen is remembered, a different key later is
// refused) and logs in with the password, also when the server asks for it
// through keyboard-interactive prompts. No user or system SSH configuration
// takes part. Failures throw std::runtime_error with a message for people.
//
// A `watch`, when given, learns the session's socket while it is open and
// every byte copied, and may cut the connection from the main loop.
class ProjectSftpSession {
 public:
  explicit ProjectSftpSession(const SftpEndpoint& endpoint, SftpTransferWatch* watch = nullptr);
  ~ProjectSftpSession();
  ProjectSftpSession(const ProjectSftpSession&) = delete;
  ProjectSftpSession& operator=(const ProjectSftpSession&) = delete;

  // Copies the remote file into `fd` (an open, empty local file) and syncs it
  // to disk. A remote file that cannot be opened or read throws
  // ProjectSftpException ("Remote file not found or unreadable: ..."); a file
  // larger than `maxBytes`, a local write error or `cancelled` throw
  // std::runtime_error.
  SftpCopyResult copyInto(const std::string& remotePath, int fd, std::uint64_t maxBytes,
                          const std::atomic<bool>& cancelled);

 private:
  void _close();
  void _connect(const SftpEndpoint& endpoint);
  void _checkHostKey(const SftpEndpoint& endpoint);
  void _authenticate(const std::string& password);
  bool _answerPrompts(const std::string& password);
  std::string _fingerprint();

  SftpTransferWatch* _watch;
  ssh_session _ssh = nullptr;
  sftp_session _sftp = nullptr;
};

}  // namespace qen
