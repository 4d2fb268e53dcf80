#include "services/lan/upload_hand_off.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <optional>

namespace qen {

namespace {

struct Record {
  std::string path;
  dev_t device;
  ino_t inode;
  off_t size;
  long long modifiedNs;
  gint64 handedAtUs;

  bool sameVersion(const Record& other) const {
    return path == other.path && device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs;
  }
};

std::deque<Record>& records() {
  static auto* list = new std::deque<Record>();
  return *list;
}

// The file's version as it is now, or none when it cannot be read.
std::optional<Record> versionOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  long long modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return Record{path, st.st_dev, st.st_ino, st.st_size, modified, g_get_monotonic_time()};
}

// Records older than the repeat window are forgotten.
void forgetOld(std::deque<Record>& list, gint64 now) {
  while (!list.empty() && now - list.front().handedAtUs > UploadHandOff::repeatWindowMs * 1000) list.pop_front();
}

void add(std::deque<Record>& list, Record record) {
  if (list.size() >= UploadHandOff::maxRecords) list.pop_front();
  list.push_back(std::move(record));
}

}  // namespace

bool UploadHandOff::claim(const std::string& path) {
  auto version = versionOf(path);
  if (!version) return true;  // nothing to compare: let the opener report it
  auto& list = records();
  forgetOld(list, version->handedAtUs);
  if (std::any_of(list.begin(), list.end(), [&](const Record& r) { return r.sameVersion(*version); })) return false;
  add(list, std::move(*version));
  return true;
}

void UploadHandOff::record(const std::string& path) {
  auto version = versionOf(path);
  if (!version) return;
  auto& list = records();
  forgetOld(list, version->handedAtUs);
  // One record per version, with the latest hand-over time.
  std::erase_if(list, [&](const Record& r) { return r.sameVersion(*version); });
  add(list, std::move(*version));
}

void UploadHandOff::reset() { records().clear(); }

}  // namespace qen
