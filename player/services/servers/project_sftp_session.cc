/*
 * Sets up one SSH connection with an SFTP channel and streams a remote file through it into a
 * local descriptor, hashing the bytes on the way. The constructor runs in a fixed order: connect,
 * check the host key, log in, start SFTP. Because the key check precedes the login, a server whose
 * key is refused is never sent the password. A constructed session is therefore ready for
 * copyInto, and a failed step and the destructor both tear down through _close. The optional watch
 * gets the socket after the connect, hears of progress during the copy and gives the socket up
 * before it is closed.
 */
#include "services/servers/project_sftp_session.h"

#include <fcntl.h>
#include <glib.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/paths.h"
#include "services/servers/project_sftp_download.h"
#include "services/servers/sftp_transfer_watch.h"

namespace qen {

namespace {

// The most asked for in one read. Cancellation is looked at once per chunk, so a larger value
// would make a cancelled copy run on for longer.
constexpr std::size_t chunkBytes = 64 * 1024;
// Bounds the keyboard-interactive exchange, so a server that keeps sending new prompts cannot hold
// the worker thread in the loop.
constexpr int maxPromptRounds = 8;

// An open file belongs to the SFTP session, so its handle has to be closed before _close frees
// that session. Holding it in a local of copyInto ensures this order, also when the copy throws.
struct SftpFileClose {
  void operator()(sftp_file f) const noexcept {
    if (f) sftp_close(f);
  }
};
using SftpFilePtr = std::unique_ptr<sftp_file_struct, SftpFileClose>;

struct SshKeyFree {
  void operator()(ssh_key k) const noexcept { ssh_key_free(k); }
};
using SshKeyPtr = std::unique_ptr<ssh_key_struct, SshKeyFree>;

struct ChecksumFree {
  void operator()(GChecksum* c) const noexcept { g_checksum_free(c); }
};
using ChecksumPtr = std::unique_ptr<GChecksum, ChecksumFree>;

std::runtime_error failure(const std::string& text) { return std::runtime_error(text); }

// write() may take less than it was given, so the loop moves on by what was accepted: of 65536
// bytes with 40000 written, the next call gets the remaining 25536. A signal before any byte was
// written (EINTR) just repeats the call.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw failure(std::string("Cannot write the downloaded file: ") + std::strerror(errno));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

ProjectSftpSession::ProjectSftpSession(const SftpEndpoint& endpoint, SftpTransferWatch* watch) : _watch(watch) {
  _ssh = ssh_new();
  if (!_ssh) throw failure("Cannot create an SSH session");
  try {
    _connect(endpoint);
    _checkHostKey(endpoint);
    _authenticate(endpoint.password);
    _sftp = sftp_new(_ssh);
    if (!_sftp) throw failure(ssh_get_error(_ssh));
    if (sftp_init(_sftp) != SSH_OK) throw failure(ssh_get_error(_ssh));
  } catch (...) {
    _close();  // the constructor failed: no destructor will run
    throw;
  }
}

ProjectSftpSession::~ProjectSftpSession() { _close(); }

// Works from any stage of a failed set-up, since both handles start as null and are reset here.
// The SFTP channel uses the SSH session and so is freed first. The watch must let go before the
// disconnect: the system may give the closed descriptor's number to another file at once, and a
// late cut would hit that one.
void ProjectSftpSession::_close() {
  if (_sftp) sftp_free(_sftp);
  _sftp = nullptr;
  // The socket is closed below: nobody may cut it any more.
  if (_watch) _watch->detach();
  if (_ssh) {
    if (ssh_is_connected(_ssh)) ssh_disconnect(_ssh);
    ssh_free(_ssh);
  }
  _ssh = nullptr;
}

void ProjectSftpSession::_connect(const SftpEndpoint& endpoint) {
  // libssh reads these options through a pointer: an unsigned int for the port, a long for the
  // time-out. The locals must keep exactly these types.
  unsigned port = static_cast<unsigned>(endpoint.port);
  long timeout = endpoint.timeoutSeconds;
  int off = 0;
  // No ~/.ssh/config, no identity files or agents of whoever runs the player:
  // the login is the saved login and password, nothing else.
  ssh_options_set(_ssh, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(_ssh, SSH_OPTIONS_HOST, endpoint.host.c_str());
  ssh_options_set(_ssh, SSH_OPTIONS_PORT, &port);
  ssh_options_set(_ssh, SSH_OPTIONS_USER, endpoint.login.c_str());
  ssh_options_set(_ssh, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(_ssh, SSH_OPTIONS_KNOWNHOSTS, endpoint.knownHostsFile.c_str());
  // Without this, libssh would also consult the system-wide known-hosts file, and a key listed
  // there could decide the check in _checkHostKey.
  ssh_options_set(_ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (ssh_connect(_ssh) != SSH_OK) throw failure(ssh_get_error(_ssh));
  if (_watch) _watch->attach(ssh_get_fd(_ssh));
}

// Serves the refusal messages and so does not throw when libssh cannot supply the key or its hash:
// "unknown key" takes its place, and the user still learns that the host key changed.
std::string ProjectSftpSession::_fingerprint() {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(_ssh, &raw) != SSH_OK) return "unknown key";
  SshKeyPtr key(raw);
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return "unknown key";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  std::string fingerprint = text ? text : "unknown key";
  ssh_string_free_char(text);
  return fingerprint;
}

void ProjectSftpSession::_checkHostKey(const SftpEndpoint& endpoint) {
  switch (ssh_session_is_known_server(_ssh)) {
    case SSH_KNOWN_HOSTS_OK: return;
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
      // Trust on first use: remember this key; a different one later is refused.
      g_mkdir_with_parents(paths::dirname(endpoint.knownHostsFile).c_str(), 0700);
      // A key that cannot be stored ends the connection. Going on would make each later connection
      // a first use again, and a changed key would go unnoticed.
      if (ssh_session_update_known_hosts(_ssh) != SSH_OK)
        throw failure(std::string("Cannot remember the server's host key: ") + ssh_get_error(_ssh));
      return;
    }
    case SSH_KNOWN_HOSTS_CHANGED:
      throw failure("Host key changed: the server now offers " + _fingerprint() +
                    ", not the key remembered for it; the connection was refused (if the server was set up "
                    "anew, remove its line from " + endpoint.knownHostsFile + ")");
    // Kept apart from the unknown case on purpose: remembering the new key here would accept a
    // server merely because it offers, say, an RSA key where an Ed25519 key is on record.
    case SSH_KNOWN_HOSTS_OTHER:
      throw failure("Host key changed: the server now offers a key of another type (" + _fingerprint() +
                    ") than the one remembered for it; the connection was refused (if the server was set up "
                    "anew, remove its line from " + endpoint.knownHostsFile + ")");
    case SSH_KNOWN_HOSTS_ERROR:
    default: throw failure(std::string("Cannot check the server's host key: ") + ssh_get_error(_ssh));
  }
}

// Tries the plain password method, then keyboard-interactive, each only if the server lists it. A
// refused password moves on to the next method, while SSH_AUTH_ERROR, a failure of the exchange
// itself, throws at once.
void ProjectSftpSession::_authenticate(const std::string& password) {
  // "none" first: it tells which methods the server accepts.
  int result = ssh_userauth_none(_ssh, nullptr);
  if (result == SSH_AUTH_SUCCESS) return;
  if (result == SSH_AUTH_ERROR) throw failure(ssh_get_error(_ssh));
  // The list is known only after a first authentication request, so this must follow the "none"
  // attempt.
  int methods = ssh_userauth_list(_ssh, nullptr);
  bool tried = false;
  if (methods & SSH_AUTH_METHOD_PASSWORD) {
    tried = true;
    result = ssh_userauth_password(_ssh, nullptr, password.c_str());
    if (result == SSH_AUTH_SUCCESS) return;
    if (result == SSH_AUTH_ERROR) throw failure(ssh_get_error(_ssh));
  }
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
    tried = true;
    if (_answerPrompts(password)) return;
  }
  // Tells a server that takes, for example, public keys only from one that turned the password
  // down, for which libssh's own text is thrown below.
  if (!tried) throw failure("The server offers no password login");
  throw failure(ssh_get_error(_ssh));
}

// Keyboard-interactive login: every prompt is answered with the password.
bool ProjectSftpSession::_answerPrompts(const std::string& password) {
  // The first call starts the exchange. SSH_AUTH_INFO means prompts are waiting, and the call at
  // the end of each round sends the answers and fetches the outcome or the next prompts. A round
  // may carry no prompts at all and still needs that call. If the server still asks after eight
  // rounds, the result is false, as for a refused password.
  int result = ssh_userauth_kbdint(_ssh, nullptr, nullptr);
  for (int round = 0; result == SSH_AUTH_INFO && round < maxPromptRounds; ++round) {
    int prompts = ssh_userauth_kbdint_getnprompts(_ssh);
    for (int i = 0; i < prompts; ++i) ssh_userauth_kbdint_setanswer(_ssh, static_cast<unsigned>(i), password.c_str());
    result = ssh_userauth_kbdint(_ssh, nullptr, nullptr);
  }
  if (result == SSH_AUTH_ERROR) throw failure(ssh_get_error(_ssh));
  return result == SSH_AUTH_SUCCESS;
}

SftpCopyResult ProjectSftpSession::copyInto(const std::string& remotePath, int fd, std::uint64_t maxBytes,
                                            const std::atomic<bool>& cancelled) {
  // Built at the moment of failure, so that ssh_get_error gives the current reason. The type
  // matters: downloadProject passes a ProjectSftpException on unchanged but puts the host name
  // before the text of other exceptions.
  auto unreadable = [&] {
    return ProjectSftpException("Remote file not found or unreadable: " + remotePath + " (" + ssh_get_error(_ssh) +
                                ")");
  };
  SftpFilePtr file(sftp_open(_sftp, remotePath.c_str(), O_RDONLY, 0));
  if (!file) throw unreadable();
  if (_watch) _watch->copying();
  ChecksumPtr sum(g_checksum_new(G_CHECKSUM_MD5));
  std::vector<char> buffer(chunkBytes);
  SftpCopyResult result;
  while (true) {
    // Seen between reads only; a read that is already blocked ends through the watch cutting the
    // socket.
    if (cancelled) throw failure("Download cancelled");
    ssize_t got = sftp_read(file.get(), buffer.data(), buffer.size());
    if (got < 0) throw unreadable();
    if (got == 0) break;
    result.bytes += static_cast<std::uint64_t>(got);
    // Checked before the write, so the local file never exceeds the limit. With a limit of 100000
    // and two full chunks, the second brings the total to 131072 and throws while the file holds
    // 65536 bytes.
    if (result.bytes > maxBytes)
      throw failure("Remote file " + remotePath + " is larger than the download limit of " +
                    std::to_string(maxBytes) + " bytes");
    writeAll(fd, buffer.data(), static_cast<std::size_t>(got));
    g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(buffer.data()), got);
    // Reported after the write and the digest, so the watch counts bytes that were really kept.
    if (_watch) _watch->advanced(static_cast<std::uint64_t>(got));
  }
  // On disk before it may replace the earlier copy.
  if (::fsync(fd) != 0) throw failure(std::string("Cannot write the downloaded file: ") + std::strerror(errno));
  // The string belongs to the checksum and is copied into the result before `sum` frees it. No
  // update may follow this call, as it closes the checksum.
  result.md5 = g_checksum_get_string(sum.get());
  return result;
}

}  // namespace qen
