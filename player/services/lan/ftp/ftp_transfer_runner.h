#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/async_mutex.h"
#include "core/task.h"
#include "services/lan/ftp/ftp_data_channel.h"
#include "services/lan/ftp/ftp_part_file.h"
#include "services/lan/ftp/ftp_transfer.h"
#include "services/lan/ftp/owned_fd.h"

namespace qen {

class FtpControlChannel;
class FtpServer;

// What one transfer moves: a listing text, a file to send or a file to fill.
struct FtpTransferJob {
  enum class Kind { Text, Download, Upload };
  Kind kind = Kind::Text;
  std::string text;      // Text
  OwnedFd file;          // Download, Upload (opened at the right position)
  std::string diskPath;  // Upload
  std::shared_ptr<FtpPartFile> part;  // Upload of a whole file: renamed over diskPath when complete
};

// The data side of one FTP session: how the next data connection is made
// (PASV, EPSV, PORT, EPRT) and the one transfer that may run beside the
// command loop, with its replies on the control connection.
class FtpTransferRunner {
 public:
  FtpTransferRunner(FtpServer& server, FtpControlChannel& control, std::string clientAddress,
                    std::string localAddress, std::function<void()> onProgress);
  FtpTransferRunner(const FtpTransferRunner&) = delete;
  FtpTransferRunner& operator=(const FtpTransferRunner&) = delete;
  ~FtpTransferRunner();

  // Each answers its command on the control connection.
  void passive();
  void extendedPassive(const std::string& argument);
  void active(const std::string& argument);
  void extendedActive(const std::string& argument);

  // False (with a 425 reply) when no data connection was prepared.
  bool checkPrepared();
  // Replies 150 and runs the transfer; its end is answered by itself.
  void start(FtpTransferJob job);
  // Ends a running transfer (its data connection closes) and any preparation.
  void abort();
  bool running() const { return _running; }
  // Resumes once no transfer runs.
  Task<void> waitUntilIdle();

 private:
  void _useActive(const std::string& address, long long port);
  Task<void> _run(FtpTransferJob job);
  void _replyOutcome(const FtpTransfer::Outcome& outcome);

  FtpServer& _server;
  FtpControlChannel& _control;
  std::string _clientAddress;
  std::string _localAddress;
  std::function<void()> _onProgress;
  FtpDataChannel _data;
  bool _running = false;
  AsyncMutex _lock;
  TaskScope _tasks;  // last: destroyed first
};

}  // namespace qen
