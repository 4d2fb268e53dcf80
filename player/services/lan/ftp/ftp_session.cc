/*
 * Runs one FTP control connection as a coroutine on the main loop: it reads a line, finds the
 * command in a table, checks login, running transfer and path, then awaits the handler before it
 * reads the next line. Blocking file work goes to worker threads with copies of the resolver and
 * the path. Transfers are handed to a runner that works beside the command loop, so ABOR, STAT,
 * NOOP and QUIT are answered meanwhile. Handlers share the current folder, the rename source, the
 * restart offset, the hash algorithm and the login state. When the loop ends, the transfer is
 * aborted, replies are flushed and the server is told.
 */
#include "services/lan/ftp/ftp_session.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <ctime>

#include "core/awaitables.h"
#include "core/log.h"
#include "core/sockets.h"
#include "core/text.h"
#include "services/lan/ftp/ftp_listing.h"
#include "services/lan/ftp/ftp_replies.h"
#include "services/lan/ftp/ftp_server.h"

namespace qen {

namespace {

// Changes ASCII letters alone, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Listing commands may carry "ls" options ("-la") before the path.
std::string withoutListOptions(const std::string& argument) {
  // "-a -l music" loses one word per turn and ends as "music"; "-la" alone ends as "", which
  // stands for the current folder. A folder whose own name starts with '-' has to be asked for as
  // "./-name".
  std::string rest = text::trim(argument);
  while (!rest.empty() && rest.front() == '-') {
    size_t space = rest.find(' ');
    rest = space == std::string::npos ? "" : text::trim(rest.substr(space + 1));
  }
  return rest;
}

// Bytes below 0x20 (NUL, line ends, tabs, escapes).
bool hasControlBytes(const std::string& s) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
  // count as control bytes.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Every byte of the expected password is looked at, whatever was given.
bool equalInConstantTime(const std::string& given, const std::string& expected) {
  // A different length sets `diff` at the start, because the loop cannot see extra bytes: "abcd"
  // against "abc" matches in all three turns and still has to fail. The number of turns depends on
  // the expected password alone.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

// Digits only; none beyond the range of a file offset (a throwing
// conversion here would end the whole session).
std::optional<long long> number(const std::string& s) {
  // Signs are refused along with other non-digits, so "-1" and "+5" give nullopt and a value that
  // comes back is not negative. _onRest relies on that when it casts to an unsigned offset.
  std::string t = text::trim(s);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  return text::parseWholeNumber(t);
}

}  // namespace

FtpSession::FtpSession(FtpServer& server, GObjectPtr<GSocket> control)
    : _server(server),
      _resolver(server.config().rootFolder),
      _peerAddress(sockets::peerAddressText(control.get())),
      _localAddress(sockets::localAddressText(control.get())) {
  // The initialisers above read both addresses from `control`, which is empty after this move. The
  // channel also has to exist before the runner below, which is given a reference to it.
  _control = std::make_unique<FtpControlChannel>(std::move(control), server.config().maxLineBytes,
                                                 server.config().dataIdleSeconds * 1000);
  _transfers = std::make_unique<FtpTransferRunner>(server, *_control, _peerAddress, _localAddress,
                                                   [this] { _touch(); });
  _touch();
}

FtpSession::~FtpSession() {
  // The session's coroutine is cancelled first, since it uses the runner. The runner goes next,
  // while the control channel and the session that its callback points to still exist.
  _tasks.cancelAll();
  _transfers.reset();
}

void FtpSession::start() { _tasks.spawn(_run(), "[FTP] session failed: "); }

// Milliseconds since the last _touch(), which complete command lines and the transfer runner's
// callback both set.
int FtpSession::_msSinceActivity() const {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _lastActivity).count());
}

// Counts from the start of the session, so sending commands does not win more time. Zero or less
// means the time is up.
int FtpSession::_loginMsLeft() const {
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _startedAt);
  return _server.config().loginTimeoutSeconds * 1000 - static_cast<int>(spent.count());
}

// Called by the server to make room for a new connection; it does nothing to a session that is
// logged in or already ending. It just asks the loop to finish: the session stays in the server's
// list until _run reports its end.
void FtpSession::evict() {
  if (_loggedIn || ending()) return;
  _reply("421 Too many connections waiting to log in, closing this one");
  _closing = true;
  _control->stopReading();  // the command loop sees the end and closes
}

std::string FtpSession::_path(const std::string& argument) const {
  return FtpPathResolver::virtualPath(_cwd, argument);
}

// The session's whole life. The time limits are worked out afresh on each turn, and every way out
// of the loop passes through the same abort, flush and report. An exception skips to the catch
// block but still reaches the report, without which the server would keep the dead session in its
// list.
Task<void> FtpSession::_run() {
  try {
    _reply("220 FTP server ready");
    const int idleMs = _server.config().controlIdleSeconds * 1000;
    while (!_closing && !_control->broken()) {
      // With controlIdleSeconds at 300 and the last activity 299 seconds ago, 1000 ms are left for
      // the next line.
      int left = idleMs - _msSinceActivity();
      if (left <= 0 && _transfers->running()) {
        _touch();  // a transfer in progress keeps its control connection
        left = idleMs;
      }
      if (left <= 0) {
        _reply("421 Idle time-out, closing control connection");
        break;
      }
      if (!_loggedIn) {
        // Until it logs in, a connection holds a slot only briefly.
        int loginLeft = _loginMsLeft();
        if (loginLeft <= 0) {
          _reply("421 Login time-out, closing control connection");
          break;
        }
        // The nearer limit wins: with 300 idle seconds and 10 login seconds, a connection that is
        // 4 seconds old waits at most 6 more.
        left = std::min(left, loginLeft);
      }
      auto reading = _control->readLine(left);
      auto read = co_await std::move(reading);
      using Kind = FtpControlChannel::Read::Kind;
      if (read.kind == Kind::Closed) break;
      // A time-out is not judged here. The top of the loop finds out which limit has run out, or
      // that a running transfer grants another idle period.
      if (read.kind == Kind::TimedOut) continue;
      if (read.kind == Kind::TooLong) {
        _reply("500 Command line too long");
        break;
      }
      _touch();
      // _handle takes the line by reference and may suspend many times, so `read` has to stay
      // alive until the await below is over.
      auto handling = _handle(read.line);
      co_await std::move(handling);
    }
    // The loop can end with a transfer still running, for example when the client closes the
    // control connection. It is stopped before the flush, which lets the last reply, such as a 421
    // or 221, go out.
    _transfers->abort();
    auto flushing = _control->flush();
    co_await std::move(flushing);
  } catch (const std::exception& e) {
    log::error("[FTP] session with " + _peerAddress + " failed: ", e);
  }
  // Has to stay the last step: it moves the session to the server's list of ended ones, which an
  // idle callback destroys on a later turn of the main loop.
  _server._sessionEnded(this);
}

namespace {

// Commands that change the file system at their path.
bool writes(const std::string& command) {
  // _handle uses this to keep clients from changing the status file. A new command that changes
  // files has to be added here as well as to the table, or it would get past that check.
  for (const char* name : {"STOR", "APPE", "DELE", "RNFR", "RNTO", "MKD", "XMKD", "RMD", "XRMD"})
    if (command == name) return true;
  return false;
}

}  // namespace

// Expects the name in upper case and returns null for an unknown one. The flags are enforced in
// _handle, not in the handlers, so a wrong flag here drops the login check, the wait for a running
// transfer or the path check for that command. The result points into a static table and stays
// valid.
const FtpSession::CommandInfo* FtpSession::_find(const std::string& name) {
  // name, handler, needs a login, answered during a transfer, takes a path
  static const CommandInfo table[] = {
      {"USER", &FtpSession::_onUser, false, false, false}, {"PASS", &FtpSession::_onPass, false, false, false},
      {"QUIT", &FtpSession::_onQuit, false, true, false},  {"NOOP", &FtpSession::_onNoop, false, true, false},
      {"SYST", &FtpSession::_onSyst, false, false, false}, {"FEAT", &FtpSession::_onFeat, false, false, false},
      {"OPTS", &FtpSession::_onOpts, false, false, false}, {"HELP", &FtpSession::_onHelp, false, false, false},
      {"AUTH", &FtpSession::_onAuth, false, false, false}, {"STAT", &FtpSession::_onStat, true, true, true},
      {"ABOR", &FtpSession::_onAbor, true, true, false},   {"TYPE", &FtpSession::_onType, true, false, false},
      {"MODE", &FtpSession::_onMode, true, false, false},  {"STRU", &FtpSession::_onStru, true, false, false},
      {"ALLO", &FtpSession::_onAllo, true, false, false},  {"REST", &FtpSession::_onRest, true, false, false},
      {"PWD", &FtpSession::_onPwd, true, false, false},    {"XPWD", &FtpSession::_onPwd, true, false, false},
      {"CWD", &FtpSession::_onCwd, true, false, true},     {"XCWD", &FtpSession::_onCwd, true, false, true},
      {"CDUP", &FtpSession::_onCdup, true, false, false},  {"XCUP", &FtpSession::_onCdup, true, false, false},
      {"MKD", &FtpSession::_onMkd, true, false, true},     {"XMKD", &FtpSession::_onMkd, true, false, true},
      {"RMD", &FtpSession::_onRmd, true, false, true},     {"XRMD", &FtpSession::_onRmd, true, false, true},
      {"DELE", &FtpSession::_onDele, true, false, true},   {"RNFR", &FtpSession::_onRnfr, true, false, true},
      {"RNTO", &FtpSession::_onRnto, true, false, true},   {"SIZE", &FtpSession::_onSize, true, false, true},
      {"MDTM", &FtpSession::_onMdtm, true, false, true},   {"MLST", &FtpSession::_onMlst, true, false, true},
      {"PASV", &FtpSession::_onPasv, true, false, false},  {"EPSV", &FtpSession::_onEpsv, true, false, false},
      {"PORT", &FtpSession::_onPort, true, false, false},  {"EPRT", &FtpSession::_onEprt, true, false, false},
      {"LIST", &FtpSession::_onList, true, false, true},   {"NLST", &FtpSession::_onNlst, true, false, true},
      {"MLSD", &FtpSession::_onMlsd, true, false, true},   {"RETR", &FtpSession::_onRetr, true, false, true},
      {"STOR", &FtpSession::_onStor, true, false, true},   {"APPE", &FtpSession::_onAppe, true, false, true},
      {"HASH", &FtpSession::_onHash, true, false, true},
  };
  for (const auto& info : table)
    if (name == info.name) return &info;
  return nullptr;
}

// Checks run from cheap to specific, and the first that fails answers and returns. The login check
// stands before the wait, so a client without a login gets its 530 at once.
Task<void> FtpSession::_handle(const std::string& line) {
  size_t space = line.find(' ');
  std::string name = upper(line.substr(0, space));
  // Just the first space separates: "stor my song.mp3" gives STOR and "my song.mp3". Further
  // spaces belong to the argument, since file names may contain or begin with them. Without a
  // space, the whole line is the name.
  std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  const CommandInfo* info = _find(name);
  if (!info) {
    _reply("502 Command not implemented");
    co_return;
  }
  if (info->needsLogin && !_loggedIn) {
    _reply("530 Log in with USER and PASS first");
    co_return;
  }
  // The command loop is suspended along with this wait, so no further line is handled until the
  // transfer is over.
  if (_transfers->running() && !info->duringTransfer) {
    // Anything else waits for the running transfer to end.
    auto waiting = _transfers->waitUntilIdle();
    co_await std::move(waiting);
  }
  // A rename source holds only for the command right after it.
  if (name != "RNFR" && name != "RNTO" && name != "NOOP") _renameFrom.reset();
  // RNFR and RNTO were spared by the reset above, so a refused one has to drop the rename source
  // here itself.
  if (info->takesPath && hasControlBytes(argument)) {
    // Refused before any path is worked out: a NUL would cut the name short
    // where the system calls read it, and no file name needs these bytes.
    _renameFrom.reset();
    _reply("501 Control characters are not allowed in paths");
    co_return;
  }
  if (info->takesPath && _isStatusFile(argument) && writes(name)) {
    // The refusal comes before _store runs, so the abort that _store does when an upload cannot
    // start has to be done here.
    if (name == "STOR" || name == "APPE") _transfers->abort();
    _reply("550 Read-only file");
    co_return;
  }
  // Handlers take the argument by value: the copy lives in the handler's own coroutine frame and
  // survives its suspensions.
  auto running = (this->*(info->handler))(argument);
  co_await std::move(running);
}

// Compares the normalised path, so from "/" both ".panel-status.json" and "./.panel-status.json"
// match. Without a configured callback the name is an ordinary one on disk.
bool FtpSession::_isStatusFile(const std::string& argument) const {
  return _server.config().statusFile && _path(argument) == FtpServerConfig::statusFilePath;
}

// The status file's text in a memory file, handed to the download like a file on disk.
Task<void> FtpSession::_sendStatusFile(std::uint64_t offset) {
  // Two steps on two threads: this call runs on the main loop and returns the work, and the worker
  // below runs that work and does the writing.
  auto write = _server.config().statusFile();
  auto making = runOnWorker([write, offset] {
    const std::string text = write();
    // A memory file has no name on disk and is gone once its last descriptor is closed, so there
    // is nothing to clean up. MFD_CLOEXEC keeps it from programs the process starts.
    OwnedFd file(::memfd_create("panel-status", MFD_CLOEXEC));
    if (file.get() < 0) throw FtpFileError("cannot make the status file", errno);
    for (size_t at = 0; at < text.size();) {
      // write may take fewer bytes than offered, so `at` advances by what was taken; an
      // interrupted call is repeated.
      ssize_t n = ::write(file.get(), text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FtpFileError("cannot make the status file", errno);
      at += static_cast<size_t>(n);
    }
    // For a text of 500 bytes, offset 500 is accepted with nothing left to send, while 501 ends as
    // a 554 reply through EINVAL. The seek below is needed even for offset 0, because the writes
    // left the position at the end.
    if (offset > text.size()) throw FtpFileError("restart offset past the end", EINVAL);
    ::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET);
    return file;
  });
  FtpTransferJob job;
  job.kind = FtpTransferJob::Kind::Download;
  try {
    job.file = co_await making;
  } catch (...) {
    _transfers->abort();
    _reply(FtpReplies::forFileError(std::current_exception(), "451 Cannot make the status file"));
    co_return;
  }
  _transfers->start(std::move(job));
}

// ---------------------------------------------------------------- login and session

Task<void> FtpSession::_onUser(std::string argument) {
  // Any name gets the same 331 reply; whether it is the right one shows only in the outcome of
  // PASS. A USER sent after a login ends that login until PASS succeeds again.
  _userName = argument;
  _userGiven = true;
  _loggedIn = false;
  _reply("331 Password required for " + argument);
  co_return;
}

// A password passes the per-address wait first, then the comparison, and a wrong one is answered
// after a further delay. Both delays suspend this coroutine alone, so other sessions go on.
Task<void> FtpSession::_onPass(std::string argument) {
  if (_loggedIn) {
    _reply("230 Already logged in");
    co_return;
  }
  if (!_userGiven) {
    _reply("503 Login with USER first");
    co_return;
  }
  const auto& config = _server.config();
  auto& guard = _server.loginGuard();
  auto wait = guard.waitFor(_peerAddress, std::chrono::steady_clock::now());
  if (wait.count() > 0) {
    // This address failed too often: its next password waits, and one that
    // would wait past the time to log in is not looked at.
    if (wait.count() >= _loginMsLeft()) {
      // Rounds up, so the client is not told to come back too early: 4200 ms becomes 5 seconds,
      // and 1 ms becomes 1.
      long long seconds = (wait.count() + 999) / 1000;
      _reply("421 Too many failed logins from " + _peerAddress + ", try again in " + std::to_string(seconds) +
             " seconds");
      _closing = true;
      co_return;
    }
    // The guard is told before the sleep, not after it, because other sessions run meanwhile and
    // may ask it about the same address.
    guard.admit(_peerAddress, std::chrono::steady_clock::now());
    co_await sleepMs(static_cast<unsigned>(wait.count()));
    // The server may have evicted this session during the sleep; its password is then not looked
    // at.
    if (ending()) co_return;
  }
  // Both comparisons are made before they are combined, so a wrong user name does not skip the one
  // for the password. An empty configured password would match an empty PASS, so the condition
  // below refuses every login in that case.
  bool userOk = _userName == config.user;
  bool passwordOk = equalInConstantTime(argument, config.password);
  if (userOk && passwordOk && !config.password.empty()) {
    _loggedIn = true;
    _loginFailures = 0;
    guard.succeeded(_peerAddress, std::chrono::steady_clock::now());
    log::line("[FTP] login " + log::outside(_userName) + " from " + _peerAddress);
    _reply("230 Login successful");
    co_return;
  }
  // Another try has to begin with USER again; a PASS alone gets 503 and is not counted as a
  // failure.
  _userGiven = false;
  ++_loginFailures;
  // One line per address, not one per guess.
  if (guard.failed(_peerAddress, std::chrono::steady_clock::now()))
    log::line("[FTP] login refused from " + _peerAddress + " (further failures from there are counted, not logged)");
  // Equality rather than "at least": the line is written when the total reaches the limit, and
  // failures beyond it add none.
  if (guard.totalFailures() == guard.limits().freeTotalFailures)
    log::line("[FTP] " + std::to_string(guard.totalFailures()) +
              " failed logins in all: logins from addresses that failed now wait longer");
  // Guessing costs time; the main loop goes on meanwhile.
  co_await sleepMs(static_cast<unsigned>(config.wrongPasswordDelayMs));
  _reply("530 Login incorrect");
  // This count belongs to the connection, while the guard's is kept by address and outlives it.
  // With a limit of 3, the third wrong password gets its 530 and then the 421.
  if (_loginFailures >= config.maxLoginFailures) {
    _reply("421 Too many failed logins, closing control connection");
    _closing = true;
  }
}

Task<void> FtpSession::_onQuit(std::string) {
  // QUIT is answered during a transfer, so one may be running; it is cut off, not finished.
  // Setting _closing ends the command loop, which flushes the 221.
  _transfers->abort();
  _reply("221 Goodbye");
  _closing = true;
  co_return;
}

Task<void> FtpSession::_onNoop(std::string) {
  _reply("200 NOOP ok");
  co_return;
}

Task<void> FtpSession::_onSyst(std::string) {
  _reply("215 UNIX Type: L8");
  co_return;
}

Task<void> FtpSession::_onFeat(std::string) {
  // Each feature stands on a line of its own that begins with a space, which sets it apart from
  // the closing 211 line. The HASH line is built from the algorithm selected in this session.
  _reply("211-Features:\r\n EPRT\r\n EPSV\r\n " + FtpFileHash::featureLine(_hashAlgorithm) +
         "\r\n MDTM\r\n MLST type*;size*;modify*;perm*;\r\n PASV\r\n REST STREAM\r\n SIZE\r\n TVFS\r\n UTF8\r\n211 End");
  co_return;
}

Task<void> FtpSession::_onOpts(std::string argument) {
  // The whole option is put in upper case, so "hash sha-256" reaches the lookup below as
  // "SHA-256". "HASH" alone reports the current algorithm. For MLST the reply names the same four
  // facts whatever the client chose.
  std::string option = upper(text::trim(argument));
  if (option == "UTF8 ON" || option == "UTF8" || option == "UTF-8 ON")
    _reply("200 Always in UTF8 mode");
  else if (text::startsWith(option, "MLST"))
    _reply("200 MLST OPTS type;size;modify;perm;");
  else if (option == "HASH")
    _reply("200 " + _hashAlgorithm);
  else if (text::startsWith(option, "HASH ")) {
    if (auto algorithm = FtpFileHash::algorithmNamed(text::trim(option.substr(5)))) {
      _hashAlgorithm = *algorithm;
      _reply("200 " + _hashAlgorithm);
    } else {
      _reply("501 Unknown algorithm, current selection not changed");
    }
  }
  else
    _reply("501 Option not understood");
  co_return;
}

Task<void> FtpSession::_onHelp(std::string) {
  _reply(
      "214-Commands:\r\n ABOR ALLO APPE CDUP CWD DELE EPRT EPSV FEAT HASH HELP LIST MDTM MKD MLSD MLST MODE NLST NOOP OPTS"
      "\r\n PASS PASV PORT PWD QUIT REST RETR RMD RNFR RNTO SIZE STAT STOR STRU SYST TYPE USER\r\n214 Help OK");
  co_return;
}

Task<void> FtpSession::_onAuth(std::string) {
  _reply("502 TLS is not offered");
  co_return;
}

Task<void> FtpSession::_onStat(std::string) {
  _reply(_transfers->running() ? "213 Transfer in progress" : "211 Logged in, no transfer");
  co_return;
}

Task<void> FtpSession::_onType(std::string argument) {
  std::string type = upper(text::trim(argument));
  // Files are always sent as they are: an ASCII type is accepted for the
  // clients that ask for it, but bundles must never be rewritten.
  if (type == "I" || type == "L 8" || type == "L8")
    _reply("200 Type set to I");
  else if (type == "A" || type == "A N")
    _reply("200 Type set to A");
  else
    _reply("504 Type not supported");
  co_return;
}

Task<void> FtpSession::_onMode(std::string argument) {
  _reply(upper(text::trim(argument)) == "S" ? "200 Mode set to S" : "504 Only stream mode is supported");
  co_return;
}

Task<void> FtpSession::_onStru(std::string argument) {
  _reply(upper(text::trim(argument)) == "F" ? "200 Structure set to F" : "504 Only file structure is supported");
  co_return;
}

Task<void> FtpSession::_onAllo(std::string) {
  _reply("202 No storage allocation necessary");
  co_return;
}

Task<void> FtpSession::_onRest(std::string argument) {
  auto offset = number(argument);
  if (!offset) {
    _reply("501 Invalid restart offset");
    co_return;
  }
  // The offset is just noted here; whether it fits the file shows when a transfer command opens
  // it.
  _restOffset = static_cast<std::uint64_t>(*offset);
  _reply("350 Restarting at " + std::to_string(_restOffset));
}

Task<void> FtpSession::_onAbor(std::string) {
  // Has to be read before the abort, which would make it false. An ABOR that hits a transfer gets
  // two replies: 426 for the transfer and 226 for the ABOR itself.
  bool running = _transfers->running();
  _transfers->abort();
  if (running) {
    _reply("426 Transfer aborted");
    _reply("226 Abort successful");
  } else {
    _reply("225 No transfer to abort");
  }
  co_return;
}

}  // namespace qen

// ---------------------------------------------------------------- folders and files

namespace qen {

Task<void> FtpSession::_onPwd(std::string) {
  _reply("257 " + FtpReplies::quoted(_cwd) + " is the current folder");
  co_return;
}

Task<void> FtpSession::_onCwd(std::string argument) {
  std::string target = _path(argument);
  auto resolver = _resolver;
  // Opening proves that the target is a folder the server can reach; the descriptor is closed
  // again at once. The session remembers just the path, so later commands walk down from the root
  // anew. The lambda holds copies and not `this`, as it runs on another thread.
  auto opening = runOnWorker([resolver, target] { resolver.openFolder(target); });
  try {
    // A failure on the worker comes out of this await, which is why the await is what stands
    // inside the try. The other file commands follow the same pattern.
    co_await opening;
  } catch (...) {
    _reply(FtpReplies::forFileError(std::current_exception(), "550 No such folder"));
    co_return;
  }
  // Set after the check succeeded, so a failed CWD leaves the client where it was.
  _cwd = target;
  _reply("250 Folder changed to " + target);
}

Task<void> FtpSession::_onCdup(std::string) {
  // Since ".." stops at the root, CDUP in "/" succeeds and stays there.
  auto changing = _onCwd("..");
  co_await std::move(changing);
}

Task<void> FtpSession::_onMkd(std::string argument) {
  std::string target = _path(argument);
  auto resolver = _resolver;
  auto making = runOnWorker([resolver, target] { resolver.makeFolder(target); });
  try {
    co_await making;
  } catch (...) {
    _reply(FtpReplies::forFileError(std::current_exception(), "550 Cannot create folder"));
    co_return;
  }
  // The client gets the full virtual path: MKD b in "/a" is answered with "/a/b".
  _reply("257 " + FtpReplies::quoted(target) + " created");
}

Task<void> FtpSession::_onRmd(std::string argument) {
  std::string target = _path(argument);
  auto resolver = _resolver;
  auto removing = runOnWorker([resolver, target] { resolver.removeFolder(target); });
  try {
    co_await removing;
  } catch (...) {
    _reply(FtpReplies::forFileError(std::current_exception(), "550 Cannot remove folder"));
    co_return;
  }
  _reply("250 Folder removed");
}

Task<void> FtpSession::_onDele(std::string argument) {
  std::string target = _path(argument);
  auto resolver = _resolver;
  auto removing = runOnWorker([resolver, target] { resolver.removeFile(target); });
  try {
    co_await removing;
  } catch (...) {
    _reply(FtpReplies::forFileError(std::current_exception(), "550 Cannot delete file"));
    co_return;
  }
  _reply("250 File deleted");
}

Task<void> FtpSession::_onRnfr(std::string argument) {
  std::string source = _path(argument);
  auto resolver = _resolver;
  // The stat result is dropped; it serves to report a missing source now and not at RNTO. Nothing
  // on disk changes yet.
  auto checking = runOnWorker([resolver, source] { return resolver.stat(source); });
  try {
    co_await checking;
  } catch (...) {
    _reply(FtpReplies::forFileError(std::current_exception(), "550 No such file or folder"));
    co_return;
  }
  _renameFrom = source;
  _reply("350 Ready for the new name");
}

Task<void> FtpSession::_onRnto(std::string argument) {
  if (!_renameFrom) {
    _reply("503 RNFR first");
    co_return;
  }
  std::string source = *_renameFrom;
  // Cleared before the attempt, so a source serves for one RNTO: after a failed rename the client
  // has to send RNFR again.
  _renameFrom.reset();
  std::string target = _path(argument);
  auto resolver = _resolver;
  auto renaming = runOnWorker([resolver, source, target] { resolver.rename(source, target); });
  try {
    co_await renaming;
  } catch (...) {
    _reply(FtpReplies::forFileError(std::current_exception(), "550 Cannot rename"));
    co_return;
  }
  _reply("250 Renamed");
}

Task<void> FtpSession::_onSize(std::string argument) {
  std::string target = _path(argument);
  auto resolver = _resolver;
  auto checking = runOnWorker([resolver, target] { return resolver.stat(target); });
  FtpEntry entry;
  try {
    entry = co_await checking;
  } catch (...) {
    _reply(FtpReplies::forFileError(std::current_exception(), "550 No such file"));
    co_return;
  }
  // Folders are refused, since their size on disk is not the length of a download.
  if (entry.isFolder)
    _reply("550 Not a plain file");
  else
    _reply("213 " + std::to_string(entry.size));
}

// "213 ALGORITHM 0-SIZE HEX NAME": the whole file's hash, worked out off the
// main loop (a big bundle takes a while).
Task<void> FtpSession::_onHash(std::string argument) {
  std::string target = _path(argument);
  auto resolver = _resolver;
  // Copied, so that the worker does not reach into the server's config from its thread.
  std::function<FtpFileHash::Result(int)> sha256 = _server.config().sha256;
  auto hashing = runOnWorker([resolver, target, algorithm = _hashAlgorithm, sha256] {
    // Checked first so that a folder is answered with "550 Is a folder" through EISDIR.
    if (resolver.stat(target).isFolder) throw FtpFileError("not a plain file", EISDIR);
    OwnedFd file = resolver.openForReading(target, 0);
    // The configured function works out SHA-256 alone; for another selected algorithm the file is
    // hashed directly. `file` owns the descriptor and closes it on return, so neither function may
    // keep it.
    if (sha256 && algorithm == "SHA-256") return sha256(file.get());
    return FtpFileHash::ofFile(file.get(), algorithm);
  });
  FtpFileHash::Result hash;
  try {
    hash = co_await hashing;
  } catch (...) {
    _reply(FtpReplies::forFileError(std::current_exception(), "550 No such file"));
    co_return;
  }
  // A file a.bin of 1024 bytes gives "213 SHA-256 0-1024", the hex digits and "a.bin". The
  // algorithm is still the one the worker used, because no OPTS is handled while this command is
  // awaited. The name is repeated as the client wrote it.
  _reply("213 " + _hashAlgorithm + " 0-" + std::to_string(hash.size) + " " + hash.hex + " " + argument);
}

Task<void> FtpSession::_onMdtm(std::string argument) {
  std::string target = _path(argument);
  auto resolver = _resolver;
  auto checking = runOnWorker([resolver, target] { return resolver.stat(target); });
  FtpEntry entry;
  try {
    entry = co_await checking;
  } catch (...) {
    _reply(FtpReplies::forFileError(std::current_exception(), "550 No such file"));
    co_return;
  }
  // Unlike SIZE, this answers for folders too.
  _reply("213 " + FtpListing::timestamp(entry.modifiedSeconds));
}

Task<void> FtpSession::_onMlst(std::string argument) {
  std::string target = _path(argument);
  auto resolver = _resolver;
  auto checking = runOnWorker([resolver, target] { return resolver.stat(target); });
  FtpEntry entry;
  try {
    entry = co_await checking;
  } catch (...) {
    _reply(FtpReplies::forFileError(std::current_exception(), "550 No such file or folder"));
    co_return;
  }
  // The reply names the entry by its full virtual path, not by its last part.
  entry.name = target;
  _reply("250-Listing " + target + "\r\n " + FtpListing::facts(entry) + "\r\n250 End");
}

}  // namespace qen

// ---------------------------------------------------------------- data connections and transfers

namespace qen {

Task<void> FtpSession::_onPasv(std::string) {
  // No reply is sent here: the runner was given the control channel and answers for itself. The
  // same goes for EPSV, PORT and EPRT below.
  _transfers->passive();
  co_return;
}

Task<void> FtpSession::_onEpsv(std::string argument) {
  _transfers->extendedPassive(argument);
  co_return;
}

Task<void> FtpSession::_onPort(std::string argument) {
  _transfers->active(argument);
  co_return;
}

Task<void> FtpSession::_onEprt(std::string argument) {
  _transfers->extendedActive(argument);
  co_return;
}

Task<void> FtpSession::_onList(std::string argument) {
  auto listing = _listing(std::move(argument), ListKind::Long);
  co_await std::move(listing);
}

Task<void> FtpSession::_onNlst(std::string argument) {
  auto listing = _listing(std::move(argument), ListKind::Names);
  co_await std::move(listing);
}

Task<void> FtpSession::_onMlsd(std::string argument) {
  auto listing = _listing(std::move(argument), ListKind::Machine);
  co_await std::move(listing);
}

Task<void> FtpSession::_listing(std::string argument, ListKind kind) {
  // The value is dropped on purpose: a listing has no use for an offset, and one left over would
  // apply to a later RETR or STOR.
  _takeRestOffset();
  if (!_transfers->checkPrepared()) co_return;
  // MLSD takes its argument literally, so "-x" is a folder name there, while LIST and NLST would
  // skip it as an option.
  std::string target = _path(kind == ListKind::Machine ? argument : withoutListOptions(argument));
  auto resolver = _resolver;
  size_t maxEntries = _server.config().maxListEntries;
  auto reading = runOnWorker([resolver, target, maxEntries] { return resolver.list(target, maxEntries); });
  std::vector<FtpEntry> entries;
  try {
    entries = co_await reading;
  } catch (...) {
    // With no listing to send, the prepared data connection is given up before the error is
    // reported.
    _transfers->abort();
    _reply(FtpReplies::forFileError(std::current_exception(), "550 Cannot list"));
    co_return;
  }
  FtpTransferJob job;
  if (kind == ListKind::Long)
    job.text = FtpListing::longFormat(entries, static_cast<std::int64_t>(std::time(nullptr)));
  else if (kind == ListKind::Names)
    job.text = FtpListing::namesOnly(entries);
  else
    job.text = FtpListing::machineFormat(entries);
  _transfers->start(std::move(job));
}

Task<void> FtpSession::_onRetr(std::string argument) {
  // Taken before any check can fail, so a REST holds for one transfer command even if that one is
  // refused.
  std::uint64_t offset = _takeRestOffset();
  if (!_transfers->checkPrepared()) co_return;
  // Has to come before the disk is touched, since the status file exists in memory alone.
  if (_isStatusFile(argument)) {
    auto sending = _sendStatusFile(offset);
    co_await std::move(sending);
    co_return;
  }
  std::string target = _path(argument);
  auto resolver = _resolver;
  auto opening = runOnWorker([resolver, target, offset] { return resolver.openForReading(target, offset); });
  FtpTransferJob job;
  job.kind = FtpTransferJob::Kind::Download;
  try {
    job.file = co_await opening;
  } catch (...) {
    _transfers->abort();
    _reply(FtpReplies::forFileError(std::current_exception(), "550 Cannot open file"));
    co_return;
  }
  _transfers->start(std::move(job));
}

Task<void> FtpSession::_onStor(std::string argument) {
  auto storing = _store(std::move(argument), FtpPathResolver::WriteMode::Replace);
  co_await std::move(storing);
}

Task<void> FtpSession::_onAppe(std::string argument) {
  auto storing = _store(std::move(argument), FtpPathResolver::WriteMode::Append);
  co_await std::move(storing);
}

Task<void> FtpSession::_store(std::string argument, FtpPathResolver::WriteMode mode) {
  std::uint64_t offset = _takeRestOffset();
  // STOR with offset 0 stays Replace and fills a part file; after REST 1000 it becomes Resume and
  // continues in the file itself, which holds the earlier part. APPE remains Append whatever the
  // offset.
  if (mode == FtpPathResolver::WriteMode::Replace && offset > 0) mode = FtpPathResolver::WriteMode::Resume;
  if (!_transfers->checkPrepared()) co_return;
  // Trimmed for this test alone; the path below is made from the argument with its spaces.
  if (text::trim(argument).empty()) {
    _transfers->abort();
    _reply("501 File name missing");
    co_return;
  }
  std::string target = _path(argument);
  auto resolver = _resolver;
  // Both ways return the same type. A null part means that the data goes straight into the target,
  // so there is nothing to rename at the end and an interrupted upload leaves what has arrived.
  auto opening = runOnWorker([resolver, target, mode, offset] {
    if (mode == FtpPathResolver::WriteMode::Replace) return resolver.openForReplacing(target);
    return FtpPathResolver::Replacement{resolver.openForWriting(target, mode, offset), nullptr};
  });
  FtpTransferJob job;
  job.kind = FtpTransferJob::Kind::Upload;
  job.diskPath = _resolver.diskPath(target);
  try {
    auto opened = co_await opening;
    // The descriptor and its part file move into the job together, because the part puts this same
    // content in place of the target once the upload is whole.
    job.file = std::move(opened.file);
    job.part = std::move(opened.part);
  } catch (...) {
    _transfers->abort();
    _reply(FtpReplies::forFileError(std::current_exception(), "550 Cannot create file"));
    co_return;
  }
  // Hands the job over without awaiting its end, so the command loop goes on reading while the
  // upload runs.
  _transfers->start(std::move(job));
}

}  // namespace qen
