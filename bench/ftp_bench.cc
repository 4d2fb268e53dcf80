// Upload throughput of the player's FTP server against Debian's pyftpdlib,
// both on loopback in the same run, with curl as the client; and how well the
// main loop keeps turning while our server receives (a 16 ms timer stands
// for the frame clock). Usage: ftp_bench [SIZE_MB] [RUNS] [FOLDER]
// FOLDER (default: a new folder in the temporary folder) takes the uploads;
// put it on tmpfs (/dev/shm) to measure the servers rather than the disk.

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/child_process.h"
#include "core/paths.h"
#include "core/sockets.h"
#include "services/ftp/ftp_server.h"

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

enum class Client { Curl, Sendfile };

// Seconds for the client to upload `source` to the server on `port`, or -1.
double upload(Client client, const std::string& source, int port, const std::string& name) {
  std::vector<std::string> argv;
  if (client == Client::Curl) {
    argv = {"curl", "-sS", "-T", source,
            "ftp://root:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port) + "/" + name};
  } else {
    argv = {"/usr/bin/python3", "-c", kSendfileClient, "127.0.0.1", std::to_string(port), kPassword, source, name};
  }
  auto start = Clock::now();
  auto result = testing::runProcess(argv, 600000);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (result.status != 0) {
    std::fprintf(stderr, "upload failed: %s\n", result.err.c_str());
    return -1;
  }
  return seconds;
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
  for (Client client : {Client::Curl, Client::Sendfile}) {
    const char* clientName = client == Client::Curl ? "curl" : "python sendfile";
    std::vector<double> oursMbs, theirsMbs, oursCpu, theirsCpu;
    for (int run = 0; run < runs; ++run) {
      ticks.reset();
      double cpu = ownCpuSeconds();
      double a = upload(client, source, server.port(), "upload.bin");
      oursCpu.push_back(ownCpuSeconds() - cpu);
      longestGap = std::max(longestGap, ticks.maxGapMs);
      long tickCount = ticks.count;
      double gap = ticks.maxGapMs;
      cpu = processCpuSeconds(pyftpdlib.pid());
      double b = upload(client, source, pyPort, "upload.bin");
      theirsCpu.push_back(processCpuSeconds(pyftpdlib.pid()) - cpu);
      if (a <= 0 || b <= 0) return 1;
      oursMbs.push_back(static_cast<double>(sizeMb) / a);
      theirsMbs.push_back(static_cast<double>(sizeMb) / b);
      std::printf(
          "%s run %d: ours %.0f MB/s (%.2f s, server CPU %.2f s, %ld ticks of 16 ms, longest gap %.1f ms), "
          "pyftpdlib %.0f MB/s (%.2f s, server CPU %.2f s)\n",
          clientName, run + 1, oursMbs.back(), a, oursCpu.back(), tickCount, gap, theirsMbs.back(), b,
          theirsCpu.back());
      g_unlink((ours + "/upload.bin").c_str());
      g_unlink((theirs + "/upload.bin").c_str());
    }
    std::printf("%s median: ours %.0f MB/s, pyftpdlib %.0f MB/s, ratio %.2f; server CPU per upload: ours %.2f s, "
                "pyftpdlib %.2f s\n",
                clientName, median(oursMbs), median(theirsMbs), median(oursMbs) / median(theirsMbs), median(oursCpu),
                median(theirsCpu));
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
