/*
 * Runs the data side of an FTP session: it settles with the client how the data connection is
 * made, then moves a text, a download or an upload over it and reports the end on the control
 * channel. The passive and active methods prepare _data, checkPrepared() tests that, and start()
 * spawns _run(), which opens the connection and does the work. _lock keeps transfers one after
 * another, and waitUntilIdle() waits on that same lock. abort() and the destructor cancel the
 * coroutine, whose local guards then clear _running and the server's writing mark.
 */
#include "services/lan/ftp/ftp_transfer_runner.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include "core/awaitables.h"
#include "core/log.h"
#include "core/text.h"
#include "services/lan/ftp/ftp_control_channel.h"
#include "services/lan/ftp/ftp_replies.h"
#include "services/lan/ftp/ftp_server.h"

namespace qen {

namespace {

// Empty parts are kept, so callers can count fields: "a,,b" gives three parts, and an empty string
// gives one empty part.
std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(separator, start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Accepts plain digits up to `max`; a sign fails the digit test. The limit of six characters keeps
// std::stoll from overflowing.
std::optional<long long> smallNumber(const std::string& s, long long max) {
  std::string t = text::trim(s);
  if (t.empty() || t.size() > 6) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  long long value = std::stoll(t);
  if (value > max) return std::nullopt;
  return value;
}

// Clears the running flag when a transfer ends in any way, also when it is
// abandoned (its coroutine destroyed).
struct RunningFlag {
  bool& flag;
  ~RunningFlag() { flag = false; }
};

// Marks a file as being written for as long as its upload runs.
struct WritingMark {
  FtpServer& server;
  std::string path;
  WritingMark(FtpServer& s, std::string p) : server(s), path(std::move(p)) { server._beginWriting(path); }
  ~WritingMark() { server._endWriting(path); }
};

}  // namespace

FtpTransferRunner::FtpTransferRunner(FtpServer& server, FtpControlChannel& control, std::string clientAddress,
                                     std::string localAddress, std::function<void()> onProgress)
    : _server(server),
      _control(control),
      _clientAddress(std::move(clientAddress)),
      _localAddress(std::move(localAddress)),
      _onProgress(std::move(onProgress)) {}

// A suspended _run() uses _data, _lock and _running, so it has to go before the members do.
FtpTransferRunner::~FtpTransferRunner() { _tasks.cancelAll(); }

void FtpTransferRunner::passive() {
  const auto& config = _server.config();
  // The 227 reply spells the address as four numbers, so anything but dotted IPv4 is turned down
  // before a port is opened.
  auto octets = split(_localAddress, '.');
  if (octets.size() != 4) {
    _control.reply("425 Passive mode needs IPv4");
    return;
  }
  int port = 0;
  try {
    port = _data.listenPassive(_localAddress, config.passivePortMin, config.passivePortMax);
  } catch (const std::exception& e) {
    log::error("[FTP] passive port: ", e);
    _control.reply("425 Cannot open a passive port");
    return;
  }
  // The port travels as two bytes, high one first: 50000 is sent as 195,80, since 195 * 256 + 80 =
  // 50000.
  _control.reply("227 Entering Passive Mode (" + octets[0] + "," + octets[1] + "," + octets[2] + "," + octets[3] +
                 "," + std::to_string(port / 256) + "," + std::to_string(port % 256) + ").");
}

void FtpTransferRunner::extendedPassive(const std::string& argument) {
  std::string which = text::toLower(text::trim(argument));
  if (which == "all") {
    _control.reply("200 EPSV ALL ok");
    return;
  }
  if (!which.empty() && which != "1") {
    _control.reply("522 Network protocol not supported, use (1)");
    return;
  }
  const auto& config = _server.config();
  int port = 0;
  try {
    port = _data.listenPassive(_localAddress, config.passivePortMin, config.passivePortMax);
  } catch (const std::exception& e) {
    log::error("[FTP] passive port: ", e);
    _control.reply("425 Cannot open a passive port");
    return;
  }
  // Only the port is announced; the client reuses the address of its control connection, so no
  // octets are needed here.
  _control.reply("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
}

void FtpTransferRunner::active(const std::string& argument) {
  auto parts = split(text::trim(argument), ',');
  if (parts.size() != 6) {
    _control.reply("501 PORT needs h1,h2,h3,h4,p1,p2");
    return;
  }
  std::vector<long long> n;
  for (const auto& p : parts) {
    auto v = smallNumber(p, 255);
    if (!v) {
      _control.reply("501 PORT needs h1,h2,h3,h4,p1,p2");
      return;
    }
    n.push_back(*v);
  }
  std::string address = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." +
                        std::to_string(n[3]);
  _useActive(address, n[4] * 256 + n[5]);
}

void FtpTransferRunner::extendedActive(const std::string& argument) {
  std::string a = text::trim(argument);
  if (a.size() < 2) {
    _control.reply("501 EPRT needs |1|address|port|");
    return;
  }
  auto parts = split(a.substr(1), a[0]);
  if (parts.size() < 3) {
    _control.reply("501 EPRT needs |1|address|port|");
    return;
  }
  if (parts[0] != "1") {
    _control.reply("522 Network protocol not supported, use (1)");
    return;
  }
  auto port = smallNumber(parts[2], 65535);
  if (!port) {
    _control.reply("501 EPRT needs |1|address|port|");
    return;
  }
  _useActive(parts[1], *port);
}

// Last step of both PORT and EPRT. Both callers have already limited the port to 0..65535, so only
// the lower bound is tested here and the cast to int loses nothing.
void FtpTransferRunner::_useActive(const std::string& address, long long port) {
  // Data goes only to the client itself, never to a third machine.
  if (address != _clientAddress) {
    _control.reply("501 Data connections go to the client's own address only");
    return;
  }
  if (port < 1024) {
    _control.reply("501 Privileged ports are refused");
    return;
  }
  _data.setActive(address, static_cast<int>(port));
  _control.reply("200 Active data connection set");
}

// Sends the 425 itself when it returns false, so the caller has no reply left to give.
bool FtpTransferRunner::checkPrepared() {
  if (_data.prepared()) return true;
  _control.reply("425 Use PASV, EPSV, PORT or EPRT first");
  return false;
}

void FtpTransferRunner::start(FtpTransferJob job) {
  _control.reply("150 Opening data connection");
  // Set before the spawn, so the transfer counts as running even while _run() still waits for the
  // lock.
  _running = true;
  _tasks.spawn(_run(std::move(job)), "[FTP] transfer failed: ");
}

void FtpTransferRunner::abort() {
  // The coroutine goes first because it may be suspended inside _data.open(); only then is the
  // connection state dropped. No reply is sent from here.
  _tasks.cancelAll();
  _data.reset();
}

// Takes the lock only to learn that no transfer holds it, and releases it on return.
Task<void> FtpTransferRunner::waitUntilIdle() {
  auto waiting = _lock.lock();
  auto hold = co_await waiting;
}

Task<void> FtpTransferRunner::_run(FtpTransferJob job) {
  RunningFlag flag{_running};
  auto locking = _lock.lock();
  auto hold = co_await locking;
  // The transfer that held the lock before may have cleared the flag after start() set it.
  _running = true;
  const auto& config = _server.config();
  const int idleMs = config.dataIdleSeconds * 1000;
  // Optional, so that a stored upload can lift the mark early; on the other ways out its
  // destructor does so. It is set before the connection opens, so the path is already marked while
  // the client is still connecting.
  std::optional<WritingMark> writing;
  if (job.kind == FtpTransferJob::Kind::Upload) writing.emplace(_server, job.diskPath);

  // The idle limit also bounds the wait for the connection itself.
  auto opening = _data.open(_clientAddress, idleMs);
  auto socket = co_await std::move(opening);
  if (!socket) {
    _control.reply("425 Cannot open data connection");
    co_return;
  }
  FtpTransfer::Outcome outcome;
  if (job.kind == FtpTransferJob::Kind::Text) {
    auto sending = FtpTransfer::sendText(std::move(socket), std::move(job.text), idleMs);
    outcome = co_await std::move(sending);
  } else if (job.kind == FtpTransferJob::Kind::Download) {
    auto sending = FtpTransfer::send(std::move(socket), std::move(job.file), idleMs, _onProgress);
    outcome = co_await std::move(sending);
  } else {
    auto receiving = FtpTransfer::receive(std::move(socket), std::move(job.file), config.maxFileBytes, idleMs,
                                          _onProgress);
    outcome = co_await std::move(receiving);
  }
  if (job.part) {
    // The new content takes the file's name only when it is whole; otherwise
    // the part file goes (both off the main loop: a big file takes a while).
    // A stream-mode upload whose sender died ends like a complete one, so
    // content that replaces a file is first looked at as a whole.
    std::shared_ptr<FtpPartFile> part = std::move(job.part);
    const bool whole = outcome.result == FtpTransfer::Result::Done;
    // No check is needed when the upload is not whole, as it is dropped anyway, or when no earlier
    // file would be lost.
    auto check = whole && part->replacing() ? config.checkReplacement : nullptr;
    // Counted from here, so time spent before a worker takes the job is included.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.checkReplacementSeconds);
    // The part is moved into the job, not copied: a reference left in this coroutine would keep
    // the reset() below from deleting the file on the worker.
    auto finishing = runOnWorker([part = std::move(part), whole, check, deadline]() mutable {
      std::string problem;
      if (check) {
        OwnedFd file = part->openForReading();
        try {
          // An empty string means the content is good; other text, or an exception, says why it is
          // refused.
          problem = check(file.get(), part->targetName(), deadline);
        } catch (const std::exception& e) {
          problem = e.what();
        }
        // A good verdict that comes late is refused too: with a limit of 30 seconds, an empty
        // answer after 31 still keeps the earlier file.
        if (problem.empty() && std::chrono::steady_clock::now() > deadline) problem = "its check took too long";
      }
      // An upload that is not whole leaves `problem` empty, so it passes the test below and
      // _replyOutcome() tells the client the real cause, such as a timeout.
      if (whole && problem.empty()) part->commit();
      part.reset();  // an uncommitted part file is deleted here
      return problem;
    });
    std::string problem;
    try {
      // openForReading() and commit() run outside the job's own try, so their failures are
      // answered here as file errors.
      problem = co_await finishing;
    } catch (...) {
      _control.reply(FtpReplies::forFileError(std::current_exception(), "451 Local file error, transfer aborted"));
      co_return;
    }
    if (!problem.empty()) {
      log::line("[FTP] upload over " + log::outside(job.diskPath) + " not stored (" +
                std::to_string(outcome.bytes) + " bytes received, deleted): " + log::outside(problem) +
                "; the earlier file stays");
      _control.reply("451 Upload incomplete or damaged, the earlier file was kept");
      co_return;
    }
  }
  // For an upload with a part file this comes after the commit, so 226 is not sent before the
  // content has its final name.
  _replyOutcome(outcome);
  if (job.kind == FtpTransferJob::Kind::Upload && outcome.result == FtpTransfer::Result::Done) {
    // Lifted before the callback, so onFileStored does not find the path still marked by this
    // upload.
    writing.reset();
    log::line("[FTP] stored " + log::outside(job.diskPath) + " (" + std::to_string(outcome.bytes) + " bytes)");
    if (config.onFileStored) config.onFileStored(job.diskPath);
  }
}

void FtpTransferRunner::_replyOutcome(const FtpTransfer::Outcome& outcome) {
  switch (outcome.result) {
    case FtpTransfer::Result::Done:
      _control.reply("226 Transfer complete");
      break;
    case FtpTransfer::Result::PeerGone:
      _control.reply("426 Data connection lost, transfer aborted");
      break;
    case FtpTransfer::Result::TimedOut:
      _control.reply("426 Data connection timed out, transfer aborted");
      break;
    case FtpTransfer::Result::TooLarge:
      _control.reply("552 File too large, transfer aborted");
      break;
    case FtpTransfer::Result::FileFailed:
      // A full disk and an exhausted quota get their own code, so the client can tell lack of
      // space from other file errors.
      if (outcome.fileError == ENOSPC || outcome.fileError == EDQUOT)
        _control.reply("452 Not enough storage space");
      else
        _control.reply("451 Local file error, transfer aborted");
      break;
  }
}

}  // namespace qen
