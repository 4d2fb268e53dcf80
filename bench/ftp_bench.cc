// Upload throughput of the player's FTP server against Debian's pyftpdlib,
// both on loopback in the same run; and how well the main loop keeps turning
// while our server receives (a 16 ms timer stands for the frame clock).
// Three clients: one in a thread of this process that hands the file to the
// kernel and times the transfer alone (the servers' own pace), then curl and
// Python's ftplib with sendfile as whole commands, each also beside an empty
// upload (what starting the client and logging in cost). Usage: ftp_bench [SIZE_MB] [RUNS] [FOLDER]
// FOLDER (default: a new folder in the temporary folder) takes the uploads;
// put it on tmpfs (/dev/shm) to measure the servers rather than the disk.

#include <glib.h>
#include <glib/gstdio.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/child_process.h"
#include "core/paths.h"
#include "core/sockets.h"
#include "services/lan/ftp/ftp_server.h"

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench-pw";

struct Ticks {
  Clock::time_point last;
  double maxGapMs = 0;
  long count = 0;
  void reset() {
    last = Clock::now();
    maxGapMs = 0;
    count = 0;
  }
};

gboolean onTick(gpointer data) {
  auto* t = static_cast<Ticks*>(data);
  auto now = Clock::now();
  t->maxGapMs = std::max(t->maxGapMs, std::chrono::duration<double, std::milli>(now - t->last).count());
  t->last = now;
  ++t->count;
  return G_SOURCE_CONTINUE;
}

// CPU seconds (user + system) used so far by this process, worker threads included.
double ownCpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds used so far by another process, from /proc/PID/stat.
double processCpuSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  auto close = content.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : content.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // After the name: state is field 0; utime and stime are fields 11 and 12.
  if (fields.size() < 13) return 0;
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int freePort() {
  auto socket = sockets::listenTcp4("127.0.0.1", 0, 1);
  int port = sockets::localPort(socket.get());
  g_socket_close(socket.get(), nullptr);
  return port;
}

bool waitForPort(int port) {
  for (int i = 0; i < 100; ++i) {
    GSocketClient* client = g_socket_client_new();
    GSocketConnection* c = g_socket_client_connect_to_host(client, "127.0.0.1", static_cast<guint16>(port), nullptr, nullptr);
    g_object_unref(client);
    if (c) {
      g_object_unref(c);
      return true;
    }
    testing::runUntil([] { return false; }, 100);
  }
  return false;
}

// A client that hands the file to the kernel (sendfile), so that the
// server rather than the client sets the pace.
const char* kSendfileClient = R"(
import ftplib, sys
host, port, password, path, name = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
ftp = ftplib.FTP()
ftp.connect(host, port)
ftp.login("root", password)
ftp.voidcmd("TYPE I")
conn = ftp.transfercmd("STOR " + name)
with open(path, "rb") as f:
    conn.sendfile(f)
conn.close()
ftp.voidresp()
ftp.quit()
)";

// An FTP client in a thread of this process that hands the file to the kernel
// (sendfile) and times only the transfer: from the data connection's opening
// to the server's "226", which comes once the file is whole on disk. No
// process start or login in the figure, and no client slower than a server.
class KernelClient {
 public:
  // Seconds of the transfer, or -1 when the upload failed.
  static double upload(int port, const std::string& source, const std::string& name) {
    KernelClient c;
    return c._upload(port, source, name);
  }

 private:
  int _control = -1;
  std::string _pending;

  ~KernelClient() {
    if (_control >= 0) ::close(_control);
  }

  static int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The last line of the next reply (multi-line replies end "NNN ").
  std::string reply() {
    while (true) {
      size_t end;
      while ((end = _pending.find("\r\n")) != std::string::npos) {
        std::string line = _pending.substr(0, end);
        _pending.erase(0, end + 2);
        if (line.size() >= 4 && line[3] == ' ' && std::isdigit(static_cast<unsigned char>(line[0]))) return line;
      }
      char buffer[4096];
      ssize_t n = ::recv(_control, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      _pending.append(buffer, static_cast<size_t>(n));
    }
  }

  std::string command(const std::string& line) {
    std::string text = line + "\r\n";
    if (::send(_control, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
    return reply();
  }

  static double fail(const std::string& why) {
    std::fprintf(stderr, "kernel client: %s\n", why.c_str());
    return -1;
  }

  double _upload(int port, const std::string& source, const std::string& name) {
    _control = connectTo(port);
    if (_control < 0) return -1;
    if (std::string r = reply(); r.rfind("220", 0) != 0) return fail("greeting: " + r);
    if (command("USER root").rfind("331", 0) != 0) return -1;
    if (command(std::string("PASS ") + kPassword).rfind("230", 0) != 0) return -1;
    if (command("TYPE I").rfind("200", 0) != 0) return -1;
    std::string epsv = command("EPSV");
    auto bar = epsv.find("|||");
    if (epsv.rfind("229", 0) != 0 || bar == std::string::npos) return fail("EPSV: " + epsv);
    const int dataPort = std::atoi(epsv.c_str() + bar + 3);
    int file = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    off_t size = ::lseek(file, 0, SEEK_END);
    ::lseek(file, 0, SEEK_SET);
    const auto start = Clock::now();
    int data = connectTo(dataPort);
    std::string stored = data < 0 ? "no data connection" : command("STOR " + name);
    if (stored.rfind("150", 0) != 0 && stored.rfind("125", 0) != 0) {
      ::close(file);
      if (data >= 0) ::close(data);
      return fail("STOR: " + stored);
    }
    off_t sent = 0;
    while (sent < size) {
      ssize_t n = ::sendfile(data, file, nullptr, static_cast<size_t>(size - sent));
      if (n <= 0) break;
      sent += n;
    }
    ::close(data);
    ::close(file);
    if (sent != size) return fail("sent " + std::to_string(sent) + " of " + std::to_string(size));
    if (std::string r = reply(); r.rfind("226", 0) != 0) return fail("after the data: " + r);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    command("QUIT");
    return seconds;
  }
};

// The kernel client's upload, with the main loop (our server) turning meanwhile.
double kernelUpload(int port, const std::string& source, const std::string& name) {
  std::atomic<bool> done{false};
  double seconds = -1;
  std::thread client([&] {
    seconds = KernelClient::upload(port, source, name);
    done = true;
  });
  testing::runUntil([&] { return done.load(); }, 600000);
  client.join();
  return seconds;
}

enum class Client { Curl, Sendfile };

// CPU seconds (user + system) used so far by this process's finished children.
double childrenCpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Upload {
  double seconds = -1;    // from the client's start to its end
  double clientCpu = 0;   // CPU seconds the client used
};

// The client uploading `source` to the server on `port`.
Upload upload(Client client, const std::string& source, int port, const std::string& name) {
  std::vector<std::string> argv;
  if (client == Client::Curl) {
    argv = {"curl", "-sS", "-T", source,
            "ftp://root:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port) + "/" + name};
  } else {
    argv = {"/usr/bin/python3", "-c", kSendfileClient, "127.0.0.1", std::to_string(port), kPassword, source, name};
  }
  const double cpu = childrenCpuSeconds();
  auto start = Clock::now();
  auto result = testing::runProcess(argv, 600000);
  Upload done;
  done.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done.clientCpu = childrenCpuSeconds() - cpu;
  if (result.status != 0) {
    std::fprintf(stderr, "upload failed: %s\n", result.err.c_str());
    done.seconds = -1;
  }
  return done;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long sizeMb = argc > 1 ? std::atol(argv[1]) : 200;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string folder;
  if (argc > 3) {
    folder = paths::join(argv[3], "ftp-bench-" + std::to_string(getpid()));
  } else {
    gchar* made = g_dir_make_tmp("ftp-bench-XXXXXX", nullptr);
    folder = made;
    g_free(made);
  }
  std::string ours = folder + "/ours", theirs = folder + "/pyftpdlib", source = folder + "/source.bin";
  g_mkdir_with_parents(ours.c_str(), 0755);
  g_mkdir_with_parents(theirs.c_str(), 0755);
  {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 4096) % 251);
    std::ofstream out(source, std::ios::binary);
    for (long i = 0; i < sizeMb; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::printf("ftp_bench: %ld MB upload with curl over loopback into %s, %d runs; load before: %s\n", sizeMb,
              folder.c_str(), runs, loadAverage().c_str());

  FtpServerConfig config;
  config.rootFolder = ours;
  config.bindAddress = "127.0.0.1";
  config.port = 0;
  config.password = kPassword;
  FtpServer server(config);
  server.start();

  int pyPort = freePort();
  testing::ChildProcess pyftpdlib({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                                   std::to_string(pyPort), "-w", "-d", theirs, "-u", "root", "-P", kPassword});
  if (!waitForPort(pyPort)) {
    std::fprintf(stderr, "pyftpdlib did not start\n");
    return 1;
  }

  Ticks ticks;
  guint timer = g_timeout_add(16, &onTick, &ticks);
  // The same timer with nothing to do: what the machine's load alone costs.
  ticks.reset();
  testing::runUntil([] { return false; }, 2000);
  std::printf("idle main loop for 2 s: %ld ticks of 16 ms, longest gap %.1f ms\n", ticks.count, ticks.maxGapMs);
  double longestGap = 0;
  {
    // The servers' own pace: the in-process kernel client, transfer time only.
    std::vector<double> oursMbs, theirsMbs, oursCpu, theirsCpu;
    for (int run = 0; run < runs; ++run) {
      ticks.reset();
      double cpu = ownCpuSeconds();
      double a = kernelUpload(server.port(), source, "upload.bin");
      oursCpu.push_back(ownCpuSeconds() - cpu);
      longestGap = std::max(longestGap, ticks.maxGapMs);
      long tickCount = ticks.count;
      double gap = ticks.maxGapMs;
      cpu = processCpuSeconds(pyftpdlib.pid());
      double b = kernelUpload(pyPort, source, "upload.bin");
      theirsCpu.push_back(processCpuSeconds(pyftpdlib.pid()) - cpu);
      if (a <= 0 || b <= 0) {
        std::fprintf(stderr, "kernel client upload failed\n");
        return 1;
      }
      oursMbs.push_back(static_cast<double>(sizeMb) / a);
      theirsMbs.push_back(static_cast<double>(sizeMb) / b);
      std::printf("kernel client run %d: ours %.0f MB/s (%.3f s, this process's CPU %.2f s with the client, %ld ticks "
                  "of 16 ms, longest gap %.1f ms), pyftpdlib %.0f MB/s (%.3f s, server CPU %.2f s)\n",
                  run + 1, oursMbs.back(), a, oursCpu.back(), tickCount, gap, theirsMbs.back(), b, theirsCpu.back());
      g_unlink((ours + "/upload.bin").c_str());
      g_unlink((theirs + "/upload.bin").c_str());
    }
    std::printf("kernel client median: ours %.0f MB/s, pyftpdlib %.0f MB/s, ratio %.2f\n", median(oursMbs),
                median(theirsMbs), median(oursMbs) / median(theirsMbs));
  }
  // What an upload costs besides its bytes (starting the client, logging in,
  // opening the data connection): an empty file through the same client and
  // server. The transfer's own rate is the file over the time beyond it.
  const std::string empty = folder + "/empty.bin";
  { std::ofstream touch(empty, std::ios::binary); }
  for (Client client : {Client::Curl, Client::Sendfile}) {
    const char* clientName = client == Client::Curl ? "curl" : "python sendfile";
    std::vector<double> oursFixed, theirsFixed;
    for (int i = 0; i < 3; ++i) {
      oursFixed.push_back(upload(client, empty, server.port(), "empty.bin").seconds);
      theirsFixed.push_back(upload(client, empty, pyPort, "empty.bin").seconds);
    }
    const double oursFixedS = median(oursFixed), theirsFixedS = median(theirsFixed);
    std::vector<double> oursMbs, theirsMbs, oursNet, theirsNet, oursCpu, theirsCpu, oursClient, theirsClient;
    auto net = [&](double seconds, double fixed) {
      return static_cast<double>(sizeMb) / std::max(seconds - fixed, 1e-3);
    };
    for (int run = 0; run < runs; ++run) {
      ticks.reset();
      double cpu = ownCpuSeconds();
      Upload a = upload(client, source, server.port(), "upload.bin");
      oursCpu.push_back(ownCpuSeconds() - cpu);
      longestGap = std::max(longestGap, ticks.maxGapMs);
      long tickCount = ticks.count;
      double gap = ticks.maxGapMs;
      cpu = processCpuSeconds(pyftpdlib.pid());
      Upload b = upload(client, source, pyPort, "upload.bin");
      theirsCpu.push_back(processCpuSeconds(pyftpdlib.pid()) - cpu);
      if (a.seconds <= 0 || b.seconds <= 0) return 1;
      oursMbs.push_back(static_cast<double>(sizeMb) / a.seconds);
      theirsMbs.push_back(static_cast<double>(sizeMb) / b.seconds);
      oursNet.push_back(net(a.seconds, oursFixedS));
      theirsNet.push_back(net(b.seconds, theirsFixedS));
      oursClient.push_back(a.clientCpu);
      theirsClient.push_back(b.clientCpu);
      std::printf(
          "%s run %d: ours %.0f MB/s (%.3f s, server CPU %.2f s, client CPU %.2f s, %ld ticks of 16 ms, longest gap "
          "%.1f ms), pyftpdlib %.0f MB/s (%.3f s, server CPU %.2f s, client CPU %.2f s)\n",
          clientName, run + 1, oursMbs.back(), a.seconds, oursCpu.back(), a.clientCpu, tickCount, gap,
          theirsMbs.back(), b.seconds, theirsCpu.back(), b.clientCpu);
      g_unlink((ours + "/upload.bin").c_str());
      g_unlink((theirs + "/upload.bin").c_str());
    }
    std::printf("%s median: ours %.0f MB/s, pyftpdlib %.0f MB/s, ratio %.2f; server CPU per upload: ours %.2f s, "
                "pyftpdlib %.2f s\n",
                clientName, median(oursMbs), median(theirsMbs), median(oursMbs) / median(theirsMbs), median(oursCpu),
                median(theirsCpu));
    std::printf("%s transfer alone: ours %.0f MB/s, pyftpdlib %.0f MB/s, ratio %.2f; fixed cost of an upload: ours "
                "%.3f s, pyftpdlib %.3f s; client CPU per upload: with ours %.2f s, with pyftpdlib %.2f s\n",
                clientName, median(oursNet), median(theirsNet), median(oursNet) / median(theirsNet), oursFixedS,
                theirsFixedS, median(oursClient), median(theirsClient));
  }
  g_source_remove(timer);
  std::printf("longest main-loop gap during our uploads %.1f ms; load after: %s\n", longestGap, loadAverage().c_str());
  pyftpdlib.kill();
  pyftpdlib.wait(5000);
  try {
    paths::removeTree(folder);
  } catch (...) {
  }
  return 0;
}
