#pragma once

// A real OpenSSH server on a free loopback port for tests of SFTP downloads:
// its own configuration and host key, password login for one test user, and
// the SFTP subsystem locked into a folder of its own whose "com/visuals" is
// what clients see as "/com/visuals".
//
// Needs root (it creates the test user and a chroot folder); tests check
// `available()` and skip otherwise. Every fixture has its own folder and
// port, so tests may run in parallel.

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "support/loopback_server.h"

namespace qen::testing {

class SshdFixture {
 public:
  static constexpr const char* user = "qentest";
  static constexpr const char* password = "qen-test-pw";
  static constexpr const char* sshd = "/usr/sbin/sshd";

  SshdFixture() {
    if (::geteuid() != 0) {
      _unavailable = "the SSH server tests need root (test user and chroot folder)";
      return;
    }
    if (!g_file_test(sshd, G_FILE_TEST_IS_EXECUTABLE)) {
      _unavailable = "no OpenSSH server at /usr/sbin/sshd";
      return;
    }
    _prepareMachine();
    _makeFolder();
    _hostKey = newHostKey("ed25519");
    _start(0);
  }
  ~SshdFixture() {
    stop();
    if (!_dir.empty()) {
      try {
        paths::removeTree(_dir);
      } catch (...) {
      }
    }
  }
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  bool available() const { return _unavailable.empty(); }
  const std::string& unavailableReason() const { return _unavailable; }
  int port() const { return _port; }

  // The folder served as "/com/visuals".
  std::string visuals() const { return _dir + "/root/com/visuals"; }
  // Puts a file there, readable by the test user.
  std::string serve(const std::string& name, const std::string& content) const {
    std::string path = visuals() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0644);
    return path;
  }
  // The server's own log (connections, failed logins).
  std::string log() const {
    std::ifstream in(_dir + "/sshd.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A fresh host key of `type` ("ed25519", "ecdsa", "rsa"); returns its path.
  std::string newHostKey(const std::string& type) {
    std::string path = _dir + "/host_" + type + "_" + std::to_string(++_keys);
    _run({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-f", path});
    return path;
  }

  // Starts the server again on the same port, offering `hostKey`.
  void restartWithHostKey(const std::string& hostKey) {
    stop();
    _hostKey = hostKey;
    _start(_port);
  }

  // Ends every connection at once (the server's processes for them), as a
  // dropped network would; the server goes on listening.
  void killConnections() {
    for (pid_t p : _descendants()) ::kill(p, SIGKILL);
  }

  // Ends the server and its connections at once, as a crash would; `start`
  // brings it back on the same port.
  void crash() {
    if (_pid <= 0) return;
    auto connections = _descendants();
    ::kill(_pid, SIGKILL);
    for (pid_t p : connections) ::kill(p, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    g_spawn_close_pid(_pid);
    _pid = 0;
  }
  void start() {
    if (_pid <= 0) _start(_port);
  }

  void stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    g_spawn_close_pid(_pid);
    _pid = 0;
  }

 private:
  static constexpr const char* base = "/var/lib/qen-r-sshd-test";

  static void _run(const std::vector<std::string>& args) {
    std::vector<gchar*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status,
                            &error);
    std::string errText = err ? err : "";
    g_free(out);
    g_free(err);
    if (!ran) {
      std::string message = error ? error->message : "unknown";
      if (error) g_error_free(error);
      throw std::runtime_error(args[0] + " did not run: " + message);
    }
    if (!g_spawn_check_wait_status(status, nullptr))
      throw std::runtime_error(args[0] + " failed: " + errText);
  }

  // The test user and sshd's own folder, made once per machine. Several test
  // processes may get here at once: a lock file keeps them in turn.
  void _prepareMachine() {
    g_mkdir_with_parents("/run/sshd", 0755);
    g_mkdir_with_parents(base, 0755);
    ::chmod(base, 0755);
    int lock = ::open((std::string(base) + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) throw std::runtime_error("cannot open the sshd test lock");
    ::flock(lock, LOCK_EX);
    try {
      if (!::getpwnam(user))
        _run({"/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
              user});
      _run({"/bin/sh", "-c", "printf '%s\\n' \"$1\" | /usr/sbin/chpasswd", "sh",
            std::string(user) + ":" + password});
    } catch (...) {
      ::close(lock);
      throw;
    }
    ::close(lock);
  }

  // Every component of a chroot folder must belong to root and be writable
  // by nobody else, so it lives below /var/lib rather than /tmp.
  void _makeFolder() {
    std::string pattern = std::string(base) + "/run-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!g_mkdtemp_full(name.data(), 0755)) throw std::runtime_error("cannot make the sshd test folder");
    _dir = name.data();
    g_mkdir_with_parents((_dir + "/root/com/visuals").c_str(), 0755);
  }

  void _writeConfig() {
    std::ofstream config(_dir + "/sshd_config");
    config << "Port " << _port << "\n"
           << "ListenAddress 127.0.0.1\n"
           << "HostKey " << _hostKey << "\n"
           << "PidFile " << _dir << "/sshd.pid\n"
           << "UsePAM no\n"
           << "PasswordAuthentication yes\n"
           << "KbdInteractiveAuthentication no\n"
           << "PubkeyAuthentication no\n"
           << "PermitRootLogin no\n"
           << "StrictModes no\n"
           << "AllowUsers " << user << "\n"
           << "Subsystem sftp internal-sftp\n"
           << "ChrootDirectory " << _dir << "/root\n"
           << "ForceCommand internal-sftp\n"
           << "LogLevel VERBOSE\n";
  }

  static int _freePort() {
    int port = 0;
    int fd = boundLoopbackSocket(1, port);
    ::close(fd);
    return port;
  }

  static void _dieWithParent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

  // Starts sshd and waits until it listens. A port taken meanwhile by someone
  // else makes it exit: then another free port is tried (unless a port was
  // asked for).
  void _start(int port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      _port = port ? port : _freePort();
      _writeConfig();
      std::string logPath = _dir + "/sshd.log";
      ::truncate(logPath.c_str(), 0);
      std::vector<std::string> args{sshd, "-D", "-f", _dir + "/sshd_config", "-E", logPath};
      std::vector<gchar*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      GError* error = nullptr;
      if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, &SshdFixture::_dieWithParent,
                         nullptr, &_pid, &error)) {
        std::string message = error ? error->message : "unknown";
        if (error) g_error_free(error);
        throw std::runtime_error("sshd did not start: " + message);
      }
      if (_waitListening()) return;
      stop();
      if (port) break;
    }
    throw std::runtime_error("sshd did not start listening:\n" + log());
  }

  // Every process below the server (children, grandchildren...).
  std::vector<pid_t> _descendants() const {
    std::map<pid_t, std::vector<pid_t>> children;
    if (GDir* proc = g_dir_open("/proc", 0, nullptr)) {
      while (const char* name = g_dir_read_name(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(name));
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2) children[parent].push_back(pid);
      }
      g_dir_close(proc);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> next{static_cast<pid_t>(_pid)};
    while (!next.empty() && _pid > 0) {
      pid_t p = next.back();
      next.pop_back();
      for (pid_t c : children[p]) {
        out.push_back(c);
        next.push_back(c);
      }
    }
    return out;
  }

  bool _waitListening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find("Server listening on") != std::string::npos) return true;
      int status = 0;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        g_spawn_close_pid(_pid);
        _pid = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string _unavailable;
  std::string _dir;
  std::string _hostKey;
  int _keys = 0;
  int _port = 0;
  GPid _pid = 0;
};

}  // namespace qen::testing
