#include "services/lan/panel_status.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "build_version.h"
#include "core/document.h"
#include "core/paths.h"
#include "services/lan/project_digest_cache.h"

namespace qen {

// One for the process: the status is read on workers, one read at a time or
// several, and the FTP server's HASH shares it.
ProjectDigestCache& PanelStatus::projectDigests() {
  static ProjectDigestCache cache;
  return cache;
}

namespace {

std::string isoTime(std::int64_t microseconds) {
  GDateTime* time = g_date_time_new_from_unix_utc(microseconds / G_USEC_PER_SEC);
  if (!time) return {};
  gchar* text = g_date_time_format(time, "%Y-%m-%dT%H:%M:%SZ");
  g_date_time_unref(time);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Seconds since this process started, from the kernel's own counts.
long long uptimeSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Field 22 (start time in clock ticks after boot) counts from the end of the
  // command name, which may hold spaces.
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long startTicks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) startTicks = std::stoull(field);
  double bootSeconds = 0;
  std::ifstream("/proc/uptime") >> bootSeconds;
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0 || bootSeconds <= 0) return 0;
  return std::max(0LL, static_cast<long long>(bootSeconds) - static_cast<long long>(startTicks / ticks));
}

}  // namespace

std::string PanelStatus::text(const Facts& facts) {
  Json status;
  status["player"] = "qen_r_player";
  status["version"] = QEN_PACKAGE_VERSION;
  status["revision"] = QEN_SOURCE_REVISION;
  if (facts.projectPath.empty()) {
    status["project"] = nullptr;
  } else {
    const std::string hash = projectDigests().sha256(facts.projectPath);
    status["project"] = Json{{"file", paths::basename(facts.projectPath)},
                             {"sha256", hash.empty() ? Json(nullptr) : Json(hash)},
                             {"shown_at", isoTime(facts.shownAtUs)}};
  }
  status["control_link"] = facts.controlLink.empty() ? Json(nullptr) : Json(facts.controlLink);
  status["uptime_s"] = uptimeSeconds();
  status["notice_port"] = facts.noticePort > 0 ? Json(facts.noticePort) : Json(nullptr);
  // A file name need not be UTF-8: such bytes are shown as U+FFFD.
  return status.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace qen
