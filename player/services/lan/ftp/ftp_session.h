#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/glib_ptr.h"
#include "core/task.h"
#include "services/lan/ftp/ftp_control_channel.h"
#include "services/lan/ftp/ftp_file_hash.h"
#include "services/lan/ftp/ftp_path_resolver.h"
#include "services/lan/ftp/ftp_transfer_runner.h"

namespace qen {

class FtpServer;

// One FTP client: its control connection, login, current folder and the one
// transfer it may have running. Commands are handled one after another; while
// a transfer runs, ABOR, QUIT, NOOP and STAT are answered at once and any
// other command waits for the transfer to end.
class FtpSession {
 public:
  FtpSession(FtpServer& server, GObjectPtr<GSocket> control);
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;
  ~FtpSession();

  void start();
  const std::string& peerAddress() const { return _peerAddress; }
  bool loggedIn() const { return _loggedIn; }
  std::chrono::steady_clock::duration age() const { return std::chrono::steady_clock::now() - _startedAt; }
  // True once the session is on its way out (it no longer counts).
  bool ending() const { return _closing || _control->broken(); }
  // Ends a session that has not logged in, to make room for a newer one.
  void evict();

 private:
  using Command = Task<void> (FtpSession::*)(std::string argument);
  struct CommandInfo {
    const char* name;
    Command handler;
    bool needsLogin;
    bool duringTransfer;  // answered while a transfer runs
    bool takesPath;       // its argument names a file or folder
  };
  static const CommandInfo* _find(const std::string& name);

  Task<void> _run();
  Task<void> _handle(const std::string& line);
  void _reply(const std::string& text) { _control->reply(text); }
  void _touch() { _lastActivity = std::chrono::steady_clock::now(); }
  int _msSinceActivity() const;
  // What is left of the time to log in.
  int _loginMsLeft() const;
  std::string _path(const std::string& argument) const;

  // Login and session.
  Task<void> _onUser(std::string argument);
  Task<void> _onPass(std::string argument);
  Task<void> _onQuit(std::string argument);
  Task<void> _onNoop(std::string argument);
  Task<void> _onSyst(std::string argument);
  Task<void> _onFeat(std::string argument);
  Task<void> _onOpts(std::string argument);
  Task<void> _onHelp(std::string argument);
  Task<void> _onStat(std::string argument);
  Task<void> _onType(std::string argument);
  Task<void> _onMode(std::string argument);
  Task<void> _onStru(std::string argument);
  Task<void> _onAllo(std::string argument);
  Task<void> _onRest(std::string argument);
  Task<void> _onAbor(std::string argument);
  Task<void> _onAuth(std::string argument);
  // Folders and files.
  Task<void> _onPwd(std::string argument);
  Task<void> _onCwd(std::string argument);
  Task<void> _onCdup(std::string argument);
  Task<void> _onMkd(std::string argument);
  Task<void> _onRmd(std::string argument);
  Task<void> _onDele(std::string argument);
  Task<void> _onRnfr(std::string argument);
  Task<void> _onRnto(std::string argument);
  Task<void> _onSize(std::string argument);
  Task<void> _onMdtm(std::string argument);
  Task<void> _onHash(std::string argument);
  bool _isStatusFile(const std::string& argument) const;
  Task<void> _sendStatusFile(std::uint64_t offset);
  Task<void> _onMlst(std::string argument);
  // Data connections and transfers.
  Task<void> _onPasv(std::string argument);
  Task<void> _onEpsv(std::string argument);
  Task<void> _onPort(std::string argument);
  Task<void> _onEprt(std::string argument);
  Task<void> _onList(std::string argument);
  Task<void> _onNlst(std::string argument);
  Task<void> _onMlsd(std::string argument);
  Task<void> _onRetr(std::string argument);
  Task<void> _onStor(std::string argument);
  Task<void> _onAppe(std::string argument);

  enum class ListKind { Long, Names, Machine };
  Task<void> _listing(std::string argument, ListKind kind);
  Task<void> _store(std::string argument, FtpPathResolver::WriteMode mode);
  std::uint64_t _takeRestOffset() { return std::exchange(_restOffset, 0); }

  FtpServer& _server;
  std::unique_ptr<FtpControlChannel> _control;
  FtpPathResolver _resolver;
  std::string _peerAddress;
  std::string _localAddress;
  std::string _userName;
  bool _userGiven = false;
  bool _loggedIn = false;
  int _loginFailures = 0;
  std::string _cwd = "/";
  std::uint64_t _restOffset = 0;
  std::optional<std::string> _renameFrom;
  std::string _hashAlgorithm = FtpFileHash::defaultAlgorithm;  // OPTS HASH
  bool _closing = false;
  std::chrono::steady_clock::time_point _lastActivity;
  std::chrono::steady_clock::time_point _startedAt = std::chrono::steady_clock::now();
  std::unique_ptr<FtpTransferRunner> _transfers;  // uses _control: declared after it
  TaskScope _tasks;  // last: destroyed first
};

}  // namespace qen
